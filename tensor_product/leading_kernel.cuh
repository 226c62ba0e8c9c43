// The leading-channels kernels: operands are batch x channels x components, so
// one channel of one batch row is a contiguous row of components. One block
// serves one batch row: it stages the operand rows of a pass in shared memory,
// walks the whole table with all its threads, sums the products of equal keys
// inside groups of W lanes and adds each run's sum to a shared accumulator row.
//
// Dynamic shared memory, in VAL elements, with L1 = unroll[0] x dim1 and
// L2 = unroll[1] x dim2: lhs rows [0, L1), rhs rows [L1, L1 + L2), accumulator
// rows [L1 + L2, + unroll[2] x num_out). Before the first pass the accumulator
// rows briefly hold one int per output component (see HeldWalk).
//
// Two walks of the table, with the same sums bit for bit:
//   - HeldWalk, for tables of up to WalkPolicy::kSlots entries per thread: each
//     thread reads its entries, finds their runs and learns which run heads are
//     the only ones of their key once per block, and keeps all of it in
//     registers across the passes. An OUTER pass then costs per entry one
//     shared-memory read, one product and the shuffles that the table's runs
//     need; a head whose key no other head shares stores its sum (OUTER) or
//     keeps it in a register until the last channel (INNER) instead of adding
//     it atomically.
//   - TableWalk, for larger tables: every pass reads the table again and finds
//     the runs again.
// Either way the accumulator of a key receives the same sums in the same
// order: a head that stores or keeps its sum is the only one of its key, and
// (0 + a) + b ... is what its atomic additions would have made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "common/device.h"
#include "common/device_math.cuh"
#include "common/warp_runs.cuh"
#include "tensor_product/leading_plan.h"
#include "tensor_product/types.h"

namespace qor::tensor_product::leading_channels {

// Tuning of the walk.
template <class VAL, Mode M>
struct WalkPolicy {
  // Table entries that each thread keeps in registers across the passes: with
  // 128 threads, tables of up to 512 entries. Each costs about four registers
  // (float) or six (double), and the compiler keeps an address or two per
  // entry besides; four fit the register budget below without spills, eight
  // would need about twice the registers and halve the resident blocks.
  static constexpr int kSlots = 4;
  // Blocks that should share a multiprocessor: 8 x 128 threads fill a 7.5
  // device and half of the newer ones, at 64 registers per thread. Double
  // OUTER keeps two doubles per entry (the value and its lhs product) and
  // needs a few more registers than that: 7 blocks, 72 registers.
  static constexpr int kResidentBlocks = sizeof(VAL) == 8 && M == OUTER ? 7 : 8;
};

// The fields of one table entry, read up to the end of `j` (never the padding
// after it, except within the one 8- or 16-byte piece that holds j) and taken
// apart in registers.
template <class VAL>
struct EntryFields {
  VAL value;
  int k, i, j;
};

template <class IDX, class VAL>
__device__ __forceinline__ EntryFields<VAL> ReadEntry(const Coef<IDX, VAL>* entry) {
  using Entry = Coef<IDX, VAL>;
  constexpr unsigned kWords = (offsetof(Entry, j) + sizeof(IDX) + 3) / 4;
  const unsigned char* const bytes = reinterpret_cast<const unsigned char*>(entry);
  unsigned w[kWords > 4 ? 8 : 4] = {};
  if constexpr (sizeof(Entry) == 8) {
    const uint2 piece = *reinterpret_cast<const uint2*>(bytes);
    memcpy(w, &piece, sizeof(piece));
  } else {
    const uint4 piece = *reinterpret_cast<const uint4*>(bytes);
    memcpy(w, &piece, sizeof(piece));
    if constexpr (kWords > 4) w[4] = *reinterpret_cast<const unsigned*>(bytes + 16);
  }
  const auto index = [&](unsigned offset) -> int {
    if constexpr (sizeof(IDX) == 1) {
      return static_cast<int>((w[offset / 4] >> (8 * (offset % 4))) & 0xffu);
    } else {
      return static_cast<int>(w[offset / 4]);
    }
  };
  EntryFields<VAL> fields;
  if constexpr (sizeof(VAL) == 8) {
    fields.value = device::BitCast<VAL>(static_cast<uint64_t>(w[1]) << 32 | w[0]);
  } else {
    fields.value = device::BitCast<VAL>(w[0]);
  }
  fields.k = index(offsetof(Entry, k));
  fields.i = index(offsetof(Entry, i));
  fields.j = index(offsetof(Entry, j));
  return fields;
}

// Walks the table once per pass, 32 / W entries per warp and group lane: each
// entry's product value x lhs[i] x rhs[j] is summed with those of its run of
// adjacent equal keys inside the group, and the run's first lane adds the sum
// to acc[k]. Entries whose components lie outside the operands contribute
// nothing; keys outside the output are dropped.
template <class IDX, class VAL, int W>
struct TableWalk {
  const Coef<IDX, VAL>* __restrict__ coef;
  int num_idx, dim1, dim2, num_out;

