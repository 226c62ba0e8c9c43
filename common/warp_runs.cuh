// Run sums of a warp: the segmented sum of the lanes' values over runs of
// adjacent equal keys.
//
// Contract. Every lane of the warp calls these routines together (full mask).
// The warp is cut into segments of W lanes (W a power of two, 2 to 32); a run
// is a maximal stretch of adjacent lanes of one segment that hold equal keys,
// so a run never crosses a segment border, and a key that comes back after
// another key starts a run of its own. The first lane of each run (its head)
// gets the sum of the run's values; the other lanes get partial sums that the
// caller ignores.
//
// Two steps, so that a caller that sums many values over the same keys finds
// the runs once: FindRuns gives each lane its run structure (head or not, and
// how many lanes of its run start at it), SumFoundRuns sums values over runs
// found before. SumRuns does both.
//
// The sum is a tree: in step d = 1, 2, 4, ... < W each lane adds the partial sum
// of the lane d places after it when that lane lies in its run, so the head of
// a run of equal keys adds exactly the values that a compare of the keys at
// every step would have added, in the same order. The run bound comes from one
// ballot of the run heads, which costs less than a shuffle and compare of the
// keys at every step. Steps that no run of the warp reaches add nothing, so a
// caller that knows the longest run may stop before them: the sums stay the
// same bit for bit.
#pragma once

#include "common/device.h"

namespace qor::device {

// The sum of two partial sums, rounded in the value type.
template <class VAL>
__device__ __forceinline__ VAL RunAdd(VAL a, VAL b) {
  return a + b;
}
__device__ __forceinline__ __half RunAdd(__half a, __half b) { return __hadd(a, b); }

template <class VAL>
struct RunSum {
  VAL sum;    // in a head: the sum of its run's values
  bool head;  // the lane is the first of its run
};

// Where a lane stands in its run.
struct WarpRun {
  bool head;   // the lane is the first of its run
  int length;  // lanes from this one to the end of its run, this one included (1 to W)
};

// log2(W): the most steps a run sum takes.
template <int W>
inline constexpr int kRunSteps = W >= 32 ? 5 : W >= 16 ? 4 : W >= 8 ? 3 : W >= 4 ? 2 : 1;

// The steps of the tree sum that a lane of a run of `length` lanes (counted
// from it) takes part in: the powers of two below length.
__device__ __forceinline__ int RunSteps(int length) { return 32 - __clz(length - 1); }

template <int W>
__device__ __forceinline__ WarpRun FindRuns(int key, int lane) {
  static_assert(W >= 2 && W <= 32 && (W & (W - 1)) == 0, "W is a power of two up to 32");
  constexpr unsigned kFullWarp = 0xffffffffu;
  const int previous_key = __shfl_up_sync(kFullWarp, key, 1, W);
  const bool head = lane % W == 0 || previous_key != key;
  // The run ends where the next run starts (a segment starts with a head), or
  // at the end of the warp.
  const unsigned later_heads = __ballot_sync(kFullWarp, head) & ~((2u << lane) - 1u);
  const int end = later_heads != 0 ? __ffs(static_cast<int>(later_heads)) - 1 : 32;
  return {head, end - lane};
}

// Sums `value` over runs found by FindRuns<W>; `length` is this lane's
// WarpRun::length. `steps` (the same in every lane of the warp, at least
// RunSteps of every lane's length) stops the tree after the steps that some
// run still needs.
template <int W, class VAL>
__device__ __forceinline__ VAL SumFoundRuns(VAL value, int length, int steps = kRunSteps<W>) {
  constexpr unsigned kFullWarp = 0xffffffffu;
#pragma unroll
  for (int s = 0; s < kRunSteps<W>; ++s) {
    if (s >= steps) break;
    const int d = 1 << s;
    const VAL other = __shfl_down_sync(kFullWarp, value, d, W);
    if (d < length) value = RunAdd(value, other);
  }
  return value;
}

template <int W, class VAL>
__device__ __forceinline__ RunSum<VAL> SumRuns(VAL value, int key, int lane) {
  const WarpRun run = FindRuns<W>(key, lane);
  return {SumFoundRuns<W>(value, run.length), run.head};
}

}  // namespace qor::device
