// Kernels of known memory access patterns (probe_kernels.h). Unless a kernel
// says otherwise, it runs one block of one warp, and `lane` is its thread.
// Loops are not unrolled, so each access below is one instruction. The
// kernels have external names, which profiles show.
#include "tests/profile/probe_kernels.h"

#include "common/device.h"

namespace qor::profile_probe {

constexpr unsigned kWarp = 32;

// Two blocks of two warps: each warp loads 32 consecutive floats and stores
// them.
__global__ void coalesced(const float* src, float* dst) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  dst[i] = src[i];
}

// Lane l loads the float at 128 * l bytes.
__global__ void stride_128(const float* src, float* dst) {
  const unsigned lane = threadIdx.x;
  dst[lane] = src[lane * 32];
}

// Every lane loads the same float.
__global__ void broadcast(const float* src, float* dst) {
  dst[threadIdx.x] = src[0];
}

// 8 and 16 bytes per lane.
__global__ void vector8(const float2* src, float2* dst) {
  dst[threadIdx.x] = src[threadIdx.x];
}
__global__ void vector16(const float4* src, float4* dst) {
  dst[threadIdx.x] = src[threadIdx.x];
}

// Shared memory: a conflict-free store, then loads with a 2-way and a 32-way
// bank conflict and a broadcast.
__global__ void shared_banks(const float*, float* dst) {
  QOR_DYNAMIC_SMEM(float, s);
  const unsigned lane = threadIdx.x;
  s[lane] = static_cast<float>(lane);
  __syncthreads();
  const float two_way = s[2 * lane];
  const float all_in_bank_0 = s[32 * lane];
  const float same_word = s[0];
  dst[lane] = two_way + all_in_bank_0 + same_word;
}

// Shared memory in phases: a warp's 8-byte accesses are served to lanes 0-15
// and 16-31 apart, its 16-byte accesses to lanes 0-7, 8-15, 16-23 and 24-31.
// After 1 KiB of floats is stored, the k-th load's vector is stored to dst,
// at the lane's place in the k-th 512 bytes.
__global__ void shared_phases(const float*, float* dst) {
  QOR_DYNAMIC_SMEM(float, s);
  const float2* const s2 = reinterpret_cast<const float2*>(s);
  const float4* const s4 = reinterpret_cast<const float4*>(s);
  const auto dst2 = [dst](unsigned k) { return reinterpret_cast<float2*>(dst + 128 * k); };
  const auto dst4 = [dst](unsigned k) { return reinterpret_cast<float4*>(dst + 128 * k); };
  const unsigned lane = threadIdx.x;
#pragma GCC unroll 1
  for (unsigned k = 0; k < 8; ++k) s[k * kWarp + lane] = static_cast<float>(k * kWarp + lane);
  __syncthreads();
  // Vectors 0-31 with the lane's bits 3 and 4 swapped: lanes 0-15 take
  // vectors 0-7 and 16-23, all in banks 0-15.
  dst2(0)[lane] = s2[(lane & 7u) | (lane & 8u) << 1 | (lane & 16u) >> 1];
  // One vector for all lanes.
  dst2(1)[lane] = s2[0];
  // Lanes 0-7 and 16-23 only, each at its own vector: banks 0-15 twice.
  if (lane % 16 < 8) dst2(2)[lane] = s2[lane];
  // Lanes 8-15 only.
  if (lane / 8 == 1) dst4(3)[lane] = s4[lane];
  // The first or second 16-byte piece of the lane's 32 bytes, by lane bit 3:
  // lanes 0-7 take their first, banks 0-3, 8-11, 16-19 and 24-27 twice.
  dst4(4)[lane] = s4[2 * lane + (lane >> 3 & 1u)];
  // By lane bit 2, as device::Staggered orders them: 8 lanes cover every
  // bank once.
  dst4(5)[lane] = s4[2 * lane + (lane >> 2 & 1u)];
}

// Atomics: every lane adds to one global word, to one shared word, and to a
// shared word of its own.
__global__ void atomics(const float*, float* dst) {
  QOR_DYNAMIC_SMEM(unsigned, s);
  const unsigned lane = threadIdx.x;
  atomicAdd(&dst[0], 1.0f);
  atomicAdd(&s[0], 1u);
  atomicAdd(&s[1 + lane], 1u);
}

