// Backward entry point and kernel instances of the (uint8_t, double) pair.
#include "tensor_product/launch_bwd.cuh"

namespace qor::tensor_product {
QOR_TENSOR_PRODUCT_BWD_ENTRY_POINT(uint8_t, double);
}  // namespace qor::tensor_product
