// scatter_add_1: the value array is read as rows of L values, L being the last
// extent of the index array; output row r has `num_out` slots.
#include <string>
#include <type_traits>

#include "ops/dispatch.h"
#include "ops/ffi_error.h"
#include "ops/handlers.h"
#include "scatter_add_1/scatter_add_1.h"

namespace qor_ops {
namespace {

namespace sa = qor::scatter_add_1;
using qor::Status;

Status Refuse(const std::string& what) {
  return Status::InvalidArgument("scatter_add_1: " + what);
}

// The buffers against the problem: every size within the kernel's 32-bit
// quantities, the index row present whenever a row is summed, and the output
// exactly the rows x slots of the values' type. Fills `params` when they agree.
Status CheckOperands(int num_out, const AnyBuffer& index, const AnyBuffer& values,
                     const AnyBuffer& out, sa::Params& params) {
  if (index.dimensions().size() == 0) {
    return Refuse("the index array needs at least one dimension");
  }
  const int64_t num_idx = index.dimensions().back();
  if (num_idx < 1 || num_idx > sa::kMaxRowLength) {
    return Refuse("the last extent of the index array must lie in [1, " +
                  std::to_string(sa::kMaxRowLength) + "], got " + std::to_string(num_idx));
  }
  if (num_out < 0) return Refuse("num_out must not be negative, got " + std::to_string(num_out));
  const std::optional<int64_t> value_count = ElementCount(values);
  const int64_t num_rows = value_count ? *value_count / num_idx : -1;
  if (!value_count || num_rows * num_idx >= kMaxElements32 ||
      num_rows * num_out >= kMaxElements32) {
    return Refuse("the values and the output must each hold fewer than 2^31 elements");
  }
  const std::optional<int64_t> index_count = ElementCount(index);
  if (num_rows > 0 && index_count && *index_count < num_idx) {
    return Refuse("the index array must hold the " + std::to_string(num_idx) +
                  " positions of a row, got " + std::to_string(*index_count) + " elements");
  }
  if (out.element_type() != values.element_type()) {
    return Refuse("the output must have the element type of the values");
  }
  const std::optional<int64_t> out_count = ElementCount(out);
  if (out_count != num_rows * num_out) {
    return Refuse("the output must hold " + std::to_string(num_rows) + " rows x " +
                  std::to_string(num_out) + " slots = " + std::to_string(num_rows * num_out) +
                  " elements, got " + (out_count ? std::to_string(*out_count) : "more"));
  }
  params = {static_cast<int32_t>(num_rows), static_cast<int32_t>(num_idx), num_out};
  return {};
}

Status ScatterAdd1(cudaStream_t stream, int num_out, const AnyBuffer& index,
                   const AnyBuffer& values, const AnyBuffer& out) {
  return DispatchIndexValue(
      index.element_type(), values.element_type(), [&](auto idx, auto val) -> Status {
        using IDX = typename decltype(idx)::type;
        using VAL = typename decltype(val)::type;
        const auto* index_data = static_cast<const IDX*>(index.untyped_data());
        const auto* value_data = static_cast<const VAL*>(values.untyped_data());
        auto* out_data = static_cast<VAL*>(out.untyped_data());
        sa::Params params{};
        // The launcher refuses value types that have no kernel whatever the
        // operands are: that refusal comes before the operands are looked at.
        if constexpr (!std::is_same_v<VAL, __half>) {
          if (Status status = CheckOperands(num_out, index, values, out, params); !status.ok()) {
            return status;
          }
        }
        return sa::launch<IDX, VAL>(index_data, value_data, out_data, params, stream);
      });
}

}  // namespace

Error ScatterAdd1Handler(CUstream_st* stream, int num_out, AnyBuffer index, AnyBuffer values,
                         Result<AnyBuffer> out) {
  return ToFfiError(ScatterAdd1(stream, num_out, index, values, *out));
}

}  // namespace qor_ops
