// The trailing-channels kernels: operands and output are batch x components x
// channels. A block copies the coefficient table into shared memory once, splits
// it among its thread rows at run boundaries, and then walks its batch rows: per
// batch row and chunk of channels it stages the lhs and rhs channels that the
// chunk needs, and every thread accumulates N consecutive channels of each run
// of equal keys in registers.
//
// Dynamic shared memory (offsets from MakeForwardLayout, which the planner
// sizes the launch with), each region on a 16-byte boundary:
//   coefficient copy   num_idx entries as they lie in device memory
//   lhs tile           lhs.rows x tile.x values: component q, channel c at q * tile.x + c
//   rhs tile           rhs.rows x tile.y values
//   partial sums       INNER only: one value per warp of a thread row and output component
// Before the first tile is staged, the tile region holds the work split's bounds
// and then the table of output components that have entries.
#pragma once

#include <cstdint>

#include "common/array.h"
#include "common/block_copy.cuh"
#include "common/block_partition.cuh"
#include "common/device.h"
#include "common/device_math.cuh"
#include "tensor_product/trailing_layout.h"
#include "tensor_product/trailing_plan.h"
#include "tensor_product/types.h"

namespace qor::tensor_product::trailing_channels {

using device::Add;
using device::CopyWait;
using device::Fma;
using device::InRange;
using device::Mul;
using device::Vec;
using device::Zero;

static_assert(kMaxSplitEntries == device::kMaxPartitionEntries,
              "the planner splits exactly the tables that the partition can");

// Writes 0 to every output component that is no entry's key, in all channels of
// every batch row of this block; the walk never stores to them. The table of
// named components lives in the scratch area, a piece of rows at a time; when
// every component of a piece has entries (the usual case) nothing is written.
template <class IDX, class VAL>
__device__ void ZeroUnnamedRows(unsigned char* smem__, unsigned scratch_offset,
                                unsigned scratch_bytes, const Coef<IDX, VAL>* table, int num_idx,
                                CuArray2D<VAL> out, int batch, unsigned tid, unsigned nthreads) {
  unsigned* const any_unnamed = reinterpret_cast<unsigned*>(smem__ + scratch_offset);
  unsigned* const named = any_unnamed + 1;
  const unsigned piece_rows = (scratch_bytes / 4 - 1) * 32;
  const unsigned out_rows = static_cast<unsigned>(out.rows);
  const uint64_t row_elems = static_cast<uint64_t>(out_rows) * static_cast<unsigned>(out.cols);
  for (unsigned first = 0; first < out_rows; first += piece_rows) {
    const unsigned rows = out_rows - first < piece_rows ? out_rows - first : piece_rows;
    const unsigned words = (rows + 31) / 32;
    for (unsigned w = tid; w <= words; w += nthreads) any_unnamed[w] = 0;  // and `named`
    __syncthreads();
    for (int n = static_cast<int>(tid); n < num_idx; n += static_cast<int>(nthreads)) {
      const int key = table[n].k;
      if (n > 0 && table[n - 1].k == key) continue;
      const unsigned r = static_cast<unsigned>(key) - first;
      if (static_cast<unsigned>(key) < out_rows && r < rows)
        atomicOr(&named[r / 32], 1u << (r % 32));
    }
    __syncthreads();
    for (unsigned w = tid; w < words; w += nthreads) {
      const unsigned tail = rows - w * 32;
      const unsigned wanted = tail >= 32 ? 0xffffffffu : (1u << tail) - 1;
      if ((named[w] & wanted) != wanted) atomicOr(any_unnamed, 1u);
    }
    __syncthreads();
    if (*any_unnamed) {
      for (unsigned b = blockIdx.x; b < static_cast<unsigned>(batch); b += gridDim.x) {
        VAL* const out_row = out.data + b * row_elems;
        for (unsigned r = threadIdx.y; r < rows; r += blockDim.y) {
          if ((named[r / 32] >> (r % 32)) & 1u) continue;
          VAL* const component = out_row + static_cast<uint64_t>(first + r) * out.cols;
          for (unsigned c = threadIdx.x; c < static_cast<unsigned>(out.cols); c += blockDim.x) {
            component[c] = Zero<VAL>();
          }
        }
      }
    }
    __syncthreads();
  }
}

// The chunks of `chunk` channels that cover the widest of three channel counts;
// one when all are 0.
__device__ __forceinline__ unsigned ChunkCount(unsigned chunk, unsigned a, unsigned b,
                                               unsigned c) {
  unsigned widest = a > b ? a : b;
  if (c > widest) widest = c;
  return widest == 0 ? 1 : (widest - 1) / chunk + 1;
}

// Values per vector when a whole batch row of an operand is staged: N, at most
// 16 bytes.
template <class VAL, int N>
inline constexpr int kStageVector =
    N < 16 / static_cast<int>(sizeof(VAL)) ? N : 16 / static_cast<int>(sizeof(VAL));

// A thread's N consecutive channels of an operand row or of the output, as the
// walks move them between shared or device memory and registers.
//
// Up to 16 bytes they are one vector. Wider (double, N = 4) they are two 16-byte
// pieces, taken in the staggered order of common/device_math.cuh (lanes 4-7 of
// every 8 take the upper piece first, so that a request covers all 32 banks
// once). Unlike device::LoadVecStaggered, which leaves the pieces in the order
// it read them, each register here keeps the same channel for the whole walk:
// Load and Store move the pieces to and from their places, and Sum adds the
// channels in channel order.
template <class VAL, int N>
struct ThreadChannels {
  static constexpr bool kPieces = N * sizeof(VAL) > 16;
  static constexpr int kHalf = N / 2;
  static_assert(N * sizeof(VAL) <= 32, "a thread's channels take at most two 16-byte pieces");

