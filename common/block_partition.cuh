// The split of one key-sorted list among the thread rows of a block (the
// blockDim.x threads with one threadIdx.y), cut only where the key changes, so
// that all entries of one key belong to one thread row and no two thread rows
// ever write the same key's output.
//
// Contract, in the spirit of block-level primitives:
//   - Every thread of the block calls PartitionAtKeyChanges together, with the
//     same arguments, after the list is in shared memory and visible to all
//     threads (after LoadTable).
//   - With one thread row it returns [0, n) and touches nothing: no memory, no
//     barrier. Otherwise it uses blockDim.y + 1 ints of shared memory at
//     `bounds` and passes four barriers (after setting up the bounds, after the
//     candidates, after thread 0's pass, after every thread has read its
//     range); when it returns, the bounds' memory may be reused.
//   - Positions travel in 16 bits: a list of more than 65536 entries may only
//     be split by a block of one thread row.
//   - Keys are read with `key_of(entry)` as signed 32-bit integers (8-bit keys
//     zero-extended); entries with equal keys are adjacent.
//
// The ranges: thread row y gets [B[y], B[y + 1]) with 0 = B[0] <= B[1] <= ... <=
// B[blockDim.y] = n. Bound r (1 <= r < blockDim.y) is the key change (a
// position q whose key differs from the key at q - 1) nearest to the nominal
// position r x chunk, chunk = ceil(n / blockDim.y); of two equally near, the
// earlier. A change counts for the bound r whose nominal position is nearest
// to it (halfway goes to the later bound), and only if its key is below
// key_bound - blockDim.y + r. A bound without such a change repeats the bound
// before it, which leaves the thread row before it empty. With n >= 1 the last
// thread row's range is never empty. Every block computes the same ranges.
#pragma once

#include "common/device.h"

namespace qor::device {

// Entries [begin, end) of a list.
struct KeyRange {
  int begin;
  int end;
};

// The longest list that a block of several thread rows can split.
inline constexpr int kMaxPartitionEntries = 65536;

template <class Entry, class KeyOf>
__device__ KeyRange PartitionAtKeyChanges(const Entry* list, int n, int key_bound, int* bounds,
                                          KeyOf key_of) {
  const int rows = static_cast<int>(blockDim.y);
  if (rows == 1) return {0, n};
  const unsigned tid = threadIdx.y * blockDim.x + threadIdx.x;
  const unsigned nthreads = blockDim.x * blockDim.y;
  constexpr int kNoCandidate = 2147483647;

#pragma unroll 1
  for (unsigned s = tid; s <= static_cast<unsigned>(rows); s += nthreads) {
    bounds[s] = s == 0 ? 0 : s == static_cast<unsigned>(rows) ? n : kNoCandidate;
  }
  __syncthreads();

  // Candidates: a key change at q offers itself to the bound whose nominal
  // position is nearest, packed as distance << 16 | q, so that the minimum is
  // the nearest change and, of two, the earlier.
  const int chunk = (rows + n - 1) / rows;  // 0 only when n is 0: no candidates then
  const int half = chunk / 2;
#pragma unroll 1
  for (int k = static_cast<int>(tid); k < n - 1; k += static_cast<int>(nthreads)) {
    const int key = static_cast<int>(key_of(list[k]));
    const int next_key = static_cast<int>(key_of(list[k + 1]));
    if (key == next_key) continue;
    const int q = k + 1;
    const int r = (q + half) / chunk;
    if (r >= 1 && r < rows && next_key < key_bound - rows + r) {
      const int nominal = r * chunk;
      const int distance = q > nominal ? q - nominal : nominal - q;
      atomicMin(&bounds[r], (distance << 16) | q);
    }
  }
  __syncthreads();

  // Unpack the winners in order; a bound never falls behind its predecessor.
  if (tid == 0) {
#pragma unroll 1
    for (int r = 1; r < rows; ++r) {
      const int candidate = bounds[r];
      const int position = candidate == kNoCandidate ? bounds[r - 1] : candidate & 0xffff;
      bounds[r] = position < bounds[r - 1] ? bounds[r - 1] : position;
    }
  }
  __syncthreads();
  const KeyRange range{bounds[threadIdx.y], bounds[threadIdx.y + 1]};
  __syncthreads();
  return range;
}

}  // namespace qor::device
