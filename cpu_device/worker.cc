// Fibers and the worker that runs blocks on one OS thread (see worker.h), and
// the kernel-facing entry points of cuda.h.
#include "cpu_device/worker.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
#define QOR_CPU_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QOR_CPU_ASAN 1
#endif
#endif
#ifndef QOR_CPU_ASAN
#define QOR_CPU_ASAN 0
#endif

#if QOR_CPU_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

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
static boost::context::detail::transfer_t qor_cpu_jump_fcontext(
    boost::context::detail::fcontext_t to, void* data) {
  return boost::context::detail::jump_fcontext(to, data);
}
#endif

// Builtin variables (declared in cuda.h).
#pragma GCC visibility push(default)
__thread uint3 threadIdx;
__thread uint3 blockIdx;
__thread dim3 blockDim;
__thread dim3 gridDim;
__thread int qor::cpu::detail::tls_arch = 0;
#pragma GCC visibility pop

namespace qor::cpu::rt {

using detail::WarpOp;

__attribute__((tls_model("initial-exec"))) thread_local Worker* tls_worker = nullptr;

namespace {

// Fiber stacks are generous: kernels may keep arrays in local memory, and
// sanitizers enlarge frames.
constexpr std::size_t kBaseStackSize = std::size_t{512} << 10;

constexpr std::size_t kStackColours = 256;
constexpr std::size_t kStackColourStep = 5 * 64;  // cache lines, odd count

constexpr std::size_t kSmemAlignment = 128;

// What shared memory holds where nothing has been written yet, and where an
// asynchronous copy has not landed: NaN as floating point, -1 as integers.
constexpr unsigned char kPoison = 0xff;

std::size_t stack_size() {
  if (QOR_CPU_ASAN) return kBaseStackSize * 4;
  if (kTsan) return kBaseStackSize * 2;
  return kBaseStackSize;
}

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

void fiber_main(fctx::transfer_t from) { tls_worker->run_thread(from); }

}  // namespace

Worker::Worker() {
  fibers_.resize(kMaxThreadsPerBlock);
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

Worker::~Worker() {
  for (Stack& stack : stacks_) {
    if (stack.tsan_fiber != nullptr) __tsan_destroy_fiber(stack.tsan_fiber);
    munmap(stack.mapping, stack.mapping_size);
  }
  std::free(smem_);
}

void Worker::run_block(const Job& job, std::uint64_t linear_block) {
  job_ = &job;
  const dim3 grid = job.launch.grid;
  const dim3 block = job.launch.block;
  blockIdx = uint3{static_cast<unsigned>(linear_block % grid.x),
                   static_cast<unsigned>(linear_block / grid.x % grid.y),
                   static_cast<unsigned>(linear_block / grid.x / grid.y)};
  blockDim = block;
  gridDim = grid;
  detail::tls_arch = job.arch;
  prepare_smem(job.launch.dynamic_smem_bytes);

  const unsigned n = job.threads;
  const unsigned warps = (n + kWarpSize - 1) / kWarpSize;
  grow_stacks(n);
  threads_ = n;
  live_ = n;
  at_barrier_ = 0;
  barrier_count_ = 0;
  barrier_parity_ = 0;
  for (unsigned w = 0; w < warps; ++w) {
    const unsigned lanes = std::min(kWarpSize, n - w * kWarpSize);
    warps_[w].live = lanes == kWarpSize ? ~0u : (1u << lanes) - 1;
    warps_[w].waiting = 0;
    warps_[w].mixed = false;
  }
  scheduler_.start(job.schedule, splitmix64(job.seed ^ splitmix64(linear_block)), warps);
  for (unsigned i = 0; i < n; ++i) {
    Fiber& f = fibers_[i];
    const Stack& stack = stacks_[i];
    f.index = uint3{i % block.x, i / block.x % block.y, i / block.x / block.y};
    f.linear = i;
    // Stack tops are staggered so that the fibers' hot frames do not all
    // compete for the same cache sets.
    const std::size_t stagger = i % kStackColours * kStackColourStep;
    f.context = fctx::make_fcontext(stack.bottom + stack.size - stagger,
                                    stack.size - stagger, &fiber_main);
    f.stack_bottom = stack.bottom;
    f.stack_size = stack.size;
    f.asan_fake_stack = nullptr;
    f.tsan_fiber = stack.tsan_fiber;
    f.warp_parity = 0;
    f.copies.clear();
    f.commits = 0;
  }
  if (kProfile && job.profile != nullptr) {
    recorder_.start(job.profile, n, smem_, job.launch.dynamic_smem_bytes);
  }
  for (unsigned k = 0; k < n; ++k) make_ready(&fibers_[scheduler_.reverse() ? n - 1 - k : k]);

  tsan_release(&block_start_sync_);
  main_.state = FiberState::kRunning;
  switch_to(&main_, scheduler_.pop(), /*from_done=*/false);
  // Every fiber has finished.
  tsan_acquire(&block_end_sync_);
  if (kProfile && recorder_.active()) recorder_.finish();
  detail::tls_arch = 0;  // host code again
  job_ = nullptr;
}

void Worker::run_thread(fctx::transfer_t from) {
  resumed(from);
  Fiber* self = current_;
  self->state = FiberState::kRunning;
  tsan_acquire(&block_start_sync_);
  try {
    job_->launch.run(job_->launch.bound);
  } catch (const std::exception& e) {
    kernel_error_at("an exception escaped the kernel: %s", e.what());
  } catch (...) {
    kernel_error_at("an exception escaped the kernel");
  }
  if (!self->copies.empty()) {
    kernel_error_at("the thread ends with asynchronous copies that no wait "
                    "has covered (%zu): every __pipeline_memcpy_async must be "
                    "committed and waited for by __pipeline_wait_prior",
                    self->copies.size());
  }
  finish(self);
}

int Worker::block_barrier(int predicate) {
  Fiber* self = current_;
  const unsigned parity = barrier_parity_;
  tsan_release(&block_sync_[parity]);
  self->state = FiberState::kBlockBarrier;
  barrier_count_ += predicate != 0;
  if (++at_barrier_ == live_) release_block_barrier();
  wait(self);
  tsan_acquire(&block_sync_[parity]);
  return barrier_result_;
}

std::uint64_t Worker::warp_op(WarpOp op, unsigned mask, std::uint64_t value,
                              unsigned value_size, int lane_arg, int width) {
  Fiber* self = current_;
  const unsigned lane = self->linear % kWarpSize;
  const unsigned w = self->linear / kWarpSize;
  Fiber* const lanes = &fibers_[w * kWarpSize];
  Warp& warp = warps_[w];
  const unsigned bit = 1u << lane;
  if ((mask & bit) == 0) {
    kernel_error_at("%s with mask 0x%08x, which does not name the calling "
                    "lane %u",
                    op_name(op), mask, lane);
  }
  if (warp.waiting == 0) {
    warp.common_mask = mask;
    warp.mixed = false;
  } else if (warp.mixed || mask != warp.common_mask) {
    // Lanes that name each other must use the same mask.
    for (unsigned others = warp.waiting; others != 0; others &= others - 1) {
      const unsigned l = __builtin_ctz(others);
      const Fiber& other = lanes[l];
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
  // Only __syncwarp orders memory between lanes; shuffles and votes deliver
  // their own values and nothing else.
  const bool sync = op == WarpOp::kSync;
  if (sync) tsan_release(&self->tsan_sync[self->warp_parity]);
  warp.waiting |= bit;
  release_warp_groups(w);
  wait(self);
  if (sync && kTsan) {
    for (unsigned group = self->group_mask; group != 0; group &= group - 1) {
      const unsigned l = __builtin_ctz(group);
      __tsan_acquire(&lanes[l].tsan_sync[(self->group_parities >> l) & 1u]);
    }
  }
  if (sync) self->warp_parity ^= 1u;
  return self->result;
}

namespace {

void land(PendingCopy& c) {
  tsan_read(c.src, c.bytes);
  tsan_write(c.dst, c.bytes + c.zfill);
  std::memcpy(c.dst, c.src, c.bytes);
  std::memset(static_cast<char*>(c.dst) + c.bytes, 0, c.zfill);
  c.landed = true;
}

}  // namespace

void Worker::copy_async(void* dst, const void* src, std::size_t bytes, std::size_t zfill,
                        const void* site) {
  Fiber* self = current_;
  if (kProfile && recorder_.active()) {
    // One instruction: a global read of the copied bytes (zero-filled bytes
    // are not read) and a shared write of the whole destination.
    const bool read = bytes != 0 && recorder_.record(self->linear, site,
                                                     reinterpret_cast<std::uintptr_t>(src),
                                                     bytes, AccessKind::kAsync);
    recorder_.record(self->linear, site, reinterpret_cast<std::uintptr_t>(dst), bytes + zfill,
                     AccessKind::kAsync, /*paired=*/read);
  }
  // The destination is written from now until the copy lands.
  tsan_write(dst, bytes + zfill);
  std::memset(dst, kPoison, bytes + zfill);
  self->copies.push_back(PendingCopy{dst, src, static_cast<std::uint32_t>(bytes),
                                     static_cast<std::uint32_t>(zfill), self->commits, false});
}

// Completes, in issue order, every copy of a committed group but the
// `pending_groups` most recent.
void Worker::pipeline_wait_prior(std::size_t pending_groups) {
  Fiber* self = current_;
  if (self->commits <= pending_groups) return;
  const std::uint64_t complete_below = self->commits - pending_groups;
  auto keep = self->copies.begin();
  for (PendingCopy& c : self->copies) {
    if (c.group >= complete_below) {
      *keep++ = c;
    } else if (!c.landed) {
      land(c);
    }
  }
  self->copies.erase(keep, self->copies.end());
}

// In seeded schedules a pending copy lands at a random moment before its
// wait: here, whenever its thread suspends or resumes, each one with
// probability one half.
void Worker::land_some_copies(Fiber* self) {
  if (self->copies.empty() || !scheduler_.seeded()) return;
  for (PendingCopy& c : self->copies) {
    if (!c.landed && scheduler_.coin()) land(c);
  }
}

void Worker::kernel_error(const char* message) { kernel_error_at("%s", message); }

void Worker::kernel_error_at(const char* format, ...) {
  char message[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof(message), format, args);
  va_end(args);
  const uint3 t = current_->index;
  fatal("%s (kernel %s, block (%u, %u, %u), thread (%u, %u, %u))", message,
        describe_kernel(job_->launch.kernel).c_str(), blockIdx.x, blockIdx.y,
        blockIdx.z, t.x, t.y, t.z);
}

void Worker::switch_to(Fiber* from, Fiber* to, bool from_done) {
  current_ = to;
  *thread_index_ = to->index;
#if QOR_CPU_ASAN
  __sanitizer_start_switch_fiber(from_done ? nullptr : &from->asan_fake_stack,
                                 to->stack_bottom, to->stack_size);
#else
  (void)from_done;
#endif
  if (kTsan) __tsan_switch_to_fiber(to->tsan_fiber, 1 /* no sync */);
  resumed(qor_cpu_jump_fcontext(to->context, from));
}

// Completes a switch on the side of the fiber that has been resumed.
void Worker::resumed(fctx::transfer_t from) {
  static_cast<Fiber*>(from.data)->context = from.fctx;
#if QOR_CPU_ASAN
  __sanitizer_finish_switch_fiber(current_->asan_fake_stack, nullptr, nullptr);
#endif
}

void Worker::make_ready(Fiber* fiber) {
  fiber->state = FiberState::kReady;
  scheduler_.push(fiber, fiber->linear / kWarpSize);
}

// `self` cannot go on until a barrier releases it.
void Worker::wait(Fiber* self) {
  land_some_copies(self);
  Fiber* next = scheduler_.pop();
  if (next == nullptr) deadlock();
  if (next != self) switch_to(self, next, /*from_done=*/false);
  self->state = FiberState::kRunning;
  land_some_copies(self);
}

void Worker::finish(Fiber* self) {
  self->state = FiberState::kDone;
  --live_;
  const unsigned w = self->linear / kWarpSize;
  warps_[w].live &= ~(1u << (self->linear % kWarpSize));
  tsan_release(&block_end_sync_);
  // A thread that has exited no longer holds up any barrier.
  if (at_barrier_ != 0 && at_barrier_ == live_) release_block_barrier();
  release_warp_groups(w);
  Fiber* next = scheduler_.pop();
  if (next == nullptr) {
    if (live_ != 0) deadlock();
    next = &main_;
  }
  switch_to(self, next, /*from_done=*/true);
  __builtin_unreachable();
}

void Worker::release_block_barrier() {
  if (kProfile && recorder_.active()) recorder_.barrier();
  barrier_result_ = barrier_count_;
  barrier_count_ = 0;
  at_barrier_ = 0;
  barrier_parity_ ^= 1u;
  scheduler_.barrier_released();
  const bool reverse = scheduler_.reverse();
  for (unsigned k = 0; k < threads_; ++k) {
    Fiber& f = fibers_[reverse ? threads_ - 1 - k : k];
    if (f.state == FiberState::kBlockBarrier) make_ready(&f);
  }
}

// Releases every group of lanes of warp `w` whose live lanes have all
// arrived.
void Worker::release_warp_groups(unsigned w) {
  Warp& warp = warps_[w];
  if (!warp.mixed) {
    const unsigned group = warp.common_mask & warp.live;
    if (warp.waiting != 0 && (warp.waiting & group) == group) {
      release_warp_group(w, group);
    }
    return;
  }
  Fiber* const lanes = &fibers_[w * kWarpSize];
  unsigned pending = warp.waiting;
  while (pending != 0) {
    const unsigned group = lanes[__builtin_ctz(pending)].mask & warp.live;
    pending &= ~group;
    if ((warp.waiting & group) == group) release_warp_group(w, group);
  }
}

void Worker::release_warp_group(unsigned w, unsigned group) {
  Warp& warp = warps_[w];
  Fiber* const lanes = &fibers_[w * kWarpSize];
  const Fiber& first = lanes[__builtin_ctz(group)];
  unsigned ballot = 0;
  unsigned parities = 0;
  for (unsigned g = group; g != 0; g &= g - 1) {
    const unsigned l = __builtin_ctz(g);
    const Fiber& f = lanes[l];
    const bool same = is_shuffle(f.op)
                          ? is_shuffle(first.op) && f.value_size == first.value_size
                          : f.op == first.op;
    if (!same) {
      current_ = &lanes[l];
      kernel_error_at("lanes of warp %u meet at different warp-level "
                      "primitives: lane %u at %s, lane %u at %s",
                      w, first.linear % kWarpSize, op_name(first.op), l,
                      op_name(f.op));
    }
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
      case WarpOp::kAll: f.result = ballot == group; break;
      default: {
        // A source lane outside the group (not named in the mask, exited
        // or beyond the block) gives the lane its own value.
        const int source = shuffle_source(f.op, l, f.lane_arg, f.width);
        f.result = source >= 0 && ((group >> source) & 1u) != 0
                       ? lanes[source].value
                       : f.value;
        break;
      }
    }
    f.group_mask = group;
    f.group_parities = parities;
  }
  const bool reverse = scheduler_.reverse();
  for (unsigned g = group; g != 0;) {
    const unsigned l = reverse ? 31 - __builtin_clz(g) : __builtin_ctz(g);
    g &= ~(1u << l);
    make_ready(&lanes[l]);
  }
  warp.waiting &= ~group;
}

void Worker::deadlock() {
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
                  w, warps_[w].waiting, op_name(f.op), f.mask, warps_[w].live);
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

void Worker::grow_stacks(unsigned n) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  while (stacks_.size() < n) {
    Stack stack;
    stack.size = stack_size();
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

// Dynamic shared memory starts with the poison pattern, as shared memory is
// never initialised; under AddressSanitizer the bytes beyond the launch's
// size are poisoned.
void Worker::prepare_smem(std::size_t bytes) {
  if (smem_ == nullptr || bytes > smem_capacity_) {
    std::free(smem_);
    smem_capacity_ = std::max<std::size_t>(
        (bytes + kSmemAlignment - 1) / kSmemAlignment * kSmemAlignment, kSmemAlignment);
    smem_ = static_cast<char*>(std::aligned_alloc(kSmemAlignment, smem_capacity_));
    if (smem_ == nullptr) fatal("cannot allocate shared memory");
  }
#if QOR_CPU_ASAN
  ASAN_UNPOISON_MEMORY_REGION(smem_, smem_capacity_);
  ASAN_POISON_MEMORY_REGION(smem_ + bytes, smem_capacity_ - bytes);
#endif
  std::memset(smem_, kPoison, bytes);
}

namespace {

Worker* kernel_worker() {
  Worker* worker = tls_worker;
  return worker != nullptr && worker->in_kernel() ? worker : nullptr;
}

Worker& kernel_worker(const char* what) {
  Worker* worker = kernel_worker();
  if (worker == nullptr) fatal("%s called outside a kernel", what);
  return *worker;
}

}  // namespace

}  // namespace qor::cpu::rt

// ---------------------------------------------------------------------------
// Kernel-facing entry points (cuda.h).

namespace qor::cpu::detail {

using rt::kernel_worker;

void* dynamic_smem() noexcept { return kernel_worker("QOR_DYNAMIC_SMEM").smem(); }

int block_barrier(int predicate) noexcept {
  return kernel_worker("__syncthreads()").block_barrier(predicate);
}

std::uint64_t warp_op(WarpOp op, unsigned mask, std::uint64_t value, unsigned value_size,
                      int lane_arg, int width) noexcept {
  rt::Worker* worker = kernel_worker();
  if (worker == nullptr) rt::fatal("%s called outside a kernel", rt::op_name(op));
  return worker->warp_op(op, mask, value, value_size, lane_arg, width);
}

void copy_async(void* dst, const void* src, std::size_t bytes, std::size_t zfill) noexcept {
  kernel_worker("__pipeline_memcpy_async")
      .copy_async(dst, src, bytes, zfill, __builtin_return_address(0));
}

void pipeline_commit() noexcept { kernel_worker("__pipeline_commit").pipeline_commit(); }

void pipeline_wait_prior(std::size_t pending_groups) noexcept {
  kernel_worker("__pipeline_wait_prior").pipeline_wait_prior(pending_groups);
}

void kernel_error(const char* message) noexcept {
  rt::Worker* worker = kernel_worker();
  if (worker == nullptr) rt::fatal("%s", message);
  worker->kernel_error(message);
}

}  // namespace qor::cpu::detail
