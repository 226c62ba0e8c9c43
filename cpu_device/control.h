// Control of the CPU device for tests and benchmarks (kernels never include
// this). The device state is process-wide: the host build of qor_ops and the
// qor_cpu_device Python module share it through the qor_cpu_device library.
//
// None of these functions may be called while a launch is running.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

// Tests that control the device also launch kernels: everything of the
// device comes along.
#include "cpu_device/cuda.h"

namespace qor::cpu {

// What cudaDeviceGetAttribute reports and launches enforce. The defaults are
// those of a compute capability 9.0 device.
struct DeviceConfig {
  int max_shared_memory_per_block_optin = 232448;
  int max_shared_memory_per_block = 49152;  // a launch's default limit
  int compute_capability_major = 9;
  int compute_capability_minor = 0;
  int multiprocessor_count = 132;

  bool operator==(const DeviceConfig&) const = default;
};

QOR_CPU_API DeviceConfig device_config();
// Returns false, changing nothing, unless every value is positive and the
// default shared memory limit does not exceed the opt-in one.
QOR_CPU_API bool set_device_config(const DeviceConfig& config);

// Restores the default configuration and clears the launch statistics,
// failure injection, count-only mode and the calling thread's last error; the
// schedule returns to the reset schedule (see set_reset_schedule). Every
// kernel's attributes (cudaFuncSetAttribute) return to their defaults: a limit
// raised under one configuration must not bind launches under the next, which
// a GPU, whose limits are fixed, never sees. Keeps the worker threads, the
// reset schedule, the count of fixed-schedule launches and a memory profile
// being recorded.
QOR_CPU_API void reset();

// The order in which the threads of a block run between barriers. All but
// kFixed draw their choices from a seed (the same seed and the same launches
// give the same schedule), to make missing synchronisation show as a wrong
// result:
//   kFixed        linear thread id, with a warp's lanes requeued behind the
//                 other threads after each warp-level primitive;
//   kRandom       a uniformly random pick among the ready threads;
//   kLeadingWarp  one warp, drawn at the start and after every block barrier,
//                 runs as far as it can before any other thread runs;
//   kReverse      warps and lanes in reverse order;
//   kShuffled     every block draws one of the three above.
// Asynchronous copies land at the wait that covers them in the fixed
// schedule, and at a random moment before it in the others.
enum class Schedule : std::uint8_t { kFixed, kRandom, kLeadingWarp, kReverse, kShuffled };
QOR_CPU_API void set_schedule(Schedule schedule, std::uint64_t seed = 0);
QOR_CPU_API Schedule schedule();
QOR_CPU_API const char* schedule_name(Schedule schedule);

// The schedule that reset() restores (kFixed with seed 0 unless set). A test
// suite that must run shuffled sets it, so that a fixture that resets the
// device cannot turn shuffling off.
QOR_CPU_API void set_reset_schedule(Schedule schedule, std::uint64_t seed);

// Shorthands: set_shuffle(true, seed) is set_schedule(kShuffled, seed),
// set_shuffle(false) is set_schedule(kFixed); shuffle_enabled() is
// schedule() != kFixed.
QOR_CPU_API void set_shuffle(bool enabled, std::uint64_t seed = 0);
QOR_CPU_API bool shuffle_enabled();

// Launches that ran their kernel in the fixed schedule since the process
// started; neither reset() nor reset_launch_stats() clears it, so a test
// suite can check that none of its tests ran unshuffled.
QOR_CPU_API std::uint64_t fixed_schedule_launches();

// Number of OS threads that run the blocks of a grid: the launching thread
// and count - 1 pooled helpers (0 restores the default, min(4, hardware
// threads)). With one, the launching thread runs the blocks one after the
// other in order, and a whole launch is deterministic, including the order
// of global atomics.
QOR_CPU_API void set_worker_threads(int count);
QOR_CPU_API int worker_threads();

// Count-only mode: launches are validated and recorded but kernels do not
// run, for measuring the host cost of an operation.
QOR_CPU_API void set_count_only(bool enabled);

struct LaunchRecord {
  const void* kernel = nullptr;  // compare with kernel_id(&k)
  dim3 grid;
  dim3 block;
  std::size_t dynamic_smem_bytes = 0;
  cudaStream_t stream = nullptr;
};

struct LaunchStats {
  std::uint64_t launches = 0;         // launches that passed validation
  std::uint64_t failed_launches = 0;  // launches rejected by validation
  std::optional<LaunchRecord> last;   // the last launch that passed
};

QOR_CPU_API LaunchStats launch_stats();
QOR_CPU_API void reset_launch_stats();

// The identity of a kernel as launch records and cudaFuncSetAttribute see
// it: kernel_id(my_kernel) or kernel_id(my_kernel<float>).
template <class F>
const void* kernel_id(F* kernel) {
  static_assert(sizeof(kernel) == sizeof(const void*));
  const void* id;
  std::memcpy(&id, &kernel, sizeof(id));
  return id;
}
// The kernel's demangled name if the dynamic symbol table has it, otherwise
// its address.
QOR_CPU_API std::string kernel_name(const void* kernel);

// Failure injection: make a runtime call fail with `error` (cudaSuccess
// stops it) until cleared. A failing call also sets the last error.
enum class Call { kGetDevice, kDeviceGetAttribute, kDeviceSynchronize };
QOR_CPU_API void set_failure(Call call, cudaError_t error);
QOR_CPU_API void clear_failures();

// Memory-traffic profile (cpu_device/profile.h tells the model): per launch
// and per access site, global requests and their 32-byte sectors, shared
// memory wavefronts and atomics, against the fewest that the bytes need.
// Recorded only by the profiling build (CMake option QOR_PROFILE).
QOR_CPU_API bool memory_profile_available();

// A range of memory that kernels reach as global memory; `output` marks the
// results of the operation.
struct ProfiledBuffer {
  const void* data;
  std::size_t bytes;
  bool output;
};

enum class MemorySpace : std::uint8_t { kGlobal, kShared };
enum class AccessKind : std::uint8_t { kLoad, kStore, kAtomic, kAsync };

// The accesses of one instruction of a kernel in one launch. Units are
// sectors (global) or wavefronts (shared); `fewest` is what the bytes need.
struct SiteProfile {
  const void* site = nullptr;  // code address of the access
  MemorySpace space = MemorySpace::kGlobal;
  AccessKind kind = AccessKind::kLoad;
  std::uint64_t requests = 0;          // instructions executed by warps
  std::uint64_t accesses = 0;          // by lanes
  std::uint64_t bytes = 0;             // distinct per request, summed
  std::uint64_t units = 0;             // summed over requests
  std::uint64_t fewest = 0;            // summed over requests
  std::uint64_t distinct_sectors = 0;  // global sectors the site touched
};

struct LaunchProfile {
  const void* kernel = nullptr;  // kernel_name(kernel) names it
  dim3 grid;
  dim3 block;
  std::size_t dynamic_smem_bytes = 0;
  std::uint64_t read_sectors = 0;     // distinct global sectors loaded
  std::uint64_t written_sectors = 0;  // distinct global sectors stored or atomically updated
  std::vector<SiteProfile> sites;     // by site, space and kind
};

// Starts recording; global memory is these ranges. Returns false (nothing
// starts) if not available or already recording.
QOR_CPU_API bool begin_memory_profile(std::vector<ProfiledBuffer> buffers);
// Stops recording: every launch since begin, in order.
QOR_CPU_API std::vector<LaunchProfile> end_memory_profile();

}  // namespace qor::cpu
