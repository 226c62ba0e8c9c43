// The host-side steps that every launcher with dynamic shared memory shares:
// the device's two shared-memory limits and their query, a plan's check
// against them, the opt-in of a kernel instance above the default, and the
// wait for the device that the `debug` attribute asks for.
//
// Contract: the check is a pure function of the need and the limits, so that
// planners stay pure; the other steps act on the current device. Every step
// that meets a runtime error reports it once and leaves no pending error behind
// for the next launch to find.
#pragma once

#include <cuda_runtime_api.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "common/status.h"

namespace qor {

// The device's shared memory per block: the most a kernel may opt in to, and
// what every kernel gets without opting in.
struct DeviceLimits {
  int32_t optin_smem;
  int32_t default_smem;
};

// Reads the current device's two limits; a failed query is CUDA_RUNTIME with
// the runtime's text.
inline Status QueryDeviceLimits(DeviceLimits* limits) {
  int device = 0;
  int optin = 0;
  int default_max = 0;
  cudaError_t error = cudaGetDevice(&device);
  if (error == cudaSuccess) {
    error = cudaDeviceGetAttribute(&optin, cudaDevAttrMaxSharedMemoryPerBlockOptin, device);
  }
  if (error == cudaSuccess) {
    error = cudaDeviceGetAttribute(&default_max, cudaDevAttrMaxSharedMemoryPerBlock, device);
  }
  if (error != cudaSuccess) {
    cudaGetLastError();  // reported here, not again by the next launch
    return {StatusCode::CUDA_RUNTIME, cudaGetErrorString(error)};
  }
  *limits = {optin, default_max};
  return {};
}

// Checks a plan's dynamic shared memory (`plan.config.sizeSMEM`) against the
// limits. A need at or above the opt-in maximum makes `plan.config.status`
// INVALID_ARGUMENT "<prefix>SMEM overflow (<need> B >= <optin> B max)" and
// clears `plan.opt_in`; any other need leaves the status as it is and sets
// `plan.opt_in` when it is above the default.
template <class Plan>
void CheckSharedMemory(Plan& plan, DeviceLimits limits, std::string_view prefix) {
  const uint64_t need = plan.config.sizeSMEM;
  if (need >= static_cast<uint64_t>(std::max(limits.optin_smem, 0))) {
    plan.config.status = Status::InvalidArgument(
        std::string(prefix) + "SMEM overflow (" + std::to_string(need) + " B >= " +
        std::to_string(limits.optin_smem) + " B max)");
    plan.opt_in = false;
  } else {
    plan.opt_in = need > static_cast<uint64_t>(std::max(limits.default_smem, 0));
  }
}

// Raises the maximum dynamic shared memory of each kernel instance to the
// opt-in maximum, and with `debug` >= 1 prints that a launch of `need` bytes
// opts in. Every opt-in asks for the same maximum, so a later call never
// lowers what an earlier one raised.
template <class... Kernels>
void OptInSharedMemory(uint64_t need, DeviceLimits limits, int32_t debug, Kernels... kernels) {
  (cudaFuncSetAttribute(reinterpret_cast<const void*>(kernels),
                        cudaFuncAttributeMaxDynamicSharedMemorySize, limits.optin_smem),
   ...);
  if (debug >= 1) {
    std::printf("WARNING: opting in to %zu B > %d B shared memory", static_cast<size_t>(need),
                limits.default_smem);
    std::fflush(stdout);
  }
}

// Waits for the device (debug 1 and above). A failure is reported by this call
// only: it does not stay behind as the last error for the next launch to find.
inline cudaError_t SynchronizeDevice() {
  const cudaError_t error = cudaDeviceSynchronize();
  if (error != cudaSuccess) cudaGetLastError();
  return error;
}

}  // namespace qor
