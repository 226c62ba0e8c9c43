// The CPU device's runtime: the fiber scheduler that runs a block, the
// threads that run the blocks of a grid (the launching thread and a pool of
// helpers), the CUDA runtime functions and the control API.
//
// Scheduling. Every thread of a block is a fiber with its own pooled stack.
// A fiber runs until it waits at a barrier or exits, then switches directly
// to the next ready fiber. Barriers are released eagerly: the arrival (or
// exit) that completes a barrier moves its waiters to the ready queue, so if
// a fiber has to wait and nothing is ready, the block can never finish and
// the kernel is reported as deadlocked.
//
// ThreadSanitizer. This file is built without TSan instrumentation (see
// CMakeLists.txt): the scheduler's bookkeeping is touched by all fibers of a
// block, which TSan sees as separate threads, and must not show up as races.
// Fiber switches are announced with __tsan_switch_to_fiber without
// synchronisation, and the only happens-before edges between the threads of
// a block are the ones CUDA guarantees, declared with __tsan_release and
// __tsan_acquire: block barriers, warp-level primitives, and the start and
// end of a block. A kernel that lacks a barrier is then reported as a data
// race. Since the file is not instrumented, TSan is detected at run time
// through weak references to its interface.
#include <boost/context/detail/fcontext.hpp>
#include <cxxabi.h>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cpu_device/control.h"
#include "cpu_device/cuda.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC defines __SANITIZE_ADDRESS__ under -fsanitize=address; Clang reports it through
// __has_feature instead.
#define QOR_CPU_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QOR_CPU_ASAN 1
#endif
#endif
#ifndef QOR_CPU_ASAN
// Without AddressSanitizer the fiber switches skip the __sanitizer_*_switch_fiber calls and shared
// memory is not poisoned.
#define QOR_CPU_ASAN 0
#endif

#if QOR_CPU_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

extern "C" {
// Weak declarations resolve to null when no TSan runtime is linked in, so the file can call them
// only after checking kTsan.
void* __tsan_get_current_fiber() __attribute__((weak));
void* __tsan_create_fiber(unsigned flags) __attribute__((weak));
void __tsan_destroy_fiber(void* fiber) __attribute__((weak));
void __tsan_switch_to_fiber(void* fiber, unsigned flags) __attribute__((weak));
void __tsan_set_fiber_name(void* fiber, const char* name) __attribute__((weak));
void __tsan_acquire(void* address) __attribute__((weak));
void __tsan_release(void* address) __attribute__((weak));
}

// Entering Boost's jump_fcontext. It saves and restores the registers and
// resumes a context with an indirect jump, never a `ret`, so a plain call
// leaves one return address on the CPU's return-stack predictor that no
// return consumes, and every return of the resumed fiber mispredicts until it
// calls again (measured: 20-45 ns per switch instead of 4-6). This
// trampoline pushes its own resumption point instead of calling, so that the
// resumed fiber's return from the trampoline pairs with the call that the
// suspended one made: all fibers suspend at the same call sites.
#if defined(__x86_64__) && defined(__ELF__)
extern "C" boost::context::detail::transfer_t qor_cpu_jump_fcontext(
    boost::context::detail::fcontext_t to, void* data);
// The trampoline pushes the address of label 1 and jumps into jump_fcontext. When this context is
// resumed, jump_fcontext continues at label 1, whose ret returns to the trampoline's caller. The
// .cfi directives keep unwinders in step with the extra eight bytes on the stack.
asm(R"(
    .text
    .p2align 4
    .hidden qor_cpu_jump_fcontext
    .type qor_cpu_jump_fcontext, @function
qor_cpu_jump_fcontext:
    .cfi_startproc
    leaq 1f(%rip), %rax
    pushq %rax
    .cfi_adjust_cfa_offset 8
    jmp jump_fcontext@PLT
1:
    .cfi_adjust_cfa_offset -8
    ret
    .cfi_endproc
    .size qor_cpu_jump_fcontext, .-qor_cpu_jump_fcontext
)");
#else
// On other targets a plain call is used, without the return-predictor pairing.
static boost::context::detail::transfer_t qor_cpu_jump_fcontext(
    boost::context::detail::fcontext_t to, void* data) {
  return boost::context::detail::jump_fcontext(to, data);
}
#endif

// Builtin variables (declared in cuda.h).
__thread uint3 threadIdx;
// These builtins are per OS thread. blockIdx, blockDim and gridDim are set once per block by
// run_block, and threadIdx is rewritten by switch_to on every fiber switch.
__thread uint3 blockIdx;
__thread dim3 blockDim;
__thread dim3 gridDim;

