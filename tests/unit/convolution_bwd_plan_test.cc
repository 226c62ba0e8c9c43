// Launch planning of the backward convolution, on a device with 227 KB of
// opt-in and 48 KB of default shared memory per block unless a case says
// otherwise.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "convolution/bwd_layout.h"
#include "convolution/bwd_plan.h"
#include "tests/unit/plan_test_support.h"

namespace qor::convolution {
namespace {

struct Case : NamedCase {
  Sizes sizes;
  Params p;
  DeviceLimits limits;
  int n;
  unsigned block_x, block_y, grid_x;
  int tile;
  uint64_t size_load, size_coef, smem;
  bool refused, opt_in;
};

const Case kCases[] = {
    // The worked examples: (dims x, y, out, scalars).
    {"wide_float", kI32F32, Problem(1024, 25, 9, 25, 10, 1000, 100000), kDevice,
     4, 64, 4, 8192, 256, 87160, 96000, 183160, false, true},
    {"wide_double", kI32F64, Problem(1024, 25, 9, 25, 10, 1000, 100000), kDevice,
     4, 32, 8, 8192, 128, 87192, 96000, 183192, false, true},
    {"small_half", kU8F16, Problem(32, 3, 3, 3, 2, 20, 100), kDevice,
     1, 32, 1, 100, 32, 726, 480, 1206, false, false},
    {"ninety_six_channels", kI32F32, Problem(96, 4, 9, 8, 3, 500, 5000), kDevice,
     1, 32, 8, 5000, 32, 2516, 48000, 50516, false, true},
    {"overflow", kI32F32, Problem(1024, 25, 9, 25, 10, 4000, 100000), kDevice,
     4, 64, 4, 8192, 256, 87160, 384000, 471160, true, false},
    // Channel counts that push N down (small dims: the tiles fit from the start).
    // Every chunk is whole: N x block.x divides the channels.
    {"c32", kI32F32, Problem(32, 2, 2, 2, 2, 10, 7), kDevice,
     1, 32, 1, 7, 32, 1048, 960, 2008, false, false},
    {"c64", kI32F32, Problem(64, 2, 2, 2, 2, 10, 7), kDevice,
     2, 32, 1, 7, 64, 2072, 960, 3032, false, false},
    {"c96", kI32F32, Problem(96, 2, 2, 2, 2, 10, 7), kDevice,
     1, 32, 1, 7, 32, 1048, 960, 2008, false, false},
    {"c128", kI32F32, Problem(128, 2, 2, 2, 2, 10, 7), kDevice,
     4, 32, 2, 7, 128, 4120, 960, 5080, false, false},
    {"c160", kI32F32, Problem(160, 2, 2, 2, 2, 10, 7), kDevice,
     1, 32, 1, 7, 32, 1048, 960, 2008, false, false},
    {"c192", kI32F32, Problem(192, 2, 2, 2, 2, 10, 7), kDevice,
     2, 32, 1, 7, 64, 2072, 960, 3032, false, false},
    {"c256", kI32F32, Problem(256, 2, 2, 2, 2, 10, 7), kDevice,
     4, 64, 2, 7, 256, 8224, 960, 9184, false, false},
    {"c384", kI32F32, Problem(384, 2, 2, 2, 2, 10, 7), kDevice,
     4, 96, 2, 7, 384, 12328, 960, 13288, false, false},
    // Tile widths of 64, 64, 96 and 128 would leave a partial last chunk.
    {"c288", kI32F32, Problem(288, 2, 2, 2, 2, 10, 7), kDevice,
     1, 32, 1, 7, 32, 1048, 960, 2008, false, false},
    {"c352", kI32F32, Problem(352, 2, 2, 2, 2, 10, 7), kDevice,
     1, 32, 1, 7, 32, 1048, 960, 2008, false, false},
    {"c416", kI32F32, Problem(416, 2, 2, 2, 2, 10, 7), kDevice,
     1, 32, 1, 7, 32, 1048, 960, 2008, false, false},
    {"c544", kI32F32, Problem(544, 2, 2, 2, 2, 10, 7), kDevice,
     1, 32, 1, 7, 32, 1048, 960, 2008, false, false},
    // 8192 half channels with one component each would ask for 2048 threads.
    {"thread_limit", kU8F16, Problem(8192, 1, 1, 1, 1, 10, 3), kDevice,
     4, 1024, 1, 3, 4096, 32848, 240, 33088, false, false},
    // Nothing to stage and no table: no division by zero, one thread row.
    {"nothing_at_all", kI32F32, Problem(32, 0, 0, 0, 0, 0, 5), kDevice,
     1, 32, 1, 5, 32, 0, 0, 0, false, false},
    // No channels: the tile is empty.
    {"no_channels", kI32F32, Problem(0, 2, 2, 2, 2, 10, 5), kDevice,
     1, 32, 1, 5, 0, 24, 960, 984, false, false},
    {"no_nodes", kI32F32, Problem(32, 2, 2, 2, 2, 10, 0), kDevice,
     1, 32, 1, 0, 32, 1048, 960, 2008, false, false},
    // No shared memory at all: everything is refused.
    {"no_shared_memory", kI32F32, Problem(128, 2, 2, 2, 2, 10, 7), {0, 0},
     1, 32, 2, 7, 32, 1048, 960, 2008, true, false},
    // The limits: a need of exactly the default needs no opt-in, one byte more
    // does; exactly the opt-in maximum is refused, one byte less is not.
    {"at_default", kI32F32, Problem(32, 2, 2, 2, 2, 10, 7), {100000, 2008},
     1, 32, 2, 7, 32, 1048, 960, 2008, false, false},
    {"above_default", kI32F32, Problem(32, 2, 2, 2, 2, 10, 7), {100000, 2007},
     1, 32, 2, 7, 32, 1048, 960, 2008, false, true},
    {"below_opt_in", kI32F32, Problem(32, 2, 2, 2, 2, 10, 7), {2009, 1000},
     1, 32, 2, 7, 32, 1048, 960, 2008, false, true},
    {"at_opt_in", kI32F32, Problem(32, 2, 2, 2, 2, 10, 7), {2008, 1000},
     1, 32, 2, 7, 32, 1048, 960, 2008, true, false},
    // Thread rows split the sub-tables at 16-bit positions: beyond 65536
    // entries a block keeps one thread row, whatever the device.
    {"split_at_limit", kU8F32, Problem(32, 4, 4, 4, 4, 65536, 7), {1 << 24, 1 << 24},
     1, 32, 4, 7, 32, 2080, 1572864, 1574944, false, false},
    {"split_beyond_limit", kU8F32, Problem(32, 4, 4, 4, 4, 65537, 7), {1 << 24, 1 << 24},
     1, 32, 1, 7, 32, 2080, 1572896, 1574976, false, false},
};

class BwdPlanCase : public ::testing::TestWithParam<Case> {};

TEST_P(BwdPlanCase, MatchesTheHandComputedPlan) {
  const Case& c = GetParam();
  const Plan plan = plan_bwd(c.p, c.limits, c.sizes.value_bytes, c.sizes.entry_bytes);
  ExpectLaunchShape(plan.config, c.n, c.block_x, c.block_y, c.grid_x);
  EXPECT_EQ(plan.tile, c.tile);
  EXPECT_EQ(plan.size_load, c.size_load);
  EXPECT_EQ(plan.size_coef, c.size_coef);
  ExpectSharedMemory(plan, c.smem, c.refused, c.opt_in, c.limits, "qor_ops.convolution_bwd: ");
}

INSTANTIATE_TEST_SUITE_P(Plans, BwdPlanCase, ::testing::ValuesIn(kCases), kCaseName);

// Over every channel count that the operation admits up to 8192 and a spread of
// component counts: the tile divides the channels and equals N x block.x, the
// block fits the hardware, and the memory the kernel lays out is the memory the
// plan asks for, the split's bounds included.
TEST(BwdPlan, EveryPlanIsLaunchable) {
  const Sizes pairs[] = {kI32F32, kI32F64, kU8F16};
  const int dims[][4] = {{1, 1, 1, 1}, {3, 2, 16, 1}, {9, 5, 9, 4}, {25, 9, 25, 10},
                         {64, 3, 64, 8}, {0, 0, 40, 0}};
  for (const Sizes sizes : pairs) {
    for (const auto& d : dims) {
      for (int channels = 32; channels <= 8192; channels += 32) {
        const Params p = Problem(channels, d[0], d[1], d[2], d[3], 50, 10000);
        const Plan plan = plan_bwd(p, kDevice, sizes.value_bytes, sizes.entry_bytes);
        const LaunchConfig& c = plan.config;
        SCOPED_TRACE(std::to_string(channels) + " channels, dims " + std::to_string(d[0]) +
                     ", value bytes " + std::to_string(sizes.value_bytes));
        ASSERT_EQ(plan.tile, static_cast<int>(c.block.x) * c.N);
        ASSERT_EQ(channels % plan.tile, 0);
        ASSERT_EQ(c.block.x % 32, 0u);
        ASSERT_LE(c.block.x * c.block.y, 1024u);
        ASSERT_TRUE(c.block.y == 1 || c.block.y <= static_cast<unsigned>(d[2]));
        const BwdLayout layout =
            bwd_layout(sizes.value_bytes, 3ull * 50 * sizes.entry_bytes, d[2], d[0], d[1], d[3],
                       plan.tile, c.block.x, c.block.y);
        ASSERT_EQ(layout.size_smem, c.sizeSMEM);
        ASSERT_GE(layout.size_smem - layout.size_coef, 4ull * (c.block.y + 1));
      }
    }
  }
}

}  // namespace
}  // namespace qor::convolution
