// Block barriers and the schedule: __syncthreads() and its variants, exited
// threads, deterministic and shuffled schedules, deadlock reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "common/device.h"
#include "tests/cpu_device/test_util.h"

namespace {

using BarrierTest = qor::cpu::testing::DeviceTest;

// Tree sum of each block's inputs in shared memory; every step reads what
// other threads wrote in the step before.
__global__ void block_sum(const int* in, int* out) {
  QOR_DYNAMIC_SMEM(int, partial);
  const unsigned t = threadIdx.x;
  partial[t] = in[blockIdx.x * blockDim.x + t];
  __syncthreads();
  for (unsigned stride = blockDim.x / 2; stride > 0; stride /= 2) {
    if (t < stride) partial[t] += partial[t + stride];
    __syncthreads();
  }
  if (t == 0) out[blockIdx.x] = partial[0];
}

TEST_F(BarrierTest, ReductionIsRightInEveryShuffledSchedule) {
  constexpr unsigned kBlocks = 4, kThreads = 256;
  std::vector<int> in(kBlocks * kThreads);
  for (std::size_t i = 0; i < in.size(); ++i) in[i] = static_cast<int>(i * 37 % 101) - 50;
  std::vector<int> expected(kBlocks);
  for (unsigned b = 0; b < kBlocks; ++b) {
    expected[b] = std::accumulate(in.begin() + b * kThreads,
                                  in.begin() + (b + 1) * kThreads, 0);
  }
  for (std::uint64_t seed = 0; seed < 16; ++seed) {
    qor::cpu::set_shuffle(true, seed);
    std::vector<int> out(kBlocks, 0);
    QOR_LAUNCH(kBlocks, kThreads, kThreads * sizeof(int), nullptr, block_sum)(
        in.data(), out.data());
    ASSERT_EQ(cudaGetLastError(), cudaSuccess);
    EXPECT_EQ(out, expected) << "seed " << seed;
  }
}

// Each thread reads the value its left neighbour stored; `synchronized`
// decides whether a barrier separates the store from the load.
__global__ void shift_right(const int* in, int* out, bool synchronized) {
  __shared__ int tile[128];
  const unsigned t = threadIdx.x;
  tile[t] = in[t];
  if (synchronized) __syncthreads();
  out[t] = t == 0 ? 0 : tile[t - 1];
}

TEST_F(BarrierTest, MissingBarrierShowsOnlyUnderShuffling) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer reports the missing barrier as a race "
                  "(RaceDetectorTest checks that)";
#endif
  // Fresh values for every launch, so that what an earlier block left in
  // shared memory cannot pass for the neighbour's store.
  std::vector<int> in(128), expected(128), out(128);
  const auto prepare = [&](int launch) {
    for (int t = 0; t < 128; ++t) in[t] = launch * 1000 + t + 1;
    expected[0] = 0;
    for (int t = 1; t < 128; ++t) expected[t] = in[t - 1];
  };

  // In the fixed order each thread runs after its left neighbour, which
  // hides the missing barrier.
  prepare(1);
  QOR_LAUNCH(1, 128, 0, nullptr, shift_right)(in.data(), out.data(), false);
  EXPECT_EQ(out, expected);

  int wrong_schedules = 0;
  for (std::uint64_t seed = 0; seed < 8; ++seed) {
    qor::cpu::set_shuffle(true, seed);
    prepare(static_cast<int>(2 * seed + 2));
    QOR_LAUNCH(1, 128, 0, nullptr, shift_right)(in.data(), out.data(), false);
    wrong_schedules += out != expected;
    prepare(static_cast<int>(2 * seed + 3));
    QOR_LAUNCH(1, 128, 0, nullptr, shift_right)(in.data(), out.data(), true);
    EXPECT_EQ(out, expected) << "seed " << seed;
  }
  EXPECT_EQ(wrong_schedules, 8);
}

// Threads from `live` on exit at once; the others pass barriers and count
// predicates, which only the remaining threads take part in.
__global__ void barriers_after_exits(unsigned live, int* counts) {
  const unsigned t = threadIdx.x + threadIdx.y * blockDim.x;
  if (t >= live) return;
  const int all = __syncthreads_count(1);
  const int odd = __syncthreads_count(t % 2);
  const int every = __syncthreads_and(t < live);
  const int none = __syncthreads_or(t >= live);
  const int some = __syncthreads_or(t == live - 1);
  const int not_all = __syncthreads_and(t != 0);
  if (t == 0) {
    counts[0] = all;
    counts[1] = odd;
    counts[2] = every;
    counts[3] = none;
    counts[4] = some;
    counts[5] = not_all;
  }
}

TEST_F(BarrierTest, ExitedThreadsCountAsArrived) {
  struct Case {
    dim3 block;
    unsigned live;
  };
  for (const Case c : {Case{dim3(64), 64}, Case{dim3(64), 40}, Case{dim3(64), 1},
                       Case{dim3(16, 8), 77}, Case{dim3(1000), 999}}) {
    for (const bool shuffled : {false, true}) {
      qor::cpu::set_shuffle(shuffled, 3);
      std::vector<int> counts(6, -1);
      QOR_LAUNCH(1, c.block, 0, nullptr, barriers_after_exits)(c.live, counts.data());
      ASSERT_EQ(cudaGetLastError(), cudaSuccess);
      const int live = static_cast<int>(c.live);
      EXPECT_EQ(counts, (std::vector<int>{live, live / 2, 1, 0, 1, 0}))
          << "live " << c.live << (shuffled ? " shuffled" : "");
    }
  }
}

