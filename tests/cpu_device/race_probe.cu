// Kernels for the race detector's test, run under ThreadSanitizer:
//   race_probe missing   a kernel that lacks its barrier (TSan must report it)
//   race_probe clean     kernels whose threads synchronise as CUDA requires
//                        (TSan must stay quiet)
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/device.h"
#include "cpu_device/control.h"

namespace {

// Each thread adds its right neighbour's input, read from shared memory.
__global__ void neighbour_sum(const int* in, int* out, bool synchronized) {
  __shared__ int tile[64];
  const unsigned t = threadIdx.x;
  tile[t] = in[blockIdx.x * 64 + t];  // race: store
  if (synchronized) __syncthreads();
  out[blockIdx.x * 64 + t] = tile[t] + tile[(t + 1) % 64];  // race: load
}

// The same within warps, synchronised by __syncwarp() and by a shuffle.
__global__ void warp_neighbours(int* out) {
  QOR_DYNAMIC_SMEM(int, slots);
  const unsigned t = threadIdx.x;
  const unsigned base = t / 32 * 32;
  slots[t] = static_cast<int>(t);
  __syncwarp();
  int v = slots[base + (t + 1) % 32];
  __syncwarp();
  slots[t] = v;
  v += __shfl_xor_sync(0xffffffffu, v, 16);
  out[blockIdx.x * blockDim.x + t] = v + slots[base + (t + 3) % 32];
}

// Reduction in shared memory, with the result read by thread 0.
__global__ void reduce(const int* in, int* out) {
  __shared__ int partial[128];
  const unsigned t = threadIdx.x;
  partial[t] = in[t];
  __syncthreads();
  for (unsigned s = 64; s > 0; s /= 2) {
    if (t < s) partial[t] += partial[t + s];
    __syncthreads();
  }
  if (t == 0) atomicAdd(out, partial[0]);
}

}  // namespace

int main(int argc, char** argv) {
  const bool missing = argc > 1 && std::strcmp(argv[1], "missing") == 0;
  qor::cpu::set_worker_threads(2);
  std::vector<int> in(8 * 128, 1), out(8 * 128, 0);
  if (missing) {
    QOR_LAUNCH(1, 64, 0, nullptr, neighbour_sum)(in.data(), out.data(), false);
  } else {
    for (int round = 0; round < 3; ++round) {
      QOR_LAUNCH(8, 64, 0, nullptr, neighbour_sum)(in.data(), out.data(), true);
      QOR_LAUNCH(4, 96, 96 * sizeof(int), nullptr, warp_neighbours)(out.data());
      QOR_LAUNCH(6, 128, 0, nullptr, reduce)(in.data(), out.data());
    }
  }
  std::printf("race probe finished: %d\n", out[0]);
  return 0;
}
