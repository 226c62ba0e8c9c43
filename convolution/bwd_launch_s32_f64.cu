// Backward entry point and kernel instances of the (int32_t, double) pair.
#include "convolution/bwd_launch.cuh"

namespace qor::convolution {
QOR_CONVOLUTION_BWD_ENTRY_POINT(int32_t, double);
}  // namespace qor::convolution