namespace qor::cpu {

namespace fctx = boost::context::detail;
using detail::WarpOp;

// The running block's compute capability as major*100 + minor*10, for example 860 for 8.6; it is 0
// while host code runs.
__thread int detail::tls_arch = 0;

namespace {

// These limits are both enforced by validate and reported by cudaDeviceGetAttribute.
constexpr unsigned kMaxThreadsPerBlock = 1024;
constexpr unsigned kWarpSize = 32;
constexpr unsigned kMaxBlockDimXY = 1024;
constexpr unsigned kMaxBlockDimZ = 64;
constexpr unsigned kMaxGridDimX = 0x7fffffffu;
constexpr unsigned kMaxGridDimYZ = 65535;
// Dynamic shared memory is allocated on this alignment and its capacity is rounded up to a
// multiple of it.
constexpr std::size_t kSmemAlignment = 128;

// Fiber stacks are generous: kernels may keep arrays in local memory, and
// sanitizers enlarge frames.
constexpr std::size_t kBaseStackSize = std::size_t{512} << 10;

// With 256 colours of 320 bytes, stack tops are lowered by 0 to 255*320 = 81600 bytes. An odd
// number of cache lines per step makes successive fibers' tops land in different cache sets.
constexpr std::size_t kStackColours = 256;
constexpr std::size_t kStackColourStep = 5 * 64;  // cache lines, odd count

// True only when a TSan runtime is linked, since the weak symbol is otherwise null.
const bool kTsan = __tsan_switch_to_fiber != nullptr;

void tsan_acquire(void* address) {
  if (kTsan) __tsan_acquire(address);
}
void tsan_release(void* address) {
  if (kTsan) __tsan_release(address);
}

// 2 MiB per fiber under AddressSanitizer, 1 MiB under ThreadSanitizer and 512 KiB otherwise. The
// check is made each time a stack is mapped.
std::size_t stack_size() {
  if (QOR_CPU_ASAN) return kBaseStackSize * 4;
  if (kTsan) return kBaseStackSize * 2;
  return kBaseStackSize;
}

[[noreturn]] void fatal(const char* format, ...)
    __attribute__((format(printf, 1, 2)));
// Prints one line prefixed with the device's name, flushes stderr so the line survives, then
// aborts.
void fatal(const char* format, ...) {
  std::fputs("qor cpu device: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fputc('\n', stderr);
  std::fflush(stderr);
  std::abort();
}

// The SplitMix64 mixing step. It derives well-spread, reproducible seeds from counters and indices
// (launch seeds from the launch count, block seeds from the block index).
std::uint64_t splitmix64(std::uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}

// ---------------------------------------------------------------------------
// Process-wide device state.

struct DeviceState {
  // Guards every field below; each control function and each launch locks it only briefly.
  std::mutex mutex;
  DeviceConfig config;
  bool shuffle = false;
  std::uint64_t shuffle_seed = 0;
  // Mixed into each launch's seed and restarted by set_shuffle and reset, so a given seed
  // reproduces the same sequence of schedules.
  std::uint64_t shuffle_launches = 0;  // launches since shuffling was set
  bool count_only = false;
  LaunchStats stats;
  // Limits set with cudaFuncAttributeMaxDynamicSharedMemorySize, keyed by kernel address;
  // clear_function_attributes empties the map, reset does not.
  std::unordered_map<const void*, int> max_dynamic_smem;  // per kernel
  // Indexed by the Call value cast to int, one entry per call; cudaSuccess means no failure is
  // injected.
  cudaError_t failures[3] = {cudaSuccess, cudaSuccess, cudaSuccess};
};

// Never destroyed: worker threads may still use it while the process exits.
DeviceState& device() {
  static DeviceState* const state = new DeviceState;
  return *state;
}

// One per host thread, as in the CUDA runtime: an error recorded on one thread is not seen by
// cudaGetLastError on another.
thread_local cudaError_t last_error = cudaSuccess;

// Only failures are stored, so a successful call keeps an earlier error for cudaGetLastError. The
// code is returned so callers can return it directly.
cudaError_t record_error(cudaError_t error) {
  if (error != cudaSuccess) last_error = error;
  return error;
}

// Reads under the mutex because set_failure may run on another thread.
cudaError_t injected_failure(Call call) {
  DeviceState& d = device();
  std::lock_guard lock(d.mutex);
  return d.failures[static_cast<int>(call)];
}

// A name is given only when dladdr finds a symbol that starts exactly at `kernel`, and it is
// demangled when possible. Otherwise the address is printed with %p. __cxa_demangle returns a
// malloc'd buffer, or null on failure, and free accepts both.
std::string describe_kernel(const void* kernel) {
  Dl_info info{};
  if (kernel != nullptr && dladdr(kernel, &info) != 0 &&
      info.dli_sname != nullptr && info.dli_saddr == kernel) {
    int status = 0;
    char* demangled =
        abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : info.dli_sname;
    std::free(demangled);
    return name;
  }
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "%p", kernel);
  return buffer;
}

// ---------------------------------------------------------------------------
// A grid being run.

struct Job {
  // A copy of the launch, so the job no longer depends on the caller's KernelLaunch after it has
  // been validated.
  detail::KernelLaunch launch;
  std::uint64_t blocks = 0;
  unsigned threads = 0;  // per block
  bool shuffle = false;
  std::uint64_t seed = 0;
  int arch = 0;
  // Guarded by the pool's mutex.
  std::uint64_t next_block = 0;
  std::uint64_t finished_blocks = 0;
};

// ---------------------------------------------------------------------------
// Fibers.

enum class FiberState : std::uint8_t {
  // kReady means queued; kBlockBarrier and kWarpOp mean waiting; kDone means exited. The deadlock
  // report counts fibers by these states.
  kReady,
  kRunning,
  kBlockBarrier,
  kWarpOp,
  kDone,
};

// One CUDA thread: its suspended context, its index, and the arguments and result of the
// warp-level primitive it waits at.
struct Fiber {
  fctx::fcontext_t context = nullptr;
  uint3 index{};
  // The thread's index in the block with x fastest; lane = linear % 32 and warp = linear / 32.
  unsigned linear = 0;
  FiberState state = FiberState::kDone;

  // The warp-level primitive this fiber waits at, and its result.
  WarpOp op = WarpOp::kSync;
  unsigned value_size = 0;
  unsigned mask = 0;
  int lane_arg = 0;
  int width = 0;
  std::uint64_t value = 0;
  std::uint64_t result = 0;

  // Stack, and sanitizer bookkeeping.
  const void* stack_bottom = nullptr;
  std::size_t stack_size = 0;
  void* asan_fake_stack = nullptr;
  void* tsan_fiber = nullptr;
  // Consecutive warp-level primitives of a lane release into alternating tsan_sync bytes, so a
  // lane racing ahead to its next primitive does not release into the byte that slower lanes still
  // acquire from.
  unsigned warp_parity = 0;     // alternates between warp-level primitives
  unsigned group_mask = 0;      // lanes released together with this one
  unsigned group_parities = 0;  // their warp_parity at arrival, by lane
  char tsan_sync[2] = {};       // released into on arrival, by parity
};

// One mmap'd stack, kept by its worker for all later blocks; bottom lies one guard page above
// mapping.
struct Stack {
  char* mapping = nullptr;
  std::size_t mapping_size = 0;
  char* bottom = nullptr;  // lowest usable address
  std::size_t size = 0;
  void* tsan_fiber = nullptr;
};

// Per-warp state for warp-level primitives, all as lane bitmasks.
struct Warp {
  unsigned live = 0;     // lanes that exist and have not exited
  unsigned waiting = 0;  // lanes waiting at a warp-level primitive
  // The mask of every waiting lane, unless `mixed`: lanes wait with
  // different masks (disjoint groups of lanes).
  unsigned common_mask = 0;
  bool mixed = false;
};

// A fixed ring of kMaxThreadsPerBlock fiber pointers. head_ is the next fiber to run and count_
// the number queued; the ring is not cleared between blocks, only reset by clear().
class ReadyQueue {
 public:
  bool empty() const { return count_ == 0; }
  unsigned size() const { return count_; }
  void clear() { head_ = count_ = 0; }
  void push(Fiber* fiber) { slots_[(head_ + count_++) % kCapacity] = fiber; }
  Fiber* pop_front() {
    Fiber* fiber = slots_[head_];
    head_ = (head_ + 1) % kCapacity;
    --count_;
    return fiber;
  }
  // Swaps the i-th queued fiber with the head and pops it, which removes it in constant time. The
  // order of the rest changes, which only matters in shuffle mode, where picks are random anyway.
  Fiber* pop_at(unsigned i) {
    std::swap(slots_[(head_ + i) % kCapacity], slots_[head_]);
    return pop_front();
  }