  __device__ __forceinline__ void begin_lhs(const VAL*) {}

  __device__ __forceinline__ void walk(const VAL* lhs_stage, const VAL* rhs_stage, VAL* acc,
                                       bool) const {
    constexpr int kGroups = 32 / W;
    constexpr int kNoKey = static_cast<IDX>(-1);  // -1, or 255 for byte indices
    const int group_lane = threadIdx.x % W;
    const int group_thread = static_cast<int>(threadIdx.x / 32) * W + group_lane;
    const int step = static_cast<int>(blockDim.x) / kGroups;
    for (int base = 0; base < num_idx; base += step) {
      const int e = base + group_thread;
      int key = kNoKey;
      VAL v = device::Zero<VAL>();
      if (e < num_idx) {
        const Coef<IDX, VAL> entry = device::LoadEntry(coef + e);
        key = entry.k;
        if (device::InRange(entry.i, entry.j, dim1, dim2)) {
          v = device::Mul(device::Mul(entry.value, lhs_stage[entry.i]), rhs_stage[entry.j]);
        }
      }
      const device::RunSum<VAL> run =
          device::SumRuns<W>(v, key, static_cast<int>(threadIdx.x % 32));
      if (e < num_idx && run.head && static_cast<unsigned>(key) < static_cast<unsigned>(num_out)) {
        atomicAdd(acc + key, run.sum);
      }
    }
  }
};

// The walk of a table that fits in registers (num_idx <= kSlots x the entries
// per walk step). Each thread holds the entries base + its group thread index,
// base = 0, step, 2 step, ... and for each: the value, the components, the
// length of its run from it (WarpRun), whether it is a head that adds to the
// output, and whether it is the only such head of its key in the whole table.
//
// The constructor is called by every thread of the block together; it uses
// the accumulator rows as one int counter per key and contains four barriers.
// The caller zeroes the accumulators after it, before the first pass.
template <class IDX, class VAL, Mode M, int W>
struct HeldWalk {
  static constexpr int kSlots = WalkPolicy<VAL, M>::kSlots;
  // meta: bits 0-5 the run length, then the flags below, and from bit 16 the
  // key of a head that adds. Keys and components in range stay below 2^14:
  // the 48 KB budget bounds num_out, dim1 and dim2.
  static constexpr int kLengthBits = 0x3f;
  static constexpr int kHasProduct = 1 << 6;  // components inside the operands
  static constexpr int kAdds = 1 << 7;        // a head with a real entry and a key in the output
  static constexpr int kSole = 1 << 8;        // ... and no other such head has its key
  static constexpr int kKeyShift = 16;

  VAL value[kSlots];
  VAL scaled[kSlots];  // OUTER: value x lhs[i] of the pass's lhs row; INNER: a sole head's sum
  int ij[kSlots];      // i << 16 | j when inside the operands, else 0
  int meta[kSlots];
  int slots;  // walk steps in which this warp holds entries (the same in all its lanes)
  int steps;  // tree steps of the run sums that some run of the table needs

