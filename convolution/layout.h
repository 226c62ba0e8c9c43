// The dynamic shared memory of the forward convolution kernel. The planner
// sizes the launch with this function and the kernel finds its regions with it,
// so the two cannot disagree.
//
//   region          bytes from                   contents
//   coefficients    0                            the table, entry by entry as in device memory
//   x tile          load                         dim_x rows of `tile` channels, row stride tile
//   y row           y_row                        the dim_y values of the slot's y row
//   accumulator     accumulator                  dim_out rows of `tile` channels
//   scalars tile    scalars_tile                 num_scalars rows of `tile` channels
//   (end)           end
//
// Every region starts on a 16-byte boundary. While the table is split among
// several thread rows, the load region holds the split's boundary table
// (block_rows + 1 int32) and, from the accumulator on, the check that equal
// keys are adjacent (dim_out / 32 + 2 uint32); the memory is never smaller
// than that.
#pragma once

#include <cstdint>

#include "common/device.h"

namespace qor::convolution {

struct ForwardLayout {
  uint64_t load;          // the x tile; first the boundary table
  uint64_t y_row;
  uint64_t accumulator;
  uint64_t scalars_tile;
  uint64_t end;           // the launch's dynamic shared-memory bytes
};

// `table_bytes`: the table's entries times their size; `tile`: channels per
// chunk. Counts are never negative.
__host__ __device__ inline ForwardLayout forward_layout(uint64_t value_bytes, uint64_t table_bytes,
                                                        uint64_t dim_x, uint64_t dim_y,
                                                        uint64_t dim_out, uint64_t num_scalars,
                                                        uint64_t tile, uint64_t block_rows) {
  // Bytes of `count` values, rounded up to 16.
  const auto region = [value_bytes](uint64_t count) {
    return (count * value_bytes + 15) / 16 * 16;
  };
  ForwardLayout layout;
  layout.load = (table_bytes + 15) / 16 * 16;
  layout.y_row = layout.load + region(dim_x * tile);
  layout.accumulator = layout.y_row + region(dim_y);
  layout.scalars_tile = layout.accumulator + region(dim_out * tile);
  layout.end = layout.scalars_tile + region(num_scalars * tile);
  if (block_rows > 1) {
    const uint64_t boundary_end = layout.load + 4 * (block_rows + 1);
    const uint64_t key_check_end = layout.accumulator + 4 * (dim_out / 32 + 2);
    if (layout.end < boundary_end) layout.end = boundary_end;
    if (layout.end < key_check_end) layout.end = key_check_end;
  }
  return layout;
}

}  // namespace qor::convolution
