// The forward convolution's launcher. Each launch_*.cu file instantiates the
// entry point of one (IDX, VAL) pair, and with it the three kernel instances
// (N = 4, 2, 1) that the pair can launch.
#pragma once

#include <utility>

#include "common/cuda_status.h"
#include "common/device.h"
#include "common/launch_limits.h"
#include "convolution/convolution.h"
#include "convolution/kernel.cuh"
#include "convolution/plan.h"

namespace qor::convolution {

template <class IDX, class VAL>
using KernelFn = void (*)(const Coef4D<IDX, VAL>*, CuArray2D<const VAL>, CuArray2D<const VAL>,
                          CuArray2D<const VAL>, AdjacencyCSR, CuArray2D<VAL>, int32_t, int32_t,
                          dim3);

template <class IDX, class VAL>
KernelFn<IDX, VAL> instance(int n) {
  switch (n) {
    case 4:
      return kernel<IDX, VAL, 4>;
    case 2:
      return kernel<IDX, VAL, 2>;
    default:
      return kernel<IDX, VAL, 1>;
  }
}

template <class IDX, class VAL>
Status launch(const Coef4D<IDX, VAL>* coef, const VAL* x, const VAL* y, const VAL* scalars,
              VAL* out, AdjacencyCSR adjacency, Params p, cudaStream_t stream, int32_t debug,
              const Status& operands) {
  DeviceLimits limits{};
  if (Status status = QueryDeviceLimits(&limits); !status.ok()) return status;
  Plan result = plan(p, limits, sizeof(VAL), sizeof(Coef4D<IDX, VAL>));
  if (debug >= 2) print_summary(result, p);
  if (!result.config.status.ok()) return std::move(result.config.status);
  if (!operands.ok()) return operands;
  if (p.num_nodes == 0) return {};

  const LaunchConfig& config = result.config;
  const KernelFn<IDX, VAL> instance_of_n = instance<IDX, VAL>(config.N);
  if (result.opt_in) OptInSharedMemory(config.sizeSMEM, limits, debug, instance_of_n);
  const unsigned tile = static_cast<unsigned>(result.tile);
  QOR_LAUNCH(config.grid, config.block, config.sizeSMEM, stream, instance_of_n)
  (coef, x_view(x, p), y_view(y, p), scalars_view(scalars, p), adjacency, out_view(out, p),
   p.num_nodes, p.num_coef, dim3(tile, 1, tile));
  Status status = LaunchErrorStatus(cudaGetLastError());
  if (!status.ok() || debug < 1) return status;
  return LaunchErrorStatus(SynchronizeDevice());
}

// Instantiates the entry point of one (IDX, VAL) pair.
#define QOR_CONVOLUTION_ENTRY_POINT(IDX, VAL)                                                 \
  template Status launch<IDX, VAL>(const Coef4D<IDX, VAL>*, const VAL*, const VAL*, const VAL*, \
                                   VAL*, AdjacencyCSR, Params, cudaStream_t, int32_t,          \
                                   const Status&)

}  // namespace qor::convolution
