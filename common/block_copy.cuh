// Copies between device memory and a block's shared memory: the coefficient
// table that a kernel keeps in shared memory, and the operand tiles that it
// stages per step and writes back.
//
// Contract, in the spirit of block-level primitives:
//   - Every thread of the block calls LoadTable, LoadTile and StoreTile
//     together, with the same arguments; each thread takes the pieces
//     tid, tid + nthreads, ... (tid = threadIdx.y x blockDim.x + threadIdx.x,
//     nthreads = blockDim.x x blockDim.y), StoreTile as stated there.
//   - LoadTable ends with CopyWait and a barrier: the table is readable by
//     every thread when it returns.
//   - LoadTile and StoreTile contain no barrier. A kernel ends a staging phase
//     (one or more LoadTile calls) with CopyWait and a barrier before reading
//     the tiles, puts a barrier between the last write of a tile and StoreTile,
//     and one between StoreTile and the next write of that tile.
//   - Devices of compute capability 8.0 and newer copy pieces of 4, 8 or 16
//     bytes asynchronously; CopyWait completes this thread's copies. Devices of
//     compute capability 7.5 use ordinary loads and stores, with the same
//     barriers.
//   - Pointers are aligned to the pieces they are copied in (see each routine).
// Nothing here checks its arguments or uses atomics.
#pragma once

#include <cstdint>

#include "common/array.h"
#include "common/device.h"
#include "common/device_math.cuh"

