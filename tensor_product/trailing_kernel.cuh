// The trailing-channels kernels: operands and output are batch x components x
// channels. A block copies the coefficient table into shared memory once, splits
// it among its thread rows at run boundaries, and then walks its batch rows: per
// batch row and chunk of channels it stages the lhs and rhs channels that the
// chunk needs, and every thread accumulates N consecutive channels of each run
// of equal keys in registers.
//
// Dynamic shared memory, each region on a 16-byte boundary:
//   coefficient copy   num_idx entries as they lie in device memory
//   lhs tile           lhs.rows x tile.x values: component q, channel c at q * tile.x + c
//   rhs tile           rhs.rows x tile.y values
//   partial sums       INNER only: one value per warp of a thread row and output component
// Before the first tile is staged, the tile region holds the work split's bounds
// and then the table of output components that have entries.
#pragma once

#include <cstdint>

#include "common/array.h"
#include "common/device.h"
#include "tensor_product/device_util.cuh"
#include "tensor_product/trailing_plan.h"
#include "tensor_product/types.h"

namespace qor::tensor_product::trailing_channels {

using device::Add;
using device::CopyToShared;
using device::CopyWait;
using device::Fma;
using device::InRange;
using device::Mul;
using device::Vec;
using device::Zero;

// Byte offsets of the shared-memory regions; the launch plan sizes the memory
// with the same formulas.
template <class VAL>
struct Regions {
  unsigned lhs_tile;  // T0
  unsigned rhs_tile;  // T1
  unsigned partial;   // T2 (INNER)
  unsigned scratch;   // bytes from T0 on that the set-up may use