 private:
  static constexpr unsigned kCapacity = kMaxThreadsPerBlock;
  Fiber* slots_[kCapacity] = {};
  unsigned head_ = 0;
  unsigned count_ = 0;
};

const char* op_name(WarpOp op) {
  switch (op) {
    case WarpOp::kSync: return "__syncwarp";
    case WarpOp::kShflIdx: return "__shfl_sync";
    case WarpOp::kShflUp: return "__shfl_up_sync";
    case WarpOp::kShflDown: return "__shfl_down_sync";
    case WarpOp::kShflXor: return "__shfl_xor_sync";
    case WarpOp::kBallot: return "__ballot_sync";
    case WarpOp::kAny: return "__any_sync";
    case WarpOp::kAll: return "__all_sync";
  }
  return "?";
}

bool is_shuffle(WarpOp op) {
  return op == WarpOp::kShflIdx || op == WarpOp::kShflUp ||
         op == WarpOp::kShflDown || op == WarpOp::kShflXor;
}

// The lane that `lane` reads in a shuffle, or -1 for its own value, as the
// PTX shfl.sync instruction computes it from the operands that CUDA's
// intrinsics pass (c = ((32 - width) << 8) | clamp).
int shuffle_source(WarpOp op, unsigned lane, int lane_arg, int width) {
  // Worked examples. shfl_down with width 32 and b = 1: segmask 0, max_lane 31, so lane 31 gets j
  // = 32 > 31 and keeps its own value. With width 16, lane 15 has max_lane 15, so j = 16 is
  // invalid, while lane 20 has max_lane 31 and reads lane 21. shfl_up with width 16 and b = 1: the
  // bound is the segment base, so lane 16 gets j = 15 < 16 and keeps its own. shfl_idx with width
  // 8, lane 13 and b = 3 reads 8|3 = 11.
  const int b = lane_arg & 31;
  const int segmask = (32 - width) & 31;
  const int clamp = op == WarpOp::kShflUp ? 0 : 31;
  const int self = static_cast<int>(lane);
  const int max_lane = (self & segmask) | (clamp & ~segmask);
  const int min_lane = self & segmask;
  int j = self;
  bool valid = false;
  switch (op) {
    case WarpOp::kShflUp:
      j = self - b;
      valid = j >= max_lane;
      break;
    case WarpOp::kShflDown:
      j = self + b;
      valid = j <= max_lane;
      break;
    case WarpOp::kShflXor:
      j = self ^ b;
      valid = j <= max_lane;
      break;
    case WarpOp::kShflIdx:
      j = min_lane | (b & ~segmask);
      valid = j <= max_lane;
      break;
    default:
      break;
  }
  return valid ? j : -1;
}

// Entry point of every fiber's first run; defined after Worker because it calls into it.
void fiber_main(fctx::transfer_t from);

// The per-OS-thread state of a worker: its fibers, their stacks and the
// block it is running.
class Worker {
 public:
  // Fibers are sized for the largest block once. The OS thread's own stack bounds are recorded in
  // main_ so AddressSanitizer is told the right stack when switching back to host code.
  Worker() {
    fibers_.resize(kMaxThreadsPerBlock);
    // Caches the address of this OS thread's threadIdx; switch_to writes the resumed fiber's index
    // through it.
    thread_index_ = &threadIdx;
    pthread_attr_t attributes;
    if (pthread_getattr_np(pthread_self(), &attributes) == 0) {
      void* address = nullptr;
      std::size_t size = 0;
      pthread_attr_getstack(&attributes, &address, &size);
      main_.stack_bottom = address;
      main_.stack_size = size;
      pthread_attr_destroy(&attributes);
    }
    if (kTsan) main_.tsan_fiber = __tsan_get_current_fiber();
  }

  // Unmaps every stack this worker ever mapped, together with its TSan fiber, and frees its shared
  // memory.
  ~Worker() {
    for (Stack& stack : stacks_) {
      if (stack.tsan_fiber != nullptr) __tsan_destroy_fiber(stack.tsan_fiber);
      munmap(stack.mapping, stack.mapping_size);
    }
    std::free(smem_);
  }

  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // True while a fiber rather than the worker's own context is running, which tells kernel entry
  // points apart from host calls.
  bool in_kernel() const { return current_ != &main_; }
  void* smem() const { return smem_; }

  // Decomposes the linear block number with x fastest. For example, grid (4, 3, 2) and block 17
  // give blockIdx (1, 1, 1).
  void run_block(const Job& job, std::uint64_t linear_block) {
    job_ = &job;
    const dim3 grid = job.launch.grid;
    const dim3 block = job.launch.block;
    blockIdx = uint3{static_cast<unsigned>(linear_block % grid.x),
                     static_cast<unsigned>(linear_block / grid.x % grid.y),
                     static_cast<unsigned>(linear_block / grid.x / grid.y)};
    blockDim = block;
    gridDim = grid;
    detail::tls_arch = job.arch;
    // Must come before the fibers start, since kernels read shared memory through smem() as soon
    // as they run.
    prepare_smem(job.launch.dynamic_smem_bytes);

    const unsigned n = job.threads;
    grow_stacks(n);
    threads_ = n;
    live_ = n;
    at_barrier_ = 0;
    barrier_count_ = 0;
    barrier_parity_ = 0;
    // Marks each warp's existing lanes live. For 40 threads, warp 0 gets 0xffffffff and warp 1,
    // with 8 lanes, gets 0xff.
    for (unsigned w = 0; w < (n + kWarpSize - 1) / kWarpSize; ++w) {
      const unsigned lanes = std::min(kWarpSize, n - w * kWarpSize);
      // A full warp is special-cased because 1u << 32 is undefined.
      warps_[w].live = lanes == kWarpSize ? ~0u : (1u << lanes) - 1;
      warps_[w].waiting = 0;
      warps_[w].mixed = false;
    }
    ready_.clear();
    for (unsigned i = 0; i < n; ++i) {
      Fiber& f = fibers_[i];
      const Stack& stack = stacks_[i];
      f.index = uint3{i % block.x, i / block.x % block.y,
                      i / block.x / block.y};
      f.linear = i;
      f.state = FiberState::kReady;
      // Stack tops are staggered so that the fibers' hot frames do not all
      // compete for the same cache sets.
      const std::size_t stagger = i % kStackColours * kStackColourStep;
      // Each block starts every fiber afresh on its pooled stack at fiber_main; nothing from the
      // previous block's contexts is kept.
      f.context = fctx::make_fcontext(stack.bottom + stack.size - stagger,
                                      stack.size - stagger, &fiber_main);
      f.stack_bottom = stack.bottom;
      f.stack_size = stack.size;
      f.asan_fake_stack = nullptr;
      f.tsan_fiber = stack.tsan_fiber;
      f.warp_parity = 0;
      ready_.push(&f);
    }
    shuffle_ = job.shuffle;
    // The schedule depends only on the launch seed and the block number, not on which worker runs
    // the block or when, so a failing block can be reproduced.
    rng_state_ = splitmix64(job.seed ^ splitmix64(linear_block));

    // Paired with the acquire at the start of every fiber, this makes the host's writes before the
    // block visible to its threads under TSan.
    tsan_release(&block_start_sync_);
    main_.state = FiberState::kRunning;
    // Returns here only once the last fiber has finished and switched back to main_, or never if
    // the block deadlocks (deadlock aborts).
    switch_to(&main_, next_ready(), /*from_done=*/false);
    // Every fiber has finished.
    tsan_acquire(&block_end_sync_);
    detail::tls_arch = 0;  // host code again
    job_ = nullptr;
  }

