// The process-wide device state and the control API of control.h, with the
// helpers that every part of the runtime uses to report errors.
#include <cxxabi.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "cpu_device/state.h"

namespace qor::cpu {

namespace rt {

// Built on the first call and never deleted, so the state stays usable from any thread and during
// static destruction at exit; every control function below takes its mutex before touching it.
DeviceState& device() {
  static DeviceState* const state = new DeviceState;
  return *state;
}

// One last error per OS thread, as CUDA keeps it per host thread; reset() clears only the
// caller's.
thread_local cudaError_t last_error = cudaSuccess;

namespace {

// Standard error as it was when the device was loaded: a fatal error must be
// seen even when a test has redirected file descriptor 2 to capture output.
const int loaded_stderr = dup(STDERR_FILENO);

// True only when both descriptors name the same device and inode; a failed fstat on either counts
// as different.
bool same_file(int a, int b) {
  struct stat sa, sb;
  return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_dev == sb.st_dev &&
         sa.st_ino == sb.st_ino;
}

}  // namespace

// The message is cut to 8191 characters if longer.
void fatal(const char* format, ...) {
  char text[8192];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  std::fprintf(stderr, "qor cpu device: %s\n", text);
  std::fflush(stderr);
  // Writes a second copy only when descriptor 2 no longer points where it did at load, so an
  // unredirected run prints the message once.
  if (loaded_stderr >= 0 && !same_file(loaded_stderr, STDERR_FILENO)) {
    dprintf(loaded_stderr, "qor cpu device: %s\n", text);
  }
  std::abort();
}

// A name is used only when dladdr finds a symbol that starts exactly at the kernel's address; an
// address inside a symbol, or null, prints as a pointer.
std::string describe_kernel(const void* kernel) {
  Dl_info info{};
  if (kernel != nullptr && dladdr(kernel, &info) != 0 && info.dli_sname != nullptr &&
      info.dli_saddr == kernel) {
    int status = 0;
    // The demangled buffer comes from malloc and is freed after copying; on failure the mangled
    // symbol is kept.
    char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : info.dli_sname;
    std::free(demangled);
    return name;
  }
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%p", kernel);
  return buffer;
}

}  // namespace rt

using rt::device;
using rt::DeviceState;

DeviceConfig device_config() {
  DeviceState& d = device();
  std::lock_guard lock(d.mutex);
  return d.config;
}

bool set_device_config(const DeviceConfig& config) {
  // Checked before taking the lock, so a rejected config leaves the state untouched.
  if (config.max_shared_memory_per_block_optin <= 0 ||
      config.max_shared_memory_per_block <= 0 ||
      config.max_shared_memory_per_block > config.max_shared_memory_per_block_optin ||
      config.compute_capability_major <= 0 || config.compute_capability_minor < 0 ||
      config.multiprocessor_count <= 0) {
    return false;
  }
  DeviceState& d = device();
  std::lock_guard lock(d.mutex);
  d.config = config;
  return true;
}

void reset() {
  {
    DeviceState& d = device();
    std::lock_guard lock(d.mutex);
    d.config = DeviceConfig{};
    d.schedule = d.reset_schedule;
    d.seed = d.reset_seed;
    d.seeded_launches = 0;
    d.count_only = false;
    d.stats = LaunchStats{};
    // Dropping the raised per-kernel limits returns every kernel's attributes to their defaults.
    d.max_dynamic_smem.clear();
    std::fill(std::begin(d.failures), std::end(d.failures), cudaSuccess);
  }
  rt::last_error = cudaSuccess;
}

void set_schedule(Schedule schedule, std::uint64_t seed) {
  DeviceState& d = device();
  std::lock_guard lock(d.mutex);
  d.schedule = schedule;
  d.seed = seed;
  // Restarting the count of seeded launches makes the same seed replay the same schedule.
  d.seeded_launches = 0;
}

Schedule schedule() {
  DeviceState& d = device();
  std::lock_guard lock(d.mutex);
  return d.schedule;
}

const char* schedule_name(Schedule schedule) {
  switch (schedule) {
    case Schedule::kFixed: return "fixed";
    case Schedule::kRandom: return "random";
    case Schedule::kLeadingWarp: return "leading_warp";
    case Schedule::kReverse: return "reverse";
    case Schedule::kShuffled: return "shuffled";
  }
  // Reached only for a value outside the enum, such as a cast integer.
  return "?";
}

void set_reset_schedule(Schedule schedule, std::uint64_t seed) {
  DeviceState& d = device();
  std::lock_guard lock(d.mutex);
  d.reset_schedule = schedule;
  d.reset_seed = seed;
}

void set_shuffle(bool enabled, std::uint64_t seed) {
  set_schedule(enabled ? Schedule::kShuffled : Schedule::kFixed, seed);
}

// Any seeded schedule counts, not only kShuffled.
bool shuffle_enabled() { return schedule() != Schedule::kFixed; }

std::uint64_t fixed_schedule_launches() {
  DeviceState& d = device();
  std::lock_guard lock(d.mutex);
  return d.fixed_schedule_launches;
}

void set_worker_threads(int count) { rt::resize_pool(count); }

int worker_threads() { return rt::pool_size(); }

void set_count_only(bool enabled) {
  DeviceState& d = device();
  std::lock_guard lock(d.mutex);
  d.count_only = enabled;
}

LaunchStats launch_stats() {
  DeviceState& d = device();
  std::lock_guard lock(d.mutex);
  return d.stats;
}

void reset_launch_stats() {
  DeviceState& d = device();
  std::lock_guard lock(d.mutex);
  d.stats = LaunchStats{};
}

std::string kernel_name(const void* kernel) { return rt::describe_kernel(kernel); }

void set_failure(Call call, cudaError_t error) {
  DeviceState& d = device();
  std::lock_guard lock(d.mutex);
  // The Call value indexes the failure table directly; storing cudaSuccess turns injection off for
  // that call.
  d.failures[static_cast<int>(call)] = error;
}

void clear_failures() {
  DeviceState& d = device();
  std::lock_guard lock(d.mutex);
  std::fill(std::begin(d.failures), std::end(d.failures), cudaSuccess);
}

}  // namespace qor::cpu