  static __device__ bool Fits(int num_idx) {
    return num_idx <= kSlots * (static_cast<int>(blockDim.x) / (32 / W));
  }

  __device__ __forceinline__ HeldWalk(const Coef<IDX, VAL>* __restrict__ coef, int num_idx,
                                      int dim1, int dim2, int num_out, VAL* acc) {
    constexpr int kNoKey = static_cast<IDX>(-1);  // -1, or 255 for byte indices
    const int lane = static_cast<int>(threadIdx.x % 32);
    const int group_thread = static_cast<int>(threadIdx.x / 32) * W + lane % W;
    const int step = static_cast<int>(blockDim.x) / (32 / W);
    const int warp_first = static_cast<int>(threadIdx.x / 32) * W;  // its first entry
    slots = warp_first < num_idx ? (num_idx - warp_first + step - 1) / step : 0;
    int needed = 0;
#pragma unroll
    for (int m = 0; m < kSlots; ++m) {
      value[m] = scaled[m] = device::Zero<VAL>();
      ij[m] = meta[m] = 0;
      if (m < slots) {
        const int e = m * step + group_thread;
        int key = kNoKey;
        if (e < num_idx) {
          const EntryFields<VAL> entry = ReadEntry(coef + e);
          key = entry.k;
          value[m] = entry.value;
          if (device::InRange(entry.i, entry.j, dim1, dim2)) {
            ij[m] = static_cast<int>(entry.i) << 16 | static_cast<int>(entry.j);
            meta[m] = kHasProduct;
          }
        }
        const device::WarpRun run = device::FindRuns<W>(key, lane);
        meta[m] |= run.length;
        if (e < num_idx) {
          needed = max(needed, device::RunSteps(run.length));
          if (run.head && static_cast<unsigned>(key) < static_cast<unsigned>(num_out)) {
            meta[m] |= kAdds | key << kKeyShift;
          }
        }
      }
    }

    // Count the adding heads of every key. Between the barriers, the block's
    // largest `needed` (0 to 5) is found bit by bit.
    int* const heads = reinterpret_cast<int*>(acc);
    for (int t = threadIdx.x; t < num_out; t += blockDim.x) heads[t] = 0;
    steps = __syncthreads_or(needed >= 4) ? 4 : 0;
#pragma unroll
    for (int m = 0; m < kSlots; ++m) {
      if (meta[m] & kAdds) atomicAdd(heads + (meta[m] >> kKeyShift), 1);
    }
    steps += __syncthreads_or(needed >= steps + 2) ? 2 : 0;
#pragma unroll
    for (int m = 0; m < kSlots; ++m) {
      if ((meta[m] & kAdds) && heads[meta[m] >> kKeyShift] == 1) meta[m] |= kSole;
    }
    steps += __syncthreads_or(needed >= steps + 1) ? 1 : 0;
  }

  // OUTER: the lhs row of the coming passes is staged (and a barrier passed).
  __device__ __forceinline__ void begin_lhs(const VAL* lhs_stage) {
    if constexpr (M == OUTER) {
#pragma unroll
      for (int m = 0; m < kSlots; ++m) {
        if (m < slots && (meta[m] & kHasProduct)) {
          scaled[m] = device::Mul(value[m], lhs_stage[ij[m] >> 16]);
        }
      }
    }
  }

