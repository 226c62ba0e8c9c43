// The forward tensor product: out[k] = sum over the table entries (value, k, i, j)
// of value x lhs[i] x rhs[j], channel by channel as the mode says, for every
// batch row. One entry point per (index type, value type) pair.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime_api.h>

#include <cstdint>

#include "common/status.h"
#include "tensor_product/types.h"

namespace qor::tensor_product {

// Dispatches on p.mode, then p.layout, to the launcher of that layout and
// launches on `stream`. Instances: IDX uint8_t or int32_t, VAL float, double or
// __half (the leading-channels layout refuses __half). Nothing is launched for
// a refused problem or an empty batch. `debug` 1 waits for the device after the
// launch and prints the shared-memory opt-in warning, 2 also the launch summary.
// `operands` is the outcome of the caller's own checks of the buffers against
// `p`: every refusal of the problem itself comes first, and a failed
// `operands` is returned in place of the launch.
template <class IDX, class VAL>
Status launch(const Coef<IDX, VAL>* coef, const VAL* lhs, const VAL* rhs, VAL* out,
              cudaStream_t stream, Params p, int32_t debug, const Status& operands = Status{});

}  // namespace qor::tensor_product
