// The backward trailing-channels kernel: both gradients of a tensor product in
// one launch, every array batch x components x channels. The gradient of lhs is
// the product of grad_out and rhs in the mode L, the gradient of rhs that of
// grad_out and lhs in the mode R (OUTER, INNER or MAP, each a forward product
// with grad_out as its first operand).
//
// A block copies both coefficient lists into shared memory once, splits each
// among its thread rows at run boundaries, and then walks its batch rows: per
// batch row and chunk of channels it stages one tile of each of grad_out, lhs
// and rhs, runs the grad_lhs pass over the grad_lhs list, and after a barrier
// the grad_rhs pass over the grad_rhs list, on the same tiles. The passes are
// the forward kernel's run walks: OUTER and MAP sum a run's N channels in
// registers and store them; INNER sums over the channels through the warps'
// partial sums, which a row pass stores once per batch row.
//
// Dynamic shared memory: MakeBackwardLayout (trailing_layout.h), with which the
// launch plan sizes it.
#pragma once

#include <cstdint>

#include "common/array.h"
#include "common/block_copy.cuh"
#include "common/block_partition.cuh"
#include "common/device.h"
#include "common/device_math.cuh"
#include "tensor_product/trailing_kernel.cuh"
#include "tensor_product/trailing_layout.h"
#include "tensor_product/types.h"

