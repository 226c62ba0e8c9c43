// The size checks that the forward and the backward convolution share. Both
// read the problem (table entries, rows and channels of the node and edge
// operands) into the 32-bit quantities of their launch plans, so both run these
// checks before any plan computes a figure from those sizes: an extent of 2^31
// or more is refused for itself, never for a figure computed from its low 32
// bits.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "ops/dispatch.h"
#include "xla/ffi/api/ffi.h"

namespace qor_ops::convolution_sizes {

// The channel extent of a node or edge operand: its last extent from rank 3
// on, else 1.
inline int64_t Channels(const xla::ffi::AnyBuffer& buffer) {
  const auto dims = buffer.dimensions();
  return dims.size() > 2 ? dims.back() : 1;
}

struct NodeOperand {
  const char* name;
  const xla::ffi::AnyBuffer* buffer;  // rank 2 or 3: (blocks, rows[, channels])
};

// The name of the first of `operands` whose node or edge block (rows x its
// channels) does not fit, or nullptr when every block fits.
inline const char* OversizedBlock(std::initializer_list<NodeOperand> operands) {
  for (const NodeOperand& operand : operands) {
    if (!BlockFits(operand.buffer->dimensions()[1], Channels(*operand.buffer))) {
      return operand.name;
    }
  }
  return nullptr;
}

}  // namespace qor_ops::convolution_sizes
