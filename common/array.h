// A view of one batch row block of a device array, passed to kernels by value.
#pragma once

#include <cstdint>

namespace qor {

template <class T>
struct CuArray2D {
  T* data;       // first element of batch row 0
  int32_t rows;  // rows of one batch row's block
  int32_t cols;  // columns of one batch row's block
};

}  // namespace qor
