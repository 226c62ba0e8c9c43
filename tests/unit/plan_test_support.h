// What the launch planner tests share: the named cases of their tables, the
// device they plan for, the checks of a plan's launch shape and shared-memory
// verdict, and the convolution problems and table sizes.
#pragma once

#include <gtest/gtest.h>

#include <concepts>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "common/launch_limits.h"
#include "common/status.h"
#include "convolution/types.h"

namespace qor {

// The base of every case of a planner test's table: the case's name, in snake
// case. GoogleTest names each instance by it (kCaseName) and prints the
// parameter as it (PrintTo), rather than as the case's bytes, which hold the
// name's address and change from run to run.
struct NamedCase {
  const char* name;
};

// Argument-dependent lookup finds it through the base class; being more
// constrained, it wins over GoogleTest's catch-all PrintTo.
template <std::derived_from<NamedCase> Case>
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

// INSTANTIATE_TEST_SUITE_P(Prefix, Suite, ::testing::ValuesIn(kCases), kCaseName)
inline constexpr auto kCaseName = [](const auto& info) { return std::string(info.param.name); };

// 227 KB of opt-in and 48 KB of default shared memory per block.
inline constexpr DeviceLimits kDevice{227 * 1024, 48 * 1024};

// Expects `config` to launch blocks of block_x x block_y threads with N
// channels per thread on a grid of grid_x x 1 blocks.
template <class Config>
void ExpectLaunchShape(const Config& config, int n, unsigned block_x, unsigned block_y,
                       unsigned grid_x) {
  EXPECT_EQ(config.N, n);
  EXPECT_EQ(config.block.x, block_x);
  EXPECT_EQ(config.block.y, block_y);
  EXPECT_EQ(config.block.z, 1u);
  EXPECT_EQ(config.grid.x, grid_x);
  EXPECT_EQ(config.grid.y, 1u);
}

// Expects `plan` to need `smem` bytes of shared memory and to be refused for
// them with the overflow message that starts with `prefix`, or accepted with
// or without opting in.
template <class Plan>
void ExpectSharedMemory(const Plan& plan, uint64_t smem, bool refused, bool opt_in,
                        DeviceLimits limits, std::string_view prefix) {
  EXPECT_EQ(plan.config.sizeSMEM, smem);
  EXPECT_EQ(plan.opt_in, opt_in);
  if (refused) {
    EXPECT_EQ(plan.config.status.code, StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(plan.config.status.message,
              std::string(prefix) + "SMEM overflow (" + std::to_string(smem) + " B >= " +
                  std::to_string(limits.optin_smem) + " B max)");
  } else {
    EXPECT_TRUE(plan.config.status.ok()) << plan.config.status.message;
  }
}

namespace convolution {

// Value bytes and Coef4D entry bytes of the (IDX, VAL) pairs.
struct Sizes {
  uint32_t value_bytes;
  uint32_t entry_bytes;
};
inline constexpr Sizes kI32F32{4, 32}, kI32F64{8, 32}, kU8F16{2, 8}, kU8F32{4, 8};

inline Params Problem(int channels, int dim_x, int dim_y, int dim_out, int num_scalars,
                      int num_coef, int num_nodes) {
  return {num_nodes, num_coef, dim_x, dim_y, dim_out, num_scalars, channels};
}

}  // namespace convolution
}  // namespace qor
