// Kernels for the race detector's test, run under ThreadSanitizer:
//   race_probe barrier   a kernel that lacks its barrier
//   race_probe syncwarp  a kernel that lacks a __syncwarp (a shuffle does not
//                        order memory)
//   race_probe wait      a kernel that reads an asynchronous copy after a
//                        barrier but before the copy's wait
//   race_probe atomic    a plain += where an atomic add is needed
// (TSan must report each), and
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

// The same within warps, synchronised by __syncwarp(); a shuffle between a
// store and a load does not stand in for it.
__global__ void warp_neighbours(int* out, bool synchronized) {
  QOR_DYNAMIC_SMEM(int, slots);
  const unsigned t = threadIdx.x;
  const unsigned base = t / 32 * 32;
  slots[t] = static_cast<int>(t);
  __syncwarp();
  int v = slots[base + (t + 1) % 32];
  __syncwarp();
  slots[t] = v;  // race: warp store
  v += __shfl_xor_sync(0xffffffffu, v, 16);
  if (synchronized) __syncwarp();
  out[blockIdx.x * blockDim.x + t] = v + slots[base + (t + 3) % 32];  // race: warp load
}

// Each thread copies its input asynchronously and reads its neighbour's
// after a barrier; the copy must be waited for before the barrier.
__global__ void copy_neighbours(const int* in, int* out, bool synchronized) {
  __shared__ __align__(16) int tile[64];
  const unsigned t = threadIdx.x;
  __pipeline_memcpy_async(&tile[t], &in[blockIdx.x * 64 + t], sizeof(int));
  __pipeline_commit();
  if (synchronized) __pipeline_wait_prior(0);
  __syncthreads();
  out[blockIdx.x * 64 + t] = tile[(t + 1) % 64];  // race: copy load
  __pipeline_wait_prior(0);
}

// Every thread adds to one counter per block in shared memory.
__global__ void count(int* out, bool atomic) {
  __shared__ int total;
  if (threadIdx.x == 0) total = 0;
  __syncthreads();
  if (atomic) {
    atomicAdd(&total, 1);
  } else {
    total += 1;  // race: add
  }
  __syncthreads();
  if (threadIdx.x == 0) out[blockIdx.x] = total;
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
  const char* mode = argc > 1 ? argv[1] : "clean";
  const auto is = [mode](const char* name) { return std::strcmp(mode, name) == 0; };
  qor::cpu::set_worker_threads(2);
  std::vector<int> in(8 * 128, 1), out(8 * 128, 0);
  if (is("barrier")) {
    QOR_LAUNCH(1, 64, 0, nullptr, neighbour_sum)(in.data(), out.data(), false);
  } else if (is("syncwarp")) {
    QOR_LAUNCH(1, 64, 64 * sizeof(int), nullptr, warp_neighbours)(out.data(), false);
  } else if (is("wait")) {
    QOR_LAUNCH(1, 64, 0, nullptr, copy_neighbours)(in.data(), out.data(), false);
  } else if (is("atomic")) {
    QOR_LAUNCH(1, 64, 0, nullptr, count)(out.data(), false);
  } else {
    for (const bool shuffled : {false, true}) {
      qor::cpu::set_shuffle(shuffled, 7);
      QOR_LAUNCH(8, 64, 0, nullptr, neighbour_sum)(in.data(), out.data(), true);
      QOR_LAUNCH(4, 96, 96 * sizeof(int), nullptr, warp_neighbours)(out.data(), true);
      QOR_LAUNCH(6, 128, 0, nullptr, reduce)(in.data(), out.data());
      QOR_LAUNCH(8, 64, 0, nullptr, copy_neighbours)(in.data(), out.data(), true);
      QOR_LAUNCH(4, 64, 0, nullptr, count)(out.data(), true);
    }
  }
  std::printf("race probe finished: %d\n", out[0]);
  return 0;
}
