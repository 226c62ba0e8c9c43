// Launch validation and the CUDA runtime functions that the host build of
// qor_ops calls, with CUDA's limits and error codes. Device memory is host
// memory, and every stream is synchronous: a launch returns when its grid has
// finished.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "cpu_device/state.h"
#include "cpu_device/worker.h"

namespace qor::cpu::rt {

namespace {

// Checks the configuration limits before the shared-memory size, so a launch that breaks both
// reports cudaErrorInvalidConfiguration. The thread product is taken in 64 bits, so a block of
// 1024 x 1024 x 64 cannot wrap around. Each dimension can be in range while the product is not:
// block (32, 32, 2) gives 2048 threads, over the 1024 limit.
cudaError_t validate(const detail::KernelLaunch& launch, std::size_t smem_limit) {
  const dim3 b = launch.block;
  const dim3 g = launch.grid;
  if (b.x == 0 || b.y == 0 || b.z == 0 || g.x == 0 || g.y == 0 || g.z == 0 ||
      b.x > kMaxBlockDimXY || b.y > kMaxBlockDimXY || b.z > kMaxBlockDimZ ||
      std::uint64_t{b.x} * b.y * b.z > kMaxThreadsPerBlock ||
      g.x > kMaxGridDimX || g.y > kMaxGridDimYZ || g.z > kMaxGridDimYZ) {
    return cudaErrorInvalidConfiguration;
  }
  // A request exactly equal to the limit is accepted.
  if (launch.dynamic_smem_bytes > smem_limit) return cudaErrorInvalidValue;
  return cudaSuccess;
}

// One row of the table that cudaGetErrorName and cudaGetErrorString read, tying a code to its
// enumerator name and its message.
struct ErrorText {
  cudaError_t code;
  const char* name;
  const char* text;
};

constexpr ErrorText kErrorTexts[] = {
    {cudaSuccess, "cudaSuccess", "no error"},
    {cudaErrorInvalidValue, "cudaErrorInvalidValue", "invalid argument"},
    {cudaErrorMemoryAllocation, "cudaErrorMemoryAllocation", "out of memory"},
    {cudaErrorInitializationError, "cudaErrorInitializationError",
     "initialization error"},
    {cudaErrorCudartUnloading, "cudaErrorCudartUnloading",
     "driver shutting down"},
    {cudaErrorInvalidConfiguration, "cudaErrorInvalidConfiguration",
     "invalid configuration argument"},
    {cudaErrorInvalidDevicePointer, "cudaErrorInvalidDevicePointer",
     "invalid device pointer"},
    {cudaErrorInvalidMemcpyDirection, "cudaErrorInvalidMemcpyDirection",
     "invalid copy direction for memcpy"},
    {cudaErrorStubLibrary, "cudaErrorStubLibrary",
     "CUDA driver is a stub library"},
    {cudaErrorInsufficientDriver, "cudaErrorInsufficientDriver",
     "CUDA driver version is insufficient for CUDA runtime version"},
    {cudaErrorDevicesUnavailable, "cudaErrorDevicesUnavailable",
     "CUDA-capable device(s) is/are busy or unavailable"},
    {cudaErrorInvalidDeviceFunction, "cudaErrorInvalidDeviceFunction",
     "invalid device function"},
    {cudaErrorNoDevice, "cudaErrorNoDevice",
     "no CUDA-capable device is detected"},
    {cudaErrorInvalidDevice, "cudaErrorInvalidDevice",
     "invalid device ordinal"},
    {cudaErrorInvalidResourceHandle, "cudaErrorInvalidResourceHandle",
     "invalid resource handle"},
    {cudaErrorNotReady, "cudaErrorNotReady", "device not ready"},
    {cudaErrorIllegalAddress, "cudaErrorIllegalAddress",
     "an illegal memory access was encountered"},
    {cudaErrorLaunchOutOfResources, "cudaErrorLaunchOutOfResources",
     "too many resources requested for launch"},
    {cudaErrorAssert, "cudaErrorAssert", "device-side assert triggered"},
    {cudaErrorLaunchFailure, "cudaErrorLaunchFailure",
     "unspecified launch failure"},
    {cudaErrorNotPermitted, "cudaErrorNotPermitted",
     "operation not permitted"},
    {cudaErrorNotSupported, "cudaErrorNotSupported",
     "operation not supported"},
    {cudaErrorUnknown, "cudaErrorUnknown", "unknown error"},
};

// Linear search of kErrorTexts. Codes missing from the table give nullptr, which both callers turn
// into the same fallback text.
const ErrorText* find_error(cudaError_t error) {
  for (const ErrorText& entry : kErrorTexts) {
    if (entry.code == error) return &entry;
  }
  return nullptr;
}

}  // namespace

// Only failures overwrite last_error, so a success never hides an earlier pending error. The
// argument is returned so callers can write `return record_error(...)`.
cudaError_t record_error(cudaError_t error) {
  if (error != cudaSuccess) last_error = error;
  return error;
}

// Reads, under the device mutex, the code set for `call` in d.failures, indexed by the enum's
// value. cudaSuccess means no failure is set.
cudaError_t injected_failure(Call call) {
  DeviceState& d = device();
  std::lock_guard lock(d.mutex);
  return d.failures[static_cast<int>(call)];
}

}  // namespace qor::cpu::rt