  unsigned upper_first;  // kHalf when the registers hold the upper piece first, else 0

  __device__ __forceinline__ ThreadChannels()
      : upper_first(device::Staggered<VAL, N>(threadIdx.x % 32) ? kHalf : 0) {}

  __device__ __forceinline__ Vec<VAL, N> Load(const VAL* p) const {
    if constexpr (!kPieces) {
      return device::LoadVec<VAL, N>(p);
    } else {
      const Vec<VAL, kHalf> first = device::LoadVec<VAL, kHalf>(p + upper_first);
      const Vec<VAL, kHalf> second = device::LoadVec<VAL, kHalf>(p + (kHalf - upper_first));
      Vec<VAL, N> v;
#pragma unroll
      for (int m = 0; m < kHalf; ++m) {
        v.v[m] = first.v[m];
        v.v[kHalf + m] = second.v[m];
      }
      return v;
    }
  }

  __device__ __forceinline__ void Store(VAL* p, const VAL (&values)[N]) const {
    if constexpr (!kPieces) {
      Vec<VAL, N> v;
#pragma unroll
      for (int m = 0; m < N; ++m) v.v[m] = values[m];
      device::StoreVec<VAL, N>(p, v);
    } else {
      Vec<VAL, kHalf> first, second;
#pragma unroll
      for (int m = 0; m < kHalf; ++m) {
        first.v[m] = values[m];
        second.v[m] = values[kHalf + m];
      }
      device::StoreVec<VAL, kHalf>(p + upper_first, first);
      device::StoreVec<VAL, kHalf>(p + (kHalf - upper_first), second);
    }
  }

  // The channels' values added left to right: ((c0 + c1) + c2) + c3.
  __device__ __forceinline__ VAL Sum(const VAL (&values)[N]) const {
    if constexpr (!kPieces) {
      VAL v = values[0];
#pragma unroll
      for (int m = 1; m < N; ++m) v = Add(v, values[m]);
      return v;
    } else {
      const bool swapped = upper_first != 0;
      VAL v = swapped ? values[kHalf] : values[0];
#pragma unroll
      for (int m = 1; m < N; ++m) {
        const int held = m < kHalf ? m + kHalf : m - kHalf;  // where a swapped lane keeps m
        v = Add(v, swapped ? values[held] : values[m]);
      }
      return v;
    }
  }
};

// The last lhs row that a walk read, kept in registers: consecutive entries
// that name the same row do not read the tile again. Tables ordered by key and
// then by component repeat the lhs row of one entry in the next far more often
// than the rhs row, and a second kept row would cost as many registers again
// (and occupancy on most devices), so the rhs row is read for every entry.
template <class VAL, int N>
struct CachedRow {
  int row = -1;
  Vec<VAL, N> values{};

