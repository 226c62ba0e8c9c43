#include "fill/fill.h"

#include "common/cuda_status.h"
#include "common/device.h"

namespace qor::fill {

constexpr int kThreads = 64;

template <class T>
__global__ void kernel(T* dst, T value, Params params) {
  const int i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < params.count) dst[i] = value;
}

template <class T>
Status launch(T* dst, T value, Params params, cudaStream_t stream) {
  // Signed division, as the count may be negative (then nothing is written).
  const int64_t blocks = (int64_t{params.count} - 1) / kThreads + 1;
  QOR_LAUNCH(static_cast<unsigned>(blocks), kThreads, 0, stream, kernel<T>)(dst, value, params);
  return LaunchErrorStatus(cudaGetLastError());
}

template Status launch(float*, float, Params, cudaStream_t);
template Status launch(double*, double, Params, cudaStream_t);
template Status launch(__half*, __half, Params, cudaStream_t);

}  // namespace qor::fill
