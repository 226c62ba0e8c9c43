// The leading-channels launcher runs kernels built for unroll (1, 1, 1) only:
// every other unroll is refused before anything is launched.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cpu_device/control.h"
#include "tensor_product/tensor_product.h"

namespace {

namespace tp = qor::tensor_product;
using qor::StatusCode;

// Each test starts from a reset CPU device, so the launch totals asserted at the end count only
// that test's launches.
class LeadingLaunch : public ::testing::Test {
 protected:
  void SetUp() override { qor::cpu::reset(); }
  void TearDown() override { qor::cpu::reset(); }

  // A small leading-channels problem: 2 batch rows, 2 channels each, one entry.
  static tp::Params Problem(tp::Mode mode, int u0, int u1, int u2) {
    // The struct is zero-initialised first, so fields not set below stay zero.
    tp::Params p{};
    p.batch = 2;
    p.num_idx = 1;
    p.dim1 = p.dim2 = 3;
    p.num_out = 4;
    p.channels1 = p.channels2 = 2;
    p.mode = mode;
    p.unroll[0] = u0;
    p.unroll[1] = u1;
    p.unroll[2] = u2;
    p.layout = tp::LEADING_CHANNELS;
    return p;
  }

  // Calls the entry point of (int32_t, float) on buffers of the problem's size.
  qor::Status Launch(const tp::Params& p) {
    coef_.assign(1, tp::Coef<int32_t, float>{});
    lhs_.assign(12, 1.0f);
    rhs_.assign(12, 1.0f);
    // out holds 2 × 4 × 4 = 32 floats of -7, so a refused launch can be seen to leave every one of
    // them untouched.
    out_.assign(2 * 4 * 4, -7.0f);
    return tp::launch<int32_t, float>(coef_.data(), lhs_.data(), rhs_.data(), out_.data(),
                                      nullptr, p, 0);
  }

  std::vector<tp::Coef<int32_t, float>> coef_;
  std::vector<float> lhs_, rhs_, out_;
};

struct Unroll {
  int u0, u1, u2;
};

std::string Name(tp::Mode mode, Unroll u) {
  return std::string(mode == tp::OUTER ? "OUTER" : "INNER") + " unroll (" + std::to_string(u.u0) +
         "," + std::to_string(u.u1) + "," + std::to_string(u.u2) + ")";
}

// By these cases, a first unroll of 0 or -1, a second of 0 and a third of 16 all pass the
// {1,2,4,8,16} check and get UNIMPLEMENTED. In the next test, a third value of 3, 0, -1 or 32 is
// an invalid argument, even beside a first value of 2.
TEST_F(LeadingLaunch, RefusesEveryUnrollButOneOneOne) {
  qor::cpu::set_count_only(true);  // a launch with such an unroll need not end
  const Unroll refused[] = {{2, 1, 1}, {0, 1, 1}, {-1, 1, 1}, {1, 2, 1}, {1, 0, 1},
                            {1, 1, 2}, {1, 1, 16}, {1, 2, 2}, {4, 4, 4}};
  for (tp::Mode mode : {tp::OUTER, tp::INNER}) {
    for (const Unroll u : refused) {
      const qor::Status status = Launch(Problem(mode, u.u0, u.u1, u.u2));
      EXPECT_EQ(status.code, StatusCode::UNIMPLEMENTED) << Name(mode, u);
      EXPECT_EQ(status.message, "LEADING_CHANNELS kernels are built for unroll (1,1,1) only.")
          << Name(mode, u);
      EXPECT_EQ(out_, std::vector<float>(32, -7.0f)) << Name(mode, u);
    }
  }
  // Across both modes, none of the 18 refusals reached a launch.
  EXPECT_EQ(qor::cpu::launch_stats().launches, 0u);
}

TEST_F(LeadingLaunch, AnUnrollOutsideTheSetIsAnInvalidArgument) {
  for (const Unroll u : {Unroll{1, 1, 3}, Unroll{2, 1, 0}, Unroll{1, 1, -1}, Unroll{1, 1, 32}}) {
    const qor::Status status = Launch(Problem(tp::OUTER, u.u0, u.u1, u.u2));
    EXPECT_EQ(status.code, StatusCode::INVALID_ARGUMENT) << Name(tp::OUTER, u);
    EXPECT_EQ(status.message, "unroll parameter must be in {1,2,4,8,16}.") << Name(tp::OUTER, u);
  }
  EXPECT_EQ(qor::cpu::launch_stats().launches, 0u);
}

// Grid 2 matches the problem's batch of 2 rows, each run by a block of 128 threads; the total of 2
// launches is one per mode.
TEST_F(LeadingLaunch, OneOneOneLaunchesOneBlockPerBatchRow) {
  for (tp::Mode mode : {tp::OUTER, tp::INNER}) {
    ASSERT_TRUE(Launch(Problem(mode, 1, 1, 1)).ok()) << Name(mode, {1, 1, 1});
    EXPECT_EQ(qor::cpu::launch_stats().last->grid.x, 2u);
    EXPECT_EQ(qor::cpu::launch_stats().last->block.x, 128u);
  }
  EXPECT_EQ(qor::cpu::launch_stats().launches, 2u);
}

}  // namespace
