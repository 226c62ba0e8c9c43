// The leading-channels kernels: operands are batch x channels x components, so
// one channel of one batch row is a contiguous row of components. One block
// serves one batch row: it stages the operand rows of a pass in shared memory,
// walks the whole table with all its threads, sums the products of equal keys
// inside groups of W lanes and adds each run's sum to a shared accumulator row.
//
// Dynamic shared memory, in VAL elements, with L1 = unroll[0] x dim1 and
// L2 = unroll[1] x dim2: lhs rows [0, L1), rhs rows [L1, L1 + L2), accumulator
// rows [L1 + L2, + unroll[2] x num_out).
#pragma once

#include <cstdint>

#include "common/device.h"
#include "common/device_math.cuh"
#include "common/warp_runs.cuh"
#include "tensor_product/leading_plan.h"
#include "tensor_product/types.h"

namespace qor::tensor_product::leading_channels {

// Walks the table, 32 / W entries per warp and group lane: each entry's product
// value x lhs[i] x rhs[j] is summed with those of its run of adjacent equal keys
// inside the group, and the run's first lane adds the sum to acc[k]. Entries
// whose components lie outside the operands contribute nothing; keys outside
// the output are dropped.
template <class IDX, class VAL, int W>
__device__ void Walk(const Coef<IDX, VAL>* __restrict__ coef, int num_idx, const VAL* lhs_stage,
                     const VAL* rhs_stage, VAL* acc, int dim1, int dim2, int num_out) {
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
    const ::qor::device::RunSum<VAL> run =
        ::qor::device::SumRuns<W>(v, key, static_cast<int>(threadIdx.x % 32));
    if (e < num_idx && run.head && static_cast<unsigned>(key) < static_cast<unsigned>(num_out)) {
      atomicAdd(acc + key, run.sum);
    }
  }
}

// Stages `count` values from device memory into shared memory.
template <class VAL>
__device__ __forceinline__ void Stage(VAL* dst, const VAL* src, int count) {
  for (int t = threadIdx.x; t < count; t += blockDim.x) dst[t] = src[t];
}

// OUTER: out[b][c1 x channels2 + c2][k] = sum over the entries of k of
// value x lhs[b][c1][i] x rhs[b][c2][j]. INNER: out[b][0][k] = the same summed
// over the channels c1 = c2. Components that no entry names are 0.
template <class IDX, class VAL, Mode M, int W>
__global__ void __launch_bounds__(kThreads)
    kernel(const Coef<IDX, VAL>* __restrict__ coef, const VAL* __restrict__ lhs,
           const VAL* __restrict__ rhs, VAL* __restrict__ out, Params p) {
  static_assert(M == OUTER || M == INNER, "MAP has no leading-channels kernel");
  constexpr int kGroups = 32 / W;
  const int b = blockIdx.x;
  if (b >= p.batch) return;
  QOR_DYNAMIC_SMEM(VAL, smem_);
  const int l1 = p.unroll[0] * p.dim1;
  const int l2 = p.unroll[1] * p.dim2;
  VAL* const lhs_stage = smem_;
  VAL* const rhs_stage = smem_ + l1;
  VAL* const acc = smem_ + l1 + l2;
  const int t0 = threadIdx.x;

  if constexpr (M == OUTER) {
    const int group = (threadIdx.x / W) % kGroups;
    const int acc_count = p.unroll[2] * p.num_out;
    const int64_t out_channels = int64_t{p.channels1} * p.channels2;
    for (int c1 = 0; c1 < p.channels1; c1 += p.unroll[0]) {
      Stage(lhs_stage, lhs + (int64_t{b} * p.channels1 + c1) * p.dim1, l1);
      for (int c2 = 0; c2 < p.channels2; c2 += p.unroll[1]) {
        Stage(rhs_stage, rhs + (int64_t{b} * p.channels2 + c2) * p.dim2, l2);
        for (int t = t0; t < acc_count; t += blockDim.x) acc[t] = device::Zero<VAL>();
        __syncthreads();
        Walk<IDX, VAL, W>(coef, p.num_idx, lhs_stage, rhs_stage + group * p.dim2,
                          acc + group * p.num_out, p.dim1, p.dim2, p.num_out);
        __syncthreads();
        VAL* const dst =
            out + (int64_t{b} * out_channels + int64_t{c1} * p.channels2 + c2) * p.num_out;
        for (int t = t0; t < acc_count; t += blockDim.x) dst[t] = acc[t];
      }
    }
  } else {
    for (int t = t0; t < p.num_out; t += blockDim.x) acc[t] = device::Zero<VAL>();
    __syncthreads();
    for (int c = 0; c < p.channels2; ++c) {
      Stage(lhs_stage, lhs + (int64_t{b} * p.channels1 + c) * p.dim1, p.dim1);
      Stage(rhs_stage, rhs + (int64_t{b} * p.channels2 + c) * p.dim2, p.dim2);
      __syncthreads();
      Walk<IDX, VAL, W>(coef, p.num_idx, lhs_stage, rhs_stage, acc, p.dim1, p.dim2, p.num_out);
      __syncthreads();
    }
    VAL* const dst = out + int64_t{b} * p.num_out;
    for (int t = t0; t < p.num_out; t += blockDim.x) dst[t] = acc[t];
  }
}

}  // namespace qor::tensor_product::leading_channels