  __device__ __forceinline__ const Vec<VAL, N>& Get(const ThreadChannels<VAL, N>& channels,
                                                   const VAL* tile, int q, unsigned width,
                                                   unsigned col) {
    if (q != row) {
      values = channels.Load(tile + static_cast<unsigned>(q) * width + col);
      row = q;
    }
    return values;
  }
};

// OUTER and MAP: walks the thread row's segment and stores the N channels of
// every run at `out_row` + key x out_cols. OUTER takes lhs channels
// lhs_col .. lhs_col + N - 1 with rhs channel rhs_col; MAP the same channels
// lhs_col .. lhs_col + N - 1 of both tiles (rhs_col is unused).
template <class IDX, class VAL, Mode M, int N>
__device__ void WalkOuterMap(const Coef<IDX, VAL>* table, int begin, int end, const VAL* lhs_tile,
                             const VAL* rhs_tile, unsigned tile_x, unsigned tile_y, int lhs_rows,
                             int rhs_rows, unsigned lhs_col, unsigned rhs_col, VAL* out_row,
                             int out_rows, unsigned out_cols) {
  const ThreadChannels<VAL, N> channels;
  CachedRow<VAL, N> lhs;
  int key = table[begin].k;
  VAL acc[N];
#pragma unroll
  for (int m = 0; m < N; ++m) acc[m] = Zero<VAL>();

  auto store = [&](int k) {
    if (static_cast<unsigned>(k) < static_cast<unsigned>(out_rows)) {
      channels.Store(out_row + static_cast<unsigned>(k) * out_cols, acc);
    }
  };

  for (int e = begin; e < end; ++e) {
    const Coef<IDX, VAL> entry = device::LoadEntry(table + e);
    const int k = entry.k;
    if (k != key) {
      store(key);
      key = k;
#pragma unroll
      for (int m = 0; m < N; ++m) acc[m] = Zero<VAL>();
    }
    const int i = entry.i;
    const int j = entry.j;
    if (!InRange(i, j, lhs_rows, rhs_rows)) continue;
    const Vec<VAL, N>& l = lhs.Get(channels, lhs_tile, i, tile_x, lhs_col);
    if constexpr (M == OUTER) {
      const VAL vr = Mul(entry.value, rhs_tile[static_cast<unsigned>(j) * tile_y + rhs_col]);
#pragma unroll
      for (int m = 0; m < N; ++m) acc[m] = Fma(vr, l.v[m], acc[m]);
    } else {
      const Vec<VAL, N> r = channels.Load(rhs_tile + static_cast<unsigned>(j) * tile_y + lhs_col);
#pragma unroll
      for (int m = 0; m < N; ++m) acc[m] = Fma(entry.value, Mul(l.v[m], r.v[m]), acc[m]);
    }
  }
  store(key);
}

// INNER: walks the thread row's segment with all 32 lanes of every warp; a run's
// channel sum goes through the warp's shuffles to lane 0, which writes (one
// chunk) or adds (several chunks) it to the warp's partial-sum slot of the key.
template <class IDX, class VAL, int N, bool B1>
__device__ void WalkInner(const Coef<IDX, VAL>* table, int begin, int end, const VAL* lhs_tile,
                          const VAL* rhs_tile, unsigned tile_x, int lhs_rows, int rhs_rows,
                          unsigned col, VAL* slots, int out_rows) {
  const ThreadChannels<VAL, N> channels;
  CachedRow<VAL, N> lhs;
  const bool live = col < tile_x;
  const unsigned lane = threadIdx.x % 32;
  int key = table[begin].k;
  VAL sum[N];
#pragma unroll
  for (int m = 0; m < N; ++m) sum[m] = Zero<VAL>();

  auto flush = [&](int k) {
    if (static_cast<unsigned>(k) >= static_cast<unsigned>(out_rows)) return;  // whole warp
    VAL v = channels.Sum(sum);
#pragma unroll
    for (unsigned d = 1; d < 32; d *= 2) v = Add(v, device::ShuffleDown(v, d));
    if (lane == 0) {
      VAL* const slot = slots + k;
      *slot = B1 ? Add(*slot, v) : v;
    }
  };

  for (int e = begin; e < end; ++e) {
    const Coef<IDX, VAL> entry = device::LoadEntry(table + e);
    const int k = entry.k;
    if (k != key) {
      flush(key);
      key = k;
#pragma unroll
      for (int m = 0; m < N; ++m) sum[m] = Zero<VAL>();
    }
    if (!live || !InRange(entry.i, entry.j, lhs_rows, rhs_rows)) continue;
    const Vec<VAL, N>& l = lhs.Get(channels, lhs_tile, entry.i, tile_x, col);
    const Vec<VAL, N> r = channels.Load(rhs_tile + static_cast<unsigned>(entry.j) * tile_x + col);
#pragma unroll
    for (int m = 0; m < N; ++m) sum[m] = Fma(entry.value, Mul(l.v[m], r.v[m]), sum[m]);
  }
  flush(key);
}

// The forward kernel. B1: the channels take more than one chunk (INNER keeps
// partial sums across chunks); OUTER and MAP are built with B1 false only, as
// it changes nothing for them. B2 is always false.
template <class IDX, class VAL, Mode M, int N, bool B1, bool B2>
__global__ void __launch_bounds__(kMaxThreads, 1)
    kernel(const Coef<IDX, VAL>* __restrict__ coef, CuArray2D<const VAL> lhs,
           CuArray2D<const VAL> rhs, CuArray2D<VAL> out, int32_t batch, int32_t num_idx,
           dim3 tile) {
  static_assert(!B2, "no instance sets B2");
  if (blockIdx.x >= static_cast<unsigned>(batch)) return;
  QOR_DYNAMIC_SMEM(unsigned char, smem__);
  const unsigned tid = threadIdx.y * blockDim.x + threadIdx.x;
  const unsigned nthreads = blockDim.x * blockDim.y;
  const ForwardLayout layout = MakeForwardLayout(
      static_cast<unsigned>(num_idx) * sizeof(Coef<IDX, VAL>), sizeof(VAL), tile.x * lhs.rows,
      tile.y * rhs.rows, M == INNER ? blockDim.x / 32 * out.rows : 0, blockDim.y);
  const Coef<IDX, VAL>* const table = reinterpret_cast<const Coef<IDX, VAL>*>(smem__);
  VAL* const lhs_tile = reinterpret_cast<VAL*>(smem__ + layout.lhs_tile);
  VAL* const rhs_tile = reinterpret_cast<VAL*>(smem__ + layout.rhs_tile);
  VAL* const slots = reinterpret_cast<VAL*>(smem__ + layout.partial);

  device::LoadTable(smem__, coef, num_idx);
  const device::KeyRange segment = device::PartitionAtKeyChanges(
      table, num_idx, out.rows, reinterpret_cast<int*>(smem__ + layout.lhs_tile),
      [](const Coef<IDX, VAL>& entry) { return static_cast<int>(entry.k); });
  const int begin = segment.begin;
  const int end = segment.end;
  if constexpr (M != INNER) {
    ZeroUnnamedRows(smem__, layout.lhs_tile, layout.scratch, table, num_idx, out, batch, tid,
                    nthreads);
  }

  const unsigned lhs_cols = static_cast<unsigned>(lhs.cols);
  const unsigned rhs_cols = static_cast<unsigned>(rhs.cols);
  const unsigned out_cols = static_cast<unsigned>(out.cols);
  const unsigned num_chunks = ChunkCount(blockDim.x * N, lhs_cols, rhs_cols, out_cols);
  const unsigned t = threadIdx.x * N;  // the thread's first channel in a chunk
  // The OUTER rhs holds channels that need not be a multiple of N apart.
  constexpr int kV = kStageVector<VAL, N>;
  const bool rhs_vectors = M != OUTER || rhs_cols % kV == 0;
  const unsigned warps = blockDim.x / 32;
  VAL* const warp_slots = slots + (threadIdx.x / 32) * static_cast<unsigned>(out.rows);

  const uint64_t out_step = static_cast<uint64_t>(static_cast<unsigned>(out.rows)) * out_cols;
  for (unsigned b = blockIdx.x; b < static_cast<unsigned>(batch); b += gridDim.x) {
    VAL* const out_row = out.data + b * out_step;
    if constexpr (M == INNER) {
      for (unsigned s = tid; s < warps * static_cast<unsigned>(out.rows); s += nthreads) {
        slots[s] = Zero<VAL>();
      }
      __syncthreads();
    }
    unsigned staged_lhs = ~0u;  // first channel of the staged tiles
    unsigned staged_rhs = ~0u;
    for (unsigned n = 0; n < num_chunks; ++n) {
      // The channels of this chunk: lhs [lhs_first, + tile.x), rhs [rhs_first,
      // + tile.y), output [out_first, + tile.z).
      unsigned lhs_first, rhs_first, out_first;
      if constexpr (M == OUTER) {
        // Output channel c2 x lhs_cols + c1 is lhs channel c1 times rhs channel c2.
        out_first = n * tile.z;
        lhs_first = out_first % lhs_cols / tile.x * tile.x;
        rhs_first = out_first / lhs_cols / tile.y * tile.y;
      } else {
        lhs_first = lhs_cols > tile.x ? n * tile.x : 0;
        rhs_first = rhs_cols > tile.y ? n * tile.y : 0;
        out_first = M == MAP && out_cols > tile.z ? n * tile.z : 0;
      }
      const bool stage_lhs = lhs_first != staged_lhs;
      const bool stage_rhs = rhs_first != staged_rhs;
      if (stage_lhs) {
        device::LoadTile<kV>(lhs_tile, lhs, b, lhs_first, tile.x);
        staged_lhs = lhs_first;
      }
      if (stage_rhs) {
        if (rhs_vectors) {
          device::LoadTile<kV>(rhs_tile, rhs, b, rhs_first, tile.y);
        } else {
          device::LoadTile<1>(rhs_tile, rhs, b, rhs_first, tile.y);
        }
        staged_rhs = rhs_first;
      }
      if (stage_lhs || stage_rhs) {
        CopyWait();
        __syncthreads();
      }

      if (begin < end) {
        if constexpr (M == OUTER) {
          if (t < tile.z) {
            const unsigned channel = out_first + t;
            WalkOuterMap<IDX, VAL, M, N>(table, begin, end, lhs_tile, rhs_tile, tile.x, tile.y,
                                         lhs.rows, rhs.rows, channel % lhs_cols - lhs_first,
                                         channel / lhs_cols - rhs_first, out_row + channel,
                                         out.rows, out_cols);
          }
        } else if constexpr (M == MAP) {
          if (t < tile.x) {
            WalkOuterMap<IDX, VAL, M, N>(table, begin, end, lhs_tile, rhs_tile, tile.x, tile.y,
                                         lhs.rows, rhs.rows, t, 0, out_row + out_first + t,
                                         out.rows, out_cols);
          }
        } else {
          WalkInner<IDX, VAL, N, B1>(table, begin, end, lhs_tile, rhs_tile, tile.x, lhs.rows,
                                     rhs.rows, t, warp_slots, out.rows);
        }
      }
      __syncthreads();
    }
    if constexpr (M == INNER) {
      // Every output component: the warps' partial sums in warp order.
      for (unsigned r = tid; r < static_cast<unsigned>(out.rows); r += nthreads) {
        VAL total = Zero<VAL>();
        for (unsigned w = 0; w < warps; ++w) {
          total = Add(total, slots[w * static_cast<unsigned>(out.rows) + r]);
        }
        out_row[r] = total;
      }
      __syncthreads();
    }
  }
}

}  // namespace qor::tensor_product::trailing_channels
