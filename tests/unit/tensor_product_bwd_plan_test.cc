// The host side of the backward tensor product: gradient modes, the two
// gradient problems and the launch plan, on a device with 227 KB of opt-in and
// 48 KB of default shared memory per block unless a case says otherwise.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "tensor_product/plan_bwd.h"
#include "tensor_product/tensor_product_bwd.h"
#include "tensor_product/trailing_layout.h"
#include "tests/unit/plan_test_support.h"

namespace qor::tensor_product {
namespace {

using trailing_channels::BackwardLayout;
using trailing_channels::Plan;

constexpr TableSizes kI32F32 = kTableSizes<int32_t, float>;
constexpr TableSizes kU8F16 = kTableSizes<uint8_t, __half>;

// The forward problem as the operation body fills it.
Params Forward(int mode, int channels1, int channels2, int dim1, int dim2, int num_out,
               int num_idx, int batch = 4) {
  return {batch, num_idx, dim1, dim2, num_out, channels1, channels2, mode, {1, 1, 1},
          TRAILING_CHANNELS};
}

struct ModeCase {
  int mode, channels1, channels2;
  StatusCode code;
  Mode grad_lhs, grad_rhs;  // when OK
};

TEST(BackwardModes, MapsEveryForwardModeOrRefusesIt) {
  const std::string kOuter = "Cannot backpropagate Mode::OUTERif both inputs have multiple channels.";
  const ModeCase cases[] = {
      {INNER, 4, 4, StatusCode::OK, OUTER, OUTER},
      {INNER, 2, 3, StatusCode::OK, OUTER, OUTER},  // the channel rule is the body's
      {MAP, 8, 8, StatusCode::OK, MAP, MAP},
      {OUTER, 1, 1, StatusCode::OK, INNER, OUTER},  // the lhs test comes first
      {OUTER, 1, 8, StatusCode::OK, INNER, OUTER},
      {OUTER, 8, 1, StatusCode::OK, OUTER, INNER},
      {OUTER, 0, 1, StatusCode::OK, OUTER, INNER},  // 0 channels count as several
      {OUTER, 2, 2, StatusCode::UNIMPLEMENTED},
      {OUTER, 2, 3, StatusCode::UNIMPLEMENTED},
      {OUTER, 0, 0, StatusCode::UNIMPLEMENTED},
      {3, 1, 1, StatusCode::INVALID_ARGUMENT},
      {-1, 2, 2, StatusCode::INVALID_ARGUMENT},
  };
  for (const ModeCase& c : cases) {
    SCOPED_TRACE(std::to_string(c.mode) + " " + std::to_string(c.channels1) + " " +
                 std::to_string(c.channels2));
    BackwardModes modes{MAP, INNER};  // untouched by a refusal
    const Status status = parse_backward_mode(c.mode, c.channels1, c.channels2, &modes);
    EXPECT_EQ(status.code, c.code);
    if (c.code == StatusCode::OK) {
      EXPECT_EQ(status.message, "");
      EXPECT_EQ(modes.grad_lhs, c.grad_lhs);
      EXPECT_EQ(modes.grad_rhs, c.grad_rhs);
    } else {
      EXPECT_EQ(status.message, c.code == StatusCode::UNIMPLEMENTED
                                    ? kOuter
                                    : std::string("could not parse backward mode."));
      EXPECT_EQ(modes.grad_lhs, MAP);
      EXPECT_EQ(modes.grad_rhs, INNER);
    }
  }
}

void ExpectParams(const Params& got, const Params& want) {
  EXPECT_EQ(got.batch, want.batch);
  EXPECT_EQ(got.num_idx, want.num_idx);
  EXPECT_EQ(got.dim1, want.dim1);
  EXPECT_EQ(got.dim2, want.dim2);
  EXPECT_EQ(got.num_out, want.num_out);
  EXPECT_EQ(got.channels1, want.channels1);
  EXPECT_EQ(got.channels2, want.channels2);
  EXPECT_EQ(got.mode, want.mode);
  EXPECT_EQ(got.unroll[0], want.unroll[0]);
  EXPECT_EQ(got.unroll[1], want.unroll[1]);
  EXPECT_EQ(got.unroll[2], want.unroll[2]);
  EXPECT_EQ(got.layout, want.layout);
}

// Fields: batch, num_idx, dim1 (grad_out rows), dim2 (the other input's rows),
// num_out (the gradient's rows), channels1 (grad_out), channels2, mode, unroll, layout.
TEST(BackwardProblems, AreForwardProblemsOfGradOutWithTheOtherInput) {
  struct Case {
    Params forward;
    BackwardModes modes;
    Params grad_lhs, grad_rhs;
  };
  Params layout0 = Forward(OUTER, 1, 8, 5, 3, 6, 10, 8);
  layout0.layout = LEADING_CHANNELS;  // not read
  const Case cases[] = {
      {Forward(INNER, 4, 4, 5, 3, 6, 10, 8), {OUTER, OUTER},
       {8, 10, 6, 3, 5, 1, 4, OUTER, {1, 4, 0}, TRAILING_CHANNELS},
       {8, 10, 6, 5, 3, 1, 4, OUTER, {1, 4, 0}, TRAILING_CHANNELS}},
      {Forward(MAP, 16, 16, 5, 3, 6, 10, 8), {MAP, MAP},
       {8, 10, 6, 3, 5, 16, 16, MAP, {16, 16, 0}, TRAILING_CHANNELS},
       {8, 10, 6, 5, 3, 16, 16, MAP, {16, 16, 0}, TRAILING_CHANNELS}},
      {layout0, {INNER, OUTER},
       {8, 10, 6, 3, 5, 8, 8, INNER, {8, 8, 0}, TRAILING_CHANNELS},
       {8, 10, 6, 5, 3, 8, 1, OUTER, {8, 1, 0}, TRAILING_CHANNELS}},
      {Forward(OUTER, 4, 1, 5, 3, 6, 10, 8), {OUTER, INNER},
       {8, 10, 6, 3, 5, 4, 1, OUTER, {4, 1, 0}, TRAILING_CHANNELS},
       {8, 10, 6, 5, 3, 4, 4, INNER, {4, 4, 0}, TRAILING_CHANNELS}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.forward.mode);
    const BackwardProblems problems = make_backward_problems(c.forward, c.modes);
    ExpectParams(problems.grad_lhs, c.grad_lhs);
    ExpectParams(problems.grad_rhs, c.grad_rhs);
  }
}

// Each gradient problem planned alone, as the backward plan runs it.
TEST(BackwardPlan, GradientProblemsPlanAsForwardProblems) {
  struct Expect {
    int n;
    unsigned block_x, block_y, grid_x;
    uint64_t smem, size_coef, size_load;
  };
  struct Case {
    const char* name;
    TableSizes sizes;
    Params forward;
    Expect lhs, rhs;
    unsigned block_x, block_y;
    int n;
  };
  const Case cases[] = {
      {"inner_64", kI32F32, Forward(INNER, 64, 64, 9, 9, 9, 100),
       {1, 64, 1, 4224, 3952, 1600, 2352}, {1, 64, 1, 4224, 3952, 1600, 2352}, 64, 1, 1},
      {"outer_1x128", kI32F32, Forward(OUTER, 1, 128, 9, 9, 9, 100),
       {4, 32, 4, 2112, 10852, 1600, 9216}, {4, 32, 2, 4224, 6256, 1600, 4656}, 32, 2, 4},
      {"half_map_32", kU8F16, Forward(MAP, 32, 32, 5, 3, 7, 37),
       {1, 32, 1, 8448, 944, 296, 640}, {1, 32, 1, 8448, 1072, 296, 768}, 32, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackwardModes modes{};
    ASSERT_TRUE(parse_backward_mode(c.forward.mode, c.forward.channels1, c.forward.channels2,
                                    &modes)
                    .ok());
    const BackwardProblems problems = make_backward_problems(c.forward, modes);
    const auto check = [&](const Params& problem, Mode mode, const Expect& e) {
      const Plan plan = trailing_channels::plan(problem, mode, -1, kDevice, c.sizes);
      EXPECT_EQ(plan.config.N, e.n);
      EXPECT_EQ(plan.config.block.x, e.block_x);
      EXPECT_EQ(plan.config.block.y, e.block_y);
      EXPECT_EQ(plan.config.grid.x, e.grid_x);
      EXPECT_EQ(plan.config.sizeSMEM, e.smem);
      EXPECT_EQ(plan.size_coef, e.size_coef);
      EXPECT_EQ(plan.size_load, e.size_load);
    };
    check(problems.grad_lhs, modes.grad_lhs, c.lhs);
    check(problems.grad_rhs, modes.grad_rhs, c.rhs);
    const Plan plan = trailing_channels::plan_bwd(c.forward, modes, kDevice, c.sizes);
    EXPECT_EQ(plan.config.block.x, c.block_x);
    EXPECT_EQ(plan.config.block.y, c.block_y);
    EXPECT_EQ(plan.config.N, c.n);
  }
}

struct SizingCase : NamedCase {
  TableSizes sizes;
  Params forward;
  DeviceLimits limits;
  // Expected plan.
  unsigned block_x, block_y, grid_x;
  int n;
  unsigned tile_x, tile_y, tile_z;
  uint64_t size_coef, size_load, smem;
  bool refused, opt_in;
};

const SizingCase kSizingCases[] = {
    // Worked sizings: the tiles of lhs, rhs and grad_out, both lists, and for an
    // INNER gradient one partial sum per row and started 32 x N channels.
    {"inner_64", kI32F32, Forward(INNER, 64, 64, 9, 5, 7, 100), kDevice,
     64, 1, 4, 1, 64, 64, 1, 3200, 3616, 6816, false, false},
    {"half_outer_1x200", kU8F16, Forward(OUTER, 1, 200, 3, 4, 6, 10), kDevice,
     32, 1, 4, 4, 1, 128, 128, 160, 2576, 2748, false, false},
    // The partial sums of one-channel operands: dim1 values for (INNER, OUTER).
    {"outer_1x1", kI32F32, Forward(OUTER, 1, 1, 6, 7, 9, 100), kDevice,
     32, 1, 4, 1, 1, 1, 1, 3200, 112, 3336, false, false},
    // The grid covers the batch up to 8192 blocks, none for an empty batch.
    {"batch_10000", kI32F32, Forward(MAP, 4, 4, 3, 3, 3, 10, 10000), kDevice,
     32, 1, 8192, 1, 4, 4, 4, 320, 144, 464, false, false},
    {"batch_0", kI32F32, Forward(MAP, 4, 4, 3, 3, 3, 10, 0), kDevice,
     32, 1, 0, 1, 4, 4, 4, 320, 144, 464, false, false},
    // Boundaries: the default needs no opt-in, a byte more does; the opt-in
    // maximum itself is refused. With so little memory the plans take two thread rows.
    {"at_default", kI32F32, Forward(MAP, 4, 4, 3, 3, 3, 10), {1000, 464},
     32, 2, 4, 1, 4, 4, 4, 320, 144, 464, false, false},
    {"above_default", kI32F32, Forward(MAP, 4, 4, 3, 3, 3, 10), {1000, 463},
     32, 2, 4, 1, 4, 4, 4, 320, 144, 464, false, true},
    {"below_opt_in", kI32F32, Forward(MAP, 4, 4, 3, 3, 3, 10), {465, 0},
     32, 2, 4, 1, 4, 4, 4, 320, 144, 464, false, true},
    {"at_opt_in", kI32F32, Forward(MAP, 4, 4, 3, 3, 3, 10), {464, 0},
     32, 2, 4, 1, 4, 4, 4, 320, 144, 464, true, false},
    // No shared memory (a device query that yields 0): refused.
    {"no_shared_memory", kI32F32, Forward(MAP, 4, 4, 3, 3, 3, 10), {0, 0},
     32, 2, 4, 1, 4, 4, 4, 320, 144, 464, true, false},
    // Above 65536 entries per list a block keeps one thread row.
    {"split_at_limit", kU8F16, Forward(MAP, 4, 4, 9, 9, 9, 65536), {1 << 21, 1 << 21},
     32, 8, 4, 1, 4, 4, 4, 1048576, 240, 1048816, false, false},
    {"split_limit", kU8F16, Forward(MAP, 4, 4, 9, 9, 9, 65537), {1 << 21, 1 << 21},
     32, 1, 4, 1, 4, 4, 4, 1048592, 240, 1048832, false, false},
};

class BackwardSizing : public ::testing::TestWithParam<SizingCase> {};

TEST_P(BackwardSizing, MatchesTheHandComputedPlan) {
  const SizingCase& c = GetParam();
  BackwardModes modes{};
  ASSERT_TRUE(
      parse_backward_mode(c.forward.mode, c.forward.channels1, c.forward.channels2, &modes).ok());
  const Plan plan = trailing_channels::plan_bwd(c.forward, modes, c.limits, c.sizes);
  ExpectLaunchShape(plan.config, c.n, c.block_x, c.block_y, c.grid_x);
  const dim3 tile = trailing_channels::tile_bwd(c.forward, plan.config);
  EXPECT_EQ(tile.x, c.tile_x);
  EXPECT_EQ(tile.y, c.tile_y);
  EXPECT_EQ(tile.z, c.tile_z);
  EXPECT_EQ(plan.size_coef, c.size_coef);
  EXPECT_EQ(plan.size_load, c.size_load);
  ExpectSharedMemory(plan, c.smem, c.refused, c.opt_in, c.limits, "qor_ops.tensor_product: ");
}

INSTANTIATE_TEST_SUITE_P(Shapes, BackwardSizing, ::testing::ValuesIn(kSizingCases), kCaseName);

// The kernel's regions for one gradient pair, worked by hand: (INNER, OUTER),
// int/float, 100 entries per list, lhs 6 rows of one channel, rhs 7 and grad_out
// 9 rows of 64 channels, N = 2 and a block of 32 x 1.
TEST(BackwardRegions, LayOutTheListsTilesAndPartialSums) {
  const BackwardLayout r =
      trailing_channels::MakeBackwardLayout(3200, 4, 64 * 9, 1 * 6, 64 * 7, 6 * 1, 1);
  EXPECT_EQ(r.grad_out_tile, 3200u);
  EXPECT_EQ(r.lhs_tile, 3200u + 2304);
  EXPECT_EQ(r.rhs_tile, 3200u + 2304 + 32);
  EXPECT_EQ(r.partial, 7328u);
  EXPECT_EQ(r.load_bytes(), 4128u);
  EXPECT_EQ(r.size, 7352u);
}

// Every plan keeps what the kernel relies on, over a sweep of shapes: whole
// warps within the thread limit, N dividing grad_out's channels, every channel
// count within one chunk or a multiple of it, and room for the kernel's own
// regions and for the split's bounds.
TEST(BackwardPlanSweep, KeepsTheKernelsPreconditions) {
  for (int mode : {OUTER, INNER, MAP}) {
    for (int c1 = 1; c1 <= 1024; c1 *= 2) {
      for (int c2 : {1, 2, 32, 256, 1024}) {
        if (mode == OUTER && c1 != 1 && c2 != 1) continue;
        if (mode != OUTER && c2 != c1) continue;
        for (int dim : {1, 3, 100}) {
          for (int num_idx : {0, 1, 1000}) {
            const Params p = Forward(mode, c1, c2, dim, dim + 1, dim + 2, num_idx);
            BackwardModes modes{};
            ASSERT_TRUE(parse_backward_mode(mode, c1, c2, &modes).ok());
            const Plan plan = trailing_channels::plan_bwd(p, modes, kDevice, kI32F32);
            const LaunchConfig& c = plan.config;
            SCOPED_TRACE(std::to_string(mode) + " " + std::to_string(c1) + " " +
                         std::to_string(c2) + " " + std::to_string(dim));
            ASSERT_EQ(c.block.x % 32, 0u);
            ASSERT_LE(c.block.x * c.block.y, 1024u);
            const int64_t grad_out_channels = OutputChannels(mode, c1, c2);
            ASSERT_EQ(grad_out_channels % c.N, 0);
            const int64_t chunk = int64_t{c.block.x} * c.N;
            for (int64_t channels : {int64_t{c1}, int64_t{c2}, grad_out_channels}) {
              ASSERT_TRUE(channels <= chunk || channels % chunk == 0) << channels;
            }
            const dim3 tile = trailing_channels::tile_bwd(p, c);
            const auto inner = trailing_channels::inner_gradient(p, modes);
            const BackwardLayout kernel = trailing_channels::MakeBackwardLayout(
                plan.size_coef, 4, tile.z * p.num_out, tile.x * p.dim1, tile.y * p.dim2,
                c.block.x / 32 * inner.rows, c.block.y);
            ASSERT_LE(kernel.size, c.sizeSMEM);
            ASSERT_GE(kernel.scratch, 8u);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace qor::tensor_product