#pragma GCC visibility push(default)

namespace qor::cpu::detail {

using rt::device;
using rt::DeviceState;
using rt::run_grid;
using rt::splitmix64;
using rt::Job;
using rt::validate;

// Validation and bookkeeping run under the device mutex. The lock is released before run_grid, so
// the mutex is not held while blocks execute. A rejected launch does not abort: it is counted,
// stored as the thread's last error, and the kernel never runs.
void launch(const KernelLaunch& launch) noexcept {
  if (rt::tls_worker != nullptr && rt::tls_worker->in_kernel()) {
    kernel_error("kernels cannot be launched from device code");
  }
  Job job;
  job.launch = launch;
  {
    DeviceState& d = device();
    std::lock_guard lock(d.mutex);
    // A kernel with a size set by cudaFuncSetAttribute uses that size, capped by the opt-in limit.
    // For example, 80000 with an opt-in limit of 65536 gives 65536. Other kernels get the default
    // per-block limit.
    const auto attribute = d.max_dynamic_smem.find(launch.kernel);
    const int limit =
        attribute == d.max_dynamic_smem.end()
            ? d.config.max_shared_memory_per_block
            : std::min(attribute->second,
                       d.config.max_shared_memory_per_block_optin);
    const cudaError_t error =
        validate(launch, static_cast<std::size_t>(std::max(limit, 0)));
    if (error != cudaSuccess) {
      ++d.stats.failed_launches;
      // Here error is never cudaSuccess, so storing it directly matches what record_error would
      // do.
      rt::last_error = error;
      return;
    }
    ++d.stats.launches;
    // The record and counters are updated even in count-only mode. That mode then returns before
    // anything runs.
    d.stats.last = LaunchRecord{launch.kernel, launch.grid, launch.block,
                                launch.dynamic_smem_bytes, launch.stream};
    if (d.count_only) return;
    job.schedule = d.schedule;
    // Mixing the device seed with a running count gives each launch a different seed that is still
    // reproducible. The count advances on every launch that gets past count-only mode, whatever
    // the schedule.
    job.seed = splitmix64(d.seed ^ splitmix64(d.seeded_launches++));
    // The bool adds 1 only under the fixed schedule.
    d.fixed_schedule_launches += d.schedule == Schedule::kFixed;
    // Encodes the compute capability as major*100 + minor*10, so 8.6 becomes 860.
    job.arch = d.config.compute_capability_major * 100 +
               d.config.compute_capability_minor * 10;
  }
  // The block count needs 64 bits: 0x7fffffff x 65535 x 65535 overflows 32. The thread count fits
  // in unsigned because validate capped it at 1024.
  job.blocks = std::uint64_t{launch.grid.x} * launch.grid.y * launch.grid.z;
  job.threads = launch.block.x * launch.block.y * launch.block.z;
  job.profile = rt::start_launch_profile(launch);
  run_grid(job);
  // The profile is finished only when start_launch_profile returned one.
  if (job.profile != nullptr) rt::finish_launch_profile(job.profile);
}

}  // namespace qor::cpu::detail

