// tensor_product: out[b][k] = sum over the coefficient entries (value, k, i, j)
// of value x lhs[b][i] x rhs[b][j], over the channels as the mode says, with
// the operands laid out batch x channels x components (LEADING_CHANNELS) or
// batch x components x channels (TRAILING_CHANNELS).
#include "tensor_product/tensor_product.h"

#include <cstdint>
#include <string>

#include "ops/dispatch.h"
#include "ops/ffi_error.h"
#include "ops/handlers.h"
#include "ops/tensor_product_operands.h"

namespace qor_ops {
namespace {

namespace tp = qor::tensor_product;
using qor::Status;
using qor::StatusCode;
using namespace tensor_product_operands;

constexpr const char* kPrefix = "qor_ops.tensor_product: ";

Status Refuse(const std::string& what) { return Status::InvalidArgument(kPrefix + what); }

// The checks that need no element type: the shapes agree with each other and
// every size fits the kernels' 32-bit quantities.
Status CheckShapes(const Shape& lhs, const Shape& rhs, int num_out) {
  if (num_out < 0) return Refuse("num_out must not be negative, got " + std::to_string(num_out));
  return CheckOperandShapes(kPrefix, lhs, rhs);
}

// Everything that the buffers must agree on before a launch: element types,
// batch rows, the table's length, the output's size and the alignment of every
// buffer, with every size within the kernels' 32-bit quantities.
template <class IDX, class VAL>
Status CheckOperands(const AnyBuffer& coef, const AnyBuffer& lhs, const AnyBuffer& rhs,
                     const AnyBuffer& out, const Shape& s1, const Shape& s2, int64_t num_idx,
                     int num_out, int mode) {
  if (rhs.element_type() != lhs.element_type()) {
    return Refuse("rhs must have the element type of lhs");
  }
  if (out.element_type() != lhs.element_type()) {
    return Refuse("the output must have the element type of lhs");
  }
  if (Status status = CheckShapes(s1, s2, num_out); !status.ok()) return status;

  constexpr int64_t kEntryElements = sizeof(tp::Coef<IDX, VAL>) / sizeof(IDX);
  const std::optional<int64_t> coef_count = ElementCount(coef);
  if (coef_count != num_idx * kEntryElements) {
    return Refuse("the coefficient table must hold " + std::to_string(num_idx) + " entries of " +
                  std::to_string(kEntryElements) + " index elements each, got " +
                  (coef_count ? std::to_string(*coef_count) : "more") + " elements");
  }
  if (mode == tp::OUTER || mode == tp::INNER || mode == tp::MAP) {
    const int64_t columns = tp::OutputChannels(mode, s1.channels, s2.channels);
    if (columns >= kMaxElements32 || columns * num_out >= kMaxElements32) {
      return Refuse("a batch row of the output must hold fewer than 2^31 elements");
    }
    const int64_t expected = s1.batch * columns * num_out;
    const std::optional<int64_t> out_count = ElementCount(out);
    if (out_count != expected) {
      return Refuse("the output must hold " + std::to_string(s1.batch) + " x " +
                    std::to_string(columns) + " x " + std::to_string(num_out) + " = " +
                    std::to_string(expected) + " elements, got " +
                    (out_count ? std::to_string(*out_count) : "more"));
    }
  }
  if (!Aligned16(coef) || !Aligned16(lhs) || !Aligned16(rhs) || !Aligned16(out)) {
    return Refuse(
        "the coefficient table, lhs, rhs and the output must start on 16-byte boundaries");
  }
  return {};
}

Status TensorProduct(cudaStream_t stream, const AnyBuffer& coef, const AnyBuffer& lhs,
                     const AnyBuffer& rhs, const AnyBuffer& out, int num_out, int mode, int layout,
                     int debug) {
  if (layout != tp::LEADING_CHANNELS && layout != tp::TRAILING_CHANNELS) {
    return Status::InvalidArgument("Invalid tensor product layout.");
  }
  // The extents that the problem is read from must exist.
  for (const auto& [name, buffer] : {std::pair{"lhs", &lhs}, std::pair{"rhs", &rhs}}) {
    const size_t rank = buffer->dimensions().size();
    if (rank < MinRank(layout)) {
      return Refuse(std::string(name) + " needs rank " + std::to_string(MinRank(layout)) +
                    " or more with " + LayoutName(layout) + ", got rank " + std::to_string(rank));
    }
  }
  const Shape s1 = ReadShape(lhs, layout);
  const Shape s2 = ReadShape(rhs, layout);

  if (layout == tp::TRAILING_CHANNELS &&
      (lhs.dimensions().size() > 2 || rhs.dimensions().size() > 2)) {
    if (Status status = CheckTrailingChannels(mode, s1.channels, s2.channels); !status.ok()) {
      return status;
    }
  }
  if (coef.dimensions().size() < 1) return Refuse("the coefficient table needs rank 1 or more");
  const int64_t num_idx = coef.dimensions()[0];

  return DispatchIndexValue(
      coef.element_type(), lhs.element_type(), [&](auto idx, auto val) -> Status {
        using IDX = typename decltype(idx)::type;
        using VAL = typename decltype(val)::type;
        // The plan counts the entries in 32 bits.
        if (!EntryCountFits(num_idx)) return Refuse(TooManyEntries(num_idx));
        // The buffers against the problem. A failure here is handed to the entry
        // point, which reports the problem's own refusals first and returns this
        // status in place of the launch.
        const Status operands =
            CheckOperands<IDX, VAL>(coef, lhs, rhs, out, s1, s2, num_idx, num_out, mode);
        tp::Params p{};
        p.batch = static_cast<int32_t>(s1.batch);
        p.num_idx = static_cast<int32_t>(num_idx);
        p.dim1 = static_cast<int32_t>(s1.dim);
        p.dim2 = static_cast<int32_t>(s2.dim);
        p.num_out = num_out;
        p.channels1 = static_cast<int32_t>(s1.channels);
        p.channels2 = static_cast<int32_t>(s2.channels);
        p.mode = mode;
        p.unroll[0] = p.unroll[1] = p.unroll[2] = 1;
        p.layout = layout;
        return tp::launch<IDX, VAL>(static_cast<const tp::Coef<IDX, VAL>*>(coef.untyped_data()),
                                    static_cast<const VAL*>(lhs.untyped_data()),
                                    static_cast<const VAL*>(rhs.untyped_data()),
                                    static_cast<VAL*>(out.untyped_data()), stream, p, debug,
                                    operands);
      });
}

}  // namespace

Error TensorProductHandler(CUstream_st* stream, AnyBuffer coef, AnyBuffer lhs, AnyBuffer rhs,
                           Result<AnyBuffer> out, int num_out, int mode, int layout, int debug) {
  return ToFfiError(TensorProduct(stream, coef, lhs, rhs, *out, num_out, mode, layout, debug));
}

}  // namespace qor_ops
