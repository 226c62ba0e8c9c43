/*
 * Turns a qor::Status into the xla::ffi::Error returned to XLA. OK becomes success. Any other code
 * is mapped by KindOf to a tagged prefix and an FFI error code, and the prefix is joined to the
 * status message.
 */
#include "ops/ffi_error.h"

#include <string_view>

namespace qor_ops {
namespace {

struct ErrorKind {
  std::string_view prefix;
  xla::ffi::ErrorCode code;
};

// Only INVALID_ARGUMENT maps to kInvalidArgument. Every other code, including unlisted ones, maps
// to kInternal, so the message prefix is what tells them apart.
ErrorKind KindOf(qor::StatusCode code) {
  using xla::ffi::ErrorCode;
  switch (code) {
    case qor::StatusCode::INVALID_ARGUMENT:
      return {"QOR_ERROR[InvalidArgument]: ", ErrorCode::kInvalidArgument};
    case qor::StatusCode::CUDA_LAUNCH:
      return {"QOR_ERROR[CUDA Launch]: ", ErrorCode::kInternal};
    case qor::StatusCode::CUDA_RUNTIME:
      return {"QOR_ERROR[CUDA Runtime]: ", ErrorCode::kInternal};
    case qor::StatusCode::UNIMPLEMENTED:
      return {"QOR_ERROR[Unimplemented]: ", ErrorCode::kInternal};
    default:  // INTERNAL, and any code that is not ours
      return {"QOR_ERROR[Internal]: ", ErrorCode::kInternal};
  }
}

}  // namespace

xla::ffi::Error ToFfiError(const qor::Status& status) {
  if (status.code == qor::StatusCode::OK) return xla::ffi::Error::Success();
  const ErrorKind kind = KindOf(status.code);
  std::string text;
  text.reserve(kind.prefix.size() + status.message.size());
  text.append(kind.prefix);
  text.append(status.message);
  return xla::ffi::Error(kind.code, std::move(text));
}

}  // namespace qor_ops
