// Python access to the CPU device's control API, for pytest. The module links
// the same qor_cpu_device library as the host build of qor_ops, so settings
// made here apply to the kernels that qor_ops launches.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <dlfcn.h>

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "cpu_device/control.h"

namespace py = pybind11;

namespace {

using qor::cpu::Call;
using qor::cpu::DeviceConfig;

// Copies the five DeviceConfig fields into a new dict under their own names; set_config accepts
// exactly these keys, so a dict from config() can be passed back with ** to restore a
// configuration.
py::dict config_dict(const DeviceConfig& c) {
  py::dict d;
  d["max_shared_memory_per_block_optin"] = c.max_shared_memory_per_block_optin;
  d["max_shared_memory_per_block"] = c.max_shared_memory_per_block;
  d["compute_capability_major"] = c.compute_capability_major;
  d["compute_capability_minor"] = c.compute_capability_minor;
  d["multiprocessor_count"] = c.multiprocessor_count;
  return d;
}

// Updates the named fields of the configuration; the others keep their
// values.
void set_config(const py::kwargs& fields) {
  // Starts from the current configuration, so fields that are not named keep their values; nothing
  // is stored until every key has been parsed and set_device_config has accepted the whole, so a
  // failing call leaves the device as it was.
  DeviceConfig c = qor::cpu::device_config();
  for (const auto& [key, value] : fields) {
    const std::string name = py::cast<std::string>(key);
    // A value that does not convert to int makes py::cast throw here, before anything is stored.
    const int v = py::cast<int>(value);
    if (name == "max_shared_memory_per_block_optin") {
      c.max_shared_memory_per_block_optin = v;
    } else if (name == "max_shared_memory_per_block") {
      c.max_shared_memory_per_block = v;
    } else if (name == "compute_capability_major") {
      c.compute_capability_major = v;
    } else if (name == "compute_capability_minor") {
      c.compute_capability_minor = v;
    } else if (name == "multiprocessor_count") {
      c.multiprocessor_count = v;
    } else {
      // An unknown name raises KeyError even when the other keys are valid, and none of them takes
      // effect.
      throw py::key_error("unknown device setting: " + name);
    }
  }
  // set_device_config checks the fields together. For example, max_shared_memory_per_block above
  // max_shared_memory_per_block_optin, or a zero multiprocessor_count, is rejected and becomes a
  // Python ValueError.
  if (!qor::cpu::set_device_config(c)) {
    throw py::value_error("invalid device configuration");
  }
}

// Maps the three call names accepted by set_failure onto Call; any other name raises ValueError
// listing the accepted ones.
Call parse_call(const std::string& name) {
  if (name == "get_device") return Call::kGetDevice;
  if (name == "device_get_attribute") return Call::kDeviceGetAttribute;
  if (name == "device_synchronize") return Call::kDeviceSynchronize;
  throw py::value_error(
      "unknown call '" + name +
      "' (expected get_device, device_get_attribute or device_synchronize)");
}

// Compares the name with schedule_name of each of the five schedules, so the accepted spellings
// are exactly what schedule_name returns for them.
qor::cpu::Schedule parse_schedule(const std::string& name) {
  using qor::cpu::Schedule;
  for (const Schedule s : {Schedule::kFixed, Schedule::kRandom, Schedule::kLeadingWarp,
                           Schedule::kReverse, Schedule::kShuffled}) {
    if (name == qor::cpu::schedule_name(s)) return s;
  }
  throw py::value_error("unknown schedule '" + name +
                        "' (expected fixed, random, leading_warp, reverse or shuffled)");
}

// Takes one snapshot of the launch statistics. It gives None when no successful launch has been
// recorded since the process started or since the statistics were last reset.
py::object last_launch() {
  const qor::cpu::LaunchStats stats = qor::cpu::launch_stats();
  if (!stats.last) return py::none();
  const qor::cpu::LaunchRecord& r = *stats.last;
  py::dict d;
  d["kernel"] = qor::cpu::kernel_name(r.kernel);
  d["grid"] = py::make_tuple(r.grid.x, r.grid.y, r.grid.z);
  d["block"] = py::make_tuple(r.block.x, r.block.y, r.block.z);
  d["dynamic_smem_bytes"] = r.dynamic_smem_bytes;
  // The stream handle is given as an integer, so tests can compare it with the handle they passed.
  d["stream"] = reinterpret_cast<std::uintptr_t>(r.stream);
  return d;
}

// Any space other than global is reported as shared.
const char* space_name(qor::cpu::MemorySpace space) {
  return space == qor::cpu::MemorySpace::kGlobal ? "global" : "shared";
}

// The "?" after the switch is only reached for a value outside the four enumerators.
const char* kind_name(qor::cpu::AccessKind kind) {
  switch (kind) {
    case qor::cpu::AccessKind::kLoad: return "load";
    case qor::cpu::AccessKind::kStore: return "store";
    case qor::cpu::AccessKind::kAtomic: return "atomic";
    case qor::cpu::AccessKind::kAsync: return "async";
  }
  return "?";
}

// Each (address, nbytes, output) tuple becomes one ProfiledBuffer in the given order. The profile
// itself starts only if the build can record and no other profile is recording; either failure
// raises RuntimeError.
void begin_memory_profile(const std::vector<std::tuple<std::uintptr_t, std::size_t, bool>>& buffers) {
  if (!qor::cpu::memory_profile_available()) {
    throw std::runtime_error(
        "memory profiles need the profiling build of the CPU device (CMake option QOR_PROFILE)");
  }
  std::vector<qor::cpu::ProfiledBuffer> ranges;
  for (const auto& [address, bytes, output] : buffers) {
    ranges.push_back({reinterpret_cast<const void*>(address), bytes, output});
  }
  if (!qor::cpu::begin_memory_profile(std::move(ranges))) {
    throw std::runtime_error(
        "a memory profile is already recording: end_memory_profile() ends it");
  }
}

// Builds one dict per launch, in the order end_memory_profile returns them, each with a list of
// per-site dicts.
py::list end_memory_profile() {
  py::list launches;
  for (const qor::cpu::LaunchProfile& p : qor::cpu::end_memory_profile()) {
    py::list sites;
    for (const qor::cpu::SiteProfile& s : p.sites) {
      py::dict site;
      Dl_info info{};
      // dladdr finds the loaded object that contains the return address. The offset is taken
      // relative to that object's load base, so `addr2line -e module offset` works whatever
      // address the library was loaded at. For example, a site at base+0x1235 gives offset 0x1234.
      if (dladdr(s.site, &info) != 0 && info.dli_fname != nullptr) {
        site["module"] = std::string(info.dli_fname);
        // The return address follows the call: one byte back is inside the
        // instruction that made the access.
        site["offset"] = reinterpret_cast<std::uintptr_t>(s.site) - 1 -
                         reinterpret_cast<std::uintptr_t>(info.dli_fbase);
      } else {
        // When dladdr cannot place the address, module is empty and offset is the absolute address
        // minus one.
        site["module"] = std::string();
        site["offset"] = reinterpret_cast<std::uintptr_t>(s.site) - 1;
      }
      site["space"] = space_name(s.space);
      site["kind"] = kind_name(s.kind);
      site["requests"] = s.requests;
      site["accesses"] = s.accesses;
      site["bytes"] = s.bytes;
      site["units"] = s.units;
      site["fewest"] = s.fewest;
      site["distinct_sectors"] = s.distinct_sectors;
      sites.append(site);
    }
    py::dict d;
    d["kernel"] = qor::cpu::kernel_name(p.kernel);
    d["grid"] = py::make_tuple(p.grid.x, p.grid.y, p.grid.z);
    d["block"] = py::make_tuple(p.block.x, p.block.y, p.block.z);
    d["smem"] = p.dynamic_smem_bytes;
    d["read_sectors"] = p.read_sectors;
    d["written_sectors"] = p.written_sectors;
    d["sites"] = sites;
    launches.append(d);
  }
  return launches;
}

}  // namespace

