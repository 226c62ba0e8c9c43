// The memory-traffic profile (profile.h): the hooks that instrumented kernel
// code calls, the grouping of accesses into requests, and the control API of
// control.h that starts and ends a profile.
#include "cpu_device/profile.h"

#include <algorithm>
#include <memory>
#include <tuple>
#include <utility>

#include "cpu_device/worker.h"

namespace qor::cpu {

namespace rt {

std::atomic<bool> profiling{false};

namespace {

constexpr unsigned kSectorShift = 5;    // 32-byte sectors
constexpr unsigned kWordShift = 2;      // 4-byte shared memory words
constexpr unsigned kBanks = 32;
constexpr std::uint64_t kWavefrontBytes = 128;  // 32 banks of 4 bytes
constexpr std::uint64_t kSectorBytes = 32;

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return (a + b - 1) / b; }

bool reads(AccessKind kind) { return kind == AccessKind::kLoad || kind == AccessKind::kAsync; }

// The lanes of one phase of a shared-memory request whose widest access is
// `width` bytes: 128 bytes' worth of 4-, 8- or 16-byte accesses, the warp for
// narrower ones and 8 lanes for wider ones (profile.h).
unsigned phase_lanes(std::uint32_t width) {
  return width <= 4 ? kWarpSize : width <= 8 ? kWarpSize / 2 : kWarpSize / 4;
}

// Walks the union of the byte ranges of the accesses [first, last), sorted by
// address, once: calls unit(u) for each distinct unit u (address >> shift)
// that it touches, in increasing order, and returns its distinct bytes.
template <class Access, class Unit>
std::uint64_t walk_union(const Access* first, const Access* last, unsigned shift, Unit&& unit) {
  std::uint64_t distinct = 0;
  std::uint64_t last_unit = UINT64_MAX;
  std::uint64_t covered = 0;  // end of the union so far
  for (const Access* a = first; a != last; ++a) {
    const std::uint64_t begin = std::max<std::uint64_t>(a->address, covered);
    const std::uint64_t end = a->address + a->bytes;
    if (begin >= end) continue;
    distinct += end - begin;
    covered = end;
    for (std::uint64_t u = begin >> shift; u <= (end - 1) >> shift; ++u) {
      if (u == last_unit) continue;
      last_unit = u;
      unit(u);
    }
  }
  return distinct;
}

// The profile being recorded, behind one mutex.
struct Profiler {
  std::mutex mutex;
  bool recording = false;
  std::vector<ProfiledBuffer> buffers;
  // Every launch since the profile began, in order; a recorder is finished
  // when its launch has ended.
  std::vector<std::unique_ptr<LaunchRecorder>> launches;
  std::vector<LaunchProfile> finished;
};

// Never destroyed, like the device state.
Profiler& profiler() {
  static Profiler* const p = new Profiler;
  return *p;
}

// One access of the running kernel thread, from an instrumented kernel.
inline void on_access(const void* site, const void* address, std::size_t bytes,
                      AccessKind kind) {
  if (!profiling.load(std::memory_order_relaxed)) return;
  Worker* worker = tls_worker;
  if (worker == nullptr || !worker->in_kernel() || detail::tls_in_atomic) return;
  worker->record_access(site, reinterpret_cast<std::uintptr_t>(address), bytes, kind);
}

}  // namespace

LaunchRecorder::LaunchRecorder(const detail::KernelLaunch& launch,
                               std::vector<ProfiledBuffer> buffers)
    : buffers_(std::move(buffers)) {
  lowest_ = UINTPTR_MAX;
  for (const ProfiledBuffer& b : buffers_) {
    const auto begin = reinterpret_cast<std::uintptr_t>(b.data);
    lowest_ = std::min(lowest_, begin);
    highest_ = std::max(highest_, begin + b.bytes);
  }
  profile_.kernel = launch.kernel;
  profile_.grid = launch.grid;
  profile_.block = launch.block;
  profile_.dynamic_smem_bytes = launch.dynamic_smem_bytes;
}

void LaunchRecorder::merge(SiteMap& sites, std::unordered_set<std::uint64_t>& read,
                           std::unordered_set<std::uint64_t>& written) {
  std::lock_guard lock(mutex_);
  for (auto& [key, block] : sites) {
    SiteTotals& t = sites_[key];
    t.requests += block.requests;
    t.accesses += block.accesses;
    t.bytes += block.bytes;
    t.units += block.units;
    t.fewest += block.fewest;
    t.sectors.merge(block.sectors);
  }
  read_.merge(read);
  written_.merge(written);
  sites.clear();
  read.clear();
  written.clear();
}

LaunchProfile LaunchRecorder::finish() {
  std::lock_guard lock(mutex_);
  LaunchProfile result = profile_;
  result.read_sectors = read_.size();
  result.written_sectors = written_.size();
  for (const auto& [key, t] : sites_) {
    result.sites.push_back(SiteProfile{key.site, key.space, key.kind, t.requests, t.accesses,
                                       t.bytes, t.units, t.fewest, t.sectors.size()});
  }
  const auto order = [](const SiteProfile& s) {
    return std::tuple(reinterpret_cast<std::uintptr_t>(s.site), s.space, s.kind);
  };
  std::sort(result.sites.begin(), result.sites.end(),
            [&](const SiteProfile& a, const SiteProfile& b) { return order(a) < order(b); });
  sites_.clear();
  read_.clear();
  written_.clear();
  return result;
}

LaunchRecorder* start_launch_profile(const detail::KernelLaunch& launch) {
  if (!profiling.load(std::memory_order_relaxed)) return nullptr;
  Profiler& p = profiler();
  std::lock_guard lock(p.mutex);
  if (!p.recording) return nullptr;
  p.launches.push_back(std::make_unique<LaunchRecorder>(launch, p.buffers));
  p.finished.emplace_back();
  return p.launches.back().get();
}

void finish_launch_profile(LaunchRecorder* launch) {
  LaunchProfile result = launch->finish();
  Profiler& p = profiler();
  std::lock_guard lock(p.mutex);
  for (std::size_t i = 0; i < p.launches.size(); ++i) {
    if (p.launches[i].get() == launch) {
      p.finished[i] = std::move(result);
      p.launches[i].reset();
      return;
    }
  }
}

void BlockRecorder::start(LaunchRecorder* launch, unsigned threads, const char* smem,
                          std::size_t smem_bytes) {
  launch_ = launch;
  smem_ = reinterpret_cast<std::uintptr_t>(smem);
  smem_bytes_ = smem_bytes;
  thread_count_ = threads;
  if (threads_.size() < threads) threads_.resize(threads);
}

void BlockRecorder::barrier() {
  for (unsigned first = 0; first < thread_count_; first += kWarpSize) {
    warp_.clear();
    const unsigned end = std::min(first + kWarpSize, thread_count_);
    for (unsigned t = first; t < end; ++t) {
      occurrences_.clear();
      std::uint32_t occurrence = 0;
      for (const Access& a : threads_[t]) {
        if (!a.paired) occurrence = occurrences_[a.site]++;
        warp_.push_back(
            LaneAccess{a.site, occurrence, a.space, a.kind, t - first, a.address, a.bytes});
      }
      threads_[t].clear();
    }
    const auto request_key = [](const LaneAccess& a) {
      return std::tuple(reinterpret_cast<std::uintptr_t>(a.site), a.occurrence, a.space,
                        a.kind);
    };
    std::sort(warp_.begin(), warp_.end(), [&](const LaneAccess& a, const LaneAccess& b) {
      const auto ka = request_key(a);
      const auto kb = request_key(b);
      return ka != kb ? ka < kb : a.address < b.address;
    });
    for (auto it = warp_.begin(); it != warp_.end();) {
      auto next = it + 1;
      while (next != warp_.end() && request_key(*next) == request_key(*it)) ++next;
      finish_request(&*it, &*it + (next - it));
      it = next;
    }
  }
}

// One request: the lanes' accesses [first, last), sorted by address.
void BlockRecorder::finish_request(LaneAccess* first, LaneAccess* last) {
  SiteTotals& t = sites_[SiteKey{first->site, first->space, first->kind}];
  ++t.requests;
  t.accesses += static_cast<std::uint64_t>(last - first);
  if (first->space == MemorySpace::kGlobal) {
    std::unordered_set<std::uint64_t>& launch_sectors = reads(first->kind) ? read_ : written_;
    std::uint64_t units = 0;
    const std::uint64_t distinct =
        walk_union(first, last, kSectorShift, [&](std::uint64_t sector) {
          ++units;
          t.sectors.insert(sector);
          launch_sectors.insert(sector);
        });
    t.bytes += distinct;
    t.units += units;
    t.fewest += ceil_div(distinct, kSectorBytes);
    return;
  }

  t.bytes += walk_union(first, last, kWordShift, [](std::uint64_t) {});
  // The phases, each sorted by address; a phase without an active lane has
  // no access here and takes no wavefront.
  std::uint32_t width = 0;
  for (const LaneAccess* a = first; a != last; ++a) width = std::max(width, a->bytes);
  const unsigned lanes = phase_lanes(width);
  if (lanes < kWarpSize) {
    std::sort(first, last, [&](const LaneAccess& a, const LaneAccess& b) {
      return std::pair(a.lane / lanes, a.address) < std::pair(b.lane / lanes, b.address);
    });
  }
  std::uint64_t units = 0;
  std::uint64_t fewest = 0;
  for (const LaneAccess* phase = first; phase != last;) {
    const LaneAccess* end = phase + 1;
    while (end != last && end->lane / lanes == phase->lane / lanes) ++end;
    unsigned bank_words[kBanks] = {};
    const std::uint64_t bytes = walk_union(phase, end, kWordShift, [&](std::uint64_t word) {
      ++bank_words[word % kBanks];
    });
    // Never fewer than the phase's fewest: its bytes lie in at least
    // bytes / 4 distinct words, spread over the 32 banks.
    units += *std::max_element(bank_words, bank_words + kBanks);
    fewest += ceil_div(bytes, kWavefrontBytes);
    phase = end;
  }
  if (first->kind == AccessKind::kAtomic) {
    // Lanes that hit the same word are served one after the other.
    words_.clear();
    for (const LaneAccess* a = first; a != last; ++a) {
      for (std::uint64_t w = a->address >> kWordShift;
           w <= (a->address + a->bytes - 1) >> kWordShift; ++w) {
        words_.push_back(w);
      }
    }
    std::sort(words_.begin(), words_.end());
    std::uint64_t most = 0;
    for (std::size_t i = 0; i < words_.size();) {
      std::size_t j = i;
      while (j < words_.size() && words_[j] == words_[i]) ++j;
      most = std::max<std::uint64_t>(most, j - i);
      i = j;
    }
    units = std::max(units, most);
  }
  t.units += units;
  t.fewest += fewest;
}

void BlockRecorder::finish() {
  barrier();
  launch_->merge(sites_, read_, written_);
  launch_ = nullptr;
}

}  // namespace rt

