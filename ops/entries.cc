// The XLA FFI handler entries: one bound handler per operation, built on the
// first call and kept for the life of the process.
#include "ops/handlers.h"

namespace qor_ops {
namespace {

namespace ffi = xla::ffi;
using Stream = ffi::PlatformStream<CUstream_st*>;

XLA_FFI_DEFINE_HANDLER(ScatterAdd1, ScatterAdd1Handler,
                       ffi::Ffi::Bind()
                           .Ctx<Stream>()
                           .Attr<int>("num_out")
                           .Arg<AnyBuffer>()  // index array
                           .Arg<AnyBuffer>()  // value array
                           .Ret<AnyBuffer>());

XLA_FFI_DEFINE_HANDLER(TensorProduct, TensorProductHandler,
                       ffi::Ffi::Bind()
                           .Ctx<Stream>()
                           .Arg<AnyBuffer>()  // coef
                           .Arg<AnyBuffer>()  // lhs
                           .Arg<AnyBuffer>()  // rhs
                           .Ret<AnyBuffer>()  // out
                           .Attr<int>("num_out")
                           .Attr<int>("mode")
                           .Attr<int>("layout")
                           .Attr<int>("debug"));

XLA_FFI_DEFINE_HANDLER(TensorProductBwd, TensorProductBwdHandler,
                       ffi::Ffi::Bind()
                           .Ctx<Stream>()
                           .Arg<AnyBuffer>()  // coef
                           .Arg<AnyBuffer>()  // lhs
                           .Arg<AnyBuffer>()  // rhs
                           .Arg<AnyBuffer>()  // grad_out
                           .Ret<AnyBuffer>()  // grad_lhs
                           .Ret<AnyBuffer>()  // grad_rhs
                           .Attr<int>("mode")
                           .Attr<int>("layout")
                           .Attr<int>("debug"));

XLA_FFI_DEFINE_HANDLER(Convolution, ConvolutionHandler,
                       ffi::Ffi::Bind()
                           .Ctx<Stream>()
                           .Arg<AnyBuffer>()  // coef
                           .Arg<AnyBuffer>()  // x
                           .Arg<AnyBuffer>()  // y
                           .Arg<AnyBuffer>()  // scalars
                           .Arg<S32Vector>()  // neighbors
                           .Arg<S32Vector>()  // offsets
                           .Ret<AnyBuffer>()  // out
                           .Attr<int>("num_nodes")
                           .Attr<int>("debug"));

XLA_FFI_DEFINE_HANDLER(ConvolutionBwd, ConvolutionBwdHandler,
                       ffi::Ffi::Bind()
                           .Ctx<Stream>()
                           .Arg<AnyBuffer>()  // coef
                           .Arg<AnyBuffer>()  // x
                           .Arg<AnyBuffer>()  // y
                           .Arg<AnyBuffer>()  // scalars
                           .Arg<AnyBuffer>()  // grad_out
                           .Arg<S32Vector>()  // neighbors of the transposed adjacency
                           .Arg<S32Vector>()  // offsets of the transposed adjacency
                           .Arg<S32Vector>()  // perm, empty when absent
                           .Ret<AnyBuffer>()  // grad_x
                           .Ret<AnyBuffer>()  // grad_y
                           .Ret<AnyBuffer>()  // grad_scalars
                           .Attr<int>("num_nodes")
                           .Attr<int>("debug"));

constexpr Registration kRegistrations[] = {
    {"scatter_add_1", ScatterAdd1},
    {"tensor_product", TensorProduct},
    {"tensor_product_bwd", TensorProductBwd},
    {"convolution", Convolution},
    {"convolution_bwd", ConvolutionBwd},
};

}  // namespace

const Registration* Registrations(int* count) {
  *count = static_cast<int>(std::size(kRegistrations));
  return kRegistrations;
}

}  // namespace qor_ops