// Builds the qor_cpu_device module: each def forwards to the control API in control.h or wraps it
// with the name parsing above.
PYBIND11_MODULE(qor_cpu_device, m) {
  m.doc() = "Control of the CPU device that runs qor_ops kernels in the host build.";

  m.def("config", [] { return config_dict(qor::cpu::device_config()); },
        "The device configuration as a dict.");
  m.def("set_config", &set_config,
        "Sets configuration fields by name, e.g. "
        "set_config(compute_capability_major=10, compute_capability_minor=0).");
  m.def("reset", &qor::cpu::reset,
        "Restores defaults: configuration, kernel attributes, count-only mode, "
        "launch statistics, failure injection; the schedule returns to the "
        "reset schedule.");
  m.def("set_shuffle", &qor::cpu::set_shuffle, py::arg("enabled"),
        py::arg("seed") = 0,
        "Runs the threads of a block in seeded schedules that hunt for missing "
        "synchronisation (each block draws random, leading_warp or reverse), "
        "or in the fixed order.");
  m.def("shuffle_enabled", &qor::cpu::shuffle_enabled);
  m.def(
      "set_schedule",
      [](const std::string& name, std::uint64_t seed) {
        qor::cpu::set_schedule(parse_schedule(name), seed);
      },
      py::arg("name"), py::arg("seed") = 0,
      "Sets the schedule by name: fixed, random, leading_warp, reverse or "
      "shuffled.");
  m.def("schedule", [] { return std::string(qor::cpu::schedule_name(qor::cpu::schedule())); });
  m.def(
      "set_reset_schedule",
      [](const std::string& name, std::uint64_t seed) {
        qor::cpu::set_reset_schedule(parse_schedule(name), seed);
      },
      py::arg("name"), py::arg("seed") = 0,
      "The schedule that reset() restores (fixed unless set).");
  m.def("fixed_schedule_launches", &qor::cpu::fixed_schedule_launches,
        "Launches run in the fixed schedule since the process started (never "
        "cleared).");
  m.def("set_worker_threads", &qor::cpu::set_worker_threads, py::arg("count"),
        "Number of OS threads running blocks (0: default).");
  m.def("worker_threads", &qor::cpu::worker_threads);
  m.def("set_count_only", &qor::cpu::set_count_only, py::arg("enabled"),
        "Validate and record launches without running kernels.");
  // Each call reads a fresh copy of the statistics under the device mutex.
  m.def("launch_count", [] { return qor::cpu::launch_stats().launches; });
  m.def("failed_launch_count",
        [] { return qor::cpu::launch_stats().failed_launches; });
  m.def("last_launch", &last_launch,
        "The last successful launch as a dict (kernel, grid, block, "
        "dynamic_smem_bytes, stream), or None.");
  m.def("reset_launch_stats", &qor::cpu::reset_launch_stats);
  m.def(
      "set_failure",
      [](const std::string& call, int error) {
        // The int is cast to cudaError_t unchecked; 0 is cudaSuccess, which clears the injected
        // failure for that call.
        qor::cpu::set_failure(parse_call(call), static_cast<cudaError_t>(error));
      },
      py::arg("call"), py::arg("error"),
      "Makes get_device, device_get_attribute or device_synchronize fail with "
      "the given cudaError_t code (0 stops it).");
  m.def("clear_failures", &qor::cpu::clear_failures);
  m.def(
      "error_string",
      [](int error) {
        return std::string(cudaGetErrorString(static_cast<cudaError_t>(error)));
      },
      py::arg("error"));

  m.def("memory_profile_available", &qor::cpu::memory_profile_available,
        "Whether this is the profiling build of the CPU device (CMake option "
        "QOR_PROFILE), which can record memory profiles.");
  m.def("begin_memory_profile", &begin_memory_profile, py::arg("buffers"),
        "Starts recording the memory accesses of every launch. `buffers` is a "
        "list of (address, nbytes, output) tuples: the ranges that kernels "
        "reach as global memory; accesses elsewhere (other than the block's "
        "dynamic shared memory) are not counted. Raises RuntimeError unless "
        "this is the profiling build and no profile is recording.");
  m.def("end_memory_profile", &end_memory_profile,
        "Stops recording and returns one dict per launch since "
        "begin_memory_profile, in order: kernel, grid, block, smem (dynamic "
        "shared memory bytes), read_sectors and written_sectors (distinct "
        "32-byte global sectors loaded, and stored or atomically updated), and "
        "sites, one dict per access instruction: module and offset (`addr2line "
        "-e module offset` names its source line), space (global or shared), "
        "kind (load, store, atomic or async), requests (executions by a warp), "
        "accesses (by lanes), bytes (distinct per request, summed), units "
        "(sectors or shared-memory wavefronts, summed), fewest (the fewest "
        "units the bytes need, in shared memory per phase of a request, "
        "summed) and distinct_sectors (global sectors "
        "the site touched).");

  // Builds a name-to-code table from cudaGetErrorName, so tests can write
  // errors["cudaErrorInvalidValue"] instead of raw numbers.
  py::dict errors;
  for (const cudaError_t e :
       {cudaSuccess, cudaErrorInvalidValue, cudaErrorMemoryAllocation,
        cudaErrorInitializationError, cudaErrorInvalidConfiguration,
        cudaErrorInsufficientDriver, cudaErrorInvalidDeviceFunction,
        cudaErrorNoDevice, cudaErrorInvalidDevice, cudaErrorLaunchFailure,
        cudaErrorNotSupported, cudaErrorUnknown}) {
    errors[cudaGetErrorName(e)] = static_cast<int>(e);
  }
  m.attr("errors") = errors;
}
