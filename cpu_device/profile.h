// The memory-traffic profile of the CPU device: what a GPU profiler reports
// about a kernel's memory accesses, per kernel and per source line, measured
// on the CPU device, which sees every access of every CUDA thread.
//
// Only the profiling build records (CMake option QOR_PROFILE, which defines
// QOR_CPU_PROFILE): there the kernel sources are compiled with GCC's kernel
// address sanitizer in its outline form and without vectorisation, so that
// every load and store of a kernel thread calls one of the __asan_* hooks
// defined in profile.cc with its address and size, and one host instruction is
// one CUDA thread's access. The atomics of cuda.h record themselves (one
// atomic access at their call site; the accesses of their implementation are
// not counted), and so do asynchronous copies (a global read of the source
// bytes, a shared write of the destination bytes; zero-filled bytes are not
// read).
//
// What counts: an access made while a profile records, by an OS thread that
// is running a kernel thread. Its address decides its space: the block's
// dynamic shared memory is shared, the buffers given to begin_memory_profile
// are global, and anything else (fiber stacks, kernel parameters, thread-local
// variables, static __shared__ variables) is not counted.
//
// The model. The site of an access is the code address of the instruction
// (the hook's return address). A request is one instruction executed by the
// lanes of a warp: the accesses of one warp with the same site and the same
// occurrence (the k-th execution of that site by each lane since the last
// block barrier). Requests are finished whenever a block barrier releases and
// at the end of the block, so lanes that run a site a different number of
// times make as many requests as the longest of them, and no count depends on
// the order in which the threads run. Per request:
//   global     sectors: the distinct 32-byte sectors that the lanes' bytes
//              touch; fewest: ceil(distinct bytes / 32);
//   shared     32 banks of 4-byte words, one word per bank in a wavefront.
//              A request is served in phases of consecutive lanes, each of
//              128 bytes' worth of the request's width w (the widest access
//              of its lanes): one phase of all 32 lanes for w <= 4, two of 16
//              lanes (0-15, 16-31) for 4 < w <= 8, four of 8 lanes for w > 8
//              (16-byte accesses; wider ones, which the hardware splits, are
//              served likewise). A phase groups lanes by their number, active
//              or not. Lanes conflict only within a phase: its wavefronts are
//              the most distinct words that its lanes touch in one bank
//              (lanes reading the same word share it, a broadcast; lanes of
//              different phases do not), and a phase without an active lane
//              takes none. Wavefronts: summed over the phases; fewest:
//              ceil(distinct bytes of the phase / 128), summed over the
//              phases, which the wavefronts never fall below (a phase's bytes
//              lie in at least bytes / 4 distinct words over 32 banks). So an
//              8-byte broadcast to the warp takes 2, and 16-byte accesses of
//              8 lanes that cover each bank twice take 2 per phase even when
//              the warp's 512 bytes cover each bank 4 times;
//   atomics    on global memory counted as sectors; on shared memory the most
//              lanes of the warp that hit one word, and at least the
//              wavefronts.
// Per launch: per site (and space and kind) the requests, the lane accesses,
// the distinct bytes and units (sectors or wavefronts) and fewest summed over
// its requests, and the distinct global sectors the site touched; and the
// distinct global sectors read (loads, sources of asynchronous copies) and
// written (stores, atomics) by all blocks.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cpu_device/control.h"

#ifndef QOR_CPU_PROFILE
#define QOR_CPU_PROFILE 0
#endif

namespace qor::cpu::rt {

inline constexpr bool kProfile = QOR_CPU_PROFILE;

// Set while a profile records: the one thing that an access reads when no
// profile records.
extern std::atomic<bool> profiling;

// The totals of one site of one launch.
struct SiteKey {
  const void* site;
  MemorySpace space;
  AccessKind kind;
  bool operator==(const SiteKey&) const = default;
};

struct SiteKeyHash {
  std::size_t operator()(const SiteKey& k) const noexcept {
    return std::hash<const void*>()(k.site) ^ (static_cast<std::size_t>(k.space) << 1) ^
           (static_cast<std::size_t>(k.kind) << 3);
  }
};

struct SiteTotals {
  std::uint64_t requests = 0;
  std::uint64_t accesses = 0;
  std::uint64_t bytes = 0;
  std::uint64_t units = 0;
  std::uint64_t fewest = 0;
  std::unordered_set<std::uint64_t> sectors;  // global only
};

using SiteMap = std::unordered_map<SiteKey, SiteTotals, SiteKeyHash>;

// What the blocks of one launch have recorded; blocks merge into it as they
// end, from any worker thread.
class LaunchRecorder {
 public:
  LaunchRecorder(const detail::KernelLaunch& launch, std::vector<ProfiledBuffer> buffers);

