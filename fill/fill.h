// Writes one value into the first `count` elements of a device array.
#pragma once

#include <cuda_runtime_api.h>

#include <cstdint>

#include "common/status.h"

namespace qor::fill {

struct Params {
  int32_t count;  // elements to write, from element 0
  int32_t aux;    // passed through to the kernel, which does not read it
};

// Instances: T float, double, __half.
template <class T>
Status launch(T* dst, T value, Params params, cudaStream_t stream);

}  // namespace qor::fill
