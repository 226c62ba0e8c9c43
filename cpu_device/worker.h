// Fibers and the worker that runs blocks on one OS thread.
//
// Every CUDA thread of a block is a fiber with its own pooled stack. A fiber
// runs until it waits at a barrier or a warp-level primitive, or exits, then
// switches directly to the next ready fiber, which the scheduler picks
// (schedule.h). Barriers are released eagerly: the arrival (or exit) that
// completes a barrier makes its waiters ready, so if a fiber has to wait and
// nothing is ready, the block can never finish and the kernel is reported as
// deadlocked.
//
// Asynchronous copies (__pipeline_memcpy_async) are kept per fiber until a
// __pipeline_wait_prior covers their group; until they land, their
// destination holds the poison pattern. In seeded schedules each pending copy
// may also land earlier, whenever its fiber suspends or resumes. A fiber that
// exits with a copy that no wait has covered is a kernel error, whether or not
// it has landed.
//
// ThreadSanitizer sees every fiber as a thread. The only happens-before edges
// between the threads of a block are the ones CUDA guarantees: block
// barriers, __syncwarp, and the start and end of a block. Shuffles and votes
// order nothing but their own values, so a lane reading what another wrote
// without __syncwarp is reported.
#pragma once

#include <boost/context/detail/fcontext.hpp>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cpu_device/profile.h"
#include "cpu_device/schedule.h"
#include "cpu_device/state.h"

namespace qor::cpu::rt {

namespace fctx = boost::context::detail;

enum class FiberState : std::uint8_t {
  kReady,
  kRunning,
  kBlockBarrier,
  kWarpOp,
  kDone,
};

// An asynchronous copy that no wait has covered yet. In seeded schedules it
// may have landed already.
struct PendingCopy {
  void* dst;
  const void* src;
  std::uint32_t bytes;  // copied from src
  std::uint32_t zfill;  // zeros after them
  std::uint64_t group;  // the number of commits before it was issued
  bool landed;
};

struct Fiber {
  fctx::fcontext_t context = nullptr;
  uint3 index{};
  unsigned linear = 0;
  FiberState state = FiberState::kDone;

  // The warp-level primitive this fiber waits at, and its result.
  detail::WarpOp op = detail::WarpOp::kSync;
  unsigned value_size = 0;
  unsigned mask = 0;
  int lane_arg = 0;
  int width = 0;
  std::uint64_t value = 0;
  std::uint64_t result = 0;

  // Asynchronous copies in issue order, and the groups committed so far.
  std::vector<PendingCopy> copies;
  std::uint64_t commits = 0;

  // Stack, and sanitizer bookkeeping.
  const void* stack_bottom = nullptr;
  std::size_t stack_size = 0;
  void* asan_fake_stack = nullptr;
  void* tsan_fiber = nullptr;
  unsigned warp_parity = 0;     // alternates between __syncwarp calls
  unsigned group_mask = 0;      // lanes released together with this one
  unsigned group_parities = 0;  // their warp_parity at arrival, by lane
  char tsan_sync[2] = {};       // released into on arrival, by parity
};

struct Stack {
  char* mapping = nullptr;
  std::size_t mapping_size = 0;
  char* bottom = nullptr;  // lowest usable address
  std::size_t size = 0;
  void* tsan_fiber = nullptr;
};

struct Warp {
  unsigned live = 0;     // lanes that exist and have not exited
  unsigned waiting = 0;  // lanes waiting at a warp-level primitive
  // The mask of every waiting lane, unless `mixed`: lanes wait with
  // different masks (disjoint groups of lanes).
  unsigned common_mask = 0;
  bool mixed = false;
};

// The per-OS-thread state of a worker: its fibers, their stacks and the
// block it is running.
class Worker {
 public:
  Worker();
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Runs one block of the job to its end.
  void run_block(const Job& job, std::uint64_t linear_block);

  // Called by the kernel-facing entry points from inside a kernel.
  bool in_kernel() const { return current_ != &main_; }
  void* smem() const { return smem_; }
  int block_barrier(int predicate);
  std::uint64_t warp_op(detail::WarpOp op, unsigned mask, std::uint64_t value,
                        unsigned value_size, int lane_arg, int width);
  void copy_async(void* dst, const void* src, std::size_t bytes, std::size_t zfill,
                  const void* site);
  void pipeline_commit() { ++current_->commits; }
  // A memory access of the running thread, for the memory-traffic profile.
  void record_access(const void* site, std::uintptr_t address, std::size_t bytes,
                     AccessKind kind) {
    if (recorder_.active()) recorder_.record(current_->linear, site, address, bytes, kind);
  }
  void pipeline_wait_prior(std::size_t pending_groups);
  [[noreturn]] void kernel_error(const char* message);

  // Runs the kernel on the fiber that has just started.
  [[noreturn]] void run_thread(fctx::transfer_t from);

 private:
  [[noreturn]] void kernel_error_at(const char* format, ...)
      __attribute__((format(printf, 2, 3)));
  void switch_to(Fiber* from, Fiber* to, bool from_done);
  void resumed(fctx::transfer_t from);
  void make_ready(Fiber* fiber);
  void wait(Fiber* self);
  [[noreturn]] void finish(Fiber* self);
  void release_block_barrier();
  void release_warp_groups(unsigned w);
  void release_warp_group(unsigned w, unsigned group);
  void land_some_copies(Fiber* self);
  [[noreturn]] void deadlock();
  void grow_stacks(unsigned n);
  void prepare_smem(std::size_t bytes);

  std::vector<Fiber> fibers_;
  std::vector<Stack> stacks_;
  Warp warps_[kMaxThreadsPerBlock / kWarpSize];
  Scheduler scheduler_;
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
  char* smem_ = nullptr;
  std::size_t smem_capacity_ = 0;
  BlockRecorder recorder_;  // while a memory-traffic profile records
  char block_sync_[2] = {};
  char block_start_sync_ = 0;
  char block_end_sync_ = 0;
};

// The worker of this OS thread, if it is one. Read at every barrier, hence
// the initial-exec model (one instruction instead of a __tls_get_addr call);
// a pointer fits easily in the static TLS that glibc keeps for libraries
// loaded with dlopen.
extern __attribute__((tls_model("initial-exec"))) thread_local Worker* tls_worker;

}  // namespace qor::cpu::rt
