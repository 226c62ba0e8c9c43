// What the parts of the CPU device's runtime share (kernels never include
// this): CUDA's limits, the process-wide device state behind the control API,
// a grid being run, fatal errors and the hooks into ThreadSanitizer.
//
// The runtime is four files, one concern each:
//   worker.cc       fibers and the worker that runs one block at a time on an
//                   OS thread: schedules, barriers, warp-level primitives,
//                   asynchronous copies (with schedule.h, the order of ready
//                   threads);
//   pool.cc         the OS threads that run the blocks of a grid;
//   control.cc      the control API of control.h;
//   runtime_api.cc  launch validation and the CUDA runtime functions.
//
// None of them is instrumented by ThreadSanitizer (see CMakeLists.txt): the
// scheduler's bookkeeping is touched by all fibers of a block, which TSan
// sees as separate threads, and must not show up as races. The runtime
// declares to TSan the synchronisation that CUDA guarantees, and nothing
// more; it detects TSan at run time through weak references to its
// interface, so one library serves instrumented and plain programs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "cpu_device/control.h"
#include "cpu_device/cuda.h"

extern "C" {
void* __tsan_get_current_fiber() __attribute__((weak));
void* __tsan_create_fiber(unsigned flags) __attribute__((weak));
void __tsan_destroy_fiber(void* fiber) __attribute__((weak));
void __tsan_switch_to_fiber(void* fiber, unsigned flags) __attribute__((weak));
void __tsan_set_fiber_name(void* fiber, const char* name) __attribute__((weak));
void __tsan_acquire(void* address) __attribute__((weak));
void __tsan_release(void* address) __attribute__((weak));
void __tsan_read_range(void* address, long size) __attribute__((weak));
void __tsan_write_range(void* address, long size) __attribute__((weak));
}

namespace qor::cpu::rt {

constexpr unsigned kMaxThreadsPerBlock = 1024;
constexpr unsigned kWarpSize = 32;
constexpr unsigned kMaxBlockDimXY = 1024;
constexpr unsigned kMaxBlockDimZ = 64;
constexpr unsigned kMaxGridDimX = 0x7fffffffu;
constexpr unsigned kMaxGridDimYZ = 65535;

inline const bool kTsan = __tsan_switch_to_fiber != nullptr;

inline void tsan_acquire(void* address) {
  if (kTsan) __tsan_acquire(address);
}
inline void tsan_release(void* address) {
  if (kTsan) __tsan_release(address);
}
// Accesses that the runtime makes on behalf of the running CUDA thread.
inline void tsan_read(const void* address, std::size_t size) {
  if (kTsan) __tsan_read_range(const_cast<void*>(address), static_cast<long>(size));
}
inline void tsan_write(void* address, std::size_t size) {
  if (kTsan) __tsan_write_range(address, static_cast<long>(size));
}

// Writes "qor cpu device: " and the message to stderr, then aborts.
[[noreturn]] void fatal(const char* format, ...) __attribute__((format(printf, 1, 2)));

inline std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// The kernel's demangled name if the dynamic symbol table has it, otherwise
// its address.
std::string describe_kernel(const void* kernel);

// Everything the control API sets, behind one mutex.
struct DeviceState {
  std::mutex mutex;
  DeviceConfig config;
  Schedule schedule = Schedule::kFixed;
  std::uint64_t seed = 0;
  std::uint64_t seeded_launches = 0;  // launches since the seed was set
  Schedule reset_schedule = Schedule::kFixed;
  std::uint64_t reset_seed = 0;
  std::uint64_t fixed_schedule_launches = 0;
  bool count_only = false;
  LaunchStats stats;
  std::unordered_map<const void*, int> max_dynamic_smem;  // per kernel
  cudaError_t failures[3] = {cudaSuccess, cudaSuccess, cudaSuccess};
};

// Never destroyed: worker threads may still use it while the process exits.
DeviceState& device();

// The calling OS thread's last error (cudaGetLastError).
extern thread_local cudaError_t last_error;

class LaunchRecorder;

// A grid being run.
struct Job {
  detail::KernelLaunch launch;
  std::uint64_t blocks = 0;
  unsigned threads = 0;  // per block
  Schedule schedule = Schedule::kFixed;
  std::uint64_t seed = 0;
  int arch = 0;
  LaunchRecorder* profile = nullptr;  // while a memory-traffic profile records
  // Guarded by the pool's mutex.
  std::uint64_t next_block = 0;
  std::uint64_t finished_blocks = 0;
};

// Runs every block of the job on the calling thread and the pool's helpers;
// returns when all have finished (pool.cc).
void run_grid(Job& job);
// The number of OS threads that run blocks, the launching one included (0:
// the default), and its current value (pool.cc).
void resize_pool(int count);
int pool_size();

}  // namespace qor::cpu::rt
