// scatter_add_1: output row r, slot s = sum of the values of row r whose
// position names s in the (shared) index row; 0 where no position names s.
#pragma once

#include <cuda_runtime_api.h>

#include <cstdint>

#include "common/status.h"

namespace qor::scatter_add_1 {

struct Params {
  int32_t num_rows;  // value rows; one block each
  int32_t num_idx;   // positions per row
  int32_t num_out;   // output slots per row
};

// Threads per block; one block per value row.
constexpr int kThreads = 256;

// The longest row that the kernel takes: its 32-bit positions reach
// L - 2 + 2 x kThreads (the prefetch of a row's last pass).
constexpr int64_t kMaxRowLength = int64_t{INT32_MAX} + 2 - 2 * kThreads;

// Instances: IDX uint8_t or int32_t, VAL float, double or __half (refused).
template <class IDX, class VAL>
Status launch(const IDX* index, const VAL* values, VAL* out, Params params, cudaStream_t stream);

}  // namespace qor::scatter_add_1
