// convolution: out[n][k][c] = sum over the slots e of node n whose neighbour m
// lies in [0, num_nodes), and over the coefficient entries t with key k, of
// value(t) x x[m][i(t)][c] x y[e][j(t)] x scalars[e][w(t)][c].
//
// Operands: coef (num_coef, E) of Coef4D entries; x (nodes, dim_x[, channels]);
// y (edges, dim_y); scalars (edges, num_scalars[, channels]); neighbors (one
// entry per slot) and offsets (num_nodes + 1 entries), both S32; result out
// (nodes, dim_out[, channels]).
//
// Refusals, in this order: channels that are not a power of two (read in their
// low 32 bits; a count that is a power of two only in full is refused for its
// size), an unsupported (IDX, VAL) pair, ranks too small to read the problem
// from, sizes that the plan cannot hold in 32 bits (convolution_sizes.h); then,
// after the launcher's own refusal of too much shared memory, everything that
// the buffers must agree on so that no kernel reads or writes outside them.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "convolution/convolution.h"
#include "ops/convolution_sizes.h"
#include "ops/dispatch.h"
#include "ops/ffi_error.h"
#include "ops/handlers.h"

namespace qor_ops {
namespace {

namespace conv = qor::convolution;
using qor::Status;
using qor::StatusCode;
using convolution_sizes::Channels;

Status Refuse(const std::string& what) {
  return Status::InvalidArgument("qor_ops.convolution: " + what);
}

// The extents that the problem is read from must exist.
Status CheckRanks(const AnyBuffer& coef, const AnyBuffer& x, const AnyBuffer& y,
                  const AnyBuffer& scalars, const AnyBuffer& out) {
  if (coef.dimensions().size() < 1) return Refuse("coef needs rank 1 or more, got rank 0");
  for (const auto& [name, buffer] : {std::pair{"x", &x}, std::pair{"scalars", &scalars},
                                     std::pair{"out", &out}}) {
    const size_t rank = buffer->dimensions().size();
    if (rank != 2 && rank != 3) {
      return Refuse(std::string(name) + " needs rank 2 or 3, got rank " + std::to_string(rank));
    }
  }
  const size_t y_rank = y.dimensions().size();
  if (y_rank != 2) return Refuse("y needs rank 2, got rank " + std::to_string(y_rank));
  return {};
}

std::string Count(const std::optional<int64_t>& count) {
  return count ? std::to_string(*count) : "more than 2^63";
}

// The sizes that the plan reads in 32 bits: the table's entries and every node
// or edge block, before the plan computes anything from them.
Status CheckSizes(const AnyBuffer& coef, const AnyBuffer& x, const AnyBuffer& y,
                  const AnyBuffer& scalars, const AnyBuffer& out) {
  const int64_t num_coef = coef.dimensions()[0];
  if (!EntryCountFits(num_coef)) return Refuse(TooManyEntries(num_coef));
  if (const char* name = convolution_sizes::OversizedBlock(
          {{"x", &x}, {"y", &y}, {"scalars", &scalars}, {"out", &out}})) {
    return Refuse("a node or edge block of " + std::string(name) +
                  " must hold fewer than 2^31 elements");
  }
  return {};
}

// Everything that the buffers must agree on before a launch, the sizes of
// CheckSizes being known to fit.
template <class IDX, class VAL>
Status CheckOperands(const AnyBuffer& coef, const AnyBuffer& x, const AnyBuffer& y,
                     const AnyBuffer& scalars, const S32Vector& neighbors,
                     const S32Vector& offsets, const AnyBuffer& out, int num_nodes) {
  if (y.element_type() != x.element_type() || scalars.element_type() != x.element_type() ||
      out.element_type() != x.element_type()) {
    return Refuse("y, scalars and out must have the element type of x");
  }
  if (num_nodes < 0) return Refuse("num_nodes must not be negative, got " + std::to_string(num_nodes));

  constexpr int64_t kEntryElements = conv::kEntryElements<IDX, VAL>;
  const int64_t num_coef = coef.dimensions()[0];
  const std::optional<int64_t> coef_count = ElementCount(coef);
  if (coef_count != num_coef * kEntryElements ||
      (num_coef > 0 && coef.dimensions().back() != kEntryElements)) {
    return Refuse("the coefficient table must hold " + std::to_string(num_coef) + " entries of " +
                  std::to_string(kEntryElements) + " index elements each, got " +
                  Count(coef_count) + " elements");
  }

  const int64_t channels = Channels(x);
  for (const auto& [name, buffer] : {std::pair{"scalars", &scalars}, std::pair{"out", &out}}) {
    if (Channels(*buffer) != channels) {
      return Refuse(std::string(name) + " must have the " + std::to_string(channels) +
                    " channels of x, got " + std::to_string(Channels(*buffer)));
    }
  }
  if (neighbors.dimensions()[0] >= kMaxElements32) {
    return Refuse("neighbors must hold fewer than 2^31 slots");
  }

  for (const auto& [name, buffer] : {std::pair{"x", &x}, std::pair{"out", &out}}) {
    const int64_t blocks = buffer->dimensions()[0];
    if (blocks < num_nodes) {
      return Refuse(std::string(name) + " holds " + std::to_string(blocks) +
                    " node blocks, fewer than num_nodes = " + std::to_string(num_nodes));
    }
  }
  const int64_t offsets_count = offsets.dimensions()[0];
  if (offsets_count != int64_t{num_nodes} + 1) {
    return Refuse("offsets holds " + std::to_string(offsets_count) + " entries, " +
                  (offsets_count < int64_t{num_nodes} + 1 ? "fewer" : "more") +
                  " than num_nodes + 1 = " + std::to_string(int64_t{num_nodes} + 1));
  }
  if (!Aligned16(coef) || !Aligned16(x) || !Aligned16(y) || !Aligned16(scalars) ||
      !Aligned16(out)) {
    return Refuse("coef, x, y, scalars and out must start on 16-byte boundaries");
  }
  return {};
}

Status Convolution(cudaStream_t stream, const AnyBuffer& coef, const AnyBuffer& x,
                   const AnyBuffer& y, const AnyBuffer& scalars, const S32Vector& neighbors,
                   const S32Vector& offsets, const AnyBuffer& out, int num_nodes, int debug) {
  const int64_t full_channels = Channels(x);
  const int32_t channels = static_cast<int32_t>(full_channels);
  if (!IsPowerOfTwo(channels) && !IsPowerOfTwo(full_channels)) {
    return {StatusCode::UNIMPLEMENTED, "Convolution requires power of 2 as LHS channels for now. Got " +
                                           std::to_string(channels) + ".\n"};
  }
  return DispatchIndexValue(
      coef.element_type(), x.element_type(), [&](auto idx, auto val) -> Status {
        using IDX = typename decltype(idx)::type;
        using VAL = typename decltype(val)::type;
        if (Status status = CheckRanks(coef, x, y, scalars, out); !status.ok()) return status;
        if (Status status = CheckSizes(coef, x, y, scalars, out); !status.ok()) return status;
        const Status operands =
            CheckOperands<IDX, VAL>(coef, x, y, scalars, neighbors, offsets, out, num_nodes);
        conv::Params p{};
        p.num_nodes = num_nodes;
        p.num_coef = static_cast<int32_t>(coef.dimensions()[0]);
        p.dim_x = static_cast<int32_t>(x.dimensions()[1]);
        p.dim_y = static_cast<int32_t>(y.dimensions()[1]);
        p.dim_out = static_cast<int32_t>(out.dimensions()[1]);
        p.num_scalars = static_cast<int32_t>(scalars.dimensions()[1]);
        p.channels_x = channels;
        // The slots that neighbors, y and scalars all hold: in the forward a
        // slot is an edge.
        int64_t num_slots = neighbors.dimensions()[0];
        num_slots = std::min({num_slots, y.dimensions()[0], scalars.dimensions()[0]});
        const conv::AdjacencyCSR adjacency{neighbors.typed_data(), offsets.typed_data(),
                                           static_cast<int32_t>(num_slots)};
        return conv::launch<IDX, VAL>(
            static_cast<const conv::Coef4D<IDX, VAL>*>(coef.untyped_data()),
            static_cast<const VAL*>(x.untyped_data()), static_cast<const VAL*>(y.untyped_data()),
            static_cast<const VAL*>(scalars.untyped_data()), static_cast<VAL*>(out.untyped_data()),
            adjacency, p, stream, debug, operands);
      });
}

}  // namespace

Error ConvolutionHandler(CUstream_st* stream, AnyBuffer coef, AnyBuffer x, AnyBuffer y,
                         AnyBuffer scalars, S32Vector neighbors, S32Vector offsets,
                         Result<AnyBuffer> out, int num_nodes, int debug) {
  return ToFfiError(
      Convolution(stream, coef, x, y, scalars, neighbors, offsets, *out, num_nodes, debug));
}

}  // namespace qor_ops