bool memory_profile_available() { return rt::kProfile; }

bool begin_memory_profile(std::vector<ProfiledBuffer> buffers) {
  if (!rt::kProfile) return false;
  rt::Profiler& p = rt::profiler();
  std::lock_guard lock(p.mutex);
  if (p.recording) return false;
  std::erase_if(buffers, [](const ProfiledBuffer& b) { return b.bytes == 0; });
  p.buffers = std::move(buffers);
  p.launches.clear();
  p.finished.clear();
  p.recording = true;
  rt::profiling.store(true, std::memory_order_relaxed);
  return true;
}

std::vector<LaunchProfile> end_memory_profile() {
  rt::Profiler& p = rt::profiler();
  std::lock_guard lock(p.mutex);
  rt::profiling.store(false, std::memory_order_relaxed);
  p.recording = false;
  p.launches.clear();
  p.buffers.clear();
  return std::exchange(p.finished, {});
}

}  // namespace qor::cpu

// ---------------------------------------------------------------------------
// Entry points that instrumented kernel code calls.

namespace qor::cpu::detail {

#pragma GCC visibility push(default)
__thread bool tls_in_atomic = false;
#pragma GCC visibility pop

#if QOR_CPU_PROFILE
AtomicAccess::AtomicAccess(void* address, std::size_t bytes) noexcept {
  rt::on_access(__builtin_return_address(0), address, bytes, AccessKind::kAtomic);
  tls_in_atomic = true;
}
#endif

}  // namespace qor::cpu::detail