// Appends each thread's linear id to `order` in the order the threads pass
// two points separated by a barrier.
__global__ void record_order(unsigned* next, unsigned* order) {
  const unsigned t = threadIdx.x;
  order[atomicAdd(next, 1u)] = t;
  __syncthreads();
  order[atomicAdd(next, 1u)] = t;
}

std::vector<unsigned> schedule(bool shuffled, std::uint64_t seed) {
  qor::cpu::set_shuffle(shuffled, seed);
  unsigned next = 0;
  std::vector<unsigned> order(2 * 64);
  QOR_LAUNCH(1, 64, 0, nullptr, record_order)(&next, order.data());
  return order;
}

TEST_F(BarrierTest, ScheduleIsFixedOrSeeded) {
  const std::vector<unsigned> fixed = schedule(false, 0);
  std::vector<unsigned> ascending(64);
  std::iota(ascending.begin(), ascending.end(), 0u);
  EXPECT_EQ(std::vector<unsigned>(fixed.begin(), fixed.begin() + 64), ascending);
  EXPECT_EQ(std::vector<unsigned>(fixed.begin() + 64, fixed.end()), ascending);
  EXPECT_EQ(schedule(false, 0), fixed);

  const std::vector<unsigned> seeded = schedule(true, 42);
  EXPECT_EQ(schedule(true, 42), seeded);
  EXPECT_NE(schedule(true, 43), seeded);
  EXPECT_NE(seeded, fixed);
  for (const int phase : {0, 64}) {
    std::vector<unsigned> sorted(seeded.begin() + phase, seeded.begin() + phase + 64);
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(sorted, ascending) << "every thread passes each point once";
  }
}

TEST_F(BarrierTest, ReverseAndLeadingWarpSchedules) {
  using qor::cpu::Schedule;
  qor::cpu::set_schedule(Schedule::kReverse, 1);
  unsigned next = 0;
  std::vector<unsigned> order(2 * 128);
  QOR_LAUNCH(1, 128, 0, nullptr, record_order)(&next, order.data());
  for (unsigned i = 0; i < 128; ++i) {
    EXPECT_EQ(order[i], 127 - i);
    EXPECT_EQ(order[128 + i], 127 - i);
  }
  // One warp passes each point before any thread of another warp.
  std::vector<unsigned> leading;
  for (std::uint64_t seed = 0; seed < 6; ++seed) {
    qor::cpu::set_schedule(Schedule::kLeadingWarp, seed);
    next = 0;
    QOR_LAUNCH(1, 128, 0, nullptr, record_order)(&next, order.data());
    for (const unsigned phase : {0u, 128u}) {
      const unsigned warp = order[phase] / 32;
      for (unsigned i = 0; i < 32; ++i) EXPECT_EQ(order[phase + i] / 32, warp) << "seed " << seed;
      leading.push_back(warp);
    }
  }
  std::sort(leading.begin(), leading.end());
  EXPECT_GT(std::unique(leading.begin(), leading.end()) - leading.begin(), 1)
      << "the leading warp is drawn";
}

// Clears a shared accumulator, then every thread adds into a slot of the next
// warp, after a warp shuffle (as a segmented warp sum would).
__global__ void clear_then_add(int* out, bool synchronized) {
  __shared__ int acc[256];
  const unsigned t = threadIdx.x;
  acc[t] = 0;
  if (synchronized) __syncthreads();
  const int one = __shfl_sync(0xffffffffu, 1, 0);
  atomicAdd(&acc[(t + 32) % blockDim.x], one);
  __syncthreads();
  out[t] = acc[t];
}

TEST_F(BarrierTest, LeadingWarpFindsAMissingBarrierThatOtherOrdersHide) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer reports the missing barrier as a race";
#endif
  using qor::cpu::Schedule;
  const std::vector<int> ones(256, 1);
  std::vector<int> out(256);
  for (const Schedule schedule : {Schedule::kFixed, Schedule::kReverse, Schedule::kLeadingWarp}) {
    for (std::uint64_t seed = 0; seed < 4; ++seed) {
      qor::cpu::set_schedule(schedule, seed);
      QOR_LAUNCH(1, 256, 0, nullptr, clear_then_add)(out.data(), true);
      EXPECT_EQ(out, ones);
      QOR_LAUNCH(1, 256, 0, nullptr, clear_then_add)(out.data(), false);
      // The fixed and reverse orders requeue a warp behind all others after
      // its shuffle, so every clear comes first.
      EXPECT_EQ(out == ones, schedule != Schedule::kLeadingWarp)
          << qor::cpu::schedule_name(schedule) << " seed " << seed;
    }
  }
}

// Half a warp waits at __syncthreads() while the other half waits at
// __syncwarp() for it.
__global__ void divergent_barrier() {
  if (threadIdx.x < 16) {
    __syncthreads();
  } else {
    __syncwarp();
  }
}

TEST_F(BarrierTest, DeadlockIsReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        QOR_LAUNCH(1, 32, 0, nullptr, divergent_barrier)();
      },
      "kernel .* deadlocked in block \\(0, 0, 0\\): of 32 "
      "threads, 16 wait at __syncthreads\\(\\), 16 at warp-level primitives");
}

}  // namespace
