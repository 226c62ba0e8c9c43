// Launch planning of the forward convolution: channels per thread, block shape,
// channel tile, grid and dynamic shared memory, as a pure function of the
// problem and the device's two shared-memory limits. The device query, the
// kernel attribute and the launch live with the launcher.
#pragma once

#include <cstdint>

#include "convolution/types.h"
#include "common/launch_limits.h"

namespace qor::convolution {

// Why each bound is what it is.
struct ForwardPolicy {
  // Threads per block at most, and what the kernel is compiled for: half the
  // 1024 that every supported device allows, so that a thread may keep up to
  // 128 registers and no instance spills. Wider channel counts take chunks.
  static constexpr int kMaxThreads = 512;
  // The channel tiles of one block (x, scalars and the accumulator) stay within
  // half the opt-in shared memory, leaving the rest to the table.
  static constexpr int kTileShareDivisor = 2;
  // Thread rows are added while few threads would be resident per
  // multiprocessor anyway (blocks that fit the opt-in memory x threads of a
  // block) and the block stays at most 512 threads; more rows than output
  // components would idle.
  static constexpr uint64_t kResidentThreads = 2047;
  static constexpr int kRowThreads = 511;
  // Blocks stride over the nodes beyond this many.
  static constexpr int kMaxBlocks = 8192;
};

// Plans a launch for `p` (channels_x a power of two). value_bytes and
// entry_bytes are the sizes of VAL and of a Coef4D entry. A plan whose shared
// memory reaches the opt-in maximum carries an INVALID_ARGUMENT status; its
// other fields are filled all the same.
Plan plan(const Params& p, DeviceLimits limits, uint32_t value_bytes, uint32_t entry_bytes);

// The launch summary that debug 2 prints before the shared-memory check.
void print_summary(const Plan& plan, const Params& p);

}  // namespace qor::convolution
