// Operand checks that the forward and the backward tensor product share: how
// an operand's extents read as components, channels and batch rows in each
// layout, the channel rule of the trailing-channels kernels, and the size,
// batch and alignment conditions that the kernels rely on.
#pragma once

#include <cstdint>
#include <string>

#include "common/status.h"
#include "ops/dispatch.h"
#include "tensor_product/types.h"
#include "xla/ffi/api/ffi.h"

namespace qor_ops::tensor_product_operands {

// Components, channels and batch rows of an operand. The operand is
// batch... x channels x components (leading) or batch x components x
// batch... x channels (trailing); without a channel extent (rank 2 or less) it
// has one channel.
struct Shape {
  int64_t dim = 0;
  int64_t channels = 1;
  int64_t batch = 0;  // product of the remaining extents; -1 beyond 63 bits
};

// The channel count alone is readable at every rank; the components need rank
// 2 (trailing) or 1 (leading), see MinRank.
inline int64_t ReadChannels(const xla::ffi::AnyBuffer& buffer, int layout) {
  const auto dims = buffer.dimensions();
  if (dims.size() <= 2) return 1;
  return layout == qor::tensor_product::LEADING_CHANNELS ? dims[1] : dims.back();
}

inline size_t MinRank(int layout) {
  return layout == qor::tensor_product::TRAILING_CHANNELS ? 2 : 1;
}

inline const char* LayoutName(int layout) {
  return layout == qor::tensor_product::TRAILING_CHANNELS ? "TRAILING_CHANNELS"
                                                          : "LEADING_CHANNELS";
}

// Reads an operand of rank MinRank(layout) or more.
inline Shape ReadShape(const xla::ffi::AnyBuffer& buffer, int layout) {
  const auto dims = buffer.dimensions();
  const size_t rank = dims.size();
  const bool has_channels = rank > 2;
  const size_t dim_axis = layout == qor::tensor_product::LEADING_CHANNELS ? rank - 1 : 1;
  const size_t channel_axis = layout == qor::tensor_product::LEADING_CHANNELS ? 1 : rank - 1;
  Shape shape;
  shape.dim = dims[dim_axis];
  if (has_channels) shape.channels = dims[channel_axis];
  shape.batch = 1;
  for (size_t axis = 0; axis < rank; ++axis) {
    if (axis == dim_axis || (has_channels && axis == channel_axis)) continue;
    const int64_t extent = dims[axis];
    if (extent < 0 || __builtin_mul_overflow(shape.batch, extent, &shape.batch)) {
      shape.batch = -1;
      break;
    }
  }
  return shape;
}

// The trailing-channels kernels need power-of-two channel counts, and equal
// counts for INNER and MAP.
inline qor::Status CheckTrailingChannels(int mode, int64_t channels1, int64_t channels2) {
  const auto got = [&] {
    return " Got (" + std::to_string(channels1) + ", " + std::to_string(channels2) + ").";
  };
  if (mode == qor::tensor_product::OUTER) {
    if (!IsPowerOfTwo(channels1) || !IsPowerOfTwo(channels2)) {
      return {qor::StatusCode::UNIMPLEMENTED,
              "TRAILING_CHANNELS requires powers of 2 as LHS and RHS channels." + got()};
    }
  } else if (!IsPowerOfTwo(channels1) || channels2 != channels1) {
    return {qor::StatusCode::UNIMPLEMENTED,
            "TRAILING_CHANNELS requires power of 2 as LHS channels and as many RHS channels "
            "with modes MAP | INNER." +
                got()};
  }
  return {};
}

// lhs and rhs against each other: components, batch rows, and batch rows
// within the kernels' 32-bit element offsets. `prefix` names the operation.
inline qor::Status CheckOperandShapes(const std::string& prefix, const Shape& lhs,
                                      const Shape& rhs) {
  if (lhs.dim < 1 || rhs.dim < 1) {
    return qor::Status::InvalidArgument(prefix + "lhs and rhs need at least one component each, got " +
                                        std::to_string(lhs.dim) + " and " +
                                        std::to_string(rhs.dim));
  }
  if (lhs.batch < 0 || lhs.batch > INT32_MAX) {
    return qor::Status::InvalidArgument(prefix + "lhs holds more than 2^31 - 1 batch rows");
  }
  if (rhs.batch != lhs.batch) {
    return qor::Status::InvalidArgument(prefix + "rhs has " + std::to_string(rhs.batch) +
                                        " batch rows but lhs has " + std::to_string(lhs.batch));
  }
  for (const Shape* operand : {&lhs, &rhs}) {
    if (!BlockFits(operand->dim, operand->channels)) {
      return qor::Status::InvalidArgument(
          prefix + "a batch row of lhs or rhs must hold fewer than 2^31 elements");
    }
  }
  return {};
}

}  // namespace qor_ops::tensor_product_operands
