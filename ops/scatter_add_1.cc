// scatter_add_1: the value array is read as rows of L values, L being the last
// extent of the index array; output row r has `num_out` slots.
#include "ops/dispatch.h"
#include "ops/ffi_error.h"
#include "ops/handlers.h"
#include "scatter_add_1/scatter_add_1.h"

namespace qor_ops {
namespace {

qor::Status ScatterAdd1(cudaStream_t stream, int num_out, const AnyBuffer& index,
                        const AnyBuffer& values, const AnyBuffer& out) {
  using qor::Status;
  if (index.dimensions().size() == 0) {
    return Status::InvalidArgument("scatter_add_1: the index array needs at least one dimension");
  }
  const int64_t num_idx = index.dimensions().back();
  if (num_idx < 1) {
    return Status::InvalidArgument(
        "scatter_add_1: the last extent of the index array must be at least 1");
  }
  if (num_out < 0) {
    return Status::InvalidArgument("scatter_add_1: num_out must not be negative, got " +
                                   std::to_string(num_out));
  }
  const std::optional<int64_t> value_count = ElementCount(values);
  const int64_t num_rows = value_count ? *value_count / num_idx : -1;
  if (!value_count || num_rows * num_idx >= kMaxElements32 ||
      num_rows * num_out >= kMaxElements32) {
    return Status::InvalidArgument(
        "scatter_add_1: the values and the output must each hold fewer than 2^31 elements");
  }

  return DispatchIndexValue(
      index.element_type(), values.element_type(), [&](auto idx, auto val) -> Status {
        using IDX = typename decltype(idx)::type;
        using VAL = typename decltype(val)::type;
        if (out.element_type() != values.element_type()) {
          return Status::InvalidArgument(
              "scatter_add_1: the output must have the element type of the values");
        }
        const std::optional<int64_t> out_count = ElementCount(out);
        if (out_count != num_rows * num_out) {
          return Status::InvalidArgument(
              "scatter_add_1: the output must hold " + std::to_string(num_rows) + " rows x " +
              std::to_string(num_out) + " slots = " + std::to_string(num_rows * num_out) +
              " elements, got " + (out_count ? std::to_string(*out_count) : "more"));
        }
        const qor::scatter_add_1::Params params{static_cast<int32_t>(num_rows),
                                                static_cast<int32_t>(num_idx), num_out};
        return qor::scatter_add_1::launch<IDX, VAL>(
            static_cast<const IDX*>(index.untyped_data()),
            static_cast<const VAL*>(values.untyped_data()), static_cast<VAL*>(out.untyped_data()),
            params, stream);
      });
}

}  // namespace

Error ScatterAdd1Handler(CUstream_st* stream, int num_out, AnyBuffer index, AnyBuffer values,
                         Result<AnyBuffer> out) {
  return ToFfiError(ScatterAdd1(stream, num_out, index, values, *out));
}

}  // namespace qor_ops
