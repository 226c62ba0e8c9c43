// Launch planning of the backward convolution. Host code only.
#include "convolution/bwd_plan.h"

#include <algorithm>
#include <cstdio>

namespace qor::convolution {

Plan plan_bwd(const Params& p, DeviceLimits limits, uint32_t value_bytes, uint32_t entry_bytes) {
  using Policy = BwdPolicy;
  const int64_t channels = p.channels_x;
  const uint64_t optin = static_cast<uint64_t>(std::max(limits.optin_smem, 0));

  // N consecutive channels per thread and one thread column per N channels:
  // N 4 for wide channel counts, 2 or 1 for narrower ones.
  int64_t n = 1;
  int64_t block_x = channels;
  if (channels >= 128 && channels % 4 == 0) {
    n = 4;
    block_x = channels / 4;
  } else if (channels >= 64) {
    n = channels % 2 == 0 ? 2 : 1;
    block_x = channels / n;
  }

  // The channel tiles of one block (grad_out, scalars, x and the grad_x
  // accumulator) within their share of the opt-in shared memory, and the block
  // within the thread limit: narrow the block first, then N.
  const uint64_t rows = static_cast<uint64_t>(int64_t{p.dim_out} + 2 * int64_t{p.dim_x} +
                                              p.num_scalars);
  const uint64_t share = optin / Policy::kTileShareDivisor;
  auto tiles = [&] { return rows * static_cast<uint64_t>(block_x * n) * value_bytes; };
  while (block_x > 32 && (tiles() > share || block_x > Policy::kMaxThreads)) block_x /= 2;
  while (tiles() > share && n > 1) n /= 2;

  // Whole warps.
  block_x = std::max<int64_t>(block_x / 32 * 32, 32);
  // Every chunk whole: N x block_x divides the channels. The operation admits
  // multiples of 32 only, so block_x 32 with N 1 always does.
  while (channels % (n * block_x) != 0 && n > 1) n /= 2;
  while (channels % (n * block_x) != 0) block_x -= 32;
  const int64_t tile = std::min(block_x * n, channels);

  Plan plan{};
  plan.tile = static_cast<int32_t>(tile);
  const uint64_t table_bytes =
      kBackwardSubTables * static_cast<uint64_t>(p.num_coef) * entry_bytes;
  auto layout = [&](int64_t block_y) {
    return bwd_layout(value_bytes, table_bytes, static_cast<uint64_t>(p.dim_out),
                      static_cast<uint64_t>(p.dim_x), static_cast<uint64_t>(p.dim_y),
                      static_cast<uint64_t>(p.num_scalars), static_cast<uint64_t>(tile),
                      static_cast<uint64_t>(block_x), static_cast<uint64_t>(block_y));
  };

  // Thread rows share a slot's coefficient work while the block stays small and
  // few of its threads could be resident anyway; never more rows than output
  // components, so that the split's bounds fit in the grad_out tile.
  const uint64_t one_row = layout(1).size_smem;
  const uint64_t resident =
      one_row > 0 ? optin / one_row * static_cast<uint64_t>(block_x) : UINT64_MAX / 4096;
  int64_t block_y = 1;
  if (p.num_coef <= Policy::kMaxSplitEntries) {
    while (resident * static_cast<uint64_t>(block_y) <= Policy::kMaxResidentThreads &&
           block_x * block_y <= Policy::kMaxRowThreads &&
           static_cast<uint32_t>(p.dim_out) / 2 >= static_cast<uint64_t>(block_y)) {
      block_y *= 2;
    }
  }
  const BwdLayout shared = layout(block_y);
  plan.size_coef = shared.size_coef;
  plan.size_load = shared.size_load;

  LaunchConfig& config = plan.config;
  config.grid = dim3(static_cast<unsigned>(std::min(p.num_nodes, Policy::kMaxBlocks)), 1, 1);
  config.block = dim3(static_cast<unsigned>(block_x), static_cast<unsigned>(block_y), 1);
  config.sizeSMEM = shared.size_smem;
  config.N = static_cast<int32_t>(n);
  CheckSharedMemory(plan, limits, "qor_ops.convolution_bwd: ");
  return plan;
}

void print_bwd_summary(const Plan& plan, const Params& p) {
  const LaunchConfig& c = plan.config;
  std::printf(
      "> qor::convolution::kernel_bwd<<<%dx%d,%dx%d>>> N=%d\n\t sizeSMEM: %zu B\n\t sizeCoef: "
      "%zu B\n\t sizeLoad: %zu B\n\t num_coef: %d (x3)\n\t num_nodes: %d\n\t dims: (%d, %d) -> "
      "%d\n\t channels_x: %d\n\t num_scalars: %d\n",
      static_cast<int>(c.grid.x), 1, static_cast<int>(c.block.x), static_cast<int>(c.block.y),
      c.N, static_cast<size_t>(c.sizeSMEM), static_cast<size_t>(plan.size_coef),
      static_cast<size_t>(plan.size_load), p.num_coef, p.num_nodes, p.dim_x, p.dim_y,
      p.dim_out, p.channels_x, p.num_scalars);
  std::fflush(stdout);
}

}  // namespace qor::convolution
