// The forward convolution kernel. A block copies the coefficient table into
// shared memory once, splits it among its thread rows where the key changes,
// and then walks its nodes (node n, n + gridDim.x, ...). Per node and chunk of
// `tile` channels it zeroes an accumulator tile, and per slot of the node it
// stages the neighbour's x tile, the slot's y row and scalars tile, and every
// thread sums its N channels of each run of equal keys in registers before
// adding the run to the accumulator; the accumulator is then stored to out.
//
// Shared memory: convolution/layout.h. Thread (tx, ty) owns the channels
// N x tx .. N x tx + N - 1 of a chunk and the keys of thread row ty's range, so
// every accumulator element has one writer between two barriers. It reads and
// writes its channels of a tile row as one vector, in the staggered order of
// common/device_math.cuh, so that a warp's requests are free of bank conflicts.
//
// Checks made on the device, where only the data can tell: a slot range is cut
// to [0, adjacency.num_slots); a slot whose neighbour lies outside
// [0, num_nodes) is skipped by the whole block; an entry whose key or indices
// lie outside out, x, y or scalars contributes nothing; a table in which the
// entries of a key are not adjacent goes whole to one thread row.
#pragma once

#include <cstdint>

#include "common/array.h"
#include "common/device.h"
#include "common/device_math.cuh"
#include "convolution/device_routines.cuh"
#include "convolution/layout.h"
#include "convolution/plan.h"
#include "convolution/types.h"

