// Types that every layer of the tensor product passes along: the problem
// record, the coefficient entry, the modes and layouts, and the launch plans.
#pragma once

#include <cuda_fp16.h>
#include <cuda_runtime_api.h>

#include <cstddef>
#include <cstdint>

#include "common/status.h"

namespace qor::tensor_product {

// How the channels of the two operands combine.
enum Mode : int32_t {
  OUTER = 0,  // every lhs channel with every rhs channel
  INNER = 1,  // channel-wise products summed over the channels: one output channel
  MAP = 2,    // channel-wise products, one output channel per channel
};

// Where the channels lie in an operand's batch row.
enum Layout : int32_t {
  LEADING_CHANNELS = 0,   // batch x channels x components
  TRAILING_CHANNELS = 1,  // batch x components x channels
};

// The problem, as the operation body derives it from the buffers and attributes.
// Passed by value down to the leading-channels kernels, which read it as 48 bytes.
struct Params {
  int32_t batch;      // batch rows
  int32_t num_idx;    // entries of the coefficient table
  int32_t dim1;       // components of lhs
  int32_t dim2;       // components of rhs
  int32_t num_out;    // components of the output
  int32_t channels1;  // channels of lhs
  int32_t channels2;  // channels of rhs
  int32_t mode;       // a Mode
  // Leading-channels kernels only: lhs channels per pass, rhs channels per pass,
  // output channel groups per block. The operation always sets 1, 1, 1.
  int32_t unroll[3];
  int32_t layout;  // a Layout
};
static_assert(sizeof(Params) == 48, "Params is passed to kernels as 48 bytes");

// Output channels of a product: OUTER channels1 x channels2, INNER 1, MAP channels1.
inline constexpr int64_t OutputChannels(int32_t mode, int64_t channels1, int64_t channels2) {
  return mode == OUTER ? channels1 * channels2 : mode == INNER ? 1 : channels1;
}

namespace detail {
template <class IDX, class VAL>
struct PackedEntry {
  VAL value;
  IDX k, i, j;
};
constexpr size_t NextPowerOfTwo(size_t n) {
  size_t p = 1;
  while (p < n) p *= 2;
  return p;
}
}  // namespace detail

// One entry of the coefficient table: value x lhs[i] x rhs[j] goes to output
// component k. Entries lie at the next power of two of their natural size
// (8, 16 or 32 bytes); the bytes after j are padding. Entries with equal k are
// adjacent in a table.
template <class IDX, class VAL>
struct alignas(detail::NextPowerOfTwo(sizeof(detail::PackedEntry<IDX, VAL>))) Coef {
  VAL value;
  IDX k, i, j;
};

// Byte sizes of a table entry for an (IDX, VAL) pair.
struct TableSizes {
  uint32_t value_bytes;   // sizeof(VAL)
  uint32_t entry_stride;  // distance between entries in the table
  uint32_t packed_bytes;  // sizeof(VAL) + 3 x sizeof(IDX), without padding
};

template <class IDX, class VAL>
inline constexpr TableSizes kTableSizes{sizeof(VAL), sizeof(Coef<IDX, VAL>),
                                        sizeof(VAL) + 3 * sizeof(IDX)};

// The plan of one trailing-channels launch.
struct LaunchConfig {
  dim3 grid;          // (blocks, 1, 1)
  dim3 block;         // (x, y, 1)
  uint64_t sizeSMEM;  // dynamic shared memory bytes
  Status status;      // OK, or the refusal of the problem
  int32_t N;          // consecutive channels per thread: 4, 2 or 1
};

// The plan of one leading-channels launch. When the status is not OK, the
// three numbers are 0.
struct LeadingLaunchConfig {
  int32_t grid;       // blocks: one per batch row
  int32_t block;      // threads per block
  uint64_t sizeSMEM;  // dynamic shared memory bytes
  Status status;
};

}  // namespace qor::tensor_product