  // The space of `bytes` at `address` outside shared memory: global if it
  // starts inside a profiled buffer.
  bool global(std::uintptr_t address) const {
    if (address < lowest_ || address >= highest_) return false;
    for (const ProfiledBuffer& b : buffers_) {
      const auto begin = reinterpret_cast<std::uintptr_t>(b.data);
      if (address >= begin && address - begin < b.bytes) return true;
    }
    return false;
  }

  void merge(SiteMap& sites, std::unordered_set<std::uint64_t>& read,
             std::unordered_set<std::uint64_t>& written);
  // After the last block.
  LaunchProfile finish();

 private:
  std::vector<ProfiledBuffer> buffers_;
  std::uintptr_t lowest_ = 0;
  std::uintptr_t highest_ = 0;
  std::mutex mutex_;
  LaunchProfile profile_;
  SiteMap sites_;
  std::unordered_set<std::uint64_t> read_;
  std::unordered_set<std::uint64_t> written_;
};

// The recorder of a launch that starts now, or null when no profile records.
LaunchRecorder* start_launch_profile(const detail::KernelLaunch& launch);
// The launch has ended: its totals become its LaunchProfile.
void finish_launch_profile(LaunchRecorder* launch);

// The accesses of the block that one worker runs.
class BlockRecorder {
 public:
  bool active() const { return launch_ != nullptr; }
  void start(LaunchRecorder* launch, unsigned threads, const char* smem,
             std::size_t smem_bytes);

  // One access of thread `thread`; returns whether it counts. `paired`
  // marks the second access of one instruction whose first counted (the
  // shared side of an asynchronous copy).
  bool record(unsigned thread, const void* site, std::uintptr_t address, std::size_t bytes,
              AccessKind kind, bool paired = false) {
    MemorySpace space;
    if (address - smem_ < smem_bytes_) {
      space = MemorySpace::kShared;
    } else if (launch_->global(address)) {
      space = MemorySpace::kGlobal;
    } else {
      return false;
    }
    threads_[thread].push_back(
        Access{site, address, static_cast<std::uint32_t>(bytes), space, kind, paired});
    return true;
  }

  // Every thread of the block has passed a barrier (or exited): finishes the
  // requests made since the last one.
  void barrier();
  // The block has ended: finishes its requests and merges its totals into
  // the launch.
  void finish();

 private:
  struct Access {
    const void* site;
    std::uintptr_t address;
    std::uint32_t bytes;
    MemorySpace space;
    AccessKind kind;
    bool paired;
  };
  // One lane's access, with the occurrence that places it in a request.
  struct LaneAccess {
    const void* site;
    std::uint32_t occurrence;
    MemorySpace space;
    AccessKind kind;
    unsigned lane;  // in the warp
    std::uintptr_t address;
    std::uint32_t bytes;
  };

  // Sorts the accesses of a shared-memory request by phase.
  void finish_request(LaneAccess* first, LaneAccess* last);

  LaunchRecorder* launch_ = nullptr;
  std::uintptr_t smem_ = 0;
  std::size_t smem_bytes_ = 0;
  unsigned thread_count_ = 0;
  std::vector<std::vector<Access>> threads_;  // since the last barrier
  std::vector<LaneAccess> warp_;               // scratch
  std::unordered_map<const void*, std::uint32_t> occurrences_;  // scratch
  std::vector<std::uint64_t> words_;                             // scratch
  SiteMap sites_;
  std::unordered_set<std::uint64_t> read_;
  std::unordered_set<std::uint64_t> written_;
};

}  // namespace qor::cpu::rt