  // One pass. `last`: INNER's last channel, after which sole heads store what
  // they kept.
  __device__ __forceinline__ void walk(const VAL* lhs_stage, const VAL* rhs_stage, VAL* acc,
                                       bool last) {
#pragma unroll
    for (int m = 0; m < kSlots; ++m) {
      if (m < slots) {
        VAL v = device::Zero<VAL>();
        if (meta[m] & kHasProduct) {
          const VAL rhs_value = rhs_stage[ij[m] & 0xffff];
          if constexpr (M == OUTER) {
            v = device::Mul(scaled[m], rhs_value);
          } else {
            v = device::Mul(device::Mul(value[m], lhs_stage[ij[m] >> 16]), rhs_value);
          }
        }
        const VAL sum = device::SumFoundRuns<W>(v, meta[m] & kLengthBits, steps);
        if (meta[m] & kAdds) {
          VAL* const slot = acc + (meta[m] >> kKeyShift);
          if (!(meta[m] & kSole)) {
            atomicAdd(slot, sum);
          } else if constexpr (M == OUTER) {
            *slot = device::Add(device::Zero<VAL>(), sum);
          } else {
            scaled[m] = device::Add(scaled[m], sum);
            if (last) *slot = scaled[m];
          }
        }
      }
    }
  }
};

// An operand row on its way to shared memory. A row of at most one value per
// thread is loaded into registers before the walk that precedes its pass and
// stored after that walk's barrier, so that the load overlaps the walk; a
// longer row is copied when it is staged.
template <class VAL>
struct RowCarry {
  VAL value;