  // Runs the kernel on the fiber that has just started.
  [[noreturn]] void run_thread(fctx::transfer_t from) {
    // Runs on the fiber's own stack; resumed() first stores the context of the fiber or host that
    // switched here.
    resumed(from);
    Fiber* self = current_;
    self->state = FiberState::kRunning;
    tsan_acquire(&block_start_sync_);
    try {
      // Runs the kernel body for the current thread; the builtins have already been set for it.
      job_->launch.run(job_->launch.bound);
    } catch (const std::exception& e) {
      kernel_error_at("an exception escaped the kernel: %s", e.what());
    } catch (...) {
      kernel_error_at("an exception escaped the kernel");
    }
    // finish never returns; the stack is reused when the next block starts its fibers.
    finish(self);
  }

  // Threads release into block_sync_[parity] before waiting and acquire from the same byte
  // afterwards. The releasing arrival flips barrier_parity_, so threads going on to the next
  // barrier use the other byte and do not mix the two barriers.
  int block_barrier(int predicate) {
    Fiber* self = current_;
    const unsigned parity = barrier_parity_;
    tsan_release(&block_sync_[parity]);
    self->state = FiberState::kBlockBarrier;
    // Counts nonzero predicates; every waiter returns that count once the barrier releases.
    barrier_count_ += predicate != 0;
    // The arrival that completes the barrier queues all waiters, itself included, so wait() may
    // pick this same fiber and go on without a switch.
    if (++at_barrier_ == live_) release_block_barrier();
    wait(self);
    tsan_acquire(&block_sync_[parity]);
    // Cannot be overwritten before this thread returns, since the next release needs this thread
    // to arrive again.
    return barrier_result_;
  }

  // Queues the calling lane at a warp-level primitive; it returns once every live lane named in
  // its mask has arrived and release_warp_group has filled in the result.
  std::uint64_t warp_op(WarpOp op, unsigned mask, std::uint64_t value,
                        unsigned value_size, int lane_arg, int width) {
    Fiber* self = current_;
    const unsigned lane = self->linear % kWarpSize;
    const unsigned w = self->linear / kWarpSize;
    Fiber* const lanes = &fibers_[w * kWarpSize];
    Warp& warp = warps_[w];
    const unsigned bit = 1u << lane;
    // The calling lane must be in its own mask, as CUDA requires; otherwise the kernel is stopped
    // with a message.
    if ((mask & bit) == 0) {
      kernel_error_at("%s with mask 0x%08x, which does not name the calling "
                      "lane %u",
                      op_name(op), mask, lane);
    }
    // The first waiting lane defines the warp's mask. Later lanes with the same mask keep the fast
    // path in release_warp_groups.
    if (warp.waiting == 0) {
      warp.common_mask = mask;
      warp.mixed = false;
    } else if (warp.mixed || mask != warp.common_mask) {
      // Lanes that name each other must use the same mask.
      for (unsigned others = warp.waiting; others != 0; others &= others - 1) {
        const unsigned l = __builtin_ctz(others);
        const Fiber& other = lanes[l];
        // Lanes conflict when either names the other and their masks differ. Disjoint halves
        // 0x0000ffff and 0xffff0000 are allowed and make the warp mixed. Masks 0x3 and 0x1 are not
        // allowed, since lane 0 names lane 1.
        if (((mask >> l) & 1u || (other.mask & bit) != 0) && other.mask != mask) {
          kernel_error_at("lane %u of warp %u is at %s with mask 0x%08x while "
                          "lane %u is at %s with mask 0x%08x",
                          lane, w, op_name(op), mask, l, op_name(other.op),
                          other.mask);
        }
      }
      warp.mixed = true;
    }
    self->op = op;
    self->mask = mask;
    self->value = value;
    self->value_size = value_size;
    self->lane_arg = lane_arg;
    self->width = width;
    self->state = FiberState::kWarpOp;
    // Released at this lane's current parity before it waits; other lanes of its group acquire
    // from this byte after release.
    tsan_release(&self->tsan_sync[self->warp_parity]);
    warp.waiting |= bit;
    // This arrival may complete a group, possibly its own, whose lanes then become ready.
    release_warp_groups(w);
    wait(self);
    if (kTsan) {
      // Acquires from every lane of the released group at the parity that lane had when it
      // arrived, as recorded in group_parities.
      for (unsigned group = self->group_mask; group != 0; group &= group - 1) {
        const unsigned l = __builtin_ctz(group);
        __tsan_acquire(&lanes[l].tsan_sync[(self->group_parities >> l) & 1u]);
      }
    }
    // Flipped only after acquiring, so the next primitive releases into the other byte.
    self->warp_parity ^= 1u;
    return self->result;
  }

  // Public entry for detail::kernel_error; the message is passed through %s so it is never read as
  // a format.
  [[noreturn]] void kernel_error(const char* message) {
    kernel_error_at("%s", message);
  }

