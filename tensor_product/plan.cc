// The launch planners of both layouts. Host code only: everything here is a
// function of the problem and the device limits, apart from the summaries that
// the `debug` attribute prints.
#include <algorithm>
#include <bit>
#include <cstdio>
#include <string>

#include "tensor_product/leading_plan.h"
#include "tensor_product/trailing_layout.h"
#include "tensor_product/trailing_plan.h"

namespace qor::tensor_product {
namespace trailing_channels {
namespace {

// x / (32 x n), truncating like the division, with constant divisors (shifts)
// for the channels per thread that the planner chooses.
int64_t DivideBy32N(int64_t x, int64_t n) {
  switch (n) {
    case 1: return x / 32;
    case 2: return x / 64;
    case 4: return x / 128;
    default: return x / (32 * n);
  }
}

}  // namespace

Plan plan(const Params& p, Mode mode, int requested_n, DeviceLimits limits, TableSizes sizes) {
  const int64_t optin = limits.optin_smem;
  const uint64_t half = optin > 0 ? static_cast<uint64_t>(optin / 2) : 0;
  const uint64_t value_bytes = sizes.value_bytes;

  // Channels that one block pass covers: every (lhs, rhs) channel pair for
  // OUTER, the shared channels otherwise.
  const int64_t span = p.mode == OUTER ? int64_t{p.channels1} * p.channels2 : p.channels1;

  // N consecutive channels per thread: 4 for wide spans (when lhs channels are
  // a multiple of 4, so that a thread's channels never straddle an lhs row),
  // 2 or 1 for narrower ones.
  int64_t n = 1;
  int64_t threads = span;
  if (requested_n > 0) {
    n = requested_n;
    threads = span / n;
  } else if (span >= 128 && p.channels1 % 4 == 0) {
    n = 4;
    threads = span / 4;
  } else if (span >= 64) {
    n = p.channels1 % 2 == 0 ? 2 : 1;
    threads = n == 2 ? span / 2 : span;
  }

  // Keep the staged tiles within half the opt-in maximum and the block within
  // the thread limit: narrow the block first, then (automatic choice) N.
  const uint64_t operand_rows = static_cast<uint64_t>(int64_t{p.dim1} + p.dim2);
  auto tiles_bytes = [&] {
    return operand_rows * static_cast<uint64_t>(std::max<int64_t>(threads, 0)) * value_bytes *
           static_cast<uint64_t>(n);
  };
  while (threads > 32 && (threads > kMaxThreads || tiles_bytes() > half)) threads /= 2;
  if (requested_n <= 0) {
    while (tiles_bytes() > half && n > 1) n /= 2;
  }

  const int64_t bx = std::max<int64_t>(threads / 32 * 32, 32);
  const int64_t chunk = bx * n;
  const int64_t t1 = std::min<int64_t>(p.channels1, chunk);
  const int64_t t2 = std::min<int64_t>(p.channels2, chunk);

  // Dynamic shared memory: the coefficient copy, the two tiles (each rounded up
  // to 16 bytes) and, for INNER, one partial sum per warp and output component.
  // The thread rows are not known yet: the bounds' room is added below.
  Plan result{};
  result.size_coef = static_cast<uint64_t>(std::max(p.num_idx, 0)) * sizes.entry_stride;
  uint64_t partial_values = 0;
  if (mode == INNER) {
    const int64_t warps = DivideBy32N(int64_t{p.channels1} - 1, n) + 1;
    partial_values = static_cast<uint64_t>(std::max(p.num_out, 0)) *
                     static_cast<uint64_t>(std::max<int64_t>(warps, 0));
  }
  auto layout = [&](int64_t block_rows) {
    return MakeForwardLayout(result.size_coef, value_bytes,
                             static_cast<uint64_t>(std::max<int64_t>(t1 * p.dim1, 0)),
                             static_cast<uint64_t>(std::max<int64_t>(t2 * p.dim2, 0)),
                             partial_values, static_cast<uint64_t>(block_rows));
  };
  result.size_load = layout(1).load_bytes();
  uint64_t smem = layout(1).regions;

  // Thread rows split the table among themselves while the block stays small
  // and few threads would be resident per multiprocessor anyway.
  const uint64_t resident =
      (smem > 0 ? (optin > 0 ? static_cast<uint64_t>(optin) : 0) / smem : UINT64_MAX / 4096) *
      static_cast<uint64_t>(bx);
  int64_t by = 1;
  if (resident <= 2047 && p.num_idx <= kMaxSplitEntries) {
    while (true) {
      if (bx * by > 255) break;
      if (by > (static_cast<uint32_t>(p.num_out) >> 1)) break;
      by *= 2;
      if (resident * static_cast<uint64_t>(by) > 2047) break;
    }
  }
  // Before the first tile is staged, the same memory holds the work split's
  // bounds and the table of output components that have entries.
  smem = layout(by).size;

  LaunchConfig& config = result.config;
  const int64_t threads_per_block = bx * by;
  const int64_t blocks_per_sm = std::max<int64_t>(
      std::has_single_bit(static_cast<uint64_t>(threads_per_block))
          ? int64_t{2048} >> std::countr_zero(static_cast<uint64_t>(threads_per_block))
          : 2048 / threads_per_block,
      2);
  config.grid = dim3(static_cast<unsigned>(blocks_per_sm * 132), 1, 1);
  config.block = dim3(static_cast<unsigned>(bx), static_cast<unsigned>(by), 1);
  config.sizeSMEM = smem;
  config.N = static_cast<int32_t>(n);
  CheckSharedMemory(result, limits, kOverflowPrefix);
  return result;
}

KernelShape kernel_shape(const Params& p, const LaunchConfig& config) {
  const int64_t chunk = int64_t{config.block.x} * config.N;
  const int64_t t1 = std::min<int64_t>(p.channels1, chunk);
  const int64_t t2 = std::min<int64_t>(p.channels2, chunk);
  const int64_t columns = OutputChannels(p.mode, p.channels1, p.channels2);
  const int64_t t3 = p.mode == OUTER ? std::min(columns, chunk) : t1;
  const int64_t widest = std::max<int64_t>({p.channels1, p.channels2, columns});
  return {dim3(static_cast<unsigned>(t1), static_cast<unsigned>(t2), static_cast<unsigned>(t3)),
          static_cast<int32_t>(columns), chunk < widest};
}

void print_summary(const Plan& plan, const Params& p, const char* kernel) {
  const LaunchConfig& c = plan.config;
  std::printf(
      "> qor::tensor_product::%s<<<%dx%d,%dx%d>>> N=%d\n\t sizeSMEM: %zu B\n\t sizeCoef: %zu "
      "B\n\t sizeLoad: %zu B\n\t num_idx: %d\n\t mode: %d\n\t dims: (%d, %d) -> %d\n\t channels: "
      "(%d, %d)\n",
      kernel, static_cast<int>(c.grid.x), 1, static_cast<int>(c.block.x), static_cast<int>(c.block.y), c.N,
      static_cast<size_t>(c.sizeSMEM), static_cast<size_t>(plan.size_coef),
      static_cast<size_t>(plan.size_load), p.num_idx, p.mode, p.dim1, p.dim2, p.num_out,
      p.channels1, p.channels2);
  std::fflush(stdout);
}

}  // namespace trailing_channels

namespace leading_channels {

LeadingLaunchConfig plan(const Params& p, TableSizes sizes) {
  // Staged lhs rows, staged rhs rows and accumulator rows, in VAL elements.
  const int64_t staged = int64_t{p.dim1} * p.unroll[0] + int64_t{p.dim2} * p.unroll[1];
  const int64_t elements = staged + int64_t{p.num_out} * p.unroll[2];
  const uint64_t smem = static_cast<uint64_t>(elements) * sizes.value_bytes;
  if (elements < 0 || smem > kMaxSmem) {
    return {
        0, 0, 0,
        Status::InvalidArgument("qor_ops.tensor_product: SMEM overflow (" + std::to_string(smem) +
                                " B > 48 KB) unsupported with Layout::LEADING_CHANNELS.")};
  }
  return {p.batch, kThreads, smem, {}};
}

void print_summary(const Params& p, TableSizes sizes, uint64_t sizeSMEM) {
  const int64_t staged = int64_t{p.dim1} * p.unroll[0] + int64_t{p.dim2} * p.unroll[1];
  std::printf("> qor::tensor_product::kernel<<<%d*SMs,%d>>>\n", 16, kThreads);
  std::printf("\tsizeLoad: %zu B/SM\n", static_cast<size_t>(16 * sizes.value_bytes * staged));
  std::printf("\tsizeSMEM: %zu B\n", static_cast<size_t>(sizeSMEM));
  std::printf("\tsizeCoef: %zu B\n",
              static_cast<size_t>(static_cast<int64_t>(p.num_idx) * sizes.packed_bytes));
  std::printf("\tunroll: (%d,%d,%d)\n", p.unroll[0], p.unroll[1], p.unroll[2]);
  std::printf("\tchannels: (%d,%d)\n", p.channels1, p.channels2);
  std::fflush(stdout);
}

LeadingLaunchConfig plan(const Params& p, TableSizes sizes, int32_t debug) {
  LeadingLaunchConfig config = plan(p, sizes);
  if (config.status.ok() && debug >= 2) print_summary(p, sizes, config.sizeSMEM);
  return config;
}

}  // namespace leading_channels
}  // namespace qor::tensor_product