  __device__ __forceinline__ void load(const VAL* __restrict__ row, int count) {
    if (count <= static_cast<int>(blockDim.x) && static_cast<int>(threadIdx.x) < count) {
      value = row[threadIdx.x];
    }
  }
  // `row` is the row that load was given, or was not called for when the row
  // is longer than the block.
  __device__ __forceinline__ void stage(VAL* stage, const VAL* __restrict__ row, int count) const {
    if (count <= static_cast<int>(blockDim.x)) {
      if (static_cast<int>(threadIdx.x) < count) stage[threadIdx.x] = value;
    } else {
      for (int t = threadIdx.x; t < count; t += blockDim.x) stage[t] = row[t];
    }
  }
};

// The passes of one batch row b, with either walk. On entry the accumulator
// rows are zero and no barrier is pending.
template <class VAL, Mode M, int W, class Walk>
__device__ __forceinline__ void Passes(Walk& walk, const VAL* __restrict__ lhs,
                                       const VAL* __restrict__ rhs, VAL* __restrict__ out,
                                       const Params& p, VAL* smem) {
  constexpr int kGroups = 32 / W;
  const int b = blockIdx.x;
  const int l1 = p.unroll[0] * p.dim1;
  const int l2 = p.unroll[1] * p.dim2;
  VAL* const lhs_stage = smem;
  VAL* const rhs_stage = smem + l1;
  VAL* const acc = smem + l1 + l2;
  const int t0 = threadIdx.x;
  const auto lhs_row = [&](int c) { return lhs + (int64_t{b} * p.channels1 + c) * p.dim1; };
  const auto rhs_row = [&](int c) { return rhs + (int64_t{b} * p.channels2 + c) * p.dim2; };
  RowCarry<VAL> lhs_next, rhs_next;

  if constexpr (M == OUTER) {
    const int group = (threadIdx.x / W) % kGroups;
    const int acc_count = p.unroll[2] * p.num_out;
    const int64_t out_channels = int64_t{p.channels1} * p.channels2;
    if (p.channels2 < 1) return;  // no output rows
    // One rhs row serves every pass of the block when there is one channel.
    const bool one_rhs_row = p.channels2 <= p.unroll[1];
    lhs_next.load(lhs_row(0), l1);
    rhs_next.load(rhs_row(0), l2);
    for (int c1 = 0; c1 < p.channels1; c1 += p.unroll[0]) {
      lhs_next.stage(lhs_stage, lhs_row(c1), l1);
      for (int c2 = 0; c2 < p.channels2; c2 += p.unroll[1]) {
        if (c1 == 0 || !one_rhs_row) rhs_next.stage(rhs_stage, rhs_row(c2), l2);
        const bool next_lhs = c2 + p.unroll[1] >= p.channels2;
        if (next_lhs && c1 + p.unroll[0] < p.channels1) {
          lhs_next.load(lhs_row(c1 + p.unroll[0]), l1);
          if (!one_rhs_row) rhs_next.load(rhs_row(0), l2);
        } else if (!next_lhs) {
          rhs_next.load(rhs_row(c2 + p.unroll[1]), l2);
        }
        __syncthreads();
        if (c2 == 0) walk.begin_lhs(lhs_stage);
        walk.walk(lhs_stage, rhs_stage + group * p.dim2, acc + group * p.num_out, false);
        __syncthreads();
        // Each thread clears the accumulators it writes out, so the next pass's
        // barrier orders both before its additions.
        VAL* const dst =
            out + (int64_t{b} * out_channels + int64_t{c1} * p.channels2 + c2) * p.num_out;
        for (int t = t0; t < acc_count; t += blockDim.x) {
          dst[t] = acc[t];
          acc[t] = device::Zero<VAL>();
        }
      }
    }
  } else {
    if (p.channels2 > 0) {
      lhs_next.load(lhs_row(0), p.dim1);
      rhs_next.load(rhs_row(0), p.dim2);
    }
    for (int c = 0; c < p.channels2; ++c) {
      lhs_next.stage(lhs_stage, lhs_row(c), p.dim1);
      rhs_next.stage(rhs_stage, rhs_row(c), p.dim2);
      if (c + 1 < p.channels2) {
        lhs_next.load(lhs_row(c + 1), p.dim1);
        rhs_next.load(rhs_row(c + 1), p.dim2);
      }
      __syncthreads();
      walk.walk(lhs_stage, rhs_stage, acc, c + 1 == p.channels2);
      __syncthreads();
    }
    // Without channels, each thread writes the zeros it has stored itself.
    VAL* const dst = out + int64_t{b} * p.num_out;
    for (int t = t0; t < p.num_out; t += blockDim.x) dst[t] = acc[t];
  }
}

// OUTER: out[b][c1 x channels2 + c2][k] = sum over the entries of k of
// value x lhs[b][c1][i] x rhs[b][c2][j]. INNER: out[b][0][k] = the same summed
// over the channels c1 = c2. Components that no entry names are 0.
template <class IDX, class VAL, Mode M, int W>
__global__ void __launch_bounds__(kThreads, WalkPolicy<VAL, M>::kResidentBlocks)
    kernel(const Coef<IDX, VAL>* __restrict__ coef, const VAL* __restrict__ lhs,
           const VAL* __restrict__ rhs, VAL* __restrict__ out, Params p) {
  static_assert(M == OUTER || M == INNER, "MAP has no leading-channels kernel");
  if (static_cast<int>(blockIdx.x) >= p.batch) return;
  if (M == OUTER && p.channels1 < 1) return;
  QOR_DYNAMIC_SMEM(VAL, smem_);
  VAL* const acc = smem_ + p.unroll[0] * p.dim1 + p.unroll[1] * p.dim2;
  const int acc_count = M == OUTER ? p.unroll[2] * p.num_out : p.num_out;
  // Holding the table pays from the second pass on.
  const int passes = M == OUTER ? p.channels1 * p.channels2 : p.channels2;
  if (passes > 1 && HeldWalk<IDX, VAL, M, W>::Fits(p.num_idx)) {
    HeldWalk<IDX, VAL, M, W> walk(coef, p.num_idx, p.dim1, p.dim2, p.num_out, acc);
    for (int t = threadIdx.x; t < acc_count; t += blockDim.x) acc[t] = device::Zero<VAL>();
    Passes<VAL, M, W>(walk, lhs, rhs, out, p, smem_);
  } else {
    TableWalk<IDX, VAL, W> walk{coef, p.num_idx, p.dim1, p.dim2, p.num_out};
    for (int t = threadIdx.x; t < acc_count; t += blockDim.x) acc[t] = device::Zero<VAL>();
    Passes<VAL, M, W>(walk, lhs, rhs, out, p, smem_);
  }
}

}  // namespace qor::tensor_product::leading_channels
