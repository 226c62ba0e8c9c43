// Entry point and kernel instances of the (uint8_t, double) pair.
#include "convolution/launch.cuh"

namespace qor::convolution {
QOR_CONVOLUTION_ENTRY_POINT(uint8_t, double);
}  // namespace qor::convolution