// ---------------------------------------------------------------------------
// CUDA runtime functions (definitions of the toolkit's prototypes).

using qor::cpu::Call;
using qor::cpu::rt::device;
using qor::cpu::rt::injected_failure;
using qor::cpu::rt::record_error;

// Returns the calling OS thread's last error and resets it. cudaPeekAtLastError reads the same
// value without resetting it.
cudaError_t cudaGetLastError() {
  const cudaError_t error = qor::cpu::rt::last_error;
  qor::cpu::rt::last_error = cudaSuccess;
  return error;
}

cudaError_t cudaPeekAtLastError() { return qor::cpu::rt::last_error; }

const char* cudaGetErrorString(cudaError_t error) {
  const auto* entry = qor::cpu::rt::find_error(error);
  return entry != nullptr ? entry->text : "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error) {
  const auto* entry = qor::cpu::rt::find_error(error);
  return entry != nullptr ? entry->name : "unrecognized error code";
}

// There is always exactly one device, and no injected failure applies to this call.
cudaError_t cudaGetDeviceCount(int* count) {
  if (count == nullptr) return record_error(cudaErrorInvalidValue);
  *count = 1;
  return cudaSuccess;
}

// The injected failure is checked first, so it is reported even when `device` is null.
cudaError_t cudaGetDevice(int* device) {
  const cudaError_t failure = injected_failure(Call::kGetDevice);
  if (failure != cudaSuccess) return record_error(failure);
  if (device == nullptr) return record_error(cudaErrorInvalidValue);
  *device = 0;
  return cudaSuccess;
}

// Ordinal 0 is the only valid device.
cudaError_t cudaSetDevice(int device) {
  return device == 0 ? cudaSuccess : record_error(cudaErrorInvalidDevice);
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr,
                                   int device_ordinal) {
  // Checks in order: injected failure, null output, then the device ordinal.
  const cudaError_t failure = injected_failure(Call::kDeviceGetAttribute);
  if (failure != cudaSuccess) return record_error(failure);
  if (value == nullptr) return record_error(cudaErrorInvalidValue);
  if (device_ordinal != 0) return record_error(cudaErrorInvalidDevice);
  // The fixed limits below match the constants that validate enforces. The configurable ones come
  // from a copy of the device configuration.
  const qor::cpu::DeviceConfig config = qor::cpu::device_config();
  switch (attr) {
    case cudaDevAttrMaxThreadsPerBlock: *value = 1024; break;
    case cudaDevAttrMaxBlockDimX: *value = 1024; break;
    case cudaDevAttrMaxBlockDimY: *value = 1024; break;
    case cudaDevAttrMaxBlockDimZ: *value = 64; break;
    case cudaDevAttrMaxGridDimX: *value = 0x7fffffff; break;
    case cudaDevAttrMaxGridDimY: *value = 65535; break;
    case cudaDevAttrMaxGridDimZ: *value = 65535; break;
    case cudaDevAttrMaxSharedMemoryPerBlock:
      *value = config.max_shared_memory_per_block;
      break;
    case cudaDevAttrMaxSharedMemoryPerBlockOptin:
      *value = config.max_shared_memory_per_block_optin;
      break;
    case cudaDevAttrMaxSharedMemoryPerMultiprocessor:
      *value = config.max_shared_memory_per_block_optin + 1024;
      break;
    case cudaDevAttrWarpSize: *value = 32; break;
    case cudaDevAttrMaxRegistersPerBlock: *value = 65536; break;
    case cudaDevAttrMaxThreadsPerMultiProcessor: *value = 2048; break;
    case cudaDevAttrMultiProcessorCount:
      *value = config.multiprocessor_count;
      break;
    case cudaDevAttrComputeCapabilityMajor:
      *value = config.compute_capability_major;
      break;
    case cudaDevAttrComputeCapabilityMinor:
      *value = config.compute_capability_minor;
      break;
    // Attributes outside this list fail with cudaErrorInvalidValue, and *value is left unchanged.
    default: return record_error(cudaErrorInvalidValue);
  }
  return cudaSuccess;
}

cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr,
                                 int value) {
  // A null kernel pointer is rejected before the device mutex is taken.
  if (func == nullptr) return record_error(cudaErrorInvalidDeviceFunction);
  auto& d = device();
  std::lock_guard lock(d.mutex);
  switch (attr) {
    case cudaFuncAttributeMaxDynamicSharedMemorySize:
      if (value < 0 || value > d.config.max_shared_memory_per_block_optin) {
        return record_error(cudaErrorInvalidValue);
      }
      // Keyed by the kernel pointer; launch reads this entry when it computes the shared-memory
      // limit. Setting it again overwrites the earlier value.
      d.max_dynamic_smem[func] = value;
      return cudaSuccess;
    case cudaFuncAttributePreferredSharedMemoryCarveout:
      // The range is checked, but the value is not stored.
      if (value < -1 || value > 100) return record_error(cudaErrorInvalidValue);
      return cudaSuccess;
    case cudaFuncAttributeClusterDimMustBeSet:
    case cudaFuncAttributeRequiredClusterWidth:
    case cudaFuncAttributeRequiredClusterHeight:
    case cudaFuncAttributeRequiredClusterDepth:
    case cudaFuncAttributeNonPortableClusterSizeAllowed:
    case cudaFuncAttributeClusterSchedulingPolicyPreference:
      return cudaSuccess;  // accepted; clusters do not exist here
    default:
      return record_error(cudaErrorInvalidValue);
  }
}

// Launches have already finished, so only an injected failure can make this fail.
cudaError_t cudaDeviceSynchronize() {
  const cudaError_t failure = injected_failure(Call::kDeviceSynchronize);
  return failure != cudaSuccess ? record_error(failure) : cudaSuccess;
}

// Every launch on any stream has completed before it returns, so there is never anything to wait
// for.
cudaError_t cudaStreamSynchronize(cudaStream_t) { return cudaSuccess; }

// Device memory is host memory.
cudaError_t cudaMalloc(void** pointer, size_t size) {
  // A size of 0 yields a null pointer and success. Any other size is rounded up to a multiple of
  // 256, since aligned_alloc needs the size to be a multiple of the alignment: 1000 bytes becomes
  // 1024.
  if (pointer == nullptr) return record_error(cudaErrorInvalidValue);
  *pointer = size == 0 ? nullptr : std::aligned_alloc(256, (size + 255) / 256 * 256);
  return size == 0 || *pointer != nullptr
             ? cudaSuccess
             : record_error(cudaErrorMemoryAllocation);
}

// Memory from cudaMalloc came from aligned_alloc, so std::free releases it. A null pointer is a
// no-op.
cudaError_t cudaFree(void* pointer) {
  std::free(pointer);
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count,
                       cudaMemcpyKind) {
  // memmove handles overlapping ranges. The copy kind is ignored because device and host memory
  // are the same. A zero count skips the call, so null pointers are never passed to it.
  if (count != 0) std::memmove(dst, src, count);
  return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count,
                            cudaMemcpyKind kind, cudaStream_t) {
  // Runs synchronously; the stream is ignored.
  return cudaMemcpy(dst, src, count, kind);
}

cudaError_t cudaMemset(void* pointer, int value, size_t count) {
  // As in cudaMemcpy, a zero count never touches `pointer`. memset writes the value converted to
  // unsigned char into each byte.
  if (count != 0) std::memset(pointer, value, count);
  return cudaSuccess;
}

cudaError_t cudaMemsetAsync(void* pointer, int value, size_t count,
                            cudaStream_t) {
  return cudaMemset(pointer, value, count);
}

#pragma GCC visibility pop
