// Statuses made from CUDA runtime error codes.
#pragma once

#include "common/device.h"
#include "common/status.h"

namespace qor {

// OK for 0, otherwise CUDA_LAUNCH with the runtime's text for the code.
inline Status LaunchErrorStatus(int error) {
  if (error == 0) return {};
  return {StatusCode::CUDA_LAUNCH, cudaGetErrorString(static_cast<cudaError_t>(error))};
}

// OK for 0, otherwise CUDA_RUNTIME with the runtime's text for the code.
inline Status RuntimeErrorStatus(int error) {
  if (error == 0) return {};
  return {StatusCode::CUDA_RUNTIME, cudaGetErrorString(static_cast<cudaError_t>(error))};
}

}  // namespace qor
