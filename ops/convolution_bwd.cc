// convolution_bwd: the gradients of the graph convolution with respect to x, y
// and scalars, from the gradient of its output, over the transposed adjacency
// (per node, the slots whose neighbour is a node that the forward fed from it)
// and the optional map from each transposed slot to its edge.
//
// Refusals, in this order: channels that are not a multiple of 32, an
// unsupported (IDX, VAL) pair, ranks too small to read the problem from, sizes
// that the plan and kernel cannot hold in 32 bits (convolution_sizes.h); then,
// after the launcher's own refusal of too much shared memory, everything in
// which the buffers disagree with each other or with `num_nodes`, so that a
// launch never reads or writes outside them. The data inside the buffers
// (offsets, neighbours, edge ids, table indices) is the kernel's to check.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>

#include "convolution/convolution_bwd.h"
#include "ops/convolution_sizes.h"
#include "ops/dispatch.h"
#include "ops/ffi_error.h"
#include "ops/handlers.h"

namespace qor_ops {
namespace {

namespace conv = qor::convolution;
using qor::Status;
using qor::StatusCode;

Status Refuse(const std::string& what) {
  return Status::InvalidArgument("qor_ops.convolution_bwd: " + what);
}

std::string Shape(const AnyBuffer& buffer) {
  std::string text = "(";
  for (int64_t extent : buffer.dimensions()) {
    text += (text.size() > 1 ? ", " : "") + std::to_string(extent);
  }
  return text + (buffer.dimensions().size() == 1 ? ",)" : ")");
}

bool SameShape(const AnyBuffer& a, const AnyBuffer& b) {
  const auto da = a.dimensions();
  const auto db = b.dimensions();
  return da.size() == db.size() && std::equal(da.begin(), da.end(), db.begin());
}

struct Named {
  const char* name;
  const AnyBuffer* buffer;
};

// The extents that the problem is read from must exist: x, scalars and
// grad_out are (blocks, rows, channels), y is (edges, dim_y), coef has a last
// extent.
Status CheckRanks(const AnyBuffer& coef, const AnyBuffer& x, const AnyBuffer& y,
                  const AnyBuffer& scalars, const AnyBuffer& grad_out) {
  for (const auto& [name, buffer, rank] :
       {std::tuple{"x", &x, 3}, std::tuple{"y", &y, 2}, std::tuple{"scalars", &scalars, 3},
        std::tuple{"grad_out", &grad_out, 3}}) {
    if (buffer->dimensions().size() != static_cast<size_t>(rank)) {
      return Refuse(std::string(name) + " must have rank " + std::to_string(rank) + ", got " +
                    Shape(*buffer));
    }
  }
  if (coef.dimensions().size() < 1) return Refuse("coef needs rank 1 or more, got rank 0");
  return {};
}

// The sizes that the plan and kernel hold in 32 bits, before the plan computes
// anything from them: the node and edge extents that they read, the slots, the
// table's entries and every node or edge block.
Status CheckSizes(const AnyBuffer& coef, const AnyBuffer& x, const AnyBuffer& y,
                  const AnyBuffer& scalars, const AnyBuffer& grad_out, int64_t num_slots) {
  const auto xd = x.dimensions();
  const auto yd = y.dimensions();
  const auto sd = scalars.dimensions();
  const auto gd = grad_out.dimensions();
  const int64_t extents_32[] = {xd[0], xd[1], xd[2], yd[0], yd[1], sd[1], gd[0], gd[1],
                                num_slots};
  for (int64_t extent : extents_32) {
    if (extent >= kMaxElements32) return Refuse("extents and entry counts must be below 2^31");
  }
  // Entries as the launcher counts them: rows of the last extent (none when
  // the count is unknown or the last extent 0; CheckOperands refuses those).
  const int64_t entry_extent = coef.dimensions().back();
  const std::optional<int64_t> coef_count = ElementCount(coef);
  if (entry_extent > 0 && coef_count && !EntryCountFits(*coef_count / entry_extent)) {
    return Refuse(TooManyEntries(*coef_count / entry_extent));
  }
  if (convolution_sizes::OversizedBlock(
          {{"x", &x}, {"scalars", &scalars}, {"grad_out", &grad_out}})) {
    return Refuse("a node or edge block of x, scalars or grad_out must hold fewer than 2^31 "
                  "elements");
  }
  return {};
}

// Everything that the buffers must agree on with each other and with
// `num_nodes`, the sizes of CheckSizes being known to fit.
template <class IDX, class VAL>
Status CheckOperands(const AnyBuffer& coef, const AnyBuffer& x, const AnyBuffer& y,
                     const AnyBuffer& scalars, const AnyBuffer& grad_out, int64_t num_slots,
                     int64_t num_offsets, int64_t perm_length, const AnyBuffer& grad_x,
                     const AnyBuffer& grad_y, const AnyBuffer& grad_scalars, int num_nodes) {
  if (num_nodes < 0) return Refuse("num_nodes must not be negative, got " + std::to_string(num_nodes));
  // Element types: every value operand and result has the element type of x.
  for (const Named& operand : {Named{"y", &y}, Named{"scalars", &scalars},
                               Named{"grad_out", &grad_out}, Named{"grad_x", &grad_x},
                               Named{"grad_y", &grad_y}, Named{"grad_scalars", &grad_scalars}}) {
    if (operand.buffer->element_type() != x.element_type()) {
      return Refuse(std::string(operand.name) + " must have the element type of x");
    }
  }
  // Every result has the shape of the operand it is the gradient of.
  for (const auto& [name, result, operand] :
       {std::tuple{"grad_x", &grad_x, Named{"x", &x}}, std::tuple{"grad_y", &grad_y, Named{"y", &y}},
        std::tuple{"grad_scalars", &grad_scalars, Named{"scalars", &scalars}}}) {
    if (!SameShape(*result, *operand.buffer)) {
      return Refuse(std::string(name) + " must have the shape of " + operand.name + ", " +
                    Shape(*operand.buffer) + ", got " + Shape(*result));
    }
  }

  // The coefficient buffer: three sub-tables of whole entries.
  constexpr int64_t kEntryElements = conv::kEntryElements<IDX, VAL>;
  if (coef.dimensions().back() != kEntryElements) {
    return Refuse("the last extent of coef must be " + std::to_string(kEntryElements) +
                  " (index elements per entry), got shape " + Shape(coef));
  }
  const std::optional<int64_t> coef_count = ElementCount(coef);
  if (!coef_count) return Refuse(TooManyEntries(coef_count));
  if (*coef_count % (conv::kBackwardSubTables * kEntryElements) != 0) {
    return Refuse("coef must hold three sub-tables of equal length, got shape " + Shape(coef));
  }

  const auto xd = x.dimensions();
  const auto yd = y.dimensions();
  const auto sd = scalars.dimensions();
  const auto gd = grad_out.dimensions();
  const int64_t channels = xd[2];

  // The graph: num_nodes against the node blocks and the offsets, the edges
  // against each other, the channels against x.
  if (xd[0] < num_nodes || gd[0] < num_nodes) {
    return Refuse("x and grad_out need a block for each of the " + std::to_string(num_nodes) +
                  " nodes, got shapes " + Shape(x) + " and " + Shape(grad_out));
  }
  if (num_offsets != int64_t{num_nodes} + 1) {
    return Refuse("offsets must hold num_nodes + 1 = " + std::to_string(int64_t{num_nodes} + 1) +
                  " entries, got " + std::to_string(num_offsets));
  }
  if (perm_length != 0 && perm_length != num_slots) {
    return Refuse("perm must be empty or hold one edge id per slot of neighbors (" +
                  std::to_string(num_slots) + "), got " + std::to_string(perm_length));
  }
  if (sd[0] != yd[0]) {
    return Refuse("y and scalars must hold the same edges, got shapes " + Shape(y) + " and " +
                  Shape(scalars));
  }
  if (sd[2] != channels || gd[2] != channels) {
    return Refuse("scalars and grad_out must have the " + std::to_string(channels) +
                  " channels of x, got shapes " + Shape(scalars) + " and " + Shape(grad_out));
  }

  for (const AnyBuffer* buffer : {&coef, &x, &y, &scalars, &grad_out, &grad_x, &grad_y,
                                  &grad_scalars}) {
    if (!Aligned16(*buffer)) {
      return Refuse("coef and every value operand and result must start on a 16-byte boundary");
    }
  }
  return {};
}

Status ConvolutionBwd(cudaStream_t stream, const AnyBuffer& coef, const AnyBuffer& x,
                      const AnyBuffer& y, const AnyBuffer& scalars, const AnyBuffer& grad_out,
                      const S32Vector& neighbors, const S32Vector& offsets, const S32Vector& perm,
                      const AnyBuffer& grad_x, const AnyBuffer& grad_y,
                      const AnyBuffer& grad_scalars, int num_nodes, int debug) {
  // The kernel's own limit first: whole warps of channels.
  const auto xd = x.dimensions();
  const int32_t channels = xd.size() > 2 ? static_cast<int32_t>(xd.back()) : 1;
  if ((channels & 31) != 0) {
    return {StatusCode::UNIMPLEMENTED,
            "Convolution backward requires 32 multiple as LHS channels. Got " +
                std::to_string(channels) + ".\n"};
  }
  return DispatchIndexValue(
      coef.element_type(), x.element_type(), [&](auto idx, auto val) -> Status {
        using IDX = typename decltype(idx)::type;
        using VAL = typename decltype(val)::type;
        if (Status status = CheckRanks(coef, x, y, scalars, grad_out); !status.ok()) {
          return status;
        }
        const int64_t perm_length = perm.dimensions()[0];
        const int64_t num_slots = neighbors.dimensions()[0];
        if (Status status = CheckSizes(coef, x, y, scalars, grad_out, num_slots);
            !status.ok()) {
          return status;
        }
        // A failure here is handed to the launcher, which reports the problem's own
        // refusal (too much shared memory) first and returns this status in place
        // of the launch.
        const Status operands = CheckOperands<IDX, VAL>(
            coef, x, y, scalars, grad_out, num_slots, offsets.dimensions()[0], perm_length,
            grad_x, grad_y, grad_scalars, num_nodes);
        // Entries per sub-table: the element count over three entries' worth of
        // the last extent (none for a last extent of 0).
        const int64_t entry_extent = coef.dimensions().back();
        const std::optional<int64_t> coef_count = ElementCount(coef);
        const int64_t num_coef =
            entry_extent > 0 && coef_count ? *coef_count / (conv::kBackwardSubTables * entry_extent)
                                           : 0;
        const conv::Params p{num_nodes,
                             static_cast<int32_t>(num_coef),
                             static_cast<int32_t>(xd[1]),
                             static_cast<int32_t>(y.dimensions()[1]),
                             static_cast<int32_t>(grad_out.dimensions()[1]),
                             static_cast<int32_t>(scalars.dimensions()[1]),
                             channels};
        const conv::BwdExtents extents{static_cast<int32_t>(num_slots),
                                       static_cast<int32_t>(y.dimensions()[0]),
                                       static_cast<int32_t>(xd[0])};
        return conv::launch_bwd<IDX, VAL>(
            static_cast<const conv::Coef4D<IDX, VAL>*>(coef.untyped_data()),
            static_cast<const VAL*>(x.untyped_data()), static_cast<const VAL*>(y.untyped_data()),
            static_cast<const VAL*>(scalars.untyped_data()),
            static_cast<const VAL*>(grad_out.untyped_data()), neighbors.typed_data(),
            offsets.typed_data(), perm_length == 0 ? nullptr : perm.typed_data(),
            static_cast<VAL*>(grad_x.untyped_data()), static_cast<VAL*>(grad_y.untyped_data()),
            static_cast<VAL*>(grad_scalars.untyped_data()), p, stream, debug, extents, operands);
      });
}

}  // namespace

Error ConvolutionBwdHandler(CUstream_st* stream, AnyBuffer coef, AnyBuffer x, AnyBuffer y,
                            AnyBuffer scalars, AnyBuffer grad_out, S32Vector neighbors,
                            S32Vector offsets, S32Vector perm, Result<AnyBuffer> grad_x,
                            Result<AnyBuffer> grad_y, Result<AnyBuffer> grad_scalars,
                            int num_nodes, int debug) {
  return ToFfiError(ConvolutionBwd(stream, coef, x, y, scalars, grad_out, neighbors, offsets,
                                   perm, *grad_x, *grad_y, *grad_scalars, num_nodes, debug));
}

}  // namespace qor_ops
