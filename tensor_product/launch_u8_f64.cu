// Entry point and kernel instances of the (uint8_t, double) pair.
#include "tensor_product/launch.cuh"

namespace qor::tensor_product {
QOR_TENSOR_PRODUCT_ENTRY_POINT(uint8_t, double);
}  // namespace qor::tensor_product
