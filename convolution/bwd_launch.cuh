// The launcher and entry point of the backward convolution. Each
// bwd_launch_*.cu file instantiates the entry point of one (IDX, VAL) pair, and
// with it the three kernel instances (N = 4, 2, 1) that the pair can launch.
#pragma once

#include <utility>

#include "common/array.h"
#include "common/cuda_status.h"
#include "common/device.h"
#include "common/launch_limits.h"
#include "convolution/bwd_kernel.cuh"
#include "convolution/bwd_plan.h"
#include "convolution/convolution_bwd.h"
#include "fill/fill.h"

namespace qor::convolution {

namespace bwd_detail {

template <class IDX, class VAL>
using KernelFn = void (*)(const Coef4D<IDX, VAL>*, CuArray2D<const VAL>, CuArray2D<const VAL>,
                          CuArray2D<const VAL>, CuArray2D<const VAL>, AdjacencyCSR,
                          const int32_t*, VAL*, VAL*, VAL*, uint32_t, uint32_t, uint32_t, dim3);

template <class IDX, class VAL>
KernelFn<IDX, VAL> Instance(int n) {
  switch (n) {
    case 4:
      return kernel_bwd<IDX, VAL, 4>;
    case 2:
      return kernel_bwd<IDX, VAL, 2>;
    default:
      return kernel_bwd<IDX, VAL, 1>;
  }
}

// Writes 0 to `count` elements from `data`, in launches of at most 2^31 - 64.
template <class VAL>
Status Clear(VAL* data, uint64_t count, cudaStream_t stream) {
  constexpr uint64_t kPiece = (uint64_t{1} << 31) - 64;
  for (uint64_t done = 0; done < count; done += kPiece) {
    const uint64_t piece = count - done < kPiece ? count - done : kPiece;
    Status status =
        fill::launch<VAL>(data + done, VAL(0.0f), {static_cast<int32_t>(piece), 0}, stream);
    if (!status.ok()) return status;
  }
  return {};
}

}  // namespace bwd_detail

template <class IDX, class VAL>
Status launch_bwd(const Coef4D<IDX, VAL>* coef, const VAL* x, const VAL* y, const VAL* scalars,
                  const VAL* grad_out, const int32_t* neighbors, const int32_t* offsets,
                  const int32_t* perm, VAL* grad_x, VAL* grad_y, VAL* grad_scalars, Params p,
                  cudaStream_t stream, int32_t debug, BwdExtents extents,
                  const Status& operands) {
  using bwd_detail::Instance;
  DeviceLimits limits{};
  if (Status status = QueryDeviceLimits(&limits); !status.ok()) return status;
  Plan plan = plan_bwd(p, limits, sizeof(VAL), sizeof(Coef4D<IDX, VAL>));
  const LaunchConfig& config = plan.config;
  if (debug >= 2) print_bwd_summary(plan, p);
  if (!config.status.ok()) return std::move(plan.config.status);
  if (!operands.ok()) return operands;
  if (plan.opt_in) OptInSharedMemory(config.sizeSMEM, limits, debug, Instance<IDX, VAL>(config.N));

  // What the kernel does not write holds 0: grad_y rows and grad_scalars blocks
  // that no slot reaches or no key names, and the grad_x blocks of x's nodes at
  // or beyond num_nodes. The kernel runs after the clearing on the same stream.
  const uint64_t channels = static_cast<uint64_t>(p.channels_x);
  const uint64_t x_block = static_cast<uint64_t>(p.dim_x) * channels;
  const uint64_t edges = static_cast<uint64_t>(extents.num_edges);
  const bool run = p.num_nodes > 0 && p.channels_x > 0;
  Status status = bwd_detail::Clear(grad_y, edges * static_cast<uint64_t>(p.dim_y), stream);
  if (status.ok()) {
    status = bwd_detail::Clear(grad_scalars,
                               edges * static_cast<uint64_t>(p.num_scalars) * channels, stream);
  }
  if (status.ok()) {
    const uint64_t written = run ? static_cast<uint64_t>(p.num_nodes) : 0;
    status = bwd_detail::Clear(grad_x + written * x_block,
                               (static_cast<uint64_t>(extents.x_nodes) - written) * x_block,
                               stream);
  }
  if (!status.ok() || !run) {
    if (!status.ok() || debug < 1) return status;
    return LaunchErrorStatus(SynchronizeDevice());
  }

  const unsigned tile = static_cast<unsigned>(plan.tile);
  QOR_LAUNCH(config.grid, config.block, config.sizeSMEM, stream, Instance<IDX, VAL>(config.N))
  (coef, x_view(x, p), y_view(y, p), scalars_view(scalars, p), out_view(grad_out, p),
   AdjacencyCSR{neighbors, offsets, extents.num_slots}, perm, grad_x, grad_y, grad_scalars,
   static_cast<uint32_t>(p.num_nodes), static_cast<uint32_t>(p.num_coef),
   static_cast<uint32_t>(extents.num_edges), dim3(tile, 1, tile));
  status = LaunchErrorStatus(cudaGetLastError());
  if (!status.ok() || debug < 1) return status;
  return LaunchErrorStatus(SynchronizeDevice());
}

// Instantiates the entry point of one (IDX, VAL) pair.
#define QOR_CONVOLUTION_BWD_ENTRY_POINT(IDX, VAL)                                            \
  template Status launch_bwd<IDX, VAL>(const Coef4D<IDX, VAL>*, const VAL*, const VAL*,      \
                                       const VAL*, const VAL*, const int32_t*,               \
                                       const int32_t*, const int32_t*, VAL*, VAL*, VAL*,     \
                                       Params, cudaStream_t, int32_t, BwdExtents,            \
                                       const Status&)

}  // namespace qor::convolution
