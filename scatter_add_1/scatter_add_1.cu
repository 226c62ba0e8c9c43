#include "scatter_add_1/scatter_add_1.h"

#include "common/cuda_status.h"
#include "common/device.h"
#include "common/warp_runs.cuh"

namespace qor::scatter_add_1 {

// One block per row. Each warp pass sums runs of adjacent equal keys with
// shuffles, and the first lane of each run adds the run's sum to the row's
// accumulator in shared memory; the block writes the whole row at the end.
// Positions run up to two passes past the row's end (kMaxRowLength).
template <class IDX, class VAL>
__global__ void __launch_bounds__(kThreads, 8)
    kernel(const IDX* __restrict__ index, const VAL* __restrict__ values, VAL* __restrict__ out,
           Params params) {
  QOR_DYNAMIC_SMEM(VAL, _smem);  // the row's accumulator, one slot per output slot
  const int row = blockIdx.x;
  const int t = threadIdx.x;
  const int lane = t & 31;
  // Keys are compared as ints: zero-extended bytes or 32-bit words. A lane past
  // the end of the row carries the value 0 and a key that differs from every
  // other lane's past-the-end key.
  const int end_key = static_cast<IDX>(~lane);
  const bool row_valid = row < params.num_rows;
  const VAL* row_values = values + row * params.num_idx;

  VAL value = VAL(0);
  int key = end_key;
  if (t < params.num_idx && row_valid) {
    value = row_values[t];
    key = index[t];
  }
  for (int s = t; s < params.num_out; s += kThreads) _smem[s] = VAL(0);
  __syncthreads();

  for (int j = 0; j < params.num_idx; j += kThreads) {
    const int p = j + t;
    const int q = p + kThreads;
    VAL next_value = VAL(0);
    int next_key = end_key;
    if (q < params.num_idx && row_valid) {
      next_value = row_values[q];
      next_key = index[q];
    }

    // Each run head adds its run's sum. Keys outside [0, num_out) name no slot
    // and are skipped.
    const device::RunSum<VAL> run = device::SumRuns<32>(value, key, lane);
    if (p < params.num_idx && run.head &&
        static_cast<unsigned>(key) < static_cast<unsigned>(params.num_out)) {
      atomicAdd(&_smem[key], run.sum);
    }
    __syncwarp();
    value = next_value;
    key = next_key;
  }
  __syncthreads();

  VAL* row_out = out + row * params.num_out;
  for (int s = t; s < params.num_out; s += kThreads) row_out[s] = _smem[s];
}

template <class IDX, class VAL>
Status launch(const IDX* index, const VAL* values, VAL* out, Params params, cudaStream_t stream) {
  if (params.num_rows == 0) return {};  // no rows: nothing to do
  const size_t smem = static_cast<size_t>(static_cast<int64_t>(params.num_out) * sizeof(VAL));
  QOR_LAUNCH(params.num_rows, kThreads, smem, stream, kernel<IDX, VAL>)(index, values, out, params);
  return LaunchErrorStatus(cudaGetLastError());
}

template <>
Status launch(const uint8_t*, const __half*, __half*, Params, cudaStream_t) {
  return {StatusCode::UNIMPLEMENTED, "scatter_add_1 does not support float16 values yet."};
}
template <>
Status launch(const int32_t*, const __half*, __half*, Params, cudaStream_t) {
  return {StatusCode::UNIMPLEMENTED, "scatter_add_1 does not support float16 values yet."};
}

template Status launch(const uint8_t*, const float*, float*, Params, cudaStream_t);
template Status launch(const int32_t*, const float*, float*, Params, cudaStream_t);
template Status launch(const uint8_t*, const double*, double*, Params, cudaStream_t);
template Status launch(const int32_t*, const double*, double*, Params, cudaStream_t);

}  // namespace qor::scatter_add_1
