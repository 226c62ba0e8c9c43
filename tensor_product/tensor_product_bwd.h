// The backward tensor product: from the gradient of the output, the gradients
// of lhs and rhs of a trailing-channels tensor product, both in one launch.
// Each gradient is itself a forward-shaped product with grad_out as its first
// operand: grad_lhs of grad_out and rhs, grad_rhs of grad_out and lhs, in the
// gradient modes that the forward mode and the channel counts give.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime_api.h>

#include <cstdint>

#include "common/status.h"
#include "tensor_product/types.h"

namespace qor::tensor_product {

// The product modes of the two gradients.
struct BackwardModes {
  Mode grad_lhs;  // grad_out with rhs, into the rows of lhs
  Mode grad_rhs;  // grad_out with lhs, into the rows of rhs
};

// Maps the forward mode and the channel counts to the gradient modes:
// INNER gives (OUTER, OUTER), MAP (MAP, MAP), OUTER with one lhs channel
// (INNER, OUTER), else OUTER with one rhs channel (OUTER, INNER). A mode
// outside 0 to 2 is INVALID_ARGUMENT, OUTER with several channels on both
// operands UNIMPLEMENTED; `modes` is then left as it was.
Status parse_backward_mode(int32_t mode, int32_t channels1, int32_t channels2,
                           BackwardModes* modes);

// The two gradients as forward problems (layout TRAILING_CHANNELS): first
// operand grad_out (num_out rows of the forward's output channel count), second
// operand the other input, output rows the gradient's rows.
struct BackwardProblems {
  Params grad_lhs;
  Params grad_rhs;
};
BackwardProblems make_backward_problems(const Params& p, BackwardModes modes);

// The entry point of one (IDX, VAL) pair. `coef` holds two lists of p.num_idx
// entries: the grad_lhs list (k a row of grad_lhs, i of grad_out, j of rhs),
// then the grad_rhs list (k a row of grad_rhs, i of grad_out, j of lhs), equal
// keys adjacent in each. All arrays are batch x components x channels. Refuses
// the modes that have no backward, then returns `operands` (the outcome of the
// caller's own checks of the buffers against `p`) when it failed, then plans
// and launches one kernel on `stream`; an empty batch launches nothing. `debug`
// 1 waits for the device after the launch and prints the shared-memory opt-in
// warning, 2 also the launch summary.
template <class IDX, class VAL>
Status launch_bwd(const Coef<IDX, VAL>* coef, const VAL* lhs, const VAL* rhs, const VAL* grad_out,
                  VAL* grad_lhs, VAL* grad_rhs, Params p, cudaStream_t stream, int32_t debug,
                  const Status& operands = Status{});

}  // namespace qor::tensor_product