namespace qor::convolution {

// The component bounds of the four indices of a forward entry.
struct EntryBounds {
  unsigned dim_out, dim_x, dim_y, num_scalars;
};

// Adds the thread row's share of one slot to the accumulator: for every run of
// equal keys in [range.begin, range.end), the N channel sums of
// (value x y[j]) x scalars[w][c] x x[i][c] (the first entry a rounded product,
// the others fused multiply-adds), then one rounded addition per channel to
// the key's accumulator row.
template <class IDX, class VAL, int N>
__device__ __forceinline__ void accumulate_slot(const Coef4D<IDX, VAL>* table, KeyRange range,
                                                const VAL* x_tile, const VAL* y_row,
                                                const VAL* scalars_tile, VAL* accumulator,
                                                unsigned tile, unsigned col, EntryBounds bounds) {
  const unsigned lane = threadIdx.x % 32;
  VAL sum[N];
  unsigned key = 0;
  bool open = false;  // a run of `key` has a sum
  // One pass beyond the range's end closes the last run.
#pragma unroll 1
  for (int t = range.begin;; ++t) {
    const bool done = t == range.end;
    const Coef4D<IDX, VAL> entry = device::LoadEntry(table + (done ? range.begin : t));
    // Indices as unsigned: negative 32-bit ones fall outside every bound.
    const unsigned k = static_cast<unsigned>(entry.idx[0]);
    if (open && (done || k != key)) {
      VAL* const row = accumulator + key * tile + col;
      device::Vec<VAL, N> acc = device::LoadVecStaggered<VAL, N>(row, lane);
#pragma unroll
      for (int q = 0; q < N; ++q) acc.v[q] = device::Add(acc.v[q], sum[q]);
      device::StoreVecStaggered<VAL, N>(row, acc, lane);
      open = false;
    }
    if (done) break;
    const unsigned i = static_cast<unsigned>(entry.idx[1]);
    const unsigned j = static_cast<unsigned>(entry.idx[2]);
    const unsigned w = static_cast<unsigned>(entry.idx[3]);
    if (k >= bounds.dim_out || i >= bounds.dim_x || j >= bounds.dim_y ||
        w >= bounds.num_scalars) {
      continue;
    }
    const VAL value_y = device::Mul(entry.value, y_row[j]);
    const device::Vec<VAL, N> s =
        device::LoadVecStaggered<VAL, N>(scalars_tile + w * tile + col, lane);
    const device::Vec<VAL, N> x = device::LoadVecStaggered<VAL, N>(x_tile + i * tile + col, lane);
#pragma unroll
    for (int q = 0; q < N; ++q) {
      const VAL f = device::Mul(value_y, s.v[q]);
      sum[q] = open ? device::Fma(f, x.v[q], sum[q]) : device::Mul(f, x.v[q]);
    }
    key = k;
    open = true;
  }
}

// One block per node at a time; see the top of this file. Launch: block
// (bx, by, 1) with N x bx >= tile.z, tile = {L, 1, L} with L dividing
// out.cols and, when below it, a multiple of 16 bytes of values; dynamic
// shared memory of forward_layout(...).end bytes.
template <class IDX, class VAL, int N>
__global__ void __launch_bounds__(ForwardPolicy::kMaxThreads, 1)
    kernel(const Coef4D<IDX, VAL>* __restrict__ coef, CuArray2D<const VAL> x,
           CuArray2D<const VAL> y, CuArray2D<const VAL> scalars, AdjacencyCSR adjacency,
           CuArray2D<VAL> out, int32_t num_nodes, int32_t num_coef, dim3 tile) {
  QOR_DYNAMIC_SMEM(unsigned char, smem__);
  const ForwardLayout layout = forward_layout(
      sizeof(VAL), static_cast<uint64_t>(num_coef) * sizeof(Coef4D<IDX, VAL>),
      static_cast<unsigned>(x.rows), static_cast<unsigned>(y.rows),
      static_cast<unsigned>(out.rows), static_cast<unsigned>(scalars.rows), tile.x, blockDim.y);
  const Coef4D<IDX, VAL>* const table = reinterpret_cast<const Coef4D<IDX, VAL>*>(smem__);
  VAL* const x_tile = reinterpret_cast<VAL*>(smem__ + layout.load);
  VAL* const y_row = reinterpret_cast<VAL*>(smem__ + layout.y_row);
  VAL* const accumulator = reinterpret_cast<VAL*>(smem__ + layout.accumulator);
  VAL* const scalars_tile = reinterpret_cast<VAL*>(smem__ + layout.scalars_tile);

  load_coefficients(smem__, coef, num_coef);
  const KeyRange range =
      partition_coefficients(table, num_coef, out.rows, reinterpret_cast<int*>(smem__ + layout.load),
                             reinterpret_cast<unsigned*>(smem__ + layout.accumulator));

  const unsigned width = tile.z;
  const unsigned chunks = (static_cast<unsigned>(out.cols) - 1) / width + 1;
  const unsigned col = threadIdx.x * N;  // the thread's first channel in a chunk
  const bool accumulates = col < width && range.begin < range.end;
  const EntryBounds bounds{static_cast<unsigned>(out.rows), static_cast<unsigned>(x.rows),
                           static_cast<unsigned>(y.rows), static_cast<unsigned>(scalars.rows)};
  const unsigned tid = threadIdx.y * blockDim.x + threadIdx.x;
  const unsigned nthreads = blockDim.x * blockDim.y;
  const unsigned accumulator_values = static_cast<unsigned>(out.rows) * width;

#pragma unroll 1
  for (unsigned node = blockIdx.x; node < static_cast<unsigned>(num_nodes); node += gridDim.x) {
    int first = adjacency.offsets[node];
    int last = adjacency.offsets[node + 1];
    if (first < 0) first = 0;
    if (last > adjacency.num_slots) last = adjacency.num_slots;
#pragma unroll 1
    for (unsigned c0 = 0; c0 < chunks * width; c0 += width) {
#pragma unroll 1
      for (unsigned v = tid; v < accumulator_values; v += nthreads) {
        accumulator[v] = device::Zero<VAL>();
      }
      __syncthreads();
#pragma unroll 1
      for (int slot = first; slot < last; ++slot) {
        const int neighbor = adjacency.neighbors[slot];
        if (neighbor < 0 || neighbor >= num_nodes) continue;  // the same in the whole block
        load_tile<N>(x_tile, x, static_cast<uint64_t>(neighbor), c0, tile.x);
        load_tile<1>(y_row, y, static_cast<uint64_t>(slot), 0, tile.y);
        load_tile<N>(scalars_tile, scalars, static_cast<uint64_t>(slot), c0, width);
        device::CopyWait();
        __syncthreads();
        if (accumulates) {
          accumulate_slot<IDX, VAL, N>(table, range, x_tile, y_row, scalars_tile, accumulator,
                                       width, col, bounds);
        }
        __syncthreads();
      }
      store_tile(accumulator, out, node, c0, width);
      __syncthreads();
    }
  }
}

}  // namespace qor::convolution