namespace qor::tensor_product::trailing_channels {

using device::CopyCommit;
using device::CopyWaitPrior;

// Stages the columns [c0, c0 + w) of batch row `b` of `src`. A whole batch row
// moves in vectors of V values only where every batch row starts on a vector
// boundary (its rows x cols values a multiple of V), else value by value.
template <int V, class VAL>
__device__ void LoadTileAligned(VAL* tile, CuArray2D<const VAL> src, unsigned b, unsigned c0,
                                unsigned w) {
  const unsigned values = static_cast<unsigned>(src.rows) * static_cast<unsigned>(src.cols);
  if (w != static_cast<unsigned>(src.cols) || values % V == 0) {
    device::LoadTile<V>(tile, src, b, c0, w);
  } else {
    device::LoadTile<1>(tile, src, b, c0, w);
  }
}

// One gradient pass of a chunk: the thread row's segment [begin, end) of
// `list`, grad_out's tile (width w1) with the other operand's tile (width w2),
// into the chunk of the gradient at `grad` (row stride `grad_cols`). OUTER and
// MAP threads own output channels t .. t + N - 1 of the chunk; INNER threads
// own those channels of both tiles and add each run's sum to their warp's slot.
template <class IDX, class VAL, Mode M, int N>
__device__ void GradientPass(const Coef<IDX, VAL>* list, int begin, int end, const VAL* in1,
                             unsigned w1, int in1_rows, const VAL* in2, unsigned w2, int in2_rows,
                             VAL* grad, int grad_rows, unsigned grad_cols, VAL* warp_slots) {
  if (begin >= end) return;
  const unsigned t = threadIdx.x * N;
  if constexpr (M == OUTER) {
    // Output channel t is grad_out channel t mod w1 with the other's channel t / w1;
    // one of the two has one channel.
    if (t < w1 * w2) {
      WalkOuterMap<IDX, VAL, OUTER, N>(list, begin, end, in1, in2, w1, w2, in1_rows, in2_rows,
                                       t % w1, t / w1, grad + t, grad_rows, grad_cols);
    }
  } else if constexpr (M == MAP) {
    if (t < w1) {
      WalkOuterMap<IDX, VAL, MAP, N>(list, begin, end, in1, in2, w1, w2, in1_rows, in2_rows, t, 0,
                                     grad + t, grad_rows, grad_cols);
    }
  } else {
    WalkInner<IDX, VAL, N, true>(list, begin, end, in1, in2, w1, in1_rows, in2_rows, t,
                                 warp_slots, grad_rows);
  }
}

// The backward kernel. B1 is true in every instance: an INNER gradient keeps
// its partial sums across all chunks of a batch row.
template <class IDX, class VAL, Mode L, Mode R, int N, bool B1>
__global__ void __launch_bounds__(kMaxThreads, 1)
    kernel_bwd(const Coef<IDX, VAL>* __restrict__ coef, CuArray2D<const VAL> lhs,
               CuArray2D<const VAL> rhs, CuArray2D<const VAL> grad_out, CuArray2D<VAL> grad_lhs,
               CuArray2D<VAL> grad_rhs, int32_t batch, int32_t num_idx, dim3 tile) {
  static_assert(B1, "the INNER gradient always keeps partial sums across chunks");
  static_assert(!(L == INNER && R == INNER), "at most one gradient sums over channels");
  if (blockIdx.x >= static_cast<unsigned>(batch)) return;
  QOR_DYNAMIC_SMEM(unsigned char, smem__);
  const unsigned tid = threadIdx.y * blockDim.x + threadIdx.x;
  const unsigned nthreads = blockDim.x * blockDim.y;
  const unsigned warps = blockDim.x / 32;

  // The gradient that sums over channels, if any: it has one channel.
  constexpr bool kInner = L == INNER || R == INNER;
  const CuArray2D<VAL> inner = L == INNER ? grad_lhs : grad_rhs;
  const unsigned inner_rows = kInner ? static_cast<unsigned>(inner.rows) : 0;

  const BackwardLayout layout = MakeBackwardLayout(
      2 * static_cast<uint64_t>(num_idx) * sizeof(Coef<IDX, VAL>), sizeof(VAL),
      tile.z * static_cast<unsigned>(grad_out.rows), tile.x * static_cast<unsigned>(lhs.rows),
      tile.y * static_cast<unsigned>(rhs.rows), warps * inner_rows, blockDim.y);
  const Coef<IDX, VAL>* const lhs_list = reinterpret_cast<const Coef<IDX, VAL>*>(smem__);
  const Coef<IDX, VAL>* const rhs_list = lhs_list + num_idx;
  VAL* const grad_out_tile = reinterpret_cast<VAL*>(smem__ + layout.grad_out_tile);
  VAL* const lhs_tile = reinterpret_cast<VAL*>(smem__ + layout.lhs_tile);
  VAL* const rhs_tile = reinterpret_cast<VAL*>(smem__ + layout.rhs_tile);
  VAL* const slots = reinterpret_cast<VAL*>(smem__ + layout.partial);
  VAL* const warp_slots = slots + (threadIdx.x / 32) * inner_rows;

  device::LoadTable(smem__, coef, 2 * num_idx);
  // Each list split among the thread rows in turn, in the same bounds' memory.
  const auto key_of = [](const Coef<IDX, VAL>& entry) { return static_cast<int>(entry.k); };
  int* const bounds = reinterpret_cast<int*>(smem__ + layout.grad_out_tile);
  const device::KeyRange lhs_range =
      device::PartitionAtKeyChanges(lhs_list, num_idx, grad_lhs.rows, bounds, key_of);
  const device::KeyRange rhs_range =
      device::PartitionAtKeyChanges(rhs_list, num_idx, grad_rhs.rows, bounds, key_of);
  // OUTER and MAP passes store only the rows that are keys: the others are 0.
  const auto scratch = static_cast<unsigned>(layout.scratch);
  if constexpr (L != INNER) {
    ZeroUnnamedRows(smem__, static_cast<unsigned>(layout.grad_out_tile), scratch, lhs_list,
                    num_idx, grad_lhs, batch, tid, nthreads);
  }
  if constexpr (R != INNER) {
    ZeroUnnamedRows(smem__, static_cast<unsigned>(layout.grad_out_tile), scratch, rhs_list,
                    num_idx, grad_rhs, batch, tid, nthreads);
  }

  const unsigned lhs_cols = static_cast<unsigned>(lhs.cols);
  const unsigned rhs_cols = static_cast<unsigned>(rhs.cols);
  const unsigned go_cols = static_cast<unsigned>(grad_out.cols);
  const unsigned num_chunks = ChunkCount(blockDim.x * N, lhs_cols, rhs_cols, go_cols);
  constexpr int kV = kStageVector<VAL, N>;

  const uint64_t lhs_step = static_cast<uint64_t>(static_cast<unsigned>(lhs.rows)) * lhs_cols;
  const uint64_t rhs_step = static_cast<uint64_t>(static_cast<unsigned>(rhs.rows)) * rhs_cols;
  for (unsigned b = blockIdx.x; b < static_cast<unsigned>(batch); b += gridDim.x) {
    VAL* const grad_lhs_row = grad_lhs.data + b * lhs_step;
    VAL* const grad_rhs_row = grad_rhs.data + b * rhs_step;
    if constexpr (kInner) {
      // The barrier after the first staging orders this before the first flush.
      for (unsigned s = tid; s < warps * inner_rows; s += nthreads) slots[s] = Zero<VAL>();
    }
    for (unsigned n = 0; n < num_chunks; ++n) {
      // A view wider than its tile moves on by a tile per chunk; the others are
      // staged once per batch row.
      const bool lhs_moves = lhs_cols > tile.x;
      const bool rhs_moves = rhs_cols > tile.y;
      const bool go_moves = go_cols > tile.z;
      const unsigned lhs_first = lhs_moves ? n * tile.x : 0;
      const unsigned rhs_first = rhs_moves ? n * tile.y : 0;
      const unsigned go_first = go_moves ? n * tile.z : 0;
      // grad_out and rhs first, for the grad_lhs pass; lhs may still arrive while it runs.
      if (n == 0 || go_moves) LoadTileAligned<kV>(grad_out_tile, grad_out, b, go_first, tile.z);
      if (n == 0 || rhs_moves) LoadTileAligned<kV>(rhs_tile, rhs, b, rhs_first, tile.y);
      CopyCommit();
      if (n == 0 || lhs_moves) LoadTileAligned<kV>(lhs_tile, lhs, b, lhs_first, tile.x);
      CopyCommit();
      CopyWaitPrior<1>();
      __syncthreads();

      GradientPass<IDX, VAL, L, N>(lhs_list, lhs_range.begin, lhs_range.end, grad_out_tile, tile.z,
                                   grad_out.rows, rhs_tile, tile.y, rhs.rows,
                                   grad_lhs_row + lhs_first, grad_lhs.rows, lhs_cols, warp_slots);
      CopyWaitPrior<0>();
      __syncthreads();

      GradientPass<IDX, VAL, R, N>(rhs_list, rhs_range.begin, rhs_range.end, grad_out_tile, tile.z,
                                   grad_out.rows, lhs_tile, tile.x, lhs.rows,
                                   grad_rhs_row + rhs_first, grad_rhs.rows, rhs_cols, warp_slots);
      __syncthreads();
    }
    if constexpr (kInner) {
      // Every row of the INNER gradient (one channel): the warps' partial sums in warp order.
      VAL* const inner_row = inner.data + static_cast<uint64_t>(b) * inner_rows;
      for (unsigned r = tid; r < inner_rows; r += nthreads) {
        VAL total = Zero<VAL>();
        for (unsigned w = 0; w < warps; ++w) total = Add(total, slots[w * inner_rows + r]);
        inner_row[r] = total;
      }
      __syncthreads();
    }
  }
}

}  // namespace qor::tensor_product::trailing_channels
