// Device helpers of the tensor product kernels: arithmetic in the value type,
// warp shuffles of any value type through 32-bit words, vector accesses and
// global-to-shared copies.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "common/device.h"
#include "tensor_product/types.h"

namespace qor::tensor_product::device {

constexpr unsigned kFullMask = 0xffffffffu;

// Arithmetic in VAL itself: half precision rounds after every operation and has
// no wider accumulator.
template <class VAL>
__device__ __forceinline__ VAL Zero() {
  return VAL(0);
}
template <>
__device__ __forceinline__ __half Zero<__half>() {
  return __float2half(0.0f);
}

__device__ __forceinline__ float Mul(float a, float b) { return a * b; }
__device__ __forceinline__ double Mul(double a, double b) { return a * b; }
__device__ __forceinline__ __half Mul(__half a, __half b) { return __hmul(a, b); }

__device__ __forceinline__ float Add(float a, float b) { return a + b; }
__device__ __forceinline__ double Add(double a, double b) { return a + b; }
__device__ __forceinline__ __half Add(__half a, __half b) { return __hadd(a, b); }

// a x b + c with one rounding.
__device__ __forceinline__ float Fma(float a, float b, float c) { return fmaf(a, b, c); }
__device__ __forceinline__ double Fma(double a, double b, double c) { return fma(a, b, c); }
__device__ __forceinline__ __half Fma(__half a, __half b, __half c) { return __hfma(a, b, c); }

template <class To, class From>
__device__ __forceinline__ To BitCast(const From& from) {
  static_assert(sizeof(To) == sizeof(From), "BitCast needs equal sizes");
  To to;
  memcpy(&to, &from, sizeof(To));
  return to;
}

// Shuffle-down of a value within segments of `width` lanes, with every lane of
// the warp taking part. Half values travel in both halves of a 32-bit word,
// doubles as two words (high, then low).
__device__ __forceinline__ float ShuffleDown(float v, unsigned delta, int width = 32) {
  return __shfl_down_sync(kFullMask, v, delta, width);
}
__device__ __forceinline__ double ShuffleDown(double v, unsigned delta, int width = 32) {
  const uint64_t bits = BitCast<uint64_t>(v);
  const unsigned hi = __shfl_down_sync(kFullMask, static_cast<unsigned>(bits >> 32), delta, width);
  const unsigned lo = __shfl_down_sync(kFullMask, static_cast<unsigned>(bits), delta, width);
  return BitCast<double>((static_cast<uint64_t>(hi) << 32) | lo);
}
__device__ __forceinline__ __half ShuffleDown(__half v, unsigned delta, int width = 32) {
  const unsigned half_bits = BitCast<uint16_t>(v);
  const unsigned word = __shfl_down_sync(kFullMask, (half_bits << 16) | half_bits, delta, width);
  return BitCast<__half>(static_cast<uint16_t>(word & 0xffffu));
}

// N consecutive values, accessed as one vector (pieces of at most 16 bytes).
template <class VAL, int N>
struct alignas(N * sizeof(VAL) < 16 ? N * sizeof(VAL) : 16) Vec {
  VAL v[N];
};

template <class VAL, int N>
__device__ __forceinline__ Vec<VAL, N> LoadVec(const VAL* p) {
  return *reinterpret_cast<const Vec<VAL, N>*>(p);
}
template <class VAL, int N>
__device__ __forceinline__ void StoreVec(VAL* p, const Vec<VAL, N>& v) {
  *reinterpret_cast<Vec<VAL, N>*>(p) = v;
}

// An unsigned type of `Bytes` bytes for plain copies.
template <int Bytes>
using Word = std::conditional_t<
    Bytes == 16, uint4,
    std::conditional_t<Bytes == 8, uint2, std::conditional_t<Bytes == 4, unsigned, uint16_t>>>;

// Copies `Bytes` bytes from device memory to shared memory. Devices of compute
// capability 8.0 and newer copy asynchronously (4, 8 or 16 bytes); the copies
// are completed by CopyWait. Both addresses are aligned to `Bytes`.
template <int Bytes>
__device__ __forceinline__ void CopyToShared(void* dst, const void* src) {
  if (Bytes >= 4 && QOR_ARCH >= 800) {
    __pipeline_memcpy_async(dst, src, Bytes);
  } else {
    *static_cast<Word<Bytes>*>(dst) = *static_cast<const Word<Bytes>*>(src);
  }
}

// Waits for this thread's asynchronous copies; a barrier must follow before
// other threads read them.
__device__ __forceinline__ void CopyWait() {
  if (QOR_ARCH >= 800) {
    __pipeline_commit();
    __pipeline_wait_prior(0);
  }
}

// Closes this thread's group of asynchronous copies issued since the last one.
__device__ __forceinline__ void CopyCommit() {
  if (QOR_ARCH >= 800) __pipeline_commit();
}

// Waits until at most `Pending` of this thread's newest committed groups may
// still be outstanding; a barrier must follow before other threads read them.
template <int Pending>
__device__ __forceinline__ void CopyWaitPrior() {
  if (QOR_ARCH >= 800) __pipeline_wait_prior(Pending);
}

// One table entry from device memory, read in 8- or 16-byte pieces.
template <class IDX, class VAL>
__device__ __forceinline__ Coef<IDX, VAL> LoadEntry(const Coef<IDX, VAL>* entry) {
  Coef<IDX, VAL> e;
  if constexpr (sizeof(e) == 8) {
    const uint2 piece = *reinterpret_cast<const uint2*>(entry);
    memcpy(&e, &piece, 8);
  } else {
#pragma unroll
    for (unsigned offset = 0; offset < sizeof(e); offset += 16) {
      const uint4 piece =
          *reinterpret_cast<const uint4*>(reinterpret_cast<const unsigned char*>(entry) + offset);
      memcpy(reinterpret_cast<unsigned char*>(&e) + offset, &piece, 16);
    }
  }
  return e;
}

// True when an entry's lhs and rhs components lie inside the operands; other
// entries contribute nothing.
__device__ __forceinline__ bool InRange(int i, int j, int lhs_rows, int rhs_rows) {
  return static_cast<unsigned>(i) < static_cast<unsigned>(lhs_rows) &&
         static_cast<unsigned>(j) < static_cast<unsigned>(rhs_rows);
}

}  // namespace qor::tensor_product::device