 private:
  [[noreturn]] void kernel_error_at(const char* format, ...)
      __attribute__((format(printf, 2, 3))) {
    char message[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(message, sizeof(message), format, args);
    va_end(args);
    // current_ names the offending thread. release_warp_group points it at the mismatching lane
    // before calling.
    const uint3 t = current_->index;
    fatal("%s (kernel %s, block (%u, %u, %u), thread (%u, %u, %u))", message,
          describe_kernel(job_->launch.kernel).c_str(), blockIdx.x, blockIdx.y,
          blockIdx.z, t.x, t.y, t.z);
  }

  // current_ and threadIdx are set before the jump, so the resumed fiber sees its own index at
  // once. A finished fiber passes no fake-stack slot, which lets AddressSanitizer discard that
  // fiber's fake stack.
  void switch_to(Fiber* from, Fiber* to, bool from_done) {
    current_ = to;
    *thread_index_ = to->index;
#if QOR_CPU_ASAN
    __sanitizer_start_switch_fiber(from_done ? nullptr : &from->asan_fake_stack,
                                   to->stack_bottom, to->stack_size);
#else
    (void)from_done;
#endif
    if (kTsan) __tsan_switch_to_fiber(to->tsan_fiber, 1 /* no sync */);
    // The suspended fiber is passed as data, so the resumed side can store the suspended context
    // in that fiber.
    resumed(qor_cpu_jump_fcontext(to->context, from));
  }

  // Completes a switch on the side of the fiber that has been resumed.
  void resumed(fctx::transfer_t from) {
    // The fiber that just suspended is stored with its new context; without this it could not be
    // resumed later.
    static_cast<Fiber*>(from.data)->context = from.fctx;
#if QOR_CPU_ASAN
    __sanitizer_finish_switch_fiber(current_->asan_fake_stack, nullptr,
                                    nullptr);
#endif
  }

  // In the fixed order the queue is FIFO. In shuffle mode a random queued fiber is drawn from the
  // block's generator. Returns null when nothing is ready.
  Fiber* next_ready() {
    if (ready_.empty()) return nullptr;
    if (!shuffle_) return ready_.pop_front();
    rng_state_ = splitmix64(rng_state_);
    return ready_.pop_at(static_cast<unsigned>(rng_state_ % ready_.size()));
  }

  // `self` cannot go on until a barrier releases it.
  void wait(Fiber* self) {
    // With nothing ready, no thread can arrive to release anyone, so the block is reported as
    // deadlocked. If the next ready fiber is self, the caller's own arrival released it.
    Fiber* next = next_ready();
    if (next == nullptr) deadlock();
    if (next != self) switch_to(self, next, /*from_done=*/false);
    self->state = FiberState::kRunning;
  }

  // An exited thread no longer counts as live, either for the block or for its warp.
  [[noreturn]] void finish(Fiber* self) {
    self->state = FiberState::kDone;
    --live_;
    const unsigned w = self->linear / kWarpSize;
    warps_[w].live &= ~(1u << (self->linear % kWarpSize));
    tsan_release(&block_end_sync_);
    // A thread that has exited no longer holds up any barrier.
    if (at_barrier_ != 0 && at_barrier_ == live_) release_block_barrier();
    // Groups that were waiting only for this lane are released, since it is dropped from the live
    // mask.
    release_warp_groups(w);
    Fiber* next = next_ready();
    if (next == nullptr) {
      // Nothing ready while threads remain means every remaining thread waits; with none left,
      // control returns to run_block through main_.
      if (live_ != 0) deadlock();
      next = &main_;
    }
    switch_to(self, next, /*from_done=*/true);
    __builtin_unreachable();
  }

  // Saves the count for the waiters and flips the parity, then queues every waiting fiber in index
  // order.
  void release_block_barrier() {
    barrier_result_ = barrier_count_;
    barrier_count_ = 0;
    at_barrier_ = 0;
    barrier_parity_ ^= 1u;
    for (unsigned i = 0; i < threads_; ++i) {
      if (fibers_[i].state == FiberState::kBlockBarrier) {
        fibers_[i].state = FiberState::kReady;
        ready_.push(&fibers_[i]);
      }
    }
  }

  // Releases every group of lanes of warp `w` whose live lanes have all
  // arrived.
  void release_warp_groups(unsigned w) {
    // With one common mask, the group is that mask limited to live lanes, so lanes that exited are
    // not waited for. For example, mask 0xffffffff with lanes 0-3 exited releases once 0xfffffff0
    // are waiting.
    Warp& warp = warps_[w];
    if (!warp.mixed) {
      const unsigned group = warp.common_mask & warp.live;
      if (warp.waiting != 0 && (warp.waiting & group) == group) {
        release_warp_group(w, group);
      }
      return;
    }
    // With mixed masks, each group is the mask of its lowest waiting lane. Lanes of a group that
    // has not fully arrived are skipped until a later arrival or exit.
    Fiber* const lanes = &fibers_[w * kWarpSize];
    unsigned pending = warp.waiting;
    while (pending != 0) {
      const unsigned group = lanes[__builtin_ctz(pending)].mask & warp.live;
      pending &= ~group;
      if ((warp.waiting & group) == group) release_warp_group(w, group);
    }
  }

  // Fails the kernel when lanes of one group wait at different primitives. All shuffle variants
  // count as one primitive if their value sizes match.
  void release_warp_group(unsigned w, unsigned group) {
    Warp& warp = warps_[w];
    Fiber* const lanes = &fibers_[w * kWarpSize];
    const Fiber& first = lanes[__builtin_ctz(group)];
    unsigned ballot = 0;
    unsigned parities = 0;
    for (unsigned g = group; g != 0; g &= g - 1) {
      const unsigned l = __builtin_ctz(g);
      const Fiber& f = lanes[l];
      const bool same = is_shuffle(f.op)
                            ? is_shuffle(first.op) &&
                                  f.value_size == first.value_size
                            : f.op == first.op;
      if (!same) {
        current_ = &lanes[l];
        kernel_error_at("lanes of warp %u meet at different warp-level "
                        "primitives: lane %u at %s, lane %u at %s",
                        w, first.linear % kWarpSize, op_name(first.op), l,
                        op_name(f.op));
      }
      // Ballot bit l is set when lane l passed a nonzero value; any and all are derived from the
      // same word.
      ballot |= (f.value != 0 ? 1u : 0u) << l;
      parities |= f.warp_parity << l;
    }
    for (unsigned g = group; g != 0; g &= g - 1) {
      const unsigned l = __builtin_ctz(g);
      Fiber& f = lanes[l];
      switch (f.op) {
        case WarpOp::kSync: f.result = 0; break;
        case WarpOp::kBallot: f.result = ballot; break;
        case WarpOp::kAny: f.result = ballot != 0; break;
        // True only when every lane of the group passed a nonzero value; lanes outside the group
        // are ignored.
        case WarpOp::kAll: f.result = ballot == group; break;
        default: {
          // A source lane outside the group (not named in the mask, exited
          // or beyond the block) gives the lane its own value.
          const int source = shuffle_source(f.op, l, f.lane_arg, f.width);
          // Only a source lane inside the group supplies its value; otherwise the lane keeps its
          // own.
          f.result = source >= 0 && ((group >> source) & 1u) != 0
                         ? lanes[source].value
                         : f.value;
          break;
        }
      }
      // Stored for the TSan acquires that the lane makes in warp_op after it wakes.
      f.group_mask = group;
      f.group_parities = parities;
      f.state = FiberState::kReady;
      ready_.push(&f);
    }
    // The group's lanes stop waiting; lanes of other groups keep their bits.
    warp.waiting &= ~group;
  }

  // Aborts with the block's counts by state and, for each warp with waiting lanes, the primitive
  // and mask of its lowest waiting lane.
  [[noreturn]] void deadlock() {
    unsigned exited = 0;
    unsigned at_warp = 0;
    for (unsigned i = 0; i < threads_; ++i) {
      exited += fibers_[i].state == FiberState::kDone;
      at_warp += fibers_[i].state == FiberState::kWarpOp;
    }
    std::string warps;
    for (unsigned w = 0; w * kWarpSize < threads_; ++w) {
      if (warps_[w].waiting == 0) continue;
      const Fiber& f = fibers_[w * kWarpSize + __builtin_ctz(warps_[w].waiting)];
      char line[160];
      std::snprintf(line, sizeof(line),
                    "\n  warp %u: lanes 0x%08x wait at %s with mask 0x%08x; "
                    "live lanes 0x%08x",
                    w, warps_[w].waiting, op_name(f.op), f.mask,
                    warps_[w].live);
      warps += line;
    }
    fatal("kernel %s deadlocked in block (%u, %u, %u): of %u threads, %u "
          "wait at __syncthreads(), %u at warp-level primitives and %u have "
          "exited, and none can go on.%s\nEvery thread of a block that has "
          "not exited must reach __syncthreads(), and every lane named in a "
          "warp-level primitive's mask must reach it: is one of them in "
          "divergent code?",
          describe_kernel(job_->launch.kernel).c_str(), blockIdx.x, blockIdx.y,
          blockIdx.z, threads_, at_barrier_, at_warp, exited, warps.c_str());
  }

  // The pool only grows, so a block never maps more stacks than the largest block seen by this
  // worker needed.
  void grow_stacks(unsigned n) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    while (stacks_.size() < n) {
      Stack stack;
      stack.size = stack_size();
      // The extra page below the stack is made inaccessible, so an overflow faults instead of
      // writing into another mapping.
      stack.mapping_size = stack.size + page;  // with a guard page below
      void* mapping = mmap(nullptr, stack.mapping_size, PROT_READ | PROT_WRITE,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (mapping == MAP_FAILED) fatal("cannot map a fiber stack");
      stack.mapping = static_cast<char*>(mapping);
      mprotect(stack.mapping, page, PROT_NONE);
      stack.bottom = stack.mapping + page;
      if (kTsan) {
        stack.tsan_fiber = __tsan_create_fiber(0);
        char name[32];
        std::snprintf(name, sizeof(name), "cuda thread %zu", stacks_.size());
        __tsan_set_fiber_name(stack.tsan_fiber, name);
      }
      stacks_.push_back(stack);
    }
  }

  // Dynamic shared memory starts with a recognisable garbage pattern, as
  // shared memory is never initialised; under AddressSanitizer the bytes
  // beyond the launch's size are poisoned.
  void prepare_smem(std::size_t bytes) {
    // Reallocates only to grow. Capacity is rounded up to a multiple of 128 with a minimum of 128:
    // 0 bytes gives 128 and 200 gives 256.
    if (smem_ == nullptr || bytes > smem_capacity_) {
      std::free(smem_);
      smem_capacity_ = std::max<std::size_t>(
          (bytes + kSmemAlignment - 1) / kSmemAlignment * kSmemAlignment,
          kSmemAlignment);
      smem_ = static_cast<char*>(
          std::aligned_alloc(kSmemAlignment, smem_capacity_));
      if (smem_ == nullptr) fatal("cannot allocate shared memory");
    }
#if QOR_CPU_ASAN
    ASAN_UNPOISON_MEMORY_REGION(smem_, smem_capacity_);
    // Unpoisoned first, since a previous launch may have poisoned bytes that this one uses.
    ASAN_POISON_MEMORY_REGION(smem_ + bytes, smem_capacity_ - bytes);
#endif
    // Only the launch's own bytes are filled with 0xff.
    std::memset(smem_, 0xff, bytes);
  }

  std::vector<Fiber> fibers_;
  std::vector<Stack> stacks_;
  // One entry per warp of the largest block, 1024 / 32 = 32.
  Warp warps_[kMaxThreadsPerBlock / kWarpSize];
  ReadyQueue ready_;
  // Stands for the worker thread's host context while blocks run; current_ points here outside
  // kernels.
  Fiber main_;  // the worker thread's own context
  Fiber* current_ = &main_;
  uint3* thread_index_ = nullptr;
  const Job* job_ = nullptr;
  unsigned threads_ = 0;
  unsigned live_ = 0;
  unsigned at_barrier_ = 0;
  int barrier_count_ = 0;
  int barrier_result_ = 0;
  unsigned barrier_parity_ = 0;
  bool shuffle_ = false;
  std::uint64_t rng_state_ = 0;
  char* smem_ = nullptr;
  std::size_t smem_capacity_ = 0;
  // One byte per barrier parity; only their addresses matter, as TSan sync objects.
  char block_sync_[2] = {};
  char block_start_sync_ = 0;
  char block_end_sync_ = 0;
};

// The worker of this OS thread, if it is one. Read at every barrier, hence
// the initial-exec model (one instruction instead of a __tls_get_addr call);
// a pointer fits easily in the static TLS that glibc keeps for libraries
// loaded with dlopen.
__attribute__((tls_model("initial-exec"))) thread_local Worker* tls_worker =
    nullptr;

// tls_worker is the worker of the OS thread that runs this fiber, set before any block runs on it.
void fiber_main(fctx::transfer_t from) { tls_worker->run_thread(from); }

// Null on threads that are not workers and in host code of a worker, so kernel entry points can
// reject calls from outside a kernel.
Worker* kernel_worker() {
  Worker* worker = tls_worker;
  return worker != nullptr && worker->in_kernel() ? worker : nullptr;
}

// ---------------------------------------------------------------------------
// The blocks of a grid run on the launching thread and on a pool of helper
// threads; `size` counts both, so with one the launching thread runs every
// block in order.

int default_workers() {
  // hardware_concurrency may return 0 when unknown, which the clamp turns into 1; at most 4
  // workers are used by default.
  const unsigned hardware = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(hardware, 1u, 4u));
}

// The launching thread's own worker, created at its first launch.
Worker& host_worker() {
  // Each launching thread gets its own worker; it is created at the first launch and lives until
  // the thread exits.
  static thread_local std::unique_ptr<Worker> worker;
  if (worker == nullptr) {
    worker = std::make_unique<Worker>();
    tls_worker = worker.get();
  }
  return *worker;
}

class Pool {
 public:
  // Never destroyed: idle helpers stay blocked while the process exits.
  static Pool& get() {
    static Pool* const pool = new Pool;
    return *pool;
  }

