// Launchers and entry points of the forward tensor product. Each launch_*.cu
// file instantiates the entry point of one (IDX, VAL) pair, and with it the
// kernel instances that the pair can launch.
#pragma once

#include <type_traits>
#include <utility>

#include "common/array.h"
#include "common/cuda_status.h"
#include "common/device.h"
#include "common/launch_limits.h"
#include "tensor_product/leading_kernel.cuh"
#include "tensor_product/leading_plan.h"
#include "tensor_product/tensor_product.h"
#include "tensor_product/trailing_kernel.cuh"
#include "tensor_product/trailing_plan.h"

namespace qor::tensor_product {

namespace trailing_channels {

template <class IDX, class VAL>
using KernelFn = void (*)(const Coef<IDX, VAL>*, CuArray2D<const VAL>, CuArray2D<const VAL>,
                          CuArray2D<VAL>, int32_t, int32_t, dim3);

// The instances that a launch can pick: every N, and B1 only for INNER.
template <class IDX, class VAL, Mode M, int N>
KernelFn<IDX, VAL> InstanceOfN(bool b1) {
  if constexpr (M == INNER) {
    if (b1) return kernel<IDX, VAL, M, N, true, false>;
  }
  return kernel<IDX, VAL, M, N, false, false>;
}

template <class IDX, class VAL, Mode M>
KernelFn<IDX, VAL> Instance(int n, bool b1) {
  switch (n) {
    case 4:
      return InstanceOfN<IDX, VAL, M, 4>(b1);
    case 2:
      return InstanceOfN<IDX, VAL, M, 2>(b1);
    default:
      return InstanceOfN<IDX, VAL, M, 1>(b1);
  }
}

// Plans a launch on the current device: queries its limits, prints the summary
// (debug 2), and raises the dynamic shared-memory limit of the instances of the
// chosen N when the launch needs more than the default (warning with debug 1).
template <class IDX, class VAL, Mode M>
LaunchConfig plan(int32_t debug, int32_t n, Params p) {
  DeviceLimits limits{};
  Status status = QueryDeviceLimits(&limits);
  if (!status.ok()) {
    LaunchConfig failed{};
    failed.status = std::move(status);
    return failed;
  }
  Plan result = plan(p, M, n, limits, kTableSizes<IDX, VAL>);
  if (debug >= 2) print_summary(result, p);
  if (result.opt_in) {
    const int n = result.config.N;
    if constexpr (M == INNER) {
      OptInSharedMemory(result.config.sizeSMEM, limits, debug, Instance<IDX, VAL, M>(n, false),
                        Instance<IDX, VAL, M>(n, true));
    } else {
      OptInSharedMemory(result.config.sizeSMEM, limits, debug, Instance<IDX, VAL, M>(n, false));
    }
  }
  return std::move(result.config);
}

template <class IDX, class VAL, Mode M>
Status launch(const Coef<IDX, VAL>* coef, const VAL* lhs, const VAL* rhs, VAL* out,
              cudaStream_t stream, Params p, int32_t debug, const Status& operands) {
  LaunchConfig config = plan<IDX, VAL, M>(debug, -1, p);
  if (!config.status.ok()) return std::move(config.status);
  if (!operands.ok()) return operands;
  if (p.batch == 0) return {};
  const KernelShape shape = kernel_shape(p, config);
  QOR_LAUNCH(config.grid, config.block, config.sizeSMEM, stream,
             Instance<IDX, VAL, M>(config.N, shape.B1))
  (coef, CuArray2D<const VAL>{lhs, p.dim1, p.channels1},
   CuArray2D<const VAL>{rhs, p.dim2, p.channels2},
   CuArray2D<VAL>{out, p.num_out, shape.out_columns}, p.batch, p.num_idx, shape.tile);
  Status status = LaunchErrorStatus(cudaGetLastError());
  if (!status.ok() || debug < 1) return status;
  return LaunchErrorStatus(SynchronizeDevice());
}

}  // namespace trailing_channels

namespace leading_channels {

inline Status InnerChannelsDiffer() {
  return Status::InvalidArgument("Channels of 'INNER' tensor product operands must match.");
}

template <class IDX, class VAL, Mode M>
Status launch(const Coef<IDX, VAL>* coef, const VAL* lhs, const VAL* rhs, VAL* out,
              cudaStream_t stream, Params p, int32_t debug, const Status& operands) {
  if (p.mode == INNER && p.channels1 != p.channels2) return InnerChannelsDiffer();
  LeadingLaunchConfig config = plan(p, kTableSizes<IDX, VAL>, debug);
  if (!config.status.ok()) return std::move(config.status);
  switch (p.unroll[2]) {
    case 1:
    case 2:
    case 4:
    case 8:
    case 16:
      break;
    default:
      return Status::InvalidArgument("unroll parameter must be in {1,2,4,8,16}.");
  }
  // The operation always passes unroll (1, 1, 1); other groupings are not built.
  if (p.unroll[0] != 1 || p.unroll[1] != 1 || p.unroll[2] != 1) {
    return {StatusCode::UNIMPLEMENTED,
            "LEADING_CHANNELS kernels are built for unroll (1,1,1) only."};
  }
  if (!operands.ok()) return operands;
  if (p.batch == 0) return {};
  QOR_LAUNCH(config.grid, config.block, config.sizeSMEM, stream, kernel<IDX, VAL, M, 32>)
  (coef, lhs, rhs, out, p);
  Status status = LaunchErrorStatus(cudaGetLastError());
  if (!status.ok() || debug < 1) return status;
  return RuntimeErrorStatus(SynchronizeDevice());
}

}  // namespace leading_channels

template <class IDX, class VAL>
Status launch(const Coef<IDX, VAL>* coef, const VAL* lhs, const VAL* rhs, VAL* out,
              cudaStream_t stream, Params p, int32_t debug, const Status& operands) {
  if (p.mode != OUTER && p.mode != INNER && p.mode != MAP) {
    return Status::InvalidArgument("Invalid mode: p.mode is not supported.");
  }
  const Mode mode = static_cast<Mode>(p.mode);
  if (p.layout == TRAILING_CHANNELS) {
    switch (mode) {
      case OUTER:
        return trailing_channels::launch<IDX, VAL, OUTER>(coef, lhs, rhs, out, stream, p, debug,
                                                          operands);
      case INNER:
        return trailing_channels::launch<IDX, VAL, INNER>(coef, lhs, rhs, out, stream, p, debug,
                                                          operands);
      default:
        return trailing_channels::launch<IDX, VAL, MAP>(coef, lhs, rhs, out, stream, p, debug,
                                                        operands);
    }
  }
  if (p.layout != LEADING_CHANNELS) return Status::InvalidArgument("Invalid layout.");

  constexpr bool kHalf = std::is_same_v<VAL, __half>;
  if constexpr (!kHalf) {
    if (mode == OUTER)
      return leading_channels::launch<IDX, VAL, OUTER>(coef, lhs, rhs, out, stream, p, debug,
                                                       operands);
    if (mode == INNER)
      return leading_channels::launch<IDX, VAL, INNER>(coef, lhs, rhs, out, stream, p, debug,
                                                       operands);
  }
  // No kernel on these paths: the plan still checks and summarises the problem.
  if (mode == INNER && p.channels1 != p.channels2) return leading_channels::InnerChannelsDiffer();
  LeadingLaunchConfig config =
      leading_channels::plan<IDX, VAL>(p.batch, p.num_idx, p.dim1, p.dim2, p.num_out, p.channels1,
                                       p.channels2, p.unroll[0], p.unroll[1], p.unroll[2], debug);
  if (!config.status.ok()) return std::move(config.status);
  if (mode == MAP) {
    return {StatusCode::UNIMPLEMENTED,
            "Mode::MAP not yet supported with Layout::LEADING_CHANNELS."};
  }
  return {StatusCode::UNIMPLEMENTED,
          "LEADING_CHANNELS tensor product does not support float16 yet."};
}

// Instantiates the entry point of one (IDX, VAL) pair.
#define QOR_TENSOR_PRODUCT_ENTRY_POINT(IDX, VAL)                                        \
  template Status launch<IDX, VAL>(const Coef<IDX, VAL>*, const VAL*, const VAL*, VAL*, \
                                   cudaStream_t, Params, int32_t, const Status&)

}  // namespace qor::tensor_product
