// Backward entry point and kernel instances of the (int32_t, float) pair.
#include "convolution/bwd_launch.cuh"

namespace qor::convolution {
QOR_CONVOLUTION_BWD_ENTRY_POINT(int32_t, float);
}  // namespace qor::convolution
