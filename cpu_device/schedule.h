// The order in which the ready threads of a block run.
//
// A thread (a fiber) becomes ready at the start of its block and whenever a
// barrier or warp-level primitive releases it; it then runs until it waits
// again or exits. The scheduler holds the ready threads of one block and
// says which runs next, following one of the schedules of control.h:
//   kFixed        first in, first out; threads released together are queued
//                 in linear order;
//   kRandom       a uniformly random pick among the ready threads;
//   kLeadingWarp  the ready threads of one warp, drawn at the start of the
//                 block and again whenever a block barrier releases, come
//                 before all others, so that warp runs as far as it can
//                 before any other thread runs; the rest are picked at
//                 random;
//   kReverse      first in, first out, with threads released together queued
//                 from the highest linear id down (warps and lanes in reverse
//                 order).
// kShuffled is resolved per block: start() draws one of the three seeded
// schedules.
#pragma once

#include <cstdint>
#include <utility>

#include "cpu_device/state.h"

namespace qor::cpu::rt {

struct Fiber;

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

class Scheduler {
 public:
  // Starts a block of `warps` warps (the last possibly partial).
  void start(Schedule schedule, std::uint64_t seed, unsigned warps) {
    rng_ = seed;
    warps_ = warps;
    schedule_ = schedule == Schedule::kShuffled
                    ? static_cast<Schedule>(1 + next() % 3)
                    : schedule;
    ready_.clear();
    lead_ready_.clear();
    draw_leading_warp();
  }

  Schedule schedule() const { return schedule_; }
  bool seeded() const { return schedule_ != Schedule::kFixed; }

  // Threads released together are pushed in increasing linear id, or
  // decreasing when this is true.
  bool reverse() const { return schedule_ == Schedule::kReverse; }

  void push(Fiber* fiber, unsigned warp) {
    (warp == lead_ ? lead_ready_ : ready_).push(fiber);
  }

  // The next thread to run, or nullptr if none is ready.
  Fiber* pop() {
    ReadyQueue& queue = lead_ready_.empty() ? ready_ : lead_ready_;
    if (queue.empty()) return nullptr;
    if (schedule_ == Schedule::kFixed || schedule_ == Schedule::kReverse) {
      return queue.pop_front();
    }
    return queue.pop_at(static_cast<unsigned>(next() % queue.size()));
  }

  // Called when a block barrier releases, before its threads are pushed.
  void barrier_released() { draw_leading_warp(); }

  // A fair coin drawn from the seed (seeded schedules only).
  bool coin() { return (next() >> 63) != 0; }

 private:
  std::uint64_t next() {
    rng_ = splitmix64(rng_);
    return rng_;
  }

  void draw_leading_warp() {
    lead_ = schedule_ == Schedule::kLeadingWarp ? static_cast<unsigned>(next() % warps_)
                                                : kNoWarp;
  }

  static constexpr unsigned kNoWarp = ~0u;
  ReadyQueue ready_;
  ReadyQueue lead_ready_;  // the leading warp's ready threads
  Schedule schedule_ = Schedule::kFixed;
  std::uint64_t rng_ = 0;
  unsigned warps_ = 1;
  unsigned lead_ = kNoWarp;
};

}  // namespace qor::cpu::rt
