// Warp-level primitives: shuffles with sub-warp widths, votes, __syncwarp,
// masks naming part of a warp, partial warps and warps of 2-D and 3-D blocks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/device.h"
#include "tests/cpu_device/test_util.h"

namespace {

using WarpTest = qor::cpu::testing::DeviceTest;

enum class Shfl { kIdx, kUp, kDown, kXor };

struct ShuffleCase {
  Shfl op;
  int arg;          // srcLane, delta or laneMask
  int lane_factor;  // kIdx: srcLane = arg + lane * lane_factor
  int width;
};

std::string describe(const ShuffleCase& c) {
  static const char* const names[] = {"idx", "up", "down", "xor"};
  return std::string(names[static_cast<int>(c.op)]) + " arg " +
         std::to_string(c.arg) + " lane factor " + std::to_string(c.lane_factor) +
         " width " + std::to_string(c.width);
}

// The lane whose value `lane` receives, from the CUDA programming guide:
// the warp is split into segments of `width` lanes; __shfl_sync reads lane
// srcLane modulo width of the caller's segment; __shfl_up_sync and
// __shfl_down_sync read lane -/+ delta, or keep their own value if that lies
// outside the segment; __shfl_xor_sync reads lane ^ laneMask, or keeps its
// own value if that lies in a later segment.
int expected_source(const ShuffleCase& c, int lane) {
  const int begin = lane / c.width * c.width;
  const int end = begin + c.width;
  switch (c.op) {
    case Shfl::kIdx: {
      const int src = c.arg + lane * c.lane_factor;
      return begin + ((src % c.width) + c.width) % c.width;
    }
    case Shfl::kUp:
      return lane - c.arg >= begin ? lane - c.arg : lane;
    case Shfl::kDown:
      return lane + c.arg < end ? lane + c.arg : lane;
    case Shfl::kXor:
      return (lane ^ c.arg) < end ? lane ^ c.arg : lane;
  }
  return -1;
}

std::vector<ShuffleCase> shuffle_cases() {
  std::vector<ShuffleCase> cases;
  for (const int w : {32, 16, 8}) {
    // __shfl_sync: in range, wrapping, negative, differing per lane.
    for (const int src : {0, 3, w - 1, w + 5, -1}) cases.push_back({Shfl::kIdx, src, 0, w});
    cases.push_back({Shfl::kIdx, 3, 7, w});
    // up/down: sources inside the segment for some lanes, none at delta = w.
    for (const int d : {1, 3, w / 2, w - 1, w}) {
      cases.push_back({Shfl::kUp, d, 0, w});
      cases.push_back({Shfl::kDown, d, 0, w});
    }
    // xor: within the segment, and beyond it (earlier or later segments).
    for (const int m : {1, w / 2, w - 1, w, 31}) cases.push_back({Shfl::kXor, m, 0, w});
  }
  return cases;
}

template <class T>
__global__ void shuffle_kernel(ShuffleCase c, const T* in, T* out) {
  const int lane = static_cast<int>(threadIdx.x);
  const T v = in[lane];
  T r{};
  switch (c.op) {
    case Shfl::kIdx:
      r = __shfl_sync(0xffffffffu, v, c.arg + lane * c.lane_factor, c.width);
      break;
    case Shfl::kUp:
      r = __shfl_up_sync(0xffffffffu, v, static_cast<unsigned>(c.arg), c.width);
      break;
    case Shfl::kDown:
      r = __shfl_down_sync(0xffffffffu, v, static_cast<unsigned>(c.arg), c.width);
      break;
    case Shfl::kXor:
      r = __shfl_xor_sync(0xffffffffu, v, c.arg, c.width);
      break;
  }
  out[lane] = r;
}

// Lane values chosen so that every byte of the type matters.
template <class T>
T lane_value(int lane) {
  if constexpr (std::is_same_v<T, __half>) {
    return __float2half(static_cast<float>(lane) * 1.5f - 7.0f);
  } else if constexpr (std::is_floating_point_v<T>) {
    return static_cast<T>(lane) * static_cast<T>(1000.25) - static_cast<T>(3);
  } else if constexpr (sizeof(T) == 8) {
    return static_cast<T>((std::uint64_t(lane) + 1) << 40 | std::uint64_t(lane));
  } else {
    return static_cast<T>(lane * 1000 + 17);
  }
}

template <class T>
std::uint64_t bits(T v) {
  std::uint64_t b = 0;
  std::memcpy(&b, &v, sizeof(T));
  return b;
}

template <class T>
class ShuffleTest : public WarpTest {};
using ShuffleTypes = ::testing::Types<int, unsigned, long long, unsigned long long,
                                      float, double, __half>;
TYPED_TEST_SUITE(ShuffleTest, ShuffleTypes);

TYPED_TEST(ShuffleTest, ReadsTheLaneThatCudaSpecifies) {
  using T = TypeParam;
  std::vector<T> in(32);
  for (int l = 0; l < 32; ++l) in[l] = lane_value<T>(l);
  for (const ShuffleCase& c : shuffle_cases()) {
    std::vector<T> out(32);
    QOR_LAUNCH(1, 32, 0, nullptr, shuffle_kernel<T>)(c, in.data(), out.data());
    for (int l = 0; l < 32; ++l) {
      EXPECT_EQ(bits(out[l]), bits(in[expected_source(c, l)]))
          << describe(c) << ", lane " << l;
    }
  }
}

// Two half-warps reduce independently with their own masks, and take
// different numbers of steps.
__global__ void half_warp_sums(const int* in, int* out) {
  const unsigned lane = threadIdx.x;
  const unsigned mask = lane < 16 ? 0x0000ffffu : 0xffff0000u;
  int v = in[lane];
  const int steps = lane < 16 ? 4 : 2;  // the upper half sums groups of 4
  for (int s = 0, offset = 1; s < steps; ++s, offset *= 2) {
    v += __shfl_xor_sync(mask, v, offset, 16);
  }
  out[lane] = v;
}

TEST_F(WarpTest, DisjointMasksSynchronizeSeparately) {
  std::vector<int> in(32), out(32);
  for (int l = 0; l < 32; ++l) in[l] = l * l;
  for (const bool shuffled : {false, true}) {
    qor::cpu::set_shuffle(shuffled, 11);
    QOR_LAUNCH(1, 32, 0, nullptr, half_warp_sums)(in.data(), out.data());
    for (int l = 0; l < 32; ++l) {
      const int group = l < 16 ? 16 : 4;
      int sum = 0;
      for (int k = l / group * group; k < l / group * group + group; ++k) sum += in[k];
      EXPECT_EQ(out[l], sum) << "lane " << l;
    }
  }
}

// Only the even lanes vote, naming themselves in the mask.
__global__ void votes(const int* predicate, unsigned* out) {
  const unsigned lane = threadIdx.x;
  out[lane] = __ballot_sync(0xffffffffu, predicate[lane]);
  out[32 + lane] = __any_sync(0xffffffffu, predicate[lane]);
  out[64 + lane] = __all_sync(0xffffffffu, predicate[lane]);
  if (lane % 2 == 0) {
    out[96 + lane] = __ballot_sync(0x55555555u, predicate[lane]);
    out[128 + lane] = __all_sync(0x55555555u, predicate[lane]);
  }
}

TEST_F(WarpTest, VotesCombineThePredicatesOfTheMask) {
  struct Case {
    const char* name;
    unsigned bits;  // lane l's predicate is bit l
  };
  for (const Case c : {Case{"none", 0u}, Case{"all", ~0u}, Case{"lane 31", 1u << 31},
                       Case{"even lanes", 0x55555555u}, Case{"odd lanes", 0xaaaaaaaau}}) {
    std::vector<int> predicate(32);
    for (int l = 0; l < 32; ++l) predicate[l] = (c.bits >> l) & 1u ? l + 1 : 0;
    std::vector<unsigned> out(160, 7);
    QOR_LAUNCH(1, 32, 0, nullptr, votes)(predicate.data(), out.data());
    const unsigned even = c.bits & 0x55555555u;
    for (unsigned l = 0; l < 32; ++l) {
      EXPECT_EQ(out[l], c.bits) << c.name;
      EXPECT_EQ(out[32 + l], c.bits != 0 ? 1u : 0u) << c.name;
      EXPECT_EQ(out[64 + l], c.bits == ~0u ? 1u : 0u) << c.name;
      if (l % 2 == 0) {
        EXPECT_EQ(out[96 + l], even) << c.name;
        EXPECT_EQ(out[128 + l], even == 0x55555555u ? 1u : 0u) << c.name;
      }
    }
  }
}

// Lanes store, synchronise with __syncwarp(), and read their neighbour's
// store.
__global__ void rotate_through_shared(int* out) {
  __shared__ int slots[64];
  const unsigned t = threadIdx.x;
  const unsigned warp_base = t / 32 * 32;
  slots[t] = static_cast<int>(t) * 3;
  __syncwarp();
  out[t] = slots[warp_base + (t + 1) % 32];
}

TEST_F(WarpTest, SyncwarpOrdersSharedMemoryInEverySchedule) {
  for (std::uint64_t seed = 0; seed < 8; ++seed) {
    qor::cpu::set_shuffle(true, seed);
    std::vector<int> out(64);
    QOR_LAUNCH(1, 64, 0, nullptr, rotate_through_shared)(out.data());
    for (int t = 0; t < 64; ++t) {
      EXPECT_EQ(out[t], (t / 32 * 32 + (t + 1) % 32) * 3) << "seed " << seed;
    }
  }
}

// In a block of 40 threads the second warp has 8 lanes; a full mask names
// lanes that do not exist, which do not hold the warp up.
__global__ void partial_warp(int* out) {
  const int t = static_cast<int>(threadIdx.x);
  const int pair = __shfl_xor_sync(0xffffffffu, t, 1);
  const unsigned ballot = __ballot_sync(0xffffffffu, t % 3 == 0);
  __syncwarp();
  out[t] = pair;
  out[64 + t] = static_cast<int>(ballot);
}

TEST_F(WarpTest, PartialLastWarpHasFewerLanes) {
  std::vector<int> out(128, -1);
  QOR_LAUNCH(1, 40, 0, nullptr, partial_warp)(out.data());
  unsigned first = 0, second = 0;
  for (int t = 0; t < 40; t += 3) (t < 32 ? first : second) |= 1u << (t % 32);
  for (int t = 0; t < 40; ++t) {
    EXPECT_EQ(out[t], t ^ 1) << t;
    EXPECT_EQ(static_cast<unsigned>(out[64 + t]), t < 32 ? first : second) << t;
  }
}

// The upper half of the warp exits before the lower half shuffles.
__global__ void shuffle_after_exits(int* out) {
  const int t = static_cast<int>(threadIdx.x);
  if (t >= 16) return;
  out[t] = __shfl_down_sync(0xffffffffu, t * 10, 8);
}

TEST_F(WarpTest, ExitedLanesDoNotHoldUpTheWarp) {
  std::vector<int> out(16, -1);
  QOR_LAUNCH(1, 32, 0, nullptr, shuffle_after_exits)(out.data());
  for (int t = 0; t < 8; ++t) EXPECT_EQ(out[t], (t + 8) * 10) << t;
}

// Warps are 32 consecutive linear thread ids, x + y * bx + z * bx * by.
__global__ void warp_leaders(unsigned* out) {
  const unsigned linear = threadIdx.x + threadIdx.y * blockDim.x +
                          threadIdx.z * blockDim.x * blockDim.y;
  const unsigned leader = __shfl_sync(0xffffffffu, linear, 0);
  const unsigned next = __shfl_down_sync(0xffffffffu, linear, 1);
  out[2 * linear] = leader;
  out[2 * linear + 1] = next;
}

TEST_F(WarpTest, WarpsOfMultiDimensionalBlocks) {
  for (const dim3 block : {dim3(8, 4, 2), dim3(5, 7, 3), dim3(3, 3, 3), dim3(1, 64, 1)}) {
    const unsigned n = block.x * block.y * block.z;
    std::vector<unsigned> out(2 * n);
    QOR_LAUNCH(1, block, 0, nullptr, warp_leaders)(out.data());
    for (unsigned t = 0; t < n; ++t) {
      EXPECT_EQ(out[2 * t], t / 32 * 32) << t;
      // The last lane of a full warp keeps its own value; that of a partial
      // warp would read a lane that does not exist, which CUDA leaves
      // undefined.
      if (t + 1 < std::min(n, t / 32 * 32 + 32)) {
        EXPECT_EQ(out[2 * t + 1], t + 1) << t;
      } else if (t % 32 == 31) {
        EXPECT_EQ(out[2 * t + 1], t) << t;
      }
    }
  }
}

__global__ void mask_without_caller(int* out) {
  out[threadIdx.x] = __shfl_sync(0x1u, 5, 0);
}

TEST_F(WarpTest, MaskMustNameTheCallingLane) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<int> out(32);
  EXPECT_DEATH(QOR_LAUNCH(1, 32, 0, nullptr, mask_without_caller)(out.data()),
               "__shfl_sync with mask 0x00000001, which does not name the "
               "calling lane 1");
}

}  // namespace
