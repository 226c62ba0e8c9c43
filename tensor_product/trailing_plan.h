// Launch planning of the trailing-channels kernels (batch x components x
// channels operands): channels per thread, block shape, grid and dynamic shared
// memory, as pure functions of the problem and the device's two shared-memory
// limits. The device queries and kernel attributes live with the launchers.
#pragma once

#include <cstdint>
#include <string_view>

#include "common/launch_limits.h"
#include "common/status.h"
#include "tensor_product/types.h"

namespace qor::tensor_product::trailing_channels {

// Threads per block that every supported device allows; the kernels are
// compiled for it.
inline constexpr int kMaxThreads = 1024;
// Above this many entries the work split's 16-bit positions do not fit, and a
// block keeps one thread row.
inline constexpr int kMaxSplitEntries = 65536;

// A plan with the figures that its summary prints.
struct Plan {
  LaunchConfig config;
  uint64_t size_coef;  // num_idx x entry stride, before rounding
  uint64_t size_load;  // the two staged tiles
  bool opt_in;         // the launch needs more than the default shared memory
};

// Plans a launch for `p`. `mode` selects the kernel family (it decides the INNER
// partial area); the channel span follows p.mode, which callers set to the same
// mode. `requested_n` is 4, 2 or 1, or -1 for the automatic choice. A problem
// whose shared memory reaches the opt-in maximum gets an INVALID_ARGUMENT status;
// the other fields are filled all the same.
Plan plan(const Params& p, Mode mode, int requested_n, DeviceLimits limits, TableSizes sizes);

// The prefix of the shared-memory overflow message.
inline constexpr std::string_view kOverflowPrefix = "qor_ops.tensor_product: ";

// What a plan makes of the kernel arguments.
struct KernelShape {
  dim3 tile;            // channels staged per chunk: lhs, rhs, output
  int32_t out_columns;  // output channels
  bool B1;              // one chunk does not cover the widest channel count
};

KernelShape kernel_shape(const Params& p, const LaunchConfig& config);

// The launch summary that debug 2 prints before the shared-memory check;
// `kernel` names the kernel family ("kernel" or "kernel_bwd").
void print_summary(const Plan& plan, const Params& p, const char* kernel = "kernel");

}  // namespace qor::tensor_product::trailing_channels
