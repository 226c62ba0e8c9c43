// The five operation bodies that the XLA FFI handler entries call, and the
// entries themselves.
#pragma once

#include <cuda_runtime_api.h>

#include "xla/ffi/api/ffi.h"

// Gives the handlers default symbol visibility, so they stay exported from the shared library even
// when a build hides symbols by default.
#define QOR_EXPORT __attribute__((visibility("default")))

namespace qor_ops {

using xla::ffi::AnyBuffer;
using xla::ffi::Error;
using xla::ffi::Result;
using S32Vector = xla::ffi::Buffer<xla::ffi::DataType::S32, 1>;

// Each handler takes its parameters in the order its binding in ops/entries.cc lists them. That is
// why num_out comes before the buffers here but after them in TensorProductHandler.
QOR_EXPORT Error ScatterAdd1Handler(CUstream_st* stream, int num_out, AnyBuffer index,
                                    AnyBuffer values, Result<AnyBuffer> out);

// A layout other than LEADING_CHANNELS or TRAILING_CHANNELS is refused with InvalidArgument before
// any buffer is read.
QOR_EXPORT Error TensorProductHandler(CUstream_st* stream, AnyBuffer coef, AnyBuffer lhs,
                                      AnyBuffer rhs, Result<AnyBuffer> out, int num_out, int mode,
                                      int layout, int debug);

QOR_EXPORT Error TensorProductBwdHandler(CUstream_st* stream, AnyBuffer coef, AnyBuffer lhs,
                                         AnyBuffer rhs, AnyBuffer grad_out,
                                         Result<AnyBuffer> grad_lhs, Result<AnyBuffer> grad_rhs,
                                         int mode, int layout, int debug);

// Its body in ops/not_built.cc ignores every operand and answers UNIMPLEMENTED.
QOR_EXPORT Error ConvolutionHandler(CUstream_st* stream, AnyBuffer coef, AnyBuffer x, AnyBuffer y,
                                    AnyBuffer scalars, S32Vector neighbors, S32Vector offsets,
                                    Result<AnyBuffer> out, int num_nodes, int debug);

// perm is an S32 vector that is empty when absent.
QOR_EXPORT Error ConvolutionBwdHandler(CUstream_st* stream, AnyBuffer coef, AnyBuffer x,
                                       AnyBuffer y, AnyBuffer scalars, AnyBuffer grad_out,
                                       S32Vector neighbors, S32Vector offsets, S32Vector perm,
                                       Result<AnyBuffer> grad_x, Result<AnyBuffer> grad_y,
                                       Result<AnyBuffer> grad_scalars, int num_nodes, int debug);

// The handler entries, in registration order.
struct Registration {
  const char* name;
  // The Python module wraps this address in an unnamed capsule with no destructor, because the
  // handler lasts for the whole process.
  XLA_FFI_Handler* entry;
};
// Sets *count to the number of entries and returns a static array that needs no freeing.
const Registration* Registrations(int* count);

}  // namespace qor_ops
