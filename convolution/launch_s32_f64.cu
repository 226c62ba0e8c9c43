// Entry point and kernel instances of the (int32_t, double) pair.
#include "convolution/launch.cuh"

namespace qor::convolution {
QOR_CONVOLUTION_ENTRY_POINT(int32_t, double);
}  // namespace qor::convolution