  __device__ Regions(unsigned table_bytes, dim3 tile, int lhs_rows, int rhs_rows,
                     unsigned block_rows) {
    constexpr unsigned kPer16 = 16 / sizeof(VAL);
    const unsigned lhs_elems = (tile.x * lhs_rows + kPer16 - 1) / kPer16 * kPer16;
    const unsigned rhs_elems = (tile.y * rhs_rows + kPer16 - 1) / kPer16 * kPer16;
    lhs_tile = (table_bytes + 15) / 16 * 16;
    rhs_tile = lhs_tile + lhs_elems * sizeof(VAL);
    partial = rhs_tile + rhs_elems * sizeof(VAL);
    const unsigned tiles = lhs_elems * sizeof(VAL) + tile.y * rhs_rows * sizeof(VAL);
    const unsigned bounds = 4 * (block_rows + 1);
    scratch = tiles > bounds ? tiles : bounds;
  }
};

// Copies the coefficient table into shared memory: 8-byte entries one 8-byte
// unit each, larger entries in 16-byte units. Ends with a barrier.
template <class IDX, class VAL>
__device__ void CopyTable(unsigned char* smem__, const Coef<IDX, VAL>* coef, int num_idx,
                          unsigned tid, unsigned nthreads) {
  constexpr unsigned kUnit = sizeof(Coef<IDX, VAL>) == 8 ? 8 : 16;
  const unsigned units = static_cast<unsigned>(num_idx) * (sizeof(Coef<IDX, VAL>) / kUnit);
  const unsigned char* src = reinterpret_cast<const unsigned char*>(coef);
  for (unsigned u = tid; u < units; u += nthreads) {
    CopyToShared<kUnit>(smem__ + u * kUnit, src + u * kUnit);
  }
  CopyWait();
  __syncthreads();
}

// Splits the table among the thread rows: bound p goes to the run start nearest
// to p x (num_idx / rows), so that every run lies in one segment. Returns the
// thread row's segment [begin, end). Barriers on entry and exit of the bounds.
template <class IDX, class VAL>
__device__ void SplitWork(unsigned char* smem__, unsigned bounds_offset,
                          const Coef<IDX, VAL>* table, int num_idx, int out_rows, unsigned tid,
                          unsigned nthreads, int& begin, int& end) {
  int* const seg_bounds = reinterpret_cast<int*>(smem__ + bounds_offset);
  const int rows = static_cast<int>(blockDim.y);
  const int per = (num_idx + rows - 1) / rows;
  constexpr int kNoCandidate = 2147483647;
  for (unsigned s = tid; s <= static_cast<unsigned>(rows); s += nthreads) {
    seg_bounds[s] = s == 0 ? 0 : s == static_cast<unsigned>(rows) ? num_idx : kNoCandidate;
  }
  __syncthreads();
  for (int n = static_cast<int>(tid); n < num_idx - 1; n += static_cast<int>(nthreads)) {
    const int key = table[n].k;
    const int next_key = table[n + 1].k;
    if (key == next_key) continue;
    const int c = n + 1;  // a run starts here
    const int p = (c + per / 2) / per;
    if (p >= 1 && p < rows && next_key < out_rows - rows + p) {
      const int distance = c > p * per ? c - p * per : p * per - c;
      atomicMin(&seg_bounds[p], (distance << 16) | c);
    }
  }
  __syncthreads();
  if (tid == 0) {
    for (int s = 1; s < rows; ++s) {
      int bound = seg_bounds[s];
      if (bound == kNoCandidate) {
        bound = seg_bounds[s - 1];
      } else {
        bound &= 0xffff;
        if (bound < seg_bounds[s - 1]) bound = seg_bounds[s - 1];
      }
      seg_bounds[s] = bound;
    }
  }
  __syncthreads();
  begin = seg_bounds[threadIdx.y];
  end = seg_bounds[threadIdx.y + 1];
  __syncthreads();
}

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

// Stages rows x cols values that lie contiguously from `src` (a whole batch row
// of an operand) as vectors of V values, the remainder one by one.
template <class VAL, int V>
__device__ void StageWhole(VAL* tile, const VAL* src, unsigned count, unsigned tid,
                           unsigned nthreads) {
  const unsigned vectors = count / V;
  for (unsigned v = tid; v < vectors; v += nthreads) {
    CopyToShared<V * sizeof(VAL)>(tile + v * V, src + v * V);
  }
  for (unsigned e = vectors * V + tid; e < count; e += nthreads) {
    CopyToShared<sizeof(VAL)>(tile + e, src + e);
  }
}

// Stages `width` channels of every component from an operand that is wider
// (`cols` channels): 16-byte pieces, `width` a multiple of 16 bytes.
template <class VAL>
__device__ void StageNarrow(VAL* tile, const VAL* src, unsigned rows, unsigned cols, unsigned width,
                            unsigned tid, unsigned nthreads) {
  constexpr unsigned kPer16 = 16 / sizeof(VAL);
  const unsigned count = width * rows;
  for (unsigned e = tid * kPer16; e < count; e += nthreads * kPer16) {
    const unsigned q = e / width;
    const unsigned c = e % width;
    CopyToShared<16>(tile + e, src + q * cols + c);
  }
}

// Stages the channels [first, first + width) of one batch row of an operand.
// `V` is the vector width of a whole-row copy; it must divide `cols`.
template <class VAL, int V>
__device__ void StageTile(VAL* tile, const VAL* row, unsigned rows, unsigned cols, unsigned first,
                          unsigned width, unsigned tid, unsigned nthreads) {
  if (width == cols) {
    StageWhole<VAL, V>(tile, row, rows * cols, tid, nthreads);
  } else {
    StageNarrow<VAL>(tile, row + first, rows, cols, width, tid, nthreads);
  }
}

// OUTER and MAP: walks the thread row's segment and stores the N channels of
// every run at `out_row` + key x out_cols. OUTER takes lhs channels
// lhs_col .. lhs_col + N - 1 with rhs channel rhs_col; MAP the same channels
// lhs_col .. lhs_col + N - 1 of both tiles (rhs_col is unused).
template <class IDX, class VAL, Mode M, int N>
__device__ void WalkOuterMap(const Coef<IDX, VAL>* table, int begin, int end, const VAL* lhs_tile,
                             const VAL* rhs_tile, unsigned tile_x, unsigned tile_y, int lhs_rows,
                             int rhs_rows, unsigned lhs_col, unsigned rhs_col, VAL* out_row,
                             int out_rows, unsigned out_cols) {
  int key = table[begin].k;
  VAL acc[N];
#pragma unroll
  for (int m = 0; m < N; ++m) acc[m] = Zero<VAL>();

  auto store = [&](int k) {
    if (static_cast<unsigned>(k) < static_cast<unsigned>(out_rows)) {
      Vec<VAL, N> v;
#pragma unroll
      for (int m = 0; m < N; ++m) v.v[m] = acc[m];
      device::StoreVec<VAL, N>(out_row + static_cast<unsigned>(k) * out_cols, v);
    }
  };

  for (int e = begin; e < end; ++e) {
    const Coef<IDX, VAL> entry = table[e];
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
    const Vec<VAL, N> l = device::LoadVec<VAL, N>(lhs_tile + i * tile_x + lhs_col);
    if constexpr (M == OUTER) {
      const VAL vr = Mul(entry.value, rhs_tile[j * tile_y + rhs_col]);
#pragma unroll
      for (int m = 0; m < N; ++m) acc[m] = Fma(vr, l.v[m], acc[m]);
    } else {
      const Vec<VAL, N> r = device::LoadVec<VAL, N>(rhs_tile + j * tile_y + lhs_col);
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
  const bool live = col < tile_x;
  const unsigned lane = threadIdx.x % 32;
  int key = table[begin].k;
  VAL sum[N];
#pragma unroll
  for (int m = 0; m < N; ++m) sum[m] = Zero<VAL>();

  auto flush = [&](int k) {
    if (static_cast<unsigned>(k) >= static_cast<unsigned>(out_rows)) return;  // whole warp
    VAL v = sum[0];
#pragma unroll
    for (int m = 1; m < N; ++m) v = Add(v, sum[m]);
#pragma unroll
    for (unsigned d = 1; d < 32; d *= 2) v = Add(v, device::ShuffleDown(v, d));
    if (lane == 0) {
      VAL* const slot = slots + k;
      *slot = B1 ? Add(*slot, v) : v;
    }
  };

  for (int e = begin; e < end; ++e) {
    const Coef<IDX, VAL> entry = table[e];
    const int k = entry.k;
    if (k != key) {
      flush(key);
      key = k;
#pragma unroll
      for (int m = 0; m < N; ++m) sum[m] = Zero<VAL>();
    }
    if (!live || !InRange(entry.i, entry.j, lhs_rows, rhs_rows)) continue;
    const Vec<VAL, N> l = device::LoadVec<VAL, N>(lhs_tile + entry.i * tile_x + col);
    const Vec<VAL, N> r = device::LoadVec<VAL, N>(rhs_tile + entry.j * tile_x + col);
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
  const Regions<VAL> regions(static_cast<unsigned>(num_idx) * sizeof(Coef<IDX, VAL>), tile,
                             lhs.rows, rhs.rows, blockDim.y);
  const Coef<IDX, VAL>* const table = reinterpret_cast<const Coef<IDX, VAL>*>(smem__);
  VAL* const lhs_tile = reinterpret_cast<VAL*>(smem__ + regions.lhs_tile);
  VAL* const rhs_tile = reinterpret_cast<VAL*>(smem__ + regions.rhs_tile);
  VAL* const slots = reinterpret_cast<VAL*>(smem__ + regions.partial);

  CopyTable(smem__, coef, num_idx, tid, nthreads);
  int begin = 0;
  int end = num_idx;
  if (blockDim.y > 1) {
    SplitWork(smem__, regions.lhs_tile, table, num_idx, out.rows, tid, nthreads, begin, end);
  }
  if constexpr (M != INNER) {
    ZeroUnnamedRows(smem__, regions.lhs_tile, regions.scratch, table, num_idx, out, batch, tid,
                    nthreads);
  }

  const unsigned chunk = blockDim.x * N;
  const unsigned lhs_cols = static_cast<unsigned>(lhs.cols);
  const unsigned rhs_cols = static_cast<unsigned>(rhs.cols);
  const unsigned out_cols = static_cast<unsigned>(out.cols);
  unsigned widest = lhs_cols > rhs_cols ? lhs_cols : rhs_cols;
  if (out_cols > widest) widest = out_cols;
  const unsigned num_chunks = widest == 0 ? 1 : (widest - 1) / chunk + 1;
  const unsigned t = threadIdx.x * N;  // the thread's first channel in a chunk
  // The OUTER rhs holds channels that need not be a multiple of N apart.
  constexpr int kV =
      N < 16 / static_cast<int>(sizeof(VAL)) ? N : 16 / static_cast<int>(sizeof(VAL));
  const bool rhs_vectors = M != OUTER || rhs_cols % kV == 0;
  const unsigned warps = blockDim.x / 32;
  VAL* const warp_slots = slots + (threadIdx.x / 32) * static_cast<unsigned>(out.rows);

  const uint64_t lhs_step = static_cast<uint64_t>(static_cast<unsigned>(lhs.rows)) * lhs_cols;
  const uint64_t rhs_step = static_cast<uint64_t>(static_cast<unsigned>(rhs.rows)) * rhs_cols;
  const uint64_t out_step = static_cast<uint64_t>(static_cast<unsigned>(out.rows)) * out_cols;
  for (unsigned b = blockIdx.x; b < static_cast<unsigned>(batch); b += gridDim.x) {
    const VAL* const lhs_row = lhs.data + b * lhs_step;
    const VAL* const rhs_row = rhs.data + b * rhs_step;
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
        StageTile<VAL, kV>(lhs_tile, lhs_row, lhs.rows, lhs_cols, lhs_first, tile.x, tid, nthreads);
        staged_lhs = lhs_first;
      }
      if (stage_rhs) {
        if (rhs_vectors) {
          StageTile<VAL, kV>(rhs_tile, rhs_row, rhs.rows, rhs_cols, rhs_first, tile.y, tid,
                             nthreads);
        } else {
          StageTile<VAL, 1>(rhs_tile, rhs_row, rhs.rows, rhs_cols, rhs_first, tile.y, tid,
                            nthreads);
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