  // The launching thread runs blocks itself. Helpers are started lazily at the first run after the
  // pool is created or resized: size_ - 1 of them.
  void run(Job& job) {
    Worker& self = host_worker();
    std::unique_lock lock(mutex_);
    if (helpers_.empty()) {
      for (int i = 1; i < size_; ++i) helpers_.emplace_back([this] { help(); });
    }
    // With one block, or with no helpers, the launching thread runs every block in order and the
    // job is never queued.
    const bool shared = job.blocks > 1 && !helpers_.empty();
    if (shared) {
      queue_.push_back(&job);
      // At most blocks - 1 helpers are woken, since the launching thread takes a block too.
      const std::uint64_t wanted = std::min<std::uint64_t>(job.blocks - 1, helpers_.size());
      for (std::uint64_t i = 0; i < wanted; ++i) work_cv_.notify_one();
    }
    while (job.next_block < job.blocks) {
      const std::uint64_t block = job.next_block++;
      // Taking the last block removes the job from the queue, so no helper is woken for a grid
      // with nothing left.
      if (shared && job.next_block == job.blocks) std::erase(queue_, &job);
      lock.unlock();
      self.run_block(job, block);
      lock.lock();
      ++job.finished_blocks;
    }
    // The job lives on the caller's stack, so run must not return while a helper still runs one of
    // its blocks.
    done_cv_.wait(lock, [&] { return job.finished_blocks == job.blocks; });
  }

