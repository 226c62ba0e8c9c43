// The dynamic shared memory of the trailing-channels kernels, forward and
// backward, each as one function that both the planner (to size a launch) and
// the kernel (to place its regions) call, so that the two can never disagree.
//
// Regions, in this order, each starting on a 16-byte boundary:
//   coefficient copy  at 0: the table as it lies in device memory. It comes
//                     first because it is copied once and lives for the whole
//                     kernel, and because the device table's alignment then
//                     carries over to the copy.
//   lhs tile          at lhs_tile (T0): the staged lhs channels of a chunk.
//   rhs tile          at rhs_tile (T1): the staged rhs channels of a chunk.
//                     Both tiles are rewritten per chunk; each is rounded up to
//                     16 bytes so that the next region can take 16-byte copies.
//   partial sums      at partial (T2), INNER only: one value per warp of a
//                     thread row and output component, after the tiles so that
//                     the tiles' 16-byte groups never touch it.
// Before the first tile is staged, the memory from T0 on serves the set-up:
// the work split's bounds (block_rows + 1 ints) and then the table of output
// components that have entries. The size covers the larger of the regions and
// the bounds, so that tiny tiles still leave room for the bounds.
#pragma once

#include <cuda_runtime_api.h>

#include <cstdint>

namespace qor::tensor_product::trailing_channels {

__host__ __device__ constexpr uint64_t RoundUp16(uint64_t bytes) {
  return (bytes + 15) & ~uint64_t{15};
}

struct ForwardLayout {
  uint64_t lhs_tile;  // T0: byte offset of the lhs tile
  uint64_t rhs_tile;  // T1: byte offset of the rhs tile
  uint64_t partial;   // T2: byte offset of the partial sums
  uint64_t scratch;   // bytes from T0 on that the set-up may use
  uint64_t regions;   // end of the last region
  uint64_t size;      // bytes of dynamic shared memory a launch provides: the
                      // regions or the set-up's bounds, whichever ends later

  // The two tiles' bytes, each rounded up to 16.
  __host__ __device__ constexpr uint64_t load_bytes() const { return partial - lhs_tile; }
};

// `table_bytes`: entries x entry stride; `lhs_tile_values`, `rhs_tile_values`:
// staged channels x components of each operand; `partial_values`: warps x
// output components (INNER), else 0; `block_rows`: thread rows of the block.
// `value_bytes` is 2, 4 or 8.
__host__ __device__ constexpr ForwardLayout MakeForwardLayout(uint64_t table_bytes,
                                                              uint64_t value_bytes,
                                                              uint64_t lhs_tile_values,
                                                              uint64_t rhs_tile_values,
                                                              uint64_t partial_values,
                                                              uint64_t block_rows) {
  // Every region starts on a 16-byte boundary. A tile rounded up to whole
  // 16-byte groups of values is its bytes rounded up to 16, as value_bytes
  // divides 16.
  ForwardLayout layout{};
  layout.lhs_tile = RoundUp16(table_bytes);
  layout.rhs_tile = layout.lhs_tile + RoundUp16(lhs_tile_values * value_bytes);
  layout.partial = layout.rhs_tile + RoundUp16(rhs_tile_values * value_bytes);
  layout.regions = layout.partial + partial_values * value_bytes;
  const uint64_t bounds_end = layout.lhs_tile + 4 * (block_rows + 1);
  layout.scratch = (layout.partial > bounds_end ? layout.partial : bounds_end) - layout.lhs_tile;
  layout.size = layout.regions > bounds_end ? layout.regions : bounds_end;
  return layout;
}

// The backward kernel's regions, in this order, each on a 16-byte boundary:
//   coefficient copy  at 0: both lists, as they lie in device memory.
//   grad_out tile     at grad_out_tile (C0): the staged grad_out channels of a
//                     chunk, read by both gradient passes.
//   lhs tile          at lhs_tile (C1), then the rhs tile at rhs_tile (C2).
//   partial sums      at partial (C3), pairs with an INNER gradient only: per
//                     row of that gradient, one value per warp of a thread row.
// Before the first tile is staged, the memory from C0 on serves the set-up, as
// in the forward kernel: the bounds of the work split of each list in turn,
// then the table of gradient rows that have entries.
struct BackwardLayout {
  uint64_t grad_out_tile;  // C0
  uint64_t lhs_tile;       // C1
  uint64_t rhs_tile;       // C2
  uint64_t partial;        // C3
  uint64_t scratch;        // bytes from C0 on that the set-up may use
  uint64_t regions;        // end of the last region
  uint64_t size;           // bytes of dynamic shared memory a launch provides

  // The three tiles' bytes, each rounded up to 16.
  __host__ __device__ constexpr uint64_t load_bytes() const { return partial - grad_out_tile; }
};

// `table_bytes`: both lists' entries x entry stride; `*_tile_values`: staged
// channels x components of each array; `partial_values`: rows of the INNER
// gradient x values kept per row (the kernel keeps one per warp, the planner
// reserves one per started 32 x N channels, never fewer), else 0;
// `block_rows`: thread rows of the block. `value_bytes` is 2, 4 or 8.
__host__ __device__ constexpr BackwardLayout MakeBackwardLayout(
    uint64_t table_bytes, uint64_t value_bytes, uint64_t grad_out_tile_values,
    uint64_t lhs_tile_values, uint64_t rhs_tile_values, uint64_t partial_values,
    uint64_t block_rows) {
  BackwardLayout layout{};
  layout.grad_out_tile = RoundUp16(table_bytes);
  layout.lhs_tile = layout.grad_out_tile + RoundUp16(grad_out_tile_values * value_bytes);
  layout.rhs_tile = layout.lhs_tile + RoundUp16(lhs_tile_values * value_bytes);
  layout.partial = layout.rhs_tile + RoundUp16(rhs_tile_values * value_bytes);
  layout.regions = layout.partial + partial_values * value_bytes;
  const uint64_t bounds_end = layout.grad_out_tile + 4 * (block_rows + 1);
  layout.scratch =
      (layout.partial > bounds_end ? layout.partial : bounds_end) - layout.grad_out_tile;
  layout.size = layout.regions > bounds_end ? layout.regions : bounds_end;
  return layout;
}

}  // namespace qor::tensor_product::trailing_channels
