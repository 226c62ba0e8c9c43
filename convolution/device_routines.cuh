// The block-level routines that both convolution kernels run, named for the
// convolution's tables and tiles. They are the shared device routines of
// common/ applied to Coef4D tables (keyed by idx[0]) and CuArray2D operands;
// their contracts (who calls them, which barriers they contain or need) are
// those of common/block_copy.cuh and common/block_partition.cuh.
#pragma once

#include <cstdint>

#include "common/array.h"
#include "common/block_copy.cuh"
#include "common/block_partition.cuh"
#include "common/device.h"
#include "convolution/types.h"

namespace qor::convolution {

using device::KeyRange;

// Copies `count` entries of `table` to the start of `smem`, ends with a
// barrier, and returns where the memory after the table begins (the table's
// bytes rounded up to 16).
template <class IDX, class VAL>
__device__ __forceinline__ unsigned load_coefficients(unsigned char* smem,
                                                      const Coef4D<IDX, VAL>* table, int count) {
  return device::LoadTable(smem, table, count);
}

// Gives this thread's row its range of the `n` entries of `list` (in shared
// memory), cut only where idx[0] changes, so that each key below key_bound has
// one thread row. A list in which such a key starts two runs goes whole to the
// last thread row. `bounds` (blockDim.y + 1 ints) and `key_scratch`
// (key_bound / 32 + 2 unsigned ints) are shared memory, free again when this
// returns; with one thread row neither is touched.
template <class IDX, class VAL>
__device__ __forceinline__ KeyRange partition_coefficients(const Coef4D<IDX, VAL>* list, int n,
                                                           int key_bound, int* bounds,
                                                           unsigned* key_scratch) {
  const auto key_of = [](const Coef4D<IDX, VAL>& entry) { return static_cast<int>(entry.idx[0]); };
  if (blockDim.y > 1 && !device::KeysAdjacent(list, n, key_bound, key_scratch, key_of)) {
    return {threadIdx.y == blockDim.y - 1 ? 0 : n, n};
  }
  return device::PartitionAtKeyChanges(list, n, key_bound, bounds, key_of);
}

// Stages the channels [c0, c0 + w) of every row of block `block` of `src`
// into `tile` (row stride w), in vectors of up to V values. No barrier.
template <int V, class VAL>
__device__ __forceinline__ void load_tile(VAL* tile, CuArray2D<const VAL> src, uint64_t block,
                                          unsigned c0, unsigned w) {
  device::LoadTile<V>(tile, src, block, c0, w);
}

// Writes `tile` (row stride w) to the channels [c0, c0 + w) of block `block`
// of `dst`. No barrier.
template <class VAL>
__device__ __forceinline__ void store_tile(const VAL* tile, CuArray2D<VAL> dst, uint64_t block,
                                           unsigned c0, unsigned w) {
  device::StoreTile(tile, dst, block, c0, w);
}

}  // namespace qor::convolution
