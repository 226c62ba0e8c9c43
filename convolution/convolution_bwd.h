// The backward graph convolution: the gradients of x, y and scalars from the
// gradient of the forward output, over the transposed adjacency. One entry
// point per (index type, value type) pair.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime_api.h>

#include <cstdint>

#include "common/status.h"
#include "convolution/types.h"

namespace qor::convolution {

// The lengths that bound the kernel's reads of the adjacency and the per-edge
// arrays, and the node blocks of x and grad_x; the operation checks them
// against the buffers.
struct BwdExtents {
  int32_t num_slots;  // entries of neighbors, and of perm when it is given
  int32_t num_edges;  // rows of y and scalars (and of grad_y and grad_scalars)
  int32_t x_nodes;    // node blocks of x and grad_x, at least num_nodes
};

// Plans and launches the backward kernel on `stream` after clearing what it
// does not write: every element of grad_x, grad_y and grad_scalars ends up
// holding its gradient, 0 where no term reaches it. `perm` is null when each
// transposed slot is its own edge id. Instances: IDX uint8_t or int32_t, VAL
// float, double or __half. `operands` is the outcome of the caller's checks of
// the buffers: the plan's own refusal comes first, and a failed `operands` is
// returned in place of the launch. A refused call launches nothing and leaves
// the results as they were. `debug` 1 waits for the device after the launch
// and prints the shared-memory opt-in warning, 2 also the launch summary; a
// failed device query is CUDA_RUNTIME.
template <class IDX, class VAL>
Status launch_bwd(const Coef4D<IDX, VAL>* coef, const VAL* x, const VAL* y, const VAL* scalars,
                  const VAL* grad_out, const int32_t* neighbors, const int32_t* offsets,
                  const int32_t* perm, VAL* grad_x, VAL* grad_y, VAL* grad_scalars, Params params,
                  cudaStream_t stream, int32_t debug, BwdExtents extents,
                  const Status& operands);

}  // namespace qor::convolution
