// The backward convolution kernel: the gradients of x, y and scalars from
// grad_out, over the transposed adjacency. Node n's row lists the slots e whose
// neighbour d = neighbors[e] is a node that the forward fed from x[n] through
// the edge id = perm[e] (or e without perm):
//
//   grad_x[n][i][c]       += value x y[id][j] x scalars[id][w][c] x grad_out[d][k][c]  (sub-table 0, key i)
//   grad_y[id][j]          = sum over c of value x grad_out[d][k][c] x x[n][i][c] x scalars[id][w][c]
//                                                                                     (sub-table 1, key j)
//   grad_scalars[id][w][c] = value x y[id][j] x x[n][i][c] x grad_out[d][k][c]        (sub-table 2, key w)
//
// summed over the entries of the sub-table with that key. A block copies the
// three sub-tables into shared memory once and splits each among its thread
// rows at key changes; it then walks its nodes (grid stride), each in channel
// chunks of `tile` channels (the chunks are whole: the planner makes `tile`
// divide the channel count). Per chunk it stages the node's x channels, then per
// slot the neighbour's grad_out channels, the edge's y row and scalars channels,
// and runs the three passes. A thread owns N consecutive channels of the chunk
// and sums each run of equal keys in registers: grad_scalars stores the run,
// grad_x adds it into a shared accumulator that is stored once per chunk, and
// grad_y adds the run's channel sum through the warp's shuffles into per-warp
// partials that thread row 0 totals per slot. A thread's channels of a tile row
// are one vector, in the staggered order of common/device_math.cuh (no bank
// conflicts); grad_y adds them back in channel order.
//
// Dynamic shared memory (bwd_layout.h):
//   coefficient copy     sub-tables 0, 1, 2 as in device memory
//   grad_out tile        dim_out rows of `tile` channels  } the split's bounds and key bits
//   x tile               dim_x rows of `tile` channels    } live here until the ranges are known
//   y row                dim_y values
//   scalars tile         num_scalars rows of `tile` channels
//   grad_x accumulator   dim_x rows of `tile` channels
//   warp partials        (blockDim.x / 32) x dim_y values: warp P's sum for y component j at P x dim_y + j
//
// The kernel reads only inside its buffers whatever the data holds: slots
// outside [0, num_slots), neighbours outside [0, num_nodes) and edge ids outside
// [0, num_edges) are skipped, and so are the slots of a node that out-of-order
// offsets also give to another node (OwnerOf); an entry whose indices lie
// outside their rows contributes nothing, and a key outside its rows is never
// written. The operation clears, before the launch, what the kernel leaves
// unwritten.
#pragma once

#include <cstdint>

#include "common/array.h"
#include "common/device.h"
#include "common/device_math.cuh"
#include "convolution/bwd_layout.h"
#include "convolution/device_routines.cuh"
#include "convolution/types.h"

namespace qor::convolution {

namespace bwd_detail {

using device::Add;
using device::Fma;
using device::Mul;
using device::Vec;
using device::Zero;

// Ends a staging phase: this thread's copies have landed, and every thread's.
__device__ __forceinline__ void StageDone() {
  device::CopyWait();
  __syncthreads();
}

__device__ __forceinline__ bool Below(int index, int bound) {
  return static_cast<unsigned>(index) < static_cast<unsigned>(bound);
}

// The node whose slots hold slot e as a binary search over the num_nodes + 1
// offsets finds it: the last i with offsets[i] <= e, or -1. For ordered offsets
// that is the node that owns e. Whatever the offsets hold, the answer never
// decreases as e grows (each comparison can only turn from false to true), so
// a node whose first and last slot both answer with the node holds slots that
// no other node takes: no two blocks write one edge's gradients.
__device__ __forceinline__ int OwnerOf(const int32_t* offsets, unsigned num_nodes, int e) {
  unsigned lo = 0;
  unsigned count = num_nodes + 1;
  while (count > 0) {
    const unsigned step = count / 2;
    if (offsets[lo + step] <= e) {
      lo += step + 1;
      count -= step + 1;
    } else {
      count = step;
    }
  }
  return static_cast<int>(lo) - 1;
}

// The staged operands of one slot and chunk, and where each thread's channels
// lie in them.
template <class VAL, int N>
struct Tiles {
  const VAL* grad_out;  // dim_out x tile
  const VAL* x;         // dim_x x tile
  const VAL* y;         // dim_y
  const VAL* scalars;   // num_scalars x tile
  unsigned tile;        // row stride of the tiles
  unsigned column;      // N x threadIdx.x: the thread's first channel in the chunk
  int dim_out, dim_x, dim_y, num_scalars;

