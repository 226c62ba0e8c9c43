// Launch planning of the backward trailing-channels kernel: the block shape and
// N come from the forward plans of the two gradient problems (the smaller of
// each), the tiles and the shared memory from the backward kernel's layout
// (MakeBackwardLayout). Pure functions of the problem and the device limits.
#pragma once

#include <cstdint>

#include "tensor_product/tensor_product_bwd.h"
#include "tensor_product/trailing_plan.h"
#include "tensor_product/types.h"

namespace qor::tensor_product::trailing_channels {

// Blocks of the backward kernel; a block strides over the batch rows above it.
inline constexpr uint32_t kMaxBwdBlocks = 8192;

// Plans the backward launch of `p` (the forward's problem: dim1, channels1 of
// lhs, dim2, channels2 of rhs, num_out rows of grad_out, mode the forward mode)
// with the gradient modes `modes`. The plan's size_coef is 2 x num_idx x entry
// stride, its size_load the three tiles. A launch whose shared memory reaches
// the opt-in maximum gets the INVALID_ARGUMENT overflow status.
Plan plan_bwd(const Params& p, BackwardModes modes, DeviceLimits limits, TableSizes sizes);

// The kernel's `tile` argument: lhs, rhs and grad_out channels per chunk.
dim3 tile_bwd(const Params& p, const LaunchConfig& config);

// Rows of the INNER gradient of `modes` (0 without one) and the channel count
// that it sums over.
struct InnerGradient {
  int32_t rows;
  int32_t channels;
};
InnerGradient inner_gradient(const Params& p, BackwardModes modes);

}  // namespace qor::tensor_product::trailing_channels
