// tensor_product_bwd: from grad_out, the gradient of a tensor product's output,
// the gradients of lhs and rhs, given the forward's mode and the backward
// coefficient table (a list keyed by the rows of grad_lhs, then one keyed by
// the rows of grad_rhs). The arrays are read as batch x components x channels
// (TRAILING_CHANNELS); LEADING_CHANNELS is accepted where it reads the same,
// with one channel on lhs and rhs.
#include <algorithm>
#include <cstdint>
#include <string>

#include "ops/dispatch.h"
#include "ops/ffi_error.h"
#include "ops/handlers.h"
#include "ops/tensor_product_operands.h"
#include "tensor_product/tensor_product_bwd.h"

namespace qor_ops {
namespace {

namespace tp = qor::tensor_product;
using qor::Status;
using qor::StatusCode;
using namespace tensor_product_operands;

constexpr const char* kPrefix = "qor_ops.tensor_product_bwd: ";

Status Refuse(const std::string& what) { return Status::InvalidArgument(kPrefix + what); }

std::string CountText(const std::optional<int64_t>& count) {
  return count ? std::to_string(*count) : "more";
}

int32_t Narrow(int64_t n) { return static_cast<int32_t>(std::clamp<int64_t>(n, 0, INT32_MAX)); }

// Everything that the buffers must agree on before a launch, in this order:
// ranks, the layout, the channel rule, element types, batch rows and sizes, the
// table, the sizes of grad_out and of the two gradients, alignment. Fills the
// sizes of `p` once they are known to be sound.
template <class IDX, class VAL>
Status CheckOperands(const AnyBuffer& coef, const AnyBuffer& lhs, const AnyBuffer& rhs,
                     const AnyBuffer& grad_out, const AnyBuffer& grad_lhs,
                     const AnyBuffer& grad_rhs, int mode, int layout, tp::Params* p) {
  if (coef.dimensions().size() < 1) return Refuse("the coefficient table needs rank 1 or more");
  for (const auto& [name, buffer] : {std::pair{"lhs", &lhs}, std::pair{"rhs", &rhs},
                                     std::pair{"grad_out", &grad_out}}) {
    const size_t rank = buffer->dimensions().size();
    if (rank < MinRank(layout)) {
      return Refuse(std::string(name) + " needs rank " + std::to_string(MinRank(layout)) +
                    " or more with " + LayoutName(layout) + ", got rank " + std::to_string(rank));
    }
  }
  const Shape s1 = ReadShape(lhs, layout);
  const Shape s2 = ReadShape(rhs, layout);
  const int64_t num_out = ReadShape(grad_out, layout).dim;

  // The kernel addresses every array as batch x components x channels, which
  // a leading-channels array is only when it has one channel.
  if (layout == tp::LEADING_CHANNELS && (s1.channels != 1 || s2.channels != 1)) {
    return {StatusCode::UNIMPLEMENTED,
            kPrefix + std::string("LEADING_CHANNELS supports one channel on lhs and rhs only; "
                                  "use TRAILING_CHANNELS for several. Got (") +
                std::to_string(s1.channels) + ", " + std::to_string(s2.channels) + ")."};
  }
  if (Status status = CheckTrailingChannels(mode, s1.channels, s2.channels); !status.ok()) {
    return status;
  }
  for (const auto& [name, buffer] :
       {std::pair{"rhs", &rhs}, std::pair{"grad_out", &grad_out},
        std::pair{"grad_lhs", &grad_lhs}, std::pair{"grad_rhs", &grad_rhs}}) {
    if (buffer->element_type() != lhs.element_type()) {
      return Refuse(std::string(name) + " must have the element type of lhs");
    }
  }
  if (Status status = CheckOperandShapes(kPrefix, s1, s2); !status.ok()) return status;
  const int64_t grad_out_channels = tp::OutputChannels(mode, s1.channels, s2.channels);
  if (num_out >= kMaxElements32 || grad_out_channels >= kMaxElements32 ||
      num_out * grad_out_channels >= kMaxElements32) {
    return Refuse("a batch row of grad_out must hold fewer than 2^31 elements");
  }

  // Two lists of entries, each entry a row of the table's last extent.
  constexpr int64_t kEntryElements = sizeof(tp::Coef<IDX, VAL>) / sizeof(IDX);
  const int64_t width = coef.dimensions().back();
  const std::optional<int64_t> coef_count = ElementCount(coef);
  const std::optional<int64_t> per_list =
      coef_count ? std::optional<int64_t>(*coef_count / (2 * kEntryElements)) : std::nullopt;
  if (width == kEntryElements && !EntryCountFits(per_list)) {
    return Refuse(TooManyEntries(per_list, "entries in each list"));
  }
  if (width != kEntryElements || *coef_count % (2 * kEntryElements) != 0) {
    return Refuse("the coefficient table must hold two lists of entries of " +
                  std::to_string(kEntryElements) +
                  " index elements each, in its last extent; got a last extent of " +
                  std::to_string(width) + " and " + CountText(coef_count) + " elements");
  }
  const int64_t num_idx = *coef_count / (2 * kEntryElements);

  const auto expect_count = [&](const char* name, const AnyBuffer& buffer,
                                int64_t rows, int64_t channels) -> Status {
    const int64_t expected = s1.batch * rows * channels;
    const std::optional<int64_t> count = ElementCount(buffer);
    if (count == expected) return {};
    return Refuse(std::string(name) + " must hold " + std::to_string(s1.batch) + " x " +
                  std::to_string(rows) + " x " + std::to_string(channels) + " = " +
                  std::to_string(expected) + " elements, got " + CountText(count));
  };
  if (Status status = expect_count("grad_out", grad_out, num_out, grad_out_channels);
      !status.ok()) {
    return status;
  }
  if (Status status = expect_count("grad_lhs", grad_lhs, s1.dim, s1.channels); !status.ok()) {
    return status;
  }
  if (Status status = expect_count("grad_rhs", grad_rhs, s2.dim, s2.channels); !status.ok()) {
    return status;
  }
  for (const AnyBuffer* buffer : {&coef, &lhs, &rhs, &grad_out, &grad_lhs, &grad_rhs}) {
    if (!Aligned16(*buffer)) {
      return Refuse(
          "the coefficient table, lhs, rhs, grad_out, grad_lhs and grad_rhs must start on "
          "16-byte boundaries");
    }
  }

  p->batch = static_cast<int32_t>(s1.batch);
  p->num_idx = static_cast<int32_t>(num_idx);
  p->dim1 = static_cast<int32_t>(s1.dim);
  p->dim2 = static_cast<int32_t>(s2.dim);
  p->num_out = static_cast<int32_t>(num_out);
  return {};
}

Status TensorProductBwd(cudaStream_t stream, const AnyBuffer& coef, const AnyBuffer& lhs,
                        const AnyBuffer& rhs, const AnyBuffer& grad_out,
                        const AnyBuffer& grad_lhs, const AnyBuffer& grad_rhs, int mode,
                        int layout, int debug) {
  if (layout != tp::LEADING_CHANNELS && layout != tp::TRAILING_CHANNELS) {
    return Status::InvalidArgument("Invalid tensor product layout.");
  }
  return DispatchIndexValue(
      coef.element_type(), lhs.element_type(), [&](auto idx, auto val) -> Status {
        using IDX = typename decltype(idx)::type;
        using VAL = typename decltype(val)::type;
        // The mode mapping needs the channel counts alone; the entry point refuses
        // the modes without a backward before it looks at `operands`.
        tp::Params p{};
        p.channels1 = Narrow(ReadChannels(lhs, layout));
        p.channels2 = Narrow(ReadChannels(rhs, layout));
        p.mode = mode;
        p.unroll[0] = p.unroll[1] = p.unroll[2] = 1;
        p.layout = layout;
        const Status operands = CheckOperands<IDX, VAL>(coef, lhs, rhs, grad_out, grad_lhs,
                                                        grad_rhs, mode, layout, &p);
        return tp::launch_bwd<IDX, VAL>(
            static_cast<const tp::Coef<IDX, VAL>*>(coef.untyped_data()),
            static_cast<const VAL*>(lhs.untyped_data()),
            static_cast<const VAL*>(rhs.untyped_data()),
            static_cast<const VAL*>(grad_out.untyped_data()),
            static_cast<VAL*>(grad_lhs.untyped_data()), static_cast<VAL*>(grad_rhs.untyped_data()),
            p, stream, debug, operands);
      });
}

}  // namespace

Error TensorProductBwdHandler(CUstream_st* stream, AnyBuffer coef, AnyBuffer lhs, AnyBuffer rhs,
                              AnyBuffer grad_out, Result<AnyBuffer> grad_lhs,
                              Result<AnyBuffer> grad_rhs, int mode, int layout, int debug) {
  return ToFfiError(TensorProductBwd(stream, coef, lhs, rhs, grad_out, *grad_lhs, *grad_rhs, mode,
                                     layout, debug));
}

}  // namespace qor_ops