  // Stops and joins every helper, outside the lock so they can exit. The new size applies at the
  // next run, which starts new helpers; a count of 0 or less means the default.
  void resize(int count) {
    std::vector<std::thread> helpers;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      helpers.swap(helpers_);
    }
    work_cv_.notify_all();
    for (std::thread& helper : helpers) helper.join();
    std::lock_guard lock(mutex_);
    stopping_ = false;
    size_ = count > 0 ? count : default_workers();
  }

  int size() {
    std::lock_guard lock(mutex_);
    return size_;
  }

 private:
  // Each helper owns one Worker, reused for every block it takes. It runs blocks of the front job
  // until resize sets stopping_.
  void help() {
    auto worker = std::make_unique<Worker>();
    tls_worker = worker.get();
    std::unique_lock lock(mutex_);
    while (true) {
      work_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) break;
      Job* job = queue_.front();
      const std::uint64_t block = job->next_block++;
      // The helper that takes the last block removes the job, exactly as Pool::run does.
      if (job->next_block == job->blocks) queue_.pop_front();
      lock.unlock();
      worker->run_block(*job, block);
      lock.lock();
      // Only the last finished block wakes the launching thread.
      if (++job->finished_blocks == job->blocks) done_cv_.notify_all();
    }
    tls_worker = nullptr;
  }

  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<Job*> queue_;  // grids with blocks left for helpers
  std::vector<std::thread> helpers_;
  int size_ = default_workers();
  bool stopping_ = false;
};

// The thread count is computed in 64 bits so large dimensions cannot wrap. For example, block (32,
// 32, 2) has 2048 threads and is an invalid configuration, while an oversized dynamic shared
// memory request gives invalid value.
cudaError_t validate(const detail::KernelLaunch& launch, std::size_t smem_limit) {
  const dim3 b = launch.block;
  const dim3 g = launch.grid;
  if (b.x == 0 || b.y == 0 || b.z == 0 || g.x == 0 || g.y == 0 || g.z == 0 ||
      b.x > kMaxBlockDimXY || b.y > kMaxBlockDimXY || b.z > kMaxBlockDimZ ||
      std::uint64_t{b.x} * b.y * b.z > kMaxThreadsPerBlock ||
      g.x > kMaxGridDimX || g.y > kMaxGridDimYZ || g.z > kMaxGridDimYZ) {
    return cudaErrorInvalidConfiguration;
  }
  if (launch.dynamic_smem_bytes > smem_limit) return cudaErrorInvalidValue;
  return cudaSuccess;
}

struct ErrorText {
  cudaError_t code;
  const char* name;
  const char* text;
};

// Code, name and text for each error the device can report; looked up by cudaGetErrorString and
// cudaGetErrorName.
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

// A linear search, since the table is short; codes not listed give null.
const ErrorText* find_error(cudaError_t error) {
  for (const ErrorText& entry : kErrorTexts) {
    if (entry.code == error) return &entry;
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Kernel-facing entry points (cuda.h).

#pragma GCC visibility push(default)

void* detail::dynamic_smem() noexcept {
  // The current block's dynamic shared memory, the same pointer for every thread of the block.
  Worker* worker = kernel_worker();
  if (worker == nullptr) fatal("QOR_DYNAMIC_SMEM used outside a kernel");
  return worker->smem();
}

// Called for __syncthreads and its variants; stops the process when not called from a kernel
// thread.
int detail::block_barrier(int predicate) noexcept {
  Worker* worker = kernel_worker();
  if (worker == nullptr) fatal("__syncthreads() called outside a kernel");
  return worker->block_barrier(predicate);
}

// Stops the process with the primitive's name when not called from a kernel thread.
std::uint64_t detail::warp_op(WarpOp op, unsigned mask, std::uint64_t value,
                              unsigned value_size, int lane_arg,
                              int width) noexcept {
  Worker* worker = kernel_worker();
  if (worker == nullptr) fatal("%s called outside a kernel", op_name(op));
  return worker->warp_op(op, mask, value, value_size, lane_arg, width);
}

// Outside a kernel the message is printed without a kernel or thread.
void detail::kernel_error(const char* message) noexcept {
  Worker* worker = kernel_worker();
  if (worker == nullptr) fatal("%s", message);
  worker->kernel_error(message);
}

// Validates and records the launch under the device mutex, then runs every block before returning,
// so launches are synchronous.
void detail::launch(const KernelLaunch& launch) noexcept {
  if (kernel_worker() != nullptr) {
    detail::kernel_error("kernels cannot be launched from device code");
  }
  Job job;
  job.launch = launch;
  {
    DeviceState& d = device();
    std::lock_guard lock(d.mutex);
    const auto attribute = d.max_dynamic_smem.find(launch.kernel);
    // Without an attribute, the per-block limit applies. With one, the attribute is clamped by the
    // opt-in limit, which may have been lowered after the attribute was set.
    const int limit =
        attribute == d.max_dynamic_smem.end()
            ? d.config.max_shared_memory_per_block
            : std::min(attribute->second,
                       d.config.max_shared_memory_per_block_optin);
    const cudaError_t error =
        validate(launch, static_cast<std::size_t>(std::max(limit, 0)));
    if (error != cudaSuccess) {
      // A rejected launch is counted, sets this thread's last error and runs nothing; stats.last
      // keeps the last successful launch.
      ++d.stats.failed_launches;
      last_error = error;
      return;
    }
    ++d.stats.launches;
    d.stats.last = LaunchRecord{launch.kernel, launch.grid, launch.block,
                                launch.dynamic_smem_bytes, launch.stream};
    // In count-only mode the launch is validated and recorded but no block runs.
    if (d.count_only) return;
    job.shuffle = d.shuffle;
    // Each launch gets a distinct seed from the shuffle seed and the launch count, even when
    // shuffling is off.
    job.seed = splitmix64(d.shuffle_seed ^ splitmix64(d.shuffle_launches++));
    // For example, compute capability 9.0 gives 900 and 8.6 gives 860.
    job.arch = d.config.compute_capability_major * 100 +
               d.config.compute_capability_minor * 10;
  }
  // Computed in 64 bits, since the largest grid, 0x7fffffff * 65535 * 65535 blocks, exceeds 32
  // bits.
  job.blocks = std::uint64_t{launch.grid.x} * launch.grid.y * launch.grid.z;
  job.threads = launch.block.x * launch.block.y * launch.block.z;
  Pool::get().run(job);
}

// ---------------------------------------------------------------------------
// Control API (control.h).

DeviceConfig device_config() {
  DeviceState& d = device();
  std::lock_guard lock(d.mutex);
  return d.config;
}

// Requires positive limits and counts, a non-negative minor version, and a per-block limit no
// larger than the opt-in limit; a rejected configuration leaves the current one unchanged.
bool set_device_config(const DeviceConfig& config) {
  if (config.max_shared_memory_per_block_optin <= 0 ||
      config.max_shared_memory_per_block <= 0 ||
      config.max_shared_memory_per_block >
          config.max_shared_memory_per_block_optin ||
      config.compute_capability_major <= 0 ||
      config.compute_capability_minor < 0 ||
      config.multiprocessor_count <= 0) {
    return false;
  }
  DeviceState& d = device();
  std::lock_guard lock(d.mutex);
  d.config = config;
  return true;
}

// Per-kernel dynamic shared memory limits are kept; only clear_function_attributes removes them.
// last_error is cleared for the calling thread only.
void reset() {
  {
    DeviceState& d = device();
    std::lock_guard lock(d.mutex);
    d.config = DeviceConfig{};
    d.shuffle = false;
    d.shuffle_seed = 0;
    d.shuffle_launches = 0;
    d.count_only = false;
    d.stats = LaunchStats{};
    std::fill(std::begin(d.failures), std::end(d.failures), cudaSuccess);
  }
  last_error = cudaSuccess;
}

void clear_function_attributes() {
  DeviceState& d = device();
  std::lock_guard lock(d.mutex);
  d.max_dynamic_smem.clear();
}

// Restarts the launch counter, so the same seed reproduces the same sequence of block schedules.
void set_shuffle(bool enabled, std::uint64_t seed) {
  DeviceState& d = device();
  std::lock_guard lock(d.mutex);
  d.shuffle = enabled;
  d.shuffle_seed = seed;
  d.shuffle_launches = 0;
}

bool shuffle_enabled() {
  DeviceState& d = device();
  std::lock_guard lock(d.mutex);
  return d.shuffle;
}

void set_worker_threads(int count) { Pool::get().resize(count); }

int worker_threads() { return Pool::get().size(); }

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

std::string kernel_name(const void* kernel) { return describe_kernel(kernel); }

void set_failure(Call call, cudaError_t error) {
  DeviceState& d = device();
  std::lock_guard lock(d.mutex);
  d.failures[static_cast<int>(call)] = error;
}

void clear_failures() {
  DeviceState& d = device();
  std::lock_guard lock(d.mutex);
  std::fill(std::begin(d.failures), std::end(d.failures), cudaSuccess);
}

}  // namespace qor::cpu

// ---------------------------------------------------------------------------
// CUDA runtime functions (definitions of the toolkit's prototypes).

using qor::cpu::Call;
using qor::cpu::device;
using qor::cpu::injected_failure;
using qor::cpu::record_error;

// Returns the calling thread's last error and clears it, as the CUDA runtime does.
cudaError_t cudaGetLastError() {
  const cudaError_t error = qor::cpu::last_error;
  qor::cpu::last_error = cudaSuccess;
  return error;
}

// Like cudaGetLastError, but leaves the error set.
cudaError_t cudaPeekAtLastError() { return qor::cpu::last_error; }

// Codes not in the table get a fixed text instead of null.
const char* cudaGetErrorString(cudaError_t error) {
  const auto* entry = qor::cpu::find_error(error);
  return entry != nullptr ? entry->text : "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error) {
  const auto* entry = qor::cpu::find_error(error);
  return entry != nullptr ? entry->name : "unrecognized error code";
}

cudaError_t cudaGetDeviceCount(int* count) {
  // There is always exactly one device, number 0.
  if (count == nullptr) return record_error(cudaErrorInvalidValue);
  *count = 1;
  return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
  // An injected failure is reported before the argument checks, so it takes effect even with valid
  // arguments.
  const cudaError_t failure = injected_failure(Call::kGetDevice);
  if (failure != cudaSuccess) return record_error(failure);
  if (device == nullptr) return record_error(cudaErrorInvalidValue);
  *device = 0;
  return cudaSuccess;
}

// Only device 0 exists; selecting it has no effect.
cudaError_t cudaSetDevice(int device) {
  return device == 0 ? cudaSuccess : record_error(cudaErrorInvalidDevice);
}

cudaError_t cudaDeviceGetAttribute(int* value, cudaDeviceAttr attr,
                                   int device_ordinal) {
  const cudaError_t failure = injected_failure(Call::kDeviceGetAttribute);
  if (failure != cudaSuccess) return record_error(failure);
  if (value == nullptr) return record_error(cudaErrorInvalidValue);
  if (device_ordinal != 0) return record_error(cudaErrorInvalidDevice);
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
    // Attributes not listed are rejected as invalid values.
    default: return record_error(cudaErrorInvalidValue);
  }
  return cudaSuccess;
}

