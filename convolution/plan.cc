// The forward convolution's launch planning. Host code only.
#include "convolution/plan.h"

#include <algorithm>
#include <cstdio>

#include "convolution/layout.h"

namespace qor::convolution {

Plan plan(const Params& p, DeviceLimits limits, uint32_t value_bytes, uint32_t entry_bytes) {
  using Policy = ForwardPolicy;
  const auto count = [](int32_t n) { return static_cast<uint64_t>(std::max(n, 0)); };
  const int64_t channels = std::max(p.channels_x, 1);
  const uint64_t optin = count(limits.optin_smem);

  // N consecutive channels per thread: 4 for wide channel counts, 2 from 64
  // channels on, and one thread column per N channels.
  int64_t n = 1;
  int64_t bx = channels;
  if (channels >= 128 && channels % 4 == 0) {
    n = 4;
  } else if (channels >= 64) {
    n = channels % 2 == 0 ? 2 : 1;
  }
  bx = channels / n;

  // The x, scalars and accumulator tiles within their share of the opt-in
  // memory, and the block within the thread limit: narrow the block first,
  // then N.
  const uint64_t rows = count(p.dim_out) + count(p.dim_x) + count(p.num_scalars);
  const uint64_t share = optin / Policy::kTileShareDivisor;
  const auto tiles = [&] { return rows * static_cast<uint64_t>(bx * n) * value_bytes; };
  while (bx > 32 && (tiles() > share || bx > Policy::kMaxThreads)) bx /= 2;
  while (n > 1 && tiles() > share) n /= 2;

  // Whole warps; then N such that the chunks of N x block.x channels cover the
  // channels exactly.
  bx = std::max<int64_t>(bx / 32 * 32, 32);
  while (n > 1 && channels % (n * bx) != 0) n /= 2;
  const int64_t tile = std::min(n * bx, channels);

  Plan result{};
  result.tile = static_cast<int32_t>(tile);
  const uint64_t table_bytes = count(p.num_coef) * entry_bytes;
  const auto layout_for = [&](uint64_t block_rows) {
    return forward_layout(value_bytes, table_bytes, count(p.dim_x), count(p.dim_y),
                          count(p.dim_out), count(p.num_scalars), static_cast<uint64_t>(tile),
                          block_rows);
  };

  // Thread rows split the table (at most kMaxCoefficients entries for the
  // split's 16-bit positions).
  const uint64_t one_row_smem = layout_for(1).end;
  const uint64_t resident =
      (one_row_smem > 0 ? optin / one_row_smem : Policy::kResidentThreads + 1) *
      static_cast<uint64_t>(bx);
  int64_t by = 1;
  if (p.num_coef <= kMaxCoefficients) {
    while (resident * static_cast<uint64_t>(by) <= Policy::kResidentThreads &&
           bx * by <= Policy::kRowThreads && bx * by * 2 <= Policy::kMaxThreads &&
           count(p.dim_out) / 2 >= static_cast<uint64_t>(by)) {
      by *= 2;
    }
  }
  const ForwardLayout layout = layout_for(static_cast<uint64_t>(by));
  result.size_coef = layout.load;
  result.size_load = layout.end - layout.load;

  LaunchConfig& config = result.config;
  config.grid = dim3(static_cast<unsigned>(std::clamp(p.num_nodes, 0, Policy::kMaxBlocks)), 1, 1);
  config.block = dim3(static_cast<unsigned>(bx), static_cast<unsigned>(by), 1);
  config.sizeSMEM = layout.end;
  config.N = static_cast<int32_t>(n);
  CheckSharedMemory(result, limits, "qor_ops.convolution: ");
  return result;
}

void print_summary(const Plan& plan, const Params& p) {
  const LaunchConfig& c = plan.config;
  std::printf(
      "> qor::convolution::kernel<<<%dx%d,%dx%d>>> N=%d\n\t sizeSMEM: %zu B\n\t sizeCoef: %zu "
      "B\n\t sizeLoad: %zu B\n\t num_coef: %d\n\t num_nodes: %d\n\t dims: (%d, %d) -> %d\n\t "
      "channels_x: %d\n\t num_scalars: %d\n",
      static_cast<int>(c.grid.x), 1, static_cast<int>(c.block.x), static_cast<int>(c.block.y), c.N,
      static_cast<size_t>(c.sizeSMEM), static_cast<size_t>(plan.size_coef),
      static_cast<size_t>(plan.size_load), p.num_coef, p.num_nodes, p.dim_x, p.dim_y, p.dim_out,
      p.channels_x, p.num_scalars);
  std::fflush(stdout);
}

}  // namespace qor::convolution
