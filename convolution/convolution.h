// The forward graph convolution: out[n][k][c] = sum over the slots e of node n
// whose neighbour m lies in [0, num_nodes), and over the table entries t with
// key k, of value(t) x x[m][i(t)][c] x y[e][j(t)] x scalars[e][w(t)][c]. One
// entry point per (index type, value type) pair.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime_api.h>

#include <cstdint>

#include "common/status.h"
#include "convolution/types.h"

namespace qor::convolution {

// Plans and launches the forward kernel on `stream`. Instances: IDX uint8_t or
// int32_t, VAL float, double or __half. `p.channels_x` is a power of two.
// A refused plan (shared memory at or above the device's opt-in maximum) is
// returned first; then a failed `operands`, the outcome of the caller's checks
// of the buffers against `p`; nothing is launched for either, nor for no nodes.
// `debug` 1 waits for the device after the launch and prints the shared-memory
// opt-in warning, 2 also the launch summary. A failed device query is
// CUDA_RUNTIME, a failed launch or wait CUDA_LAUNCH.
template <class IDX, class VAL>
Status launch(const Coef4D<IDX, VAL>* coef, const VAL* x, const VAL* y, const VAL* scalars,
              VAL* out, AdjacencyCSR adjacency, Params p, cudaStream_t stream, int32_t debug,
              const Status& operands = Status{});

}  // namespace qor::convolution