namespace qor::device {

// Copies `Bytes` bytes (2, 4, 8 or 16) from device memory to shared memory;
// both addresses are aligned to `Bytes`. Asynchronous from compute capability
// 8.0 on for 4, 8 and 16 bytes: complete it with CopyWait.
template <int Bytes>
__device__ __forceinline__ void CopyToShared(void* dst, const void* src) {
  static_assert(Bytes == 2 || Bytes == 4 || Bytes == 8 || Bytes == 16, "a copy moves 2 to 16 bytes");
  if (Bytes >= 4 && QOR_ARCH >= 800) {
    __pipeline_memcpy_async(dst, src, Bytes);
  } else {
    *static_cast<Word<Bytes>*>(dst) = *static_cast<const Word<Bytes>*>(src);
  }
}

// Commits this thread's asynchronous copies and waits until they have landed.
// A barrier must follow before other threads read them.
__device__ __forceinline__ void CopyWait() {
  if (QOR_ARCH >= 800) {
    __pipeline_commit();
    __pipeline_wait_prior(0);
  }
}

// Closes this thread's group of asynchronous copies issued since the last
// group, so that CopyWaitPrior can wait for the groups in order.
__device__ __forceinline__ void CopyCommit() {
  if (QOR_ARCH >= 800) __pipeline_commit();
}

// Waits until at most the `Pending` newest of this thread's committed groups
// may still be in flight. A barrier must follow before other threads read the
// copies waited for.
template <int Pending>
__device__ __forceinline__ void CopyWaitPrior() {
  if (QOR_ARCH >= 800) __pipeline_wait_prior(Pending);
}

namespace detail {
__device__ __forceinline__ unsigned BlockThread() {
  return threadIdx.y * blockDim.x + threadIdx.x;
}
__device__ __forceinline__ unsigned BlockThreads() { return blockDim.x * blockDim.y; }
}  // namespace detail

// Copies a table of `count` entries from device memory to the start of `smem`,
// byte for byte: 8-byte entries in 8-byte pieces, larger entries (a multiple
// of 16 bytes) in 16-byte pieces. `table` and `smem` are aligned to the piece.
// Ends with CopyWait and a barrier. Returns count x sizeof(Entry) rounded up
// to a multiple of 16: where the memory after the table may begin.
template <class Entry>
__device__ unsigned LoadTable(unsigned char* smem, const Entry* table, int count) {
  static_assert(sizeof(Entry) == 8 || sizeof(Entry) % 16 == 0,
                "entries are 8 bytes or a multiple of 16 bytes");
  constexpr unsigned kPiece = sizeof(Entry) == 8 ? 8 : 16;
  const unsigned bytes = static_cast<unsigned>(count) * static_cast<unsigned>(sizeof(Entry));
  const int pieces = static_cast<int>(bytes / kPiece);
  const unsigned char* const src = reinterpret_cast<const unsigned char*>(table);
#pragma unroll 1
  for (int p = static_cast<int>(detail::BlockThread()); p < pieces;
       p += static_cast<int>(detail::BlockThreads())) {
    const unsigned offset = static_cast<unsigned>(p) * kPiece;
    CopyToShared<kPiece>(smem + offset, src + offset);
  }
  CopyWait();
  __syncthreads();
  return (bytes + 15) & ~15u;
}

// Stages the columns [c0, c0 + w) of every row of block `block` of `src` into
// `tile`, row-major with row stride w: tile element row x w + col receives
// block element (row, c0 + col). Block `block` starts at element
// block x src.rows x src.cols of src.data (64-bit); inside it, (row, col) is at
// row x src.cols + col.
//   - Whole rows (w = src.cols, c0 = 0): the block is one flat array, copied in
//     pieces of min(V, 16 / sizeof(VAL)) elements, then the elements after the
//     last whole piece one by one. The block's start is aligned to the piece.
//   - Narrower tiles (w != src.cols): 16-byte groups of 16 / sizeof(VAL)
//     elements at flat tile positions that are multiples of the group; a group
//     cut by the end of its row is copied element by element with ordinary
//     loads and stores. w and src.cols are multiples of the group (or the tile
//     has one row), and the block's start is aligned to 16 bytes.
// No barrier; see the contract above.
template <int V, class VAL>
__device__ void LoadTile(VAL* tile, CuArray2D<const VAL> src, uint64_t block, unsigned c0,
                         unsigned w) {
  static_assert(V >= 1, "a vector has at least one element");
  constexpr unsigned kGroup = 16 / sizeof(VAL);
  const unsigned rows = static_cast<unsigned>(src.rows);
  const unsigned cols = static_cast<unsigned>(src.cols);
  const VAL* const from = src.data + block * (static_cast<uint64_t>(rows) * cols);
  const unsigned tid = detail::BlockThread();
  const unsigned nthreads = detail::BlockThreads();
  if (w == cols) {
    constexpr unsigned kPiece = static_cast<unsigned>(V) < kGroup ? V : kGroup;
    const unsigned count = rows * cols;
    const unsigned whole = count / kPiece * kPiece;
#pragma unroll 1
    for (unsigned e = tid * kPiece; e < whole; e += nthreads * kPiece) {
      CopyToShared<kPiece * sizeof(VAL)>(tile + e, from + e);
    }
#pragma unroll 1
    for (unsigned e = whole + tid; e < count; e += nthreads) {
      CopyToShared<sizeof(VAL)>(tile + e, from + e);
    }
  } else {
    const unsigned count = rows * w;
#pragma unroll 1
    for (unsigned i = tid * kGroup; i < count; i += nthreads * kGroup) {
      const unsigned row = i / w;
      const unsigned col = i - row * w;
      const unsigned rest = w - col;
      const VAL* const element = from + row * cols + c0 + col;
      if (rest >= kGroup) {
        CopyToShared<16>(tile + i, element);
      } else {
        for (unsigned m = 0; m < rest; ++m) tile[i + m] = element[m];
      }
    }
  }
}

// Writes `tile` (row-major, row stride w) to the columns [c0, c0 + w) of block
// `block` of `dst`, one element per store.
//   - Whole rows (w = dst.cols): the block is one flat array; thread tid stores
//     the elements tid, tid + nthreads, ... Every element has one writer: two
//     threads storing to one address, even the same value, would race.
//   - Narrower tiles: thread (x, y) stores rows y, y + blockDim.y, ... and in
//     each the columns x, x + blockDim.x, ... below w.
// No barrier; see the contract above.
template <class VAL>
__device__ void StoreTile(const VAL* tile, CuArray2D<VAL> dst, uint64_t block, unsigned c0,
                          unsigned w) {
  const unsigned rows = static_cast<unsigned>(dst.rows);
  const unsigned cols = static_cast<unsigned>(dst.cols);
  VAL* const to = dst.data + block * (static_cast<uint64_t>(rows) * cols);
  if (w == cols) {
    const unsigned count = rows * cols;
    const unsigned nthreads = detail::BlockThreads();
    for (unsigned e = detail::BlockThread(); e < count; e += nthreads) to[e] = tile[e];
  } else {
    for (unsigned row = threadIdx.y; row < rows; row += blockDim.y) {
      for (unsigned col = threadIdx.x; col < w; col += blockDim.x) {
        to[row * cols + c0 + col] = tile[row * w + col];
      }
    }
  }
}

}  // namespace qor::device
