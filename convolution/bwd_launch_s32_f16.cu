// Backward entry point and kernel instances of the (int32_t, __half) pair.
#include "convolution/bwd_launch.cuh"

namespace qor::convolution {
QOR_CONVOLUTION_BWD_ENTRY_POINT(int32_t, __half);
}  // namespace qor::convolution