#if QOR_CPU_PROFILE
// The outline checks of GCC's kernel address sanitizer, which the profiling
// build compiles kernels with (libasan defines the same names, so only this
// build has them).
#define QOR_CPU_ACCESS_HOOK(name, bytes, kind)                                         \
  extern "C" QOR_CPU_API void name(void* address) {                                    \
    ::qor::cpu::rt::on_access(__builtin_return_address(0), address, bytes,              \
                              ::qor::cpu::AccessKind::kind);                            \
  }
QOR_CPU_ACCESS_HOOK(__asan_load1_noabort, 1, kLoad)
QOR_CPU_ACCESS_HOOK(__asan_load2_noabort, 2, kLoad)
QOR_CPU_ACCESS_HOOK(__asan_load4_noabort, 4, kLoad)
QOR_CPU_ACCESS_HOOK(__asan_load8_noabort, 8, kLoad)
QOR_CPU_ACCESS_HOOK(__asan_load16_noabort, 16, kLoad)
QOR_CPU_ACCESS_HOOK(__asan_store1_noabort, 1, kStore)
QOR_CPU_ACCESS_HOOK(__asan_store2_noabort, 2, kStore)
QOR_CPU_ACCESS_HOOK(__asan_store4_noabort, 4, kStore)
QOR_CPU_ACCESS_HOOK(__asan_store8_noabort, 8, kStore)
QOR_CPU_ACCESS_HOOK(__asan_store16_noabort, 16, kStore)
#undef QOR_CPU_ACCESS_HOOK

extern "C" QOR_CPU_API void __asan_loadN_noabort(void* address, std::size_t bytes) {
  qor::cpu::rt::on_access(__builtin_return_address(0), address, bytes,
                          qor::cpu::AccessKind::kLoad);
}
extern "C" QOR_CPU_API void __asan_storeN_noabort(void* address, std::size_t bytes) {
  qor::cpu::rt::on_access(__builtin_return_address(0), address, bytes,
                          qor::cpu::AccessKind::kStore);
}
// Called before a call that does not return; there is no stack state to
// clean up.
extern "C" QOR_CPU_API void __asan_handle_no_return() {}
#endif
