// Launchers and entry points of the backward tensor product. Each
// launch_bwd_*.cu file instantiates the entry point of one (IDX, VAL) pair, and
// with it the backward kernel instances that the pair can launch.
#pragma once

#include <utility>

#include "common/array.h"
#include "common/cuda_status.h"
#include "common/device.h"
#include "common/launch_limits.h"
#include "tensor_product/kernel_bwd.cuh"
#include "tensor_product/launch.cuh"
#include "tensor_product/plan_bwd.h"
#include "tensor_product/tensor_product_bwd.h"

namespace qor::tensor_product {
namespace trailing_channels {

template <class IDX, class VAL>
using KernelBwdFn = void (*)(const Coef<IDX, VAL>*, CuArray2D<const VAL>, CuArray2D<const VAL>,
                             CuArray2D<const VAL>, CuArray2D<VAL>, CuArray2D<VAL>, int32_t,
                             int32_t, dim3);

// The instances that a launch can pick: after a forward INNER, grad_out has one
// channel and the plan always gives N = 1.
template <class IDX, class VAL, Mode L, Mode R>
KernelBwdFn<IDX, VAL> InstanceBwd(int n) {
  if constexpr (L == OUTER && R == OUTER) {
    return kernel_bwd<IDX, VAL, L, R, 1, true>;
  } else {
    switch (n) {
      case 4:
        return kernel_bwd<IDX, VAL, L, R, 4, true>;
      case 2:
        return kernel_bwd<IDX, VAL, L, R, 2, true>;
      default:
        return kernel_bwd<IDX, VAL, L, R, 1, true>;
    }
  }
}

// Plans on the current device, prints the summary (debug 2) and the opt-in
// warning (debug 1), raises the chosen instance's shared-memory limit when the
// launch needs more than the default, and launches.
template <class IDX, class VAL, Mode L, Mode R>
Status launch_kernel_bwd(const Coef<IDX, VAL>* coef, const VAL* lhs, const VAL* rhs,
                         const VAL* grad_out, VAL* grad_lhs, VAL* grad_rhs, Params p,
                         cudaStream_t stream, int32_t debug) {
  DeviceLimits limits{};
  if (Status status = QueryDeviceLimits(&limits); !status.ok()) return status;
  Plan plan = plan_bwd(p, {L, R}, limits, kTableSizes<IDX, VAL>);
  const LaunchConfig& config = plan.config;
  if (debug >= 2) print_summary(plan, p, "kernel_bwd");
  if (!config.status.ok()) return std::move(plan.config.status);
  if (p.batch == 0) return {};
  const KernelBwdFn<IDX, VAL> instance = InstanceBwd<IDX, VAL, L, R>(config.N);
  if (plan.opt_in) OptInSharedMemory(config.sizeSMEM, limits, debug, instance);
  const auto grad_out_channels =
      static_cast<int32_t>(OutputChannels(p.mode, p.channels1, p.channels2));
  QOR_LAUNCH(config.grid, config.block, config.sizeSMEM, stream, instance)
  (coef, CuArray2D<const VAL>{lhs, p.dim1, p.channels1},
   CuArray2D<const VAL>{rhs, p.dim2, p.channels2},
   CuArray2D<const VAL>{grad_out, p.num_out, grad_out_channels},
   CuArray2D<VAL>{grad_lhs, p.dim1, p.channels1}, CuArray2D<VAL>{grad_rhs, p.dim2, p.channels2},
   p.batch, p.num_idx, tile_bwd(p, config));
  Status status = LaunchErrorStatus(cudaGetLastError());
  if (!status.ok() || debug < 1) return status;
  return LaunchErrorStatus(SynchronizeDevice());
}

}  // namespace trailing_channels

template <class IDX, class VAL>
Status launch_bwd(const Coef<IDX, VAL>* coef, const VAL* lhs, const VAL* rhs, const VAL* grad_out,
                  VAL* grad_lhs, VAL* grad_rhs, Params p, cudaStream_t stream, int32_t debug,
                  const Status& operands) {
  BackwardModes modes{};
  if (Status status = parse_backward_mode(p.mode, p.channels1, p.channels2, &modes);
      !status.ok()) {
    return status;
  }
  if (!operands.ok()) return operands;
  using namespace trailing_channels;
  if (modes.grad_lhs == OUTER && modes.grad_rhs == OUTER) {
    return launch_kernel_bwd<IDX, VAL, OUTER, OUTER>(coef, lhs, rhs, grad_out, grad_lhs, grad_rhs,
                                                     p, stream, debug);
  }
  if (modes.grad_lhs == MAP) {
    return launch_kernel_bwd<IDX, VAL, MAP, MAP>(coef, lhs, rhs, grad_out, grad_lhs, grad_rhs, p,
                                                 stream, debug);
  }
  if (modes.grad_lhs == INNER) {
    return launch_kernel_bwd<IDX, VAL, INNER, OUTER>(coef, lhs, rhs, grad_out, grad_lhs, grad_rhs,
                                                     p, stream, debug);
  }
  return launch_kernel_bwd<IDX, VAL, OUTER, INNER>(coef, lhs, rhs, grad_out, grad_lhs, grad_rhs, p,
                                                   stream, debug);
}

// Instantiates the backward entry point of one (IDX, VAL) pair.
#define QOR_TENSOR_PRODUCT_BWD_ENTRY_POINT(IDX, VAL)                                             \
  template Status launch_bwd<IDX, VAL>(const Coef<IDX, VAL>*, const VAL*, const VAL*, const VAL*, \
                                       VAL*, VAL*, Params, cudaStream_t, int32_t, const Status&)

}  // namespace qor::tensor_product
