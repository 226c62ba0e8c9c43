// The dynamic shared memory of the backward convolution kernel: where each
// region lies and how many bytes the block needs. The launch planner sizes the
// launch with it and the kernel places its regions with it, so the two cannot
// disagree.
//
//   region              bytes (s = sizeof(VAL), A(m) = m rounded up to 16 / s values)
//   coefficient copy    the three sub-tables, rounded up to 16 bytes
//   grad_out tile       s x A(dim_out x tile)
//   x tile              s x A(dim_x x tile)
//   y row               s x A(dim_y)
//   scalars tile        s x A(num_scalars x tile)
//   grad_x accumulator  s x A(dim_x x tile)
//   warp partials       s x (block_x / 32) x dim_y, not rounded
//
// Every region but the last starts and ends on a 16-byte boundary. While the
// block splits the sub-tables among its thread rows (with more than one), the
// bytes after the coefficient copy hold the split's bounds (block_y + 1 int32
// values) and then one bit per key of the widest sub-table (and two words more)
// for the test that its equal keys are adjacent; the block is never smaller
// than that.
#pragma once

#include <cuda_runtime_api.h>

#include <cstdint>

namespace qor::convolution {

struct BwdLayout {
  uint64_t size_coef;     // the coefficient copy, rounded up to 16 bytes
  uint64_t size_load;     // the regions behind it
  uint64_t size_smem;     // the whole block: coefficients, then the larger of the
                          // regions and the split's bounds
  uint64_t grad_out_tile;  // byte offsets from the start of the shared memory
  uint64_t x_tile;
  uint64_t y_row;
  uint64_t scalars_tile;
  uint64_t grad_x_acc;
  uint64_t partials;
  uint64_t split_bounds;  // during the split only: its bounds, then the key bits
  uint64_t split_keys;
};

// `table_bytes`: the three sub-tables as they lie in device memory; `tile`: the
// channels of one chunk. Extents are non-negative.
__host__ __device__ inline BwdLayout bwd_layout(uint64_t value_bytes, uint64_t table_bytes,
                                                uint64_t dim_out, uint64_t dim_x, uint64_t dim_y,
                                                uint64_t num_scalars, uint64_t tile,
                                                uint64_t block_x, uint64_t block_y) {
  const uint64_t unit = 16 / value_bytes;  // values per 16 bytes
  auto bytes = [&](uint64_t values) { return (values + unit - 1) / unit * unit * value_bytes; };
  BwdLayout l{};
  l.size_coef = (table_bytes + 15) / 16 * 16;
  l.grad_out_tile = l.size_coef;
  l.x_tile = l.grad_out_tile + bytes(dim_out * tile);
  l.y_row = l.x_tile + bytes(dim_x * tile);
  l.scalars_tile = l.y_row + bytes(dim_y);
  l.grad_x_acc = l.scalars_tile + bytes(num_scalars * tile);
  l.partials = l.grad_x_acc + bytes(dim_x * tile);
  const uint64_t end = l.partials + value_bytes * (block_x / 32) * dim_y;
  l.size_load = end - l.size_coef;
  l.split_bounds = l.size_coef;
  l.split_keys = l.split_bounds + 4 * (block_y + 1);
  uint64_t widest = dim_x > dim_y ? dim_x : dim_y;
  if (num_scalars > widest) widest = num_scalars;
  const uint64_t split = block_y > 1 ? 4 * (block_y + 1) + 4 * (widest / 32 + 2) : 0;
  l.size_smem = l.size_coef + (l.size_load > split ? l.size_load : split);
  return l;
}

}  // namespace qor::convolution
