// Backward entry point and kernel instances of the (uint8_t, double) pair.
#include "convolution/bwd_launch.cuh"

namespace qor::convolution {
QOR_CONVOLUTION_BWD_ENTRY_POINT(uint8_t, double);
}  // namespace qor::convolution
