// Launch planning of the backward convolution kernel: channels per thread,
// block shape, channel tile, grid and dynamic shared memory, as a pure
// function of the problem and the device's two shared-memory limits. The
// device query, the kernel attribute and the launch live with the launcher.
#pragma once

#include <cstdint>

#include "common/status.h"
#include "convolution/bwd_layout.h"
#include "convolution/plan.h"
#include "convolution/types.h"

namespace qor::convolution {

// Why the planner's numbers are what they are.
struct BwdPolicy {
  // A block's channel tiles (x, grad_x, grad_out, scalars) take at most half the
  // opt-in shared memory, so that the coefficient table keeps the other half.
  static constexpr uint64_t kTileShareDivisor = 2;
  // The most threads a block of any supported device may have.
  static constexpr int64_t kMaxThreads = 1024;
  // Thread rows are added while the block has at most this many threads...
  static constexpr int64_t kMaxRowThreads = 255;
  // ...and while fewer than this many threads of blocks of this size fit in the
  // opt-in shared memory: with more, the multiprocessor is busy without them.
  static constexpr uint64_t kMaxResidentThreads = 2047;
  // Thread rows split the sub-tables at 16-bit positions.
  static constexpr int64_t kMaxSplitEntries = kMaxCoefficients;
  // Blocks stride over the nodes beyond this many.
  static constexpr int32_t kMaxBlocks = 8192;
};

// Plans the launch of `p` for values of `value_bytes` and table entries of
// `entry_bytes`: the channel tile divides channels_x, so every chunk is whole,
// and the block has at most 1024 threads. A plan whose shared memory reaches
// the opt-in maximum carries the INVALID_ARGUMENT refusal; its other fields are
// filled all the same.
Plan plan_bwd(const Params& p, DeviceLimits limits, uint32_t value_bytes, uint32_t entry_bytes);

// The launch summary that debug 2 prints before the shared-memory check.
void print_bwd_summary(const Plan& plan, const Params& p);

}  // namespace qor::convolution