  __device__ Vec<VAL, N> row(const VAL* t, int r) const {
    return device::LoadVecStaggered<VAL, N>(t + static_cast<unsigned>(r) * tile + column,
                                            threadIdx.x % 32);
  }
};

// Walks the entries [begin, end) of one sub-table: for each entry whose indices
// lie inside their rows, `term(entry, sums)` adds its contribution to the N
// running sums; at the end of each run of equal keys `flush(key, sums)` takes
// the run's sums. An empty range reads nothing and flushes nothing.
template <class IDX, class VAL, int N, class Term, class Flush>
__device__ __forceinline__ void walk(const Coef4D<IDX, VAL>* table, int begin, int end,
                                     Term term, Flush flush) {
  if (begin >= end) return;
  int key = table[begin].idx[0];
  VAL sums[N];
#pragma unroll
  for (int q = 0; q < N; ++q) sums[q] = Zero<VAL>();
#pragma unroll 1
  for (int p = begin; p < end; ++p) {
    const Coef4D<IDX, VAL> entry = device::LoadEntry(table + p);
    const int k = entry.idx[0];
    if (k != key) {
      flush(key, sums);
      key = k;
#pragma unroll
      for (int q = 0; q < N; ++q) sums[q] = Zero<VAL>();
    }
    term(entry, sums);
  }
  flush(key, sums);
}

}  // namespace bwd_detail

template <class IDX, class VAL, int N>
__global__ void __launch_bounds__(1024, 1)
    kernel_bwd(const Coef4D<IDX, VAL>* __restrict__ coef, CuArray2D<const VAL> x,
               CuArray2D<const VAL> y, CuArray2D<const VAL> scalars,
               CuArray2D<const VAL> grad_out, AdjacencyCSR adjacency,
               const int32_t* __restrict__ perm, VAL* __restrict__ grad_x,
               VAL* __restrict__ grad_y, VAL* __restrict__ grad_scalars, uint32_t num_nodes,
               uint32_t num_coef, uint32_t num_edges, dim3 tile) {
  using namespace bwd_detail;
  QOR_DYNAMIC_SMEM(unsigned char, smem__);
  const unsigned tid = threadIdx.y * blockDim.x + threadIdx.x;
  const unsigned nthreads = blockDim.x * blockDim.y;
  const int n_coef = static_cast<int>(num_coef);

  // The three sub-tables, and this thread row's range of each.
  load_coefficients(smem__, coef, kBackwardSubTables * n_coef);
  const Coef4D<IDX, VAL>* const table = reinterpret_cast<const Coef4D<IDX, VAL>*>(smem__);
  const Coef4D<IDX, VAL>* const table0 = table;
  const Coef4D<IDX, VAL>* const table1 = table + n_coef;
  const Coef4D<IDX, VAL>* const table2 = table + 2 * n_coef;
  const BwdLayout layout = bwd_layout(
      sizeof(VAL), uint64_t{kBackwardSubTables} * num_coef * sizeof(Coef4D<IDX, VAL>),
      static_cast<unsigned>(grad_out.rows), static_cast<unsigned>(x.rows),
      static_cast<unsigned>(y.rows), static_cast<unsigned>(scalars.rows), tile.x, blockDim.x,
      blockDim.y);
  int* const bounds = reinterpret_cast<int*>(smem__ + layout.split_bounds);
  unsigned* const keys = reinterpret_cast<unsigned*>(smem__ + layout.split_keys);
  const KeyRange range2 = partition_coefficients(table2, n_coef, scalars.rows, bounds, keys);
  const KeyRange range0 = partition_coefficients(table0, n_coef, x.rows, bounds, keys);
  const KeyRange range1 = partition_coefficients(table1, n_coef, y.rows, bounds, keys);

  VAL* const grad_out_tile = reinterpret_cast<VAL*>(smem__ + layout.grad_out_tile);
  VAL* const x_tile = reinterpret_cast<VAL*>(smem__ + layout.x_tile);
  VAL* const y_row = reinterpret_cast<VAL*>(smem__ + layout.y_row);
  VAL* const scalars_tile = reinterpret_cast<VAL*>(smem__ + layout.scalars_tile);
  VAL* const acc = reinterpret_cast<VAL*>(smem__ + layout.grad_x_acc);
  VAL* const partials = reinterpret_cast<VAL*>(smem__ + layout.partials);

  const unsigned channels = static_cast<unsigned>(x.cols);
  const unsigned width = tile.x;  // == N x blockDim.x, divides channels
  const unsigned warps = blockDim.x / 32;
  const unsigned lane = threadIdx.x % 32;
  const unsigned dim_y = static_cast<unsigned>(y.rows);
  VAL* const warp_partials = partials + (threadIdx.x / 32) * dim_y;
  const unsigned acc_size = static_cast<unsigned>(x.rows) * width;

  const Tiles<VAL, N> tiles{grad_out_tile, x_tile,       y_row,  scalars_tile,
                            width,         N * threadIdx.x, grad_out.rows, x.rows,
                            y.rows,        scalars.rows};

  for (unsigned n = blockIdx.x; n < num_nodes; n += gridDim.x) {
    // The node's slots, cut to the slots that the adjacency holds; none when
    // out-of-order offsets give them to another node as well. Thread 0 alone
    // searches the offsets; the barrier that ends the x tile's staging tells
    // the block.
    int first = adjacency.offsets[n];
    int last = adjacency.offsets[n + 1];
    if (first < 0) first = 0;
    if (last > adjacency.num_slots) last = adjacency.num_slots;
    const bool foreign =
        tid == 0 && first < last &&
        (OwnerOf(adjacency.offsets, num_nodes, first) != static_cast<int>(n) ||
         OwnerOf(adjacency.offsets, num_nodes, last - 1) != static_cast<int>(n));

    // The chunks are counted in channels (c0), with no chunk count beside it:
    // the bound of 1024 threads leaves 64 registers per thread, which the
    // double N = 4 instances fill in the slot loop; with a count also live
    // across that loop, ptxas for 9.0 kept three of the outer loops' values
    // (the count among them) in a stack frame (tests/test_product_resources.py).
    for (unsigned c0 = 0; c0 < channels; c0 += width) {
      for (unsigned i = tid; i < acc_size; i += nthreads) acc[i] = Zero<VAL>();
      load_tile<N>(x_tile, x, n, c0, width);
      device::CopyWait();
      if (__syncthreads_or(foreign)) last = first;  // ends the staging

      for (int e = first; e < last; ++e) {
        const int d = adjacency.neighbors[e];
        const int id = perm != nullptr ? perm[e] : e;
        // Uniform over the block: every thread skips the same slots.
        if (!Below(d, static_cast<int>(num_nodes)) || !Below(id, static_cast<int>(num_edges))) {
          continue;
        }
        load_tile<N>(grad_out_tile, grad_out, static_cast<unsigned>(d), c0, width);
        load_tile<1>(y_row, y, static_cast<unsigned>(id), 0, 1);
        load_tile<N>(scalars_tile, scalars, static_cast<unsigned>(id), c0, width);
        StageDone();

        // grad_scalars[id][w][c0 + column ..]: sub-table 2, entries (w, k, j, i).
        walk<IDX, VAL, N>(
            table2, range2.begin, range2.end,
            [&](const Coef4D<IDX, VAL>& t, VAL* sums) {
              const int k = t.idx[1], j = t.idx[2], i = t.idx[3];
              if (!Below(k, tiles.dim_out) || !Below(j, tiles.dim_y) || !Below(i, tiles.dim_x))
                return;
              const VAL vy = Mul(t.value, y_row[j]);
              const Vec<VAL, N> xv = tiles.row(x_tile, i);
              const Vec<VAL, N> gv = tiles.row(grad_out_tile, k);
#pragma unroll
              for (int q = 0; q < N; ++q) sums[q] = Fma(Mul(vy, xv.v[q]), gv.v[q], sums[q]);
            },
            [&](int w, const VAL* sums) {
              if (!Below(w, tiles.num_scalars)) return;
              Vec<VAL, N> v;
#pragma unroll
              for (int q = 0; q < N; ++q) v.v[q] = sums[q];
              const uint64_t row = static_cast<uint64_t>(id) * static_cast<unsigned>(scalars.rows) +
                                   static_cast<unsigned>(w);
              device::StoreVecStaggered<VAL, N>(grad_scalars + row * channels + c0 + tiles.column,
                                                v, lane);
            });

        // grad_x accumulator: sub-table 0, entries (i, k, j, w).
        walk<IDX, VAL, N>(
            table0, range0.begin, range0.end,
            [&](const Coef4D<IDX, VAL>& t, VAL* sums) {
              const int k = t.idx[1], j = t.idx[2], w = t.idx[3];
              if (!Below(k, tiles.dim_out) || !Below(j, tiles.dim_y) ||
                  !Below(w, tiles.num_scalars))
                return;
              const VAL vy = Mul(t.value, y_row[j]);
              const Vec<VAL, N> sv = tiles.row(scalars_tile, w);
              const Vec<VAL, N> gv = tiles.row(grad_out_tile, k);
#pragma unroll
              for (int q = 0; q < N; ++q) sums[q] = Fma(Mul(vy, sv.v[q]), gv.v[q], sums[q]);
            },
            [&](int i, const VAL* sums) {
              if (!Below(i, tiles.dim_x)) return;
              VAL* const a = acc + static_cast<unsigned>(i) * width + tiles.column;
              Vec<VAL, N> v = device::LoadVecStaggered<VAL, N>(a, lane);
#pragma unroll
              for (int q = 0; q < N; ++q) v.v[q] = Add(v.v[q], sums[q]);
              device::StoreVecStaggered<VAL, N>(a, v, lane);
            });
        for (unsigned i = tid; i < warps * dim_y; i += nthreads) partials[i] = Zero<VAL>();
        __syncthreads();

        // grad_y partials: sub-table 1, entries (j, k, i, w). Every lane of a
        // warp walks the same range, so all 32 take part in each flush.
        walk<IDX, VAL, N>(
            table1, range1.begin, range1.end,
            [&](const Coef4D<IDX, VAL>& t, VAL* sums) {
              const int k = t.idx[1], i = t.idx[2], w = t.idx[3];
              if (!Below(k, tiles.dim_out) || !Below(i, tiles.dim_x) ||
                  !Below(w, tiles.num_scalars))
                return;
              const Vec<VAL, N> gv = tiles.row(grad_out_tile, k);
              const Vec<VAL, N> xv = tiles.row(x_tile, i);
              const Vec<VAL, N> sv = tiles.row(scalars_tile, w);
#pragma unroll
              for (int q = 0; q < N; ++q)
                sums[q] = Fma(Mul(Mul(t.value, gv.v[q]), xv.v[q]), sv.v[q], sums[q]);
            },
            [&](int j, const VAL* sums) {
              if (!Below(j, tiles.dim_y)) return;
              // The channels in order: sums of vectors read staggered.
              VAL v = device::InOrder<VAL, N>(sums, 0, lane);
#pragma unroll
              for (int q = 1; q < N; ++q) v = Add(v, device::InOrder<VAL, N>(sums, q, lane));
#pragma unroll
              for (unsigned offset = 1; offset < 32; offset *= 2) {
                v = Add(v, device::ShuffleDown(v, offset));
              }
              if (lane == 0) {
                VAL* const slot = warp_partials + static_cast<unsigned>(j);
                *slot = Add(*slot, v);
              }
            });
        __syncthreads();

        // grad_y[id]: the warps' partials in warp order; later chunks add to
        // what the earlier ones stored (the same thread, in program order).
        if (threadIdx.y == 0) {
          VAL* const row = grad_y + static_cast<uint64_t>(id) * dim_y;
          for (unsigned j = threadIdx.x; j < dim_y; j += blockDim.x) {
            VAL total = Zero<VAL>();
            for (unsigned w = 0; w < warps; ++w) total = Add(total, partials[w * dim_y + j]);
            row[j] = c0 == 0 ? total : Add(total, row[j]);
          }
        }
      }

      store_tile(acc, CuArray2D<VAL>{grad_x, x.rows, x.cols}, n, c0, width);
      __syncthreads();
    }
  }
}

}  // namespace qor::convolution