// Asynchronous copies of 16 bytes per lane: the second with the upper 8
// bytes zero-filled, the third with all 16 zero-filled in odd lanes.
__global__ void async_copy(const float* src, float* dst) {
  QOR_DYNAMIC_SMEM(float, s);
  const unsigned lane = threadIdx.x;
  __pipeline_memcpy_async(s + 4 * lane, src + 4 * lane, 16);
  __pipeline_memcpy_async(s + 128 + 4 * lane, src + 4 * lane, 16, 8);
  __pipeline_memcpy_async(s + 256 + 4 * lane, src + 4 * lane, 16, lane % 2 == 0 ? 0 : 16);
  __pipeline_commit();
  __pipeline_wait_prior(0);
  __syncthreads();
  dst[lane] = s[lane];
}

// Lane l runs its loop l % 4 + 1 times.
__global__ void trip_counts(const float* src, float* dst) {
  const unsigned lane = threadIdx.x;
  const unsigned trips = lane % 4 + 1;
  float sum = 0;
#pragma GCC unroll 1
  for (unsigned k = 0; k < trips; ++k) sum += src[k * kWarp + lane];
  dst[lane] = sum;
}

// Reads its input twice, a barrier between.
__global__ void read_twice(const float* src, float* dst) {
  const unsigned lane = threadIdx.x;
  const float first = src[lane];
  __syncthreads();
  const float second = src[lane];
  dst[lane] = first * second;
}

// One load instruction that the low half-warp runs before a barrier and the
// high half after it (the phase count is a run-time value, so that the
// compiler keeps one loop).
__global__ void barrier_phases(const float* src, float* dst) {
  const unsigned lane = threadIdx.x;
  const unsigned phases = blockDim.x / (kWarp / 2);
  float sum = 0;
#pragma GCC unroll 1
  for (unsigned phase = 0; phase < phases; ++phase) {
    if (lane / (kWarp / 2) == phase) sum += src[lane];
    __syncthreads();
  }
  dst[lane] = sum;
}

namespace {

template <class T>
void run(void (*kernel)(const T*, T*), dim3 grid, dim3 block, std::size_t smem,
            const void* src, void* dst) {
  QOR_LAUNCH(grid, block, smem, nullptr, kernel)(static_cast<const T*>(src),
                                                 static_cast<T*>(dst));
}

}  // namespace

const std::vector<Pattern>& patterns() {
  static const std::vector<Pattern> all = {
      {"coalesced", 128 * 4, 128 * 4,
       [](const void* s, void* d) { run(coalesced, 2, 64, 0, s, d); }},
      {"stride_128", 32 * 128, 32 * 4,
       [](const void* s, void* d) { run(stride_128, 1, kWarp, 0, s, d); }},
      {"broadcast", 4, 32 * 4,
       [](const void* s, void* d) { run(broadcast, 1, kWarp, 0, s, d); }},
      {"vector8", 32 * 8, 32 * 8,
       [](const void* s, void* d) { run(vector8, 1, kWarp, 0, s, d); }},
      {"vector16", 32 * 16, 32 * 16,
       [](const void* s, void* d) { run(vector16, 1, kWarp, 0, s, d); }},
      {"shared_banks", 0, 32 * 4,
       [](const void* s, void* d) { run(shared_banks, 1, kWarp, 32 * 32 * 4, s, d); }},
      {"shared_phases", 0, 6 * 512,
       [](const void* s, void* d) { run(shared_phases, 1, kWarp, 8 * 32 * 4, s, d); }},
      {"atomics", 0, 4,
       [](const void* s, void* d) { run(atomics, 1, kWarp, 33 * 4, s, d); }},
      {"async_copy", 32 * 16, 32 * 4,
       [](const void* s, void* d) { run(async_copy, 1, kWarp, 3 * 32 * 16, s, d); }},
      {"trip_counts", 4 * 32 * 4, 32 * 4,
       [](const void* s, void* d) { run(trip_counts, 1, kWarp, 0, s, d); }},
      {"read_twice", 32 * 4, 32 * 4,
       [](const void* s, void* d) { run(read_twice, 1, kWarp, 0, s, d); }},
      {"barrier_phases", 32 * 4, 32 * 4,
       [](const void* s, void* d) { run(barrier_phases, 1, kWarp, 0, s, d); }},
  };
  return all;
}

}  // namespace qor::profile_probe