cudaError_t cudaFuncSetAttribute(const void* func, cudaFuncAttribute attr,
                                 int value) {
  if (func == nullptr) return record_error(cudaErrorInvalidDeviceFunction);
  auto& d = device();
  std::lock_guard lock(d.mutex);
  switch (attr) {
    case cudaFuncAttributeMaxDynamicSharedMemorySize:
      // Values from 0 up to the current opt-in limit are stored; launch clamps them again by the
      // opt-in limit in force at launch.
      if (value < 0 || value > d.config.max_shared_memory_per_block_optin) {
        return record_error(cudaErrorInvalidValue);
      }
      d.max_dynamic_smem[func] = value;
      return cudaSuccess;
    case cudaFuncAttributePreferredSharedMemoryCarveout:
      // A carveout from -1 to 100 is accepted and has no effect.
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

// Launches have already finished when they return, so only an injected failure can make this fail.
cudaError_t cudaDeviceSynchronize() {
  const cudaError_t failure = injected_failure(Call::kDeviceSynchronize);
  return failure != cudaSuccess ? record_error(failure) : cudaSuccess;
}

// Streams need no synchronisation, since each launch completes before detail::launch returns.
cudaError_t cudaStreamSynchronize(cudaStream_t) { return cudaSuccess; }

// Device memory is host memory.
cudaError_t cudaMalloc(void** pointer, size_t size) {
  if (pointer == nullptr) return record_error(cudaErrorInvalidValue);
  *pointer = size == 0 ? nullptr : std::aligned_alloc(256, (size + 255) / 256 * 256);
  return size == 0 || *pointer != nullptr
             ? cudaSuccess
             : record_error(cudaErrorMemoryAllocation);
}

cudaError_t cudaFree(void* pointer) {
  // Memory from cudaMalloc came from aligned_alloc, so free releases it.
  std::free(pointer);
  return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count,
                       cudaMemcpyKind) {
  // memmove also handles overlapping ranges; the copy kind is ignored, since device and host
  // memory are the same.
  if (count != 0) std::memmove(dst, src, count);
  return cudaSuccess;
}

cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count,
                            cudaMemcpyKind kind, cudaStream_t) {
  // Performed at once, so the copy has finished when the call returns.
  return cudaMemcpy(dst, src, count, kind);
}

cudaError_t cudaMemset(void* pointer, int value, size_t count) {
  // Zero counts are skipped; any other count is set at once.
  if (count != 0) std::memset(pointer, value, count);
  return cudaSuccess;
}

cudaError_t cudaMemsetAsync(void* pointer, int value, size_t count,
                            cudaStream_t) {
  return cudaMemset(pointer, value, count);
}

#pragma GCC visibility pop
