// Launch planning of the backward trailing-channels kernel: the block shape and
// N come from the forward plans of the two gradient problems (the smaller of
// each), the tiles and the shared memory from the backward kernel's own layout.
// Pure functions of the problem and the device limits.
#pragma once

#include <cstdint>

#include "tensor_product/tensor_product_bwd.h"
#include "tensor_product/trailing_plan.h"
#include "tensor_product/types.h"

#if defined(__CUDACC__)
#define QOR_HOST_DEVICE __host__ __device__
#else
#define QOR_HOST_DEVICE
#endif

namespace qor::tensor_product::trailing_channels {

// Blocks of the backward kernel; a block strides over the batch rows above it.
inline constexpr uint32_t kMaxBwdBlocks = 8192;

// Byte offsets of the backward kernel's dynamic shared memory, each region on a
// 16-byte boundary:
//   coefficient copy   both lists, 2 x num_idx entries as they lie in device memory
//   grad_out tile      grad_out rows x tile.z values: component q, channel c at q * tile.z + c
//   lhs tile           lhs rows x tile.x values
//   rhs tile           rhs rows x tile.y values
//   partial sums       pairs with an INNER gradient: `groups` values per row of that gradient
// Before the first tile is staged, the tile region from grad_out_tile on holds
// the work split's bounds and then the table of gradient rows that have entries
// (`scratch` bytes).
struct BwdRegions {
  uint64_t grad_out_tile;  // C0
  uint64_t lhs_tile;       // C1
  uint64_t rhs_tile;       // C2
  uint64_t partial;        // C3
  uint64_t load_bytes;     // the three tiles, C3 - C0
  uint64_t scratch;        // bytes from C0 that the set-up may use
  uint64_t bytes;          // what a launch must provide
};

// `table_bytes` is 2 x num_idx x entry stride (a multiple of 16); `partial_rows`
// is the row count of the INNER gradient (0 without one) and `groups` the
// values kept per row: the kernel uses one per warp of a thread row, the plan
// reserves one per started 32 x N channels, which is never fewer.
QOR_HOST_DEVICE inline BwdRegions bwd_regions(uint32_t value_bytes, uint64_t table_bytes,
                                              uint32_t tile_x, uint32_t tile_y, uint32_t tile_z,
                                              uint32_t grad_out_rows, uint32_t lhs_rows,
                                              uint32_t rhs_rows, uint64_t partial_rows,
                                              uint64_t groups, uint32_t block_rows) {
  const uint64_t per16 = 16 / value_bytes;
  const auto tile_bytes = [&](uint64_t width, uint64_t rows) {
    return (width * rows + per16 - 1) / per16 * per16 * value_bytes;
  };
  BwdRegions r{};
  r.grad_out_tile = table_bytes;
  r.lhs_tile = r.grad_out_tile + tile_bytes(tile_z, grad_out_rows);
  r.rhs_tile = r.lhs_tile + tile_bytes(tile_x, lhs_rows);
  r.partial = r.rhs_tile + tile_bytes(tile_y, rhs_rows);
  r.load_bytes = r.partial - r.grad_out_tile;
  const uint64_t bounds = 4 * (uint64_t{block_rows} + 1);
  r.scratch = r.load_bytes > bounds ? r.load_bytes : bounds;
  const uint64_t end = r.partial + partial_rows * groups * value_bytes;
  const uint64_t setup_end = r.grad_out_tile + r.scratch;
  r.bytes = end > setup_end ? end : setup_end;
  return r;
}

// Plans the backward launch of `p` (the forward's problem: dim1, channels1 of
// lhs, dim2, channels2 of rhs, num_out rows of grad_out, mode the forward mode)
// with the gradient modes `modes`. The plan's size_coef is 2 x num_idx x entry
// stride, its size_load the three tiles. A launch whose shared memory reaches
// the opt-in maximum gets the INVALID_ARGUMENT overflow status.
Plan plan_bwd(const Params& p, BackwardModes modes, DeviceLimits limits, TableSizes sizes);

// The kernel's `tile` argument: lhs, rhs and grad_out channels per chunk.
dim3 tile_bwd(const Params& p, const LaunchConfig& config);

// Rows of the INNER gradient of `modes` (0 without one) and the channel count
// that it sums over.
struct InnerGradient {
  int32_t rows;
  int32_t channels;
};
InnerGradient inner_gradient(const Params& p, BackwardModes modes);

}  // namespace qor::tensor_product::trailing_channels
