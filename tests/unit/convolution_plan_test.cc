// Launch planning of the forward convolution, on a device with 227 KB of
// opt-in and 48 KB of default shared memory per block unless a case says
// otherwise.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "convolution/layout.h"
#include "convolution/plan.h"
#include "tests/unit/plan_test_support.h"

namespace qor::convolution {
namespace {

struct Case : NamedCase {
  Sizes sizes;
  Params p;
  DeviceLimits limits;
  // Expected plan.
  int n;
  unsigned block_x, block_y, grid_x;
  int tile;
  uint64_t smem, size_coef, size_load;
  bool refused, opt_in;
};

const Case kCases[] = {
    // The worked examples.
    {"example_i32_f32", kI32F32, Problem(1024, 25, 9, 25, 10, 4000, 100000), kDevice,
     4, 64, 8, 8192, 256, 189488, 128000, 61488, false, true},
    {"example_i32_f64", kI32F64, Problem(1024, 25, 9, 25, 10, 4000, 100000), kDevice,
     4, 32, 16, 8192, 128, 189520, 128000, 61520, false, true},
    {"example_u8_f16", kU8F16, Problem(8, 3, 3, 3, 2, 20, 100), kDevice,
     1, 32, 1, 100, 8, 304, 160, 144, false, false},
    // 8192 channels would take 2048 threads: the block stops at 512 and the
    // channels take four chunks.
    {"thread_limit", kI32F32, Problem(8192, 1, 1, 1, 1, 10, 100), kDevice,
     4, 512, 1, 100, 2048, 24912, 320, 24592, false, false},
    {"thread_limit_4096", kI32F32, Problem(4096, 1, 1, 1, 1, 10, 100), kDevice,
     4, 512, 1, 100, 2048, 24912, 320, 24592, false, false},
    // Small limits: the block narrows to 32, then N to 2; four chunks.
    {"chunks", kI32F32, Problem(256, 2, 2, 2, 2, 10, 5), {4096, 4096},
     2, 32, 2, 5, 64, 1872, 320, 1552, false, false},
    // Many components: N falls to 1 and the plan is still refused.
    {"n_falls_to_one", kI32F32, Problem(128, 1000, 1, 1000, 1000, 10, 7), kDevice,
     1, 32, 16, 7, 32, 384336, 320, 384016, true, false},
    // Nothing to stage and no table: no shared memory, and no division by it.
    {"no_shared_memory_needed", kI32F32, Problem(1, 0, 0, 0, 0, 0, 3), kDevice,
     1, 32, 1, 3, 1, 0, 0, 0, false, false},
    // Sixteen thread rows need a 68-byte boundary table where the tiles take 64.
    {"boundary_table_beyond_tiles", kI32F32, Problem(1, 0, 0, 16, 0, 1000, 3), kDevice,
     1, 32, 16, 3, 1, 32068, 32000, 68, false, false},
    // Exactly the default needs no opt-in; 16 bytes more do (8-byte entries
    // round the table up to 16).
    {"at_default", kU8F32, Problem(4, 1, 1, 1, 1, 6136, 3), kDevice,
     1, 32, 1, 3, 4, 49152, 49088, 64, false, false},
    {"above_default", kU8F32, Problem(4, 1, 1, 1, 1, 6137, 3), kDevice,
     1, 32, 1, 3, 4, 49168, 49104, 64, false, true},
    // Exactly the opt-in maximum is refused; 16 bytes less is not.
    {"at_opt_in", kU8F32, Problem(4, 1, 1, 1, 1, 6136, 3), {49152, 16384},
     1, 32, 1, 3, 4, 49152, 49088, 64, true, false},
    {"below_opt_in", kU8F32, Problem(4, 1, 1, 1, 1, 6134, 3), {49152, 16384},
     1, 32, 1, 3, 4, 49136, 49072, 64, false, true},
    // A failed device query reads as no shared memory: everything is refused.
    {"no_shared_memory", kI32F32, Problem(8, 3, 3, 3, 2, 20, 100), {0, 0},
     1, 32, 2, 100, 8, 912, 640, 272, true, false},
};

class ForwardPlan : public ::testing::TestWithParam<Case> {};

TEST_P(ForwardPlan, MatchesTheHandComputedPlan) {
  const Case& c = GetParam();
  const Plan plan = convolution::plan(c.p, c.limits, c.sizes.value_bytes, c.sizes.entry_bytes);
  ExpectLaunchShape(plan.config, c.n, c.block_x, c.block_y, c.grid_x);
  EXPECT_EQ(plan.tile, c.tile);
  EXPECT_EQ(plan.size_coef, c.size_coef);
  EXPECT_EQ(plan.size_load, c.size_load);
  ExpectSharedMemory(plan, c.smem, c.refused, c.opt_in, c.limits, "qor_ops.convolution: ");
}

INSTANTIATE_TEST_SUITE_P(Shapes, ForwardPlan, ::testing::ValuesIn(kCases), kCaseName);

// Over a sweep of shapes, every plan is one that the kernel can run: whole
// warps within the thread limit, chunks of whole 16-byte groups that cover the
// channels exactly, and the shared memory of the kernel's own layout.
TEST(ForwardPlanSweep, GivesKernelShapes) {
  for (const Sizes sizes : {kI32F32, kI32F64, kU8F16}) {
    for (int channels = 1; channels <= 16384; channels *= 2) {
      for (int dim : {0, 1, 3, 100, 1000}) {
        for (int num_coef : {0, 1, 1000}) {
          const Params p = Problem(channels, dim, dim, dim + 1, dim, num_coef, 50);
          const Plan plan = convolution::plan(p, kDevice, sizes.value_bytes, sizes.entry_bytes);
          const LaunchConfig& c = plan.config;
          const std::string shape = std::to_string(channels) + " channels, " +
                                    std::to_string(dim) + " components";
          ASSERT_LE(c.block.x * c.block.y, unsigned{ForwardPolicy::kMaxThreads}) << shape;
          ASSERT_EQ(c.block.x % 32, 0u) << shape;
          ASSERT_EQ(channels % plan.tile, 0) << shape;
          ASSERT_LE(plan.tile, static_cast<int>(c.block.x) * c.N) << shape;
          ASSERT_EQ(plan.tile % c.N, 0) << shape;
          if (plan.tile < channels) {
            ASSERT_EQ(plan.tile * sizes.value_bytes % 16, 0u) << shape;
          }
          const ForwardLayout layout = forward_layout(
              sizes.value_bytes, uint64_t{sizes.entry_bytes} * num_coef, dim, dim, dim + 1, dim,
              plan.tile, c.block.y);
          ASSERT_EQ(c.sizeSMEM, layout.end) << shape;
        }
      }
    }
  }
}

}  // namespace
}  // namespace qor::convolution
