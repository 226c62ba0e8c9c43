// Host side of the backward tensor product that needs no device: the gradient
// modes, the two gradient problems and the launch plan. Pure functions of the
// problem and the device limits.
#include <algorithm>

#include "tensor_product/plan_bwd.h"
#include "tensor_product/trailing_layout.h"
#include "tensor_product/tensor_product_bwd.h"

namespace qor::tensor_product {

Status parse_backward_mode(int32_t mode, int32_t channels1, int32_t channels2,
                           BackwardModes* modes) {
  switch (mode) {
    case INNER:  // grad_out has one channel: both gradients spread it over the other's channels
      *modes = {OUTER, OUTER};
      return {};
    case MAP:
      *modes = {MAP, MAP};
      return {};
    case OUTER:
      break;
    default:
      return Status::InvalidArgument("could not parse backward mode.");
  }
  // The gradient of a one-channel operand sums over the channels of the other.
  if (channels1 == 1) {
    *modes = {INNER, OUTER};
  } else if (channels2 == 1) {
    *modes = {OUTER, INNER};
  } else {
    return {StatusCode::UNIMPLEMENTED,
            "Cannot backpropagate Mode::OUTERif both inputs have multiple channels."};
  }
  return {};
}

BackwardProblems make_backward_problems(const Params& p, BackwardModes modes) {
  const auto grad_out_channels =
      static_cast<int32_t>(OutputChannels(p.mode, p.channels1, p.channels2));
  // First operand grad_out, second the other input, output rows the gradient's.
  const auto problem = [&](int32_t other_rows, int32_t other_channels, int32_t rows, Mode mode) {
    return Params{p.batch,
                  p.num_idx,
                  p.num_out,
                  other_rows,
                  rows,
                  grad_out_channels,
                  other_channels,
                  mode,
                  {grad_out_channels, other_channels, 0},
                  TRAILING_CHANNELS};
  };
  return {problem(p.dim2, p.channels2, p.dim1, modes.grad_lhs),
          problem(p.dim1, p.channels1, p.dim2, modes.grad_rhs)};
}

namespace trailing_channels {

InnerGradient inner_gradient(const Params& p, BackwardModes modes) {
  if (modes.grad_lhs == INNER) return {p.dim1, p.channels2};
  if (modes.grad_rhs == INNER) return {p.dim2, p.channels1};
  return {0, 0};
}

dim3 tile_bwd(const Params& p, const LaunchConfig& config) {
  const int64_t chunk = int64_t{config.block.x} * config.N;
  const int64_t grad_out_channels = OutputChannels(p.mode, p.channels1, p.channels2);
  return dim3(static_cast<unsigned>(std::min<int64_t>(chunk, p.channels1)),
              static_cast<unsigned>(std::min<int64_t>(chunk, p.channels2)),
              static_cast<unsigned>(std::min(chunk, grad_out_channels)));
}

Plan plan_bwd(const Params& p, BackwardModes modes, DeviceLimits limits, TableSizes sizes) {
  // The block shape and N that suit both gradients: the smaller of each.
  const BackwardProblems problems = make_backward_problems(p, modes);
  const Plan lhs_plan = plan(problems.grad_lhs, modes.grad_lhs, -1, limits, sizes);
  const Plan rhs_plan = plan(problems.grad_rhs, modes.grad_rhs, -1, limits, sizes);
  const LaunchConfig& a = lhs_plan.config;
  const LaunchConfig& b = rhs_plan.config;

  Plan result{};
  LaunchConfig& config = result.config;
  config.block = dim3(std::min(a.block.x, b.block.x), std::min(a.block.y, b.block.y), 1);
  // grad_out has one channel after INNER: each thread takes one channel of the other operand.
  config.N = modes.grad_lhs == OUTER && modes.grad_rhs == OUTER ? 1 : std::min(a.N, b.N);
  config.grid = dim3(static_cast<unsigned>(std::clamp<int32_t>(
                         p.batch, 0, static_cast<int32_t>(kMaxBwdBlocks))),
                     1, 1);

  const dim3 tile = tile_bwd(p, config);
  const InnerGradient inner = inner_gradient(p, modes);
  const int64_t groups = inner.rows > 0 ? (int64_t{inner.channels} - 1) / (32 * config.N) + 1 : 0;
  const auto count = [](int64_t n) { return static_cast<uint64_t>(std::max<int64_t>(n, 0)); };
  result.size_coef = 2 * count(p.num_idx) * sizes.entry_stride;
  const BackwardLayout layout = MakeBackwardLayout(
      result.size_coef, sizes.value_bytes, count(int64_t{tile.z} * p.num_out),
      count(int64_t{tile.x} * p.dim1), count(int64_t{tile.y} * p.dim2),
      count(inner.rows) * count(groups), config.block.y);
  result.size_load = layout.load_bytes();
  config.sizeSMEM = layout.size;
  CheckSharedMemory(result, limits, kOverflowPrefix);
  return result;
}

}  // namespace trailing_channels
}  // namespace qor::tensor_product
