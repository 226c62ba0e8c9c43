// Conversion of a qor::Status into the error value that goes back to XLA.
#pragma once

#include "common/status.h"
#include "xla/ffi/api/ffi.h"

namespace qor_ops {

xla::ffi::Error ToFfiError(const qor::Status& status);

}  // namespace qor_ops
