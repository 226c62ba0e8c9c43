// Launch planning of the tensor product, on a device with 227 KB of opt-in and
// 48 KB of default shared memory per block unless a case says otherwise.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/cuda_status.h"
#include "tensor_product/leading_plan.h"
#include "tensor_product/trailing_plan.h"
#include "tests/unit/plan_test_support.h"

namespace qor::tensor_product {
namespace {

// Builds a one-row trailing-channels problem with unroll (1,1,1); every trailing case and sweep
// below plans from this shape.
Params Problem(Mode mode, int channels1, int channels2, int dim1, int dim2, int num_out,
               int num_idx) {
  Params p{};
  p.batch = 1;
  p.num_idx = num_idx;
  p.dim1 = dim1;
  p.dim2 = dim2;
  p.num_out = num_out;
  p.channels1 = channels1;
  p.channels2 = channels2;
  p.mode = mode;
  p.unroll[0] = p.unroll[1] = p.unroll[2] = 1;
  p.layout = TRAILING_CHANNELS;
  return p;
}

struct TrailingCase : NamedCase {
  TableSizes sizes;
  Params p;
  DeviceLimits limits;
  // Expected plan.
  int n;
  // Across the table, grid_x shrinks as the block grows: 8448 blocks of 32 threads, 4224 of 64,
  // 2112 of 32 × 4, 1056 of 32 × 8, and 264 of 1024.
  unsigned block_x, block_y, grid_x;
  uint64_t smem, size_coef, size_load;
  bool refused, opt_in;
  // Expected kernel arguments.
  unsigned tile_x, tile_y, tile_z;
  // In every row tile.x and tile.y equal channels1 and channels2. out_columns is channels1 ×
  // channels2 for OUTER, the channel count for MAP and 1 for INNER. Outside inner_128, tile.z is
  // the smaller of block_x × n and out_columns: 32 × 2 = 64 for outer_8x8, but 4 for the 4-channel
  // MAP rows.
  int out_columns;
  bool b1;
};

// These are the (IDX, VAL) pairs planned for; kTableSizes gives each pair's entry stride and
// packed bytes, which CoefLayout below checks against Coef.
constexpr TableSizes kI32F32 = kTableSizes<int32_t, float>;
constexpr TableSizes kU8F32 = kTableSizes<uint8_t, float>;
constexpr TableSizes kU8F16 = kTableSizes<uint8_t, __half>;

// size_coef is num_idx × the entry stride: 100 × 16 = 1600 for int32/float, 37 × 8 = 296 for
// uint8/half. size_load is 4 bytes × the lhs and rhs tiles, e.g. 4 × (8 × 9 + 8 × 9) = 576 for
// outer_8x8, whose smem of 2176 is the sum of the two.
const TrailingCase kTrailingCases[] = {
    // Shapes computed by hand.
    {"outer_8x8", kI32F32, Problem(OUTER, 8, 8, 9, 9, 9, 100), kDevice,
     2, 32, 1, 8448, 2176, 1600, 576, false, false, 8, 8, 64, 64, false},
    {"inner_128", kI32F32, Problem(INNER, 128, 128, 9, 9, 9, 100), kDevice,
     4, 32, 4, 2112, 10852, 1600, 9216, false, false, 128, 128, 128, 1, false},
    {"map_128", kI32F32, Problem(MAP, 128, 128, 9, 9, 9, 100), kDevice,
     4, 32, 4, 2112, 10816, 1600, 9216, false, false, 128, 128, 128, 128, false},
    {"half_map_64", kU8F16, Problem(MAP, 64, 64, 5, 3, 7, 37), kDevice,
     2, 32, 1, 8448, 1328, 296, 1024, false, false, 64, 64, 64, 64, false},
    {"outer_64x64_opt_in", kI32F32, Problem(OUTER, 64, 64, 100, 100, 100, 1000), kDevice,
     4, 32, 8, 1056, 67200, 16000, 51200, false, true, 64, 64, 128, 4096, true},
    {"map_overflow", kI32F32, Problem(MAP, 4, 4, 9, 9, 9, 20000), kDevice,
     1, 32, 8, 1056, 320288, 320000, 288, true, false, 4, 4, 4, 4, false},
    {"parity_odd_lhs", kI32F32, Problem(OUTER, 1, 64, 2, 2, 2, 10), kDevice,
     1, 64, 1, 4224, 688, 160, 528, false, false, 1, 64, 64, 64, false},
    {"parity_lhs_not_4", kI32F32, Problem(OUTER, 2, 64, 2, 2, 2, 10), kDevice,
     2, 64, 1, 4224, 688, 160, 528, false, false, 2, 64, 128, 128, false},
    {"one_output_row", kI32F32, Problem(MAP, 4, 4, 9, 9, 1, 20000), kDevice,
     1, 32, 1, 8448, 320288, 320000, 288, true, false, 4, 4, 4, 4, false},
    // An empty table is planned like any other: no coefficient copy.
    {"empty_table", kI32F32, Problem(OUTER, 8, 8, 9, 9, 9, 0), kDevice,
     2, 32, 1, 8448, 576, 0, 576, false, false, 8, 8, 64, 64, false},
    // Boundaries: exactly the default needs no opt-in, one entry more does;
    // exactly the opt-in maximum is refused.
    {"at_default", kI32F32, Problem(MAP, 4, 4, 9, 9, 9, 3054), kDevice,
     1, 32, 8, 1056, 49152, 48864, 288, false, false, 4, 4, 4, 4, false},
    {"above_default", kI32F32, Problem(MAP, 4, 4, 9, 9, 9, 3055), kDevice,
     1, 32, 8, 1056, 49168, 48880, 288, false, true, 4, 4, 4, 4, false},
    {"below_opt_in", kI32F32, Problem(MAP, 4, 4, 9, 9, 9, 14509), kDevice,
     1, 32, 8, 1056, 232432, 232144, 288, false, true, 4, 4, 4, 4, false},
    {"at_opt_in", kI32F32, Problem(MAP, 4, 4, 9, 9, 9, 14510), kDevice,
     1, 32, 8, 1056, 232448, 232160, 288, true, false, 4, 4, 4, 4, false},
    // The work split's bounds need 4 x (block rows + 1) bytes after the table,
    // more than two one-element tiles hold.
    {"bounds_beyond_tiles", kI32F32, Problem(OUTER, 1, 1, 1, 1, 16, 1000), kDevice,
     1, 32, 8, 1056, 16036, 16000, 32, false, false, 1, 1, 1, 1, false},
    // A block never exceeds 1024 threads: the span is cut into chunks instead.
    {"thread_limit", kI32F32, Problem(OUTER, 128, 128, 1, 1, 4, 10), kDevice,
     4, 1024, 1, 264, 1184, 160, 1024, false, false, 128, 128, 4096, 16384, true},
    // Beyond 65536 entries a block keeps one thread row, whatever the device.
    {"split_limit", kU8F32, Problem(MAP, 4, 4, 9, 9, 100, 65537), {1 << 20, 1 << 20},
     1, 32, 1, 8448, 524592, 524296, 288, false, false, 4, 4, 4, 4, false},
    {"split_at_limit", kU8F32, Problem(MAP, 4, 4, 9, 9, 100, 65536), {1 << 20, 1 << 20},
     1, 32, 8, 1056, 524576, 524288, 288, false, false, 4, 4, 4, 4, false},
    // A failed device query reads as no shared memory: everything is refused.
    {"no_shared_memory", kI32F32, Problem(OUTER, 8, 8, 9, 9, 9, 100), {0, 0},
     1, 32, 8, 1056, 2176, 1600, 576, true, false, 8, 8, 32, 64, true},
};

class TrailingPlan : public ::testing::TestWithParam<TrailingCase> {};

TEST_P(TrailingPlan, MatchesTheHandComputedPlan) {
  const TrailingCase& c = GetParam();
  // -1 leaves the choice of n to the planner; TrailingPlanRequestedN passes an explicit value
  // instead.
  const trailing_channels::Plan plan =
      trailing_channels::plan(c.p, static_cast<Mode>(c.p.mode), -1, c.limits, c.sizes);
  const LaunchConfig& config = plan.config;
  ExpectLaunchShape(config, c.n, c.block_x, c.block_y, c.grid_x);
  EXPECT_EQ(plan.size_coef, c.size_coef);
  EXPECT_EQ(plan.size_load, c.size_load);
  // A plan is refused at or above the opt-in limit and opts in above the default. 3054 entries
  // give 3054 × 16 + 288 = 49152 bytes, exactly 48 KB, with no opt-in. One entry more gives 49168,
  // which needs opt-in. 14510 entries reach 232448 = 227 × 1024 and are refused.
  ExpectSharedMemory(plan, c.smem, c.refused, c.opt_in, c.limits, "qor_ops.tensor_product: ");
  EXPECT_LE(config.block.x * config.block.y, 1024u);

  const trailing_channels::KernelShape shape = trailing_channels::kernel_shape(c.p, config);
  EXPECT_EQ(shape.tile.x, c.tile_x);
  EXPECT_EQ(shape.tile.y, c.tile_y);
  EXPECT_EQ(shape.tile.z, c.tile_z);
  EXPECT_EQ(shape.out_columns, c.out_columns);
  EXPECT_EQ(shape.B1, c.b1);
}

INSTANTIATE_TEST_SUITE_P(Shapes, TrailingPlan, ::testing::ValuesIn(kTrailingCases), kCaseName);

// The backward planning asks for N itself: the block narrows to fit, N stays.
TEST(TrailingPlanRequestedN, KeepsTheRequestedN) {
  // This is the problem of outer_64x64_opt_in, where the planner picked n = 4 with 32 threads.
  // Asking for 2 gives 64 threads, so block_x × n stays 128.
  const Params p = Problem(OUTER, 64, 64, 100, 100, 100, 1000);
  const auto plan = trailing_channels::plan(p, OUTER, 2, kDevice, kI32F32);
  EXPECT_EQ(plan.config.N, 2);
  EXPECT_EQ(plan.config.block.x, 64u);
  // 4 bytes × (64 channels × 100 lhs rows + 64 × 100 rhs rows) = 51200, the same load as when the
  // planner chose n itself.
  EXPECT_EQ(plan.size_load, 4u * (64 * 100 + 64 * 100));
}

// Every plan stays within the thread limit and covers the kernel's set-up
// memory, over a sweep of shapes.
TEST(TrailingPlanSweep, StaysWithinTheHardwareAndKernelNeeds) {
  // The sweep covers OUTER with any channel pair, INNER and MAP with equal channels, rows from 1
  // to 1000, and tables of 0, 1 and 1000 entries.
  for (Mode mode : {OUTER, INNER, MAP}) {
    for (int c1 = 1; c1 <= 512; c1 *= 2) {
      for (int c2 : {1, 2, 64, 512}) {
        if (mode != OUTER && c2 != c1) continue;
        for (int dim : {1, 3, 100, 1000}) {
          for (int num_idx : {0, 1, 1000}) {
            const Params p = Problem(mode, c1, c2, dim, dim, 16, num_idx);
            const auto plan = trailing_channels::plan(p, mode, -1, kDevice, kI32F32);
            const LaunchConfig& c = plan.config;
            const unsigned threads = c.block.x * c.block.y;
            ASSERT_LE(threads, 1024u);
            ASSERT_EQ(c.block.x % 32, 0u);
            // The set-up memory is the table rounded up to 16 bytes, plus 4 bytes for each block
            // row and one more. bounds_beyond_tiles meets this exactly: 16000 + 4 × 9 = 16036.
            ASSERT_GE(c.sizeSMEM, (plan.size_coef + 15) / 16 * 16 + 4 * (c.block.y + 1));
            const auto shape = trailing_channels::kernel_shape(p, c);
            // The channels of a thread never straddle an lhs row.
            ASSERT_EQ(c1 % c.N, 0) << c1 << " " << c.N;
            // This holds in the table too, where tile.z is the smaller of block.x × n and
            // out_columns, apart from inner_128, where it equals block.x × n.
            ASSERT_LE(shape.tile.z, c.block.x * c.N);
          }
        }
      }
    }
  }
}

struct LeadingCase : NamedCase {
  TableSizes sizes;
  int dim1, dim2, num_out;
  uint64_t smem;
  bool refused;
};

constexpr TableSizes kI32F64 = kTableSizes<int32_t, double>;

// Leading smem is the value size × (dim1 + dim2 + num_out). 4 × (4096 × 3) = 49152 passes, 4 ×
// (4096 + 4096 + 4097) = 49156 is refused, and small needs 4 × (3 + 5 + 9) = 68.
const LeadingCase kLeadingCases[] = {
    {"float_at_48k", kI32F32, 4096, 4096, 4096, 49152, false},
    {"float_above_48k", kI32F32, 4096, 4096, 4097, 49156, true},
    {"double_at_48k", kI32F64, 2048, 2048, 2048, 49152, false},
    {"double_above_48k", kI32F64, 2048, 2048, 2049, 49160, true},
    {"small", kI32F32, 3, 5, 9, 68, false},
    // The operand part beyond 2^31 elements is counted, not wrapped.
    {"huge_dims", kI32F32, 1 << 30, 1 << 30, 9, 4ull * ((1ull << 31) + 9), true},
};

class LeadingPlan : public ::testing::TestWithParam<LeadingCase> {};

TEST_P(LeadingPlan, ChecksTheFixedBudget) {
  const LeadingCase& c = GetParam();
  Params p = Problem(OUTER, 4, 4, c.dim1, c.dim2, c.num_out, 10);
  p.batch = 7;
  p.layout = LEADING_CHANNELS;
  const LeadingLaunchConfig config = leading_channels::plan(p, c.sizes);
  // Unlike the trailing plan, exactly 48 KB passes here, there is no opt-in, and a refusal zeroes
  // the grid, the block and the shared-memory size.
  if (c.refused) {
    EXPECT_EQ(config.status.code, StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(config.status.message, "qor_ops.tensor_product: SMEM overflow (" +
                                         std::to_string(c.smem) +
                                         " B > 48 KB) unsupported with Layout::LEADING_CHANNELS.");
    EXPECT_EQ(config.grid, 0);
    EXPECT_EQ(config.block, 0);
    EXPECT_EQ(config.sizeSMEM, 0u);
  } else {
    EXPECT_TRUE(config.status.ok());
    // The grid is one block per batch row, 7 here, each block of 128 threads.
    EXPECT_EQ(config.grid, 7);
    EXPECT_EQ(config.block, 128);
    EXPECT_EQ(config.sizeSMEM, c.smem);
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, LeadingPlan, ::testing::ValuesIn(kLeadingCases), kCaseName);

// The summary of debug 2: printed only once the 48 KB check has passed.
TEST(LeadingPlanSummary, PrintsSixLinesOnceTheCheckPassed) {
  struct Case {
    TableSizes sizes;
    int dim2;
    const char* expected;
  };
  // sizeCoef counts packed bytes, not strides: 10 entries × 16 = 160 for int32/float, 10 × 7 = 70
  // for uint8/float, and 10 × 20 = 200 for int32/double. sizeSMEM is 4 × (3 + 5 + 9) = 68 and
  // doubles to 136 for double values.
  const Case cases[] = {
      {kI32F32, 5,
       "> qor::tensor_product::kernel<<<16*SMs,128>>>\n\tsizeLoad: 512 B/SM\n\tsizeSMEM: 68 B\n"
       "\tsizeCoef: 160 B\n\tunroll: (1,1,1)\n\tchannels: (4,4)\n"},
      {kTableSizes<uint8_t, float>, 5,
       "> qor::tensor_product::kernel<<<16*SMs,128>>>\n\tsizeLoad: 512 B/SM\n\tsizeSMEM: 68 B\n"
       "\tsizeCoef: 70 B\n\tunroll: (1,1,1)\n\tchannels: (4,4)\n"},
      {kI32F64, 5,
       "> qor::tensor_product::kernel<<<16*SMs,128>>>\n\tsizeLoad: 1024 B/SM\n\tsizeSMEM: 136 "
       "B\n\tsizeCoef: 200 B\n\tunroll: (1,1,1)\n\tchannels: (4,4)\n"},
      {kI32F32, 20000, ""},  // refused: nothing printed
  };
  // The last case needs 4 × (3 + 20000 + 9) bytes, beyond 48 KB, so the check fails before the
  // summary would print.
  for (const Case& c : cases) {
    Params p = Problem(OUTER, 4, 4, 3, c.dim2, 9, 10);
    p.layout = LEADING_CHANNELS;
    ::testing::internal::CaptureStdout();
    leading_channels::plan(p, c.sizes, 2);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.expected);
  }
}

// Byte layout of a table entry per (IDX, VAL) pair: value at 0, then k, i, j at
// their natural alignment, the stride the next power of two of the packed size.
struct EntryLayout {
  const char* name;
  size_t k, i, j, stride;
  TableSizes sizes;
};

// Reads the real field offsets and size of Coef for one pair, so the test can compare them with
// kTableSizes.
template <class IDX, class VAL>
EntryLayout Layout(const char* name) {
  using C = Coef<IDX, VAL>;
  return {name, offsetof(C, k), offsetof(C, i), offsetof(C, j), sizeof(C),
          kTableSizes<IDX, VAL>};
}

TEST(CoefLayout, MatchesTheTableOfEveryPair) {
  struct Expected {
    EntryLayout got;
    size_t k, i, j, stride, packed;
  };
  // The packed size is the sum of the field sizes, and the stride is its next power of two:
  // uint8/float packs 4 + 1 + 1 + 1 = 7 bytes into 8, and int32/double packs 8 + 4 + 4 + 4 = 20
  // into 32.
  const Expected cases[] = {
      {Layout<int32_t, float>("int32 float"), 4, 8, 12, 16, 16},
      {Layout<uint8_t, float>("uint8 float"), 4, 5, 6, 8, 7},
      {Layout<int32_t, double>("int32 double"), 8, 12, 16, 32, 20},
      {Layout<uint8_t, double>("uint8 double"), 8, 9, 10, 16, 11},
      {Layout<int32_t, __half>("int32 half"), 4, 8, 12, 16, 14},
      {Layout<uint8_t, __half>("uint8 half"), 2, 3, 4, 8, 5},
  };
  for (const Expected& c : cases) {
    SCOPED_TRACE(c.got.name);
    EXPECT_EQ(c.got.k, c.k);
    EXPECT_EQ(c.got.i, c.i);
    EXPECT_EQ(c.got.j, c.j);
    EXPECT_EQ(c.got.stride, c.stride);
    EXPECT_EQ(c.got.sizes.entry_stride, c.stride);
    EXPECT_EQ(c.got.sizes.packed_bytes, c.packed);
  }
  // Three uint8/double entries take 48 bytes, k of entry 1 at byte 24; three
  // int32/double entries 96 bytes, j of entry 2 at byte 80.
  Coef<uint8_t, double> small[3];
  // The arrays step by the stride. small[1] starts at byte 16 and its k lies 8 bytes in, at byte
  // 24. wide[2] starts at byte 64 and its j lies 16 bytes in, at byte 80.
  Coef<int32_t, double> wide[3];
  const auto at = [](const void* base, const void* field) {
    return static_cast<const char*>(field) - static_cast<const char*>(base);
  };
  EXPECT_EQ(sizeof(small), 48u);
  EXPECT_EQ(at(small, &small[1].k), 24);
  EXPECT_EQ(sizeof(wide), 96u);
  EXPECT_EQ(at(wide, &wide[2].j), 80);
}

// The offsets step by 4 bytes, and unroll takes three such slots, from byte 32 to 44, so layout at
// 44 ends the struct at 48 bytes.
TEST(ParamsLayout, TwelveFieldsAtTheirOffsets) {
  EXPECT_EQ(sizeof(Params), 48u);
  EXPECT_EQ(offsetof(Params, batch), 0u);
  EXPECT_EQ(offsetof(Params, num_idx), 4u);
  EXPECT_EQ(offsetof(Params, dim1), 8u);
  EXPECT_EQ(offsetof(Params, dim2), 12u);
  EXPECT_EQ(offsetof(Params, num_out), 16u);
  EXPECT_EQ(offsetof(Params, channels1), 20u);
  EXPECT_EQ(offsetof(Params, channels2), 24u);
  EXPECT_EQ(offsetof(Params, mode), 28u);
  EXPECT_EQ(offsetof(Params, unroll), 32u);
  EXPECT_EQ(offsetof(Params, layout), 44u);
}

TEST(ErrorStatus, CodesAndTexts) {
  struct Case {
    Status (*make)(int);
    int error;
    StatusCode code;
    std::string message;
  };
  // Error 0 gives OK with no message from both makers. Any other error takes its CUDA text, or
  // "unrecognized error code" for an unknown value, and the two makers differ only in the code:
  // CUDA_LAUNCH or CUDA_RUNTIME.
  const Case cases[] = {
      {LaunchErrorStatus, 0, StatusCode::OK, ""},
      {RuntimeErrorStatus, 0, StatusCode::OK, ""},
      {LaunchErrorStatus, 987654, StatusCode::CUDA_LAUNCH, "unrecognized error code"},
      {RuntimeErrorStatus, 987654, StatusCode::CUDA_RUNTIME, "unrecognized error code"},
      {LaunchErrorStatus, cudaErrorInvalidValue, StatusCode::CUDA_LAUNCH,
       cudaGetErrorString(cudaErrorInvalidValue)},
      {RuntimeErrorStatus, cudaErrorInvalidValue, StatusCode::CUDA_RUNTIME,
       cudaGetErrorString(cudaErrorInvalidValue)},
  };
  for (const Case& c : cases) {
    const Status status = c.make(c.error);
    EXPECT_EQ(status.code, c.code) << c.error;
    EXPECT_EQ(status.message, c.message) << c.error;
  }
}

}  // namespace
}  // namespace qor::tensor_product
