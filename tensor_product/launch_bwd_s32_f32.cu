// Backward entry point and kernel instances of the (int32_t, float) pair.
#include "tensor_product/launch_bwd.cuh"

namespace qor::tensor_product {
QOR_TENSOR_PRODUCT_BWD_ENTRY_POINT(int32_t, float);
}  // namespace qor::tensor_product
