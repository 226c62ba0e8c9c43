// Operations whose bodies are not built yet: their frames are decoded in full
// by the bound handlers, and the call answers UNIMPLEMENTED.
#include <string>

#include "ops/ffi_error.h"
#include "ops/handlers.h"

namespace qor_ops {
namespace {

Error NotBuilt(const char* operation) {
  return ToFfiError({qor::StatusCode::UNIMPLEMENTED,
                     std::string("qor_ops.") + operation + " is not built yet."});
}

}  // namespace

Error ConvolutionHandler(CUstream_st*, AnyBuffer, AnyBuffer, AnyBuffer, AnyBuffer, S32Vector,
                         S32Vector, Result<AnyBuffer>, int, int) {
  return NotBuilt("convolution");
}

Error ConvolutionBwdHandler(CUstream_st*, AnyBuffer, AnyBuffer, AnyBuffer, AnyBuffer, AnyBuffer,
                            S32Vector, S32Vector, S32Vector, Result<AnyBuffer>, Result<AnyBuffer>,
                            Result<AnyBuffer>, int, int) {
  return NotBuilt("convolution_bwd");
}

}  // namespace qor_ops
