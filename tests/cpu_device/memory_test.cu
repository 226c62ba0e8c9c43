// Memory: atomics under contention, dynamic and static shared memory,
// asynchronous copies.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <vector>

#include "common/device.h"
#include "tests/cpu_device/test_util.h"

namespace {

using MemoryTest = qor::cpu::testing::DeviceTest;

struct Totals {
  int count;
  unsigned ucount;
  unsigned long long ull;
  float fsum;
  double dsum;
  int min;
  int max;
  __half hsum;
};

// Every thread of many blocks updates the same words.
__global__ void global_atomics(Totals* totals, unsigned* tickets, unsigned* ticket_owner) {
  const unsigned id = blockIdx.x * blockDim.x + threadIdx.x;
  const unsigned ticket = static_cast<unsigned>(atomicAdd(&totals->count, 1));
  ticket_owner[ticket] = id;
  tickets[id] = ticket;
  atomicAdd(&totals->ucount, 2u);
  atomicAdd(&totals->ull, 1ull << 33);
  atomicAdd(&totals->fsum, 1.0f);
  atomicAdd(&totals->dsum, 0.25);
  atomicMin(&totals->min, static_cast<int>(id * 7919 % 10007) - 5000);
  atomicMax(&totals->max, static_cast<int>(id * 7919 % 10007) - 5000);
  if (id < 2048) atomicAdd(&totals->hsum, __float2half(1.0f));
}

TEST_F(MemoryTest, GlobalAtomicsFromParallelBlocks) {
  qor::cpu::set_worker_threads(4);
  constexpr unsigned kBlocks = 64, kThreads = 256, kN = kBlocks * kThreads;
  Totals totals{0, 0, 0, 0.0f, 0.0, INT_MAX, INT_MIN, __float2half(0.0f)};
  std::vector<unsigned> tickets(kN), owner(kN, ~0u);
  QOR_LAUNCH(kBlocks, kThreads, 0, nullptr, global_atomics)(&totals, tickets.data(), owner.data());
  ASSERT_EQ(cudaGetLastError(), cudaSuccess);
  qor::cpu::set_worker_threads(0);

  EXPECT_EQ(totals.count, static_cast<int>(kN));
  EXPECT_EQ(totals.ucount, 2 * kN);
  EXPECT_EQ(totals.ull, static_cast<unsigned long long>(kN) << 33);
  EXPECT_EQ(totals.fsum, static_cast<float>(kN));  // integers below 2^24: exact
  EXPECT_EQ(totals.dsum, kN * 0.25);
  EXPECT_EQ(__half2float(totals.hsum), 2048.0f);
  int lo = INT_MAX, hi = INT_MIN;
  for (unsigned id = 0; id < kN; ++id) {
    lo = std::min(lo, static_cast<int>(id * 7919 % 10007) - 5000);
    hi = std::max(hi, static_cast<int>(id * 7919 % 10007) - 5000);
  }
  EXPECT_EQ(totals.min, lo);
  EXPECT_EQ(totals.max, hi);
  // atomicAdd returned each old value exactly once.
  for (unsigned id = 0; id < kN; ++id) {
    ASSERT_LT(tickets[id], kN);
    ASSERT_EQ(owner[tickets[id]], id);
  }
}

// A histogram in shared memory with every thread hitting a few bins, then
// merged into global memory.
__global__ void shared_histogram(const unsigned char* in, unsigned* global_bins) {
  __shared__ unsigned bins[4];
  __shared__ float weight[4];
  const unsigned t = threadIdx.x;
  if (t < 4) {
    bins[t] = 0;
    weight[t] = 0.0f;
  }
  __syncthreads();
  const unsigned char v = in[blockIdx.x * blockDim.x + t];
  const unsigned old = atomicAdd(&bins[v % 4], 1u);
  atomicAdd(&weight[v % 4], 0.5f);
  (void)old;
  __syncthreads();
  if (t < 4) {
    atomicAdd(&global_bins[t], bins[t]);
    atomicAdd(&global_bins[4 + t], static_cast<unsigned>(weight[t] * 2.0f));
  }
}

TEST_F(MemoryTest, SharedAtomicsPerBlock) {
  constexpr unsigned kBlocks = 32, kThreads = 512;
  std::vector<unsigned char> in(kBlocks * kThreads);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<unsigned char>(i * i % 251);
  std::vector<unsigned> expected(8, 0);
  for (const unsigned char v : in) {
    ++expected[v % 4];
    ++expected[4 + v % 4];
  }
  qor::cpu::set_shuffle(true, 5);
  std::vector<unsigned> bins(8, 0);
  QOR_LAUNCH(kBlocks, kThreads, 0, nullptr, shared_histogram)(in.data(), bins.data());
  EXPECT_EQ(bins, expected);
}

// Each thread fills its part of the dynamic shared memory, then checks the
// whole of it after a barrier.
__global__ void fill_dynamic_smem(std::size_t bytes, int* errors, std::uintptr_t* address) {
  QOR_DYNAMIC_SMEM(unsigned char, smem);
  const unsigned t = threadIdx.x;
  if (t == 0) address[blockIdx.x] = reinterpret_cast<std::uintptr_t>(smem);
  for (std::size_t i = t; i < bytes; i += blockDim.x) {
    smem[i] = static_cast<unsigned char>((i * 31 + blockIdx.x) % 256);
  }
  __syncthreads();
  for (std::size_t i = t; i < bytes; i += blockDim.x) {
    if (smem[i] != static_cast<unsigned char>((i * 31 + blockIdx.x) % 256)) {
      atomicAdd(errors, 1);
    }
  }
}

TEST_F(MemoryTest, DynamicSharedMemoryIsAlignedAndSizedPerLaunch) {
  ASSERT_EQ(cudaFuncSetAttribute(fill_dynamic_smem,
                                 cudaFuncAttributeMaxDynamicSharedMemorySize, 232448),
            cudaSuccess);
  qor::cpu::set_shuffle(true, 1);
  for (const std::size_t bytes : {std::size_t{1}, std::size_t{100}, std::size_t{4096},
                                  std::size_t{49152}, std::size_t{232448}}) {
    int errors = 0;
    std::uintptr_t address[8];
    std::fill(std::begin(address), std::end(address), 1);
    QOR_LAUNCH(8, 96, bytes, nullptr, fill_dynamic_smem)(bytes, &errors, address);
    ASSERT_EQ(cudaGetLastError(), cudaSuccess) << bytes;
    EXPECT_EQ(errors, 0) << bytes;
    for (const std::uintptr_t a : address) EXPECT_EQ(a % 16, 0u) << bytes;
  }
}

// Static __shared__ variables belong to one block: blocks running at the
// same time on different OS threads must not see each other's.
__global__ void static_shared_is_per_block(int* mismatches) {
  __shared__ unsigned owner[64];
  __shared__ unsigned total;
  const unsigned t = threadIdx.x;
  for (int round = 0; round < 20; ++round) {
    owner[t] = blockIdx.x * 1000 + static_cast<unsigned>(round);
    if (t == 0) total = 0;
    __syncthreads();
    atomicAdd(&total, owner[(t + 1) % 64]);
    __syncthreads();
    if (total != 64 * (blockIdx.x * 1000 + static_cast<unsigned>(round))) atomicAdd(mismatches, 1);
    __syncthreads();
  }
}

TEST_F(MemoryTest, StaticSharedMemoryIsPerBlock) {
  qor::cpu::set_worker_threads(4);
  qor::cpu::set_shuffle(true, 9);
  int mismatches = 0;
  QOR_LAUNCH(200, 64, 0, nullptr, static_shared_is_per_block)(&mismatches);
  qor::cpu::set_worker_threads(0);
  EXPECT_EQ(mismatches, 0);
}

// Each thread copies one chunk into shared memory, the last `zfill` bytes of
// it zero-filled; after the wait and a barrier, each thread writes out its
// neighbour's chunk.
__global__ void pipeline_copy(const unsigned char* in, unsigned char* out, int size, int zfill) {
  QOR_DYNAMIC_SMEM(unsigned char, tile);
  const unsigned t = threadIdx.x;
  __pipeline_memcpy_async(tile + t * size, in + t * size, static_cast<std::size_t>(size),
                          static_cast<std::size_t>(zfill));
  __pipeline_commit();
  __pipeline_wait_prior(0);
  __syncthreads();
  const unsigned other = (t + 1) % blockDim.x;
  for (int i = 0; i < size; ++i) out[other * size + i] = tile[other * size + i];
}

TEST_F(MemoryTest, PipelineCopiesWithZeroFill) {
  struct Case {
    int size, zfill;
  };
  for (const Case c : {Case{4, 0}, Case{4, 1}, Case{4, 4}, Case{8, 0}, Case{8, 5},
                       Case{16, 0}, Case{16, 3}, Case{16, 12}, Case{16, 16}}) {
    constexpr int kThreads = 32;
    alignas(16) unsigned char in[kThreads * 16];
    alignas(16) unsigned char out[kThreads * 16];
    for (int i = 0; i < kThreads * c.size; ++i) in[i] = static_cast<unsigned char>(i % 255 + 1);
    QOR_LAUNCH(1, kThreads, kThreads * c.size, nullptr, pipeline_copy)(in, out, c.size, c.zfill);
    for (int i = 0; i < kThreads * c.size; ++i) {
      const bool zeroed = i % c.size >= c.size - c.zfill;
      ASSERT_EQ(out[i], zeroed ? 0 : in[i]) << "size " << c.size << " zfill " << c.zfill << " byte " << i;
    }
  }
}

// Each thread issues two committed groups of copies and one copy left
// uncommitted, and records what their destinations hold along the way.
constexpr unsigned kPoisonWord = 0xffffffffu;
constexpr int kSeen = 7;

__global__ void copy_groups(const unsigned* in, unsigned* seen) {
  __shared__ __align__(16) unsigned a[64 * 4];
  __shared__ __align__(16) unsigned b[64 * 2];
  __shared__ __align__(16) unsigned c[64];
  const unsigned t = threadIdx.x;
  unsigned* const s = seen + t * kSeen;
  __pipeline_memcpy_async(&a[4 * t], &in[4 * t], 16);
  __pipeline_commit();
  __pipeline_memcpy_async(&b[2 * t], &in[256 + 2 * t], 8);
  __pipeline_commit();
  __pipeline_memcpy_async(&c[t], &in[384 + t], 4);
  s[0] = a[4 * t + 3];
  __syncthreads();
  s[1] = a[4 * t + 3];
  __pipeline_wait_prior(1);
  s[2] = a[4 * t + 3];
  s[3] = b[2 * t + 1];
  __pipeline_wait_prior(0);
  s[4] = b[2 * t + 1];
  s[5] = c[t];
  __pipeline_commit();
  __pipeline_wait_prior(0);
  s[6] = c[t];
}

TEST_F(MemoryTest, CopiesLandAtTheWaitThatCoversTheirGroup) {
  std::vector<unsigned> in(448);
  for (unsigned i = 0; i < in.size(); ++i) in[i] = 1000 + i;
  std::vector<unsigned> seen(64 * kSeen);
  // Fixed schedule: a copy lands exactly at the wait that covers its group;
  // a barrier completes nothing, and wait_prior(0) leaves the uncommitted
  // copy pending.
  QOR_LAUNCH(1, 64, 0, nullptr, copy_groups)(in.data(), seen.data());
  for (unsigned t = 0; t < 64; ++t) {
    const unsigned a = in[4 * t + 3], b = in[256 + 2 * t + 1], c = in[384 + t];
    const std::vector<unsigned> expected{kPoisonWord, kPoisonWord, a, kPoisonWord,
                                         b, kPoisonWord, c};
    EXPECT_EQ(std::vector<unsigned>(seen.begin() + t * kSeen, seen.begin() + (t + 1) * kSeen),
              expected) << "thread " << t;
  }
  // Seeded schedules: a pending copy lands at a random moment before its
  // wait, never after it.
  int landed_early = 0, pending = 0;
  for (std::uint64_t seed = 0; seed < 4; ++seed) {
    qor::cpu::set_shuffle(true, seed);
    QOR_LAUNCH(1, 64, 0, nullptr, copy_groups)(in.data(), seen.data());
    for (unsigned t = 0; t < 64; ++t) {
      const unsigned* s = &seen[t * kSeen];
      EXPECT_EQ(s[0], kPoisonWord);  // nothing ran in between
      EXPECT_EQ(s[2], in[4 * t + 3]);
      EXPECT_EQ(s[4], in[256 + 2 * t + 1]);
      EXPECT_EQ(s[6], in[384 + t]);
      for (const int point : {1, 3, 5}) {
        EXPECT_TRUE(s[point] == kPoisonWord || s[point] == (point == 1   ? in[4 * t + 3]
                                                            : point == 3 ? in[256 + 2 * t + 1]
                                                                         : in[384 + t]));
        (s[point] == kPoisonWord ? pending : landed_early) += 1;
      }
    }
  }
  EXPECT_GT(landed_early, 0);
  EXPECT_GT(pending, 0);
}

__global__ void copy_never_waited(const unsigned* in) {
  __shared__ __align__(16) unsigned tile[32];
  __pipeline_memcpy_async(&tile[threadIdx.x], &in[threadIdx.x], 4);
  __pipeline_commit();
  for (int i = 0; i < 3; ++i) __syncthreads();
}

TEST_F(MemoryTest, CopyNeverWaitedForIsAKernelError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<unsigned> in(32, 1);
  // Also when the schedule has landed it early.
  qor::cpu::set_shuffle(true, 3);
  EXPECT_DEATH(QOR_LAUNCH(1, 32, 0, nullptr, copy_never_waited)(in.data()),
               "the thread ends with asynchronous copies that no wait has covered \\(1\\).*"
               "kernel .*, block \\(0, 0, 0\\), thread \\([0-9]+, 0, 0\\)");
}

}  // namespace
