// Launch planning of the leading-channels kernels (batch x channels x components
// operands): one block of 128 threads per batch row, and a fixed budget of 48 KB
// of dynamic shared memory, so no device limit is queried.
#pragma once

#include <cstdint>

#include "tensor_product/types.h"

namespace qor::tensor_product::leading_channels {

inline constexpr int32_t kThreads = 128;
inline constexpr uint64_t kMaxSmem = 48 * 1024;

// Sizes and checks the shared memory of `p` (its three unroll fields included;
// mode and layout are not read). Prints nothing.
LeadingLaunchConfig plan(const Params& p, TableSizes sizes);

// The launch summary that debug 2 prints once the 48 KB check has passed.
void print_summary(const Params& p, TableSizes sizes, uint64_t sizeSMEM);

// The plan as the entry points and launchers run it: sizes and checks, then the
// summary when `debug` is 2 or more and the check has passed.
LeadingLaunchConfig plan(const Params& p, TableSizes sizes, int32_t debug);

template <class IDX, class VAL>
LeadingLaunchConfig plan(int32_t batch, int32_t num_idx, int32_t dim1, int32_t dim2,
                         int32_t num_out, int32_t channels1, int32_t channels2, int32_t unroll0,
                         int32_t unroll1, int32_t unroll2, int32_t debug) {
  Params p{};
  p.batch = batch;
  p.num_idx = num_idx;
  p.dim1 = dim1;
  p.dim2 = dim2;
  p.num_out = num_out;
  p.channels1 = channels1;
  p.channels2 = channels2;
  p.unroll[0] = unroll0;
  p.unroll[1] = unroll1;
  p.unroll[2] = unroll2;
  p.layout = LEADING_CHANNELS;
  return plan(p, kTableSizes<IDX, VAL>, debug);
}

}  // namespace qor::tensor_product::leading_channels
