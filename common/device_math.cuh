// Per-thread device arithmetic and data movement in a kernel's value type.
//
// Contract:
//   - Zero, Mul, Add, Fma compute in the value type itself: float, double or
//     __half. Half precision rounds to nearest even after every operation and
//     has no wider accumulator; Fma rounds once.
//   - BitCast reinterprets the bytes of a value as another type of equal size.
//   - ShuffleDown, ShuffleUp and ShuffleIdx move a value of 2, 4 or 8 bytes
//     between the lanes of a warp through 32-bit words; every lane of the warp
//     takes part (full mask). A 2-byte value travels in both halves of a word,
//     an 8-byte value as two words (high, then low).
//   - Vec<VAL, N> is N consecutive values accessed as one vector (pieces of at
//     most 16 bytes, each one access); LoadVec and StoreVec need pointers
//     aligned to the vector; the Staggered forms order its pieces by lane.
//   - LoadEntry reads one table entry of 8 bytes, or a multiple of 16 bytes, in
//     pieces of that size; the entry must be aligned to its size.
//   - InRange says whether two component indices lie inside their operands.
// Nothing here synchronises threads.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "common/device.h"

namespace qor::device {

constexpr unsigned kFullMask = 0xffffffffu;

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

namespace detail {

// Moves `v` through `shuffle`, a warp shuffle of one 32-bit word.
template <class T, class Shuffle>
__device__ __forceinline__ T ShuffleWords(const T& v, Shuffle shuffle) {
  static_assert(sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8,
                "warp shuffles move values of 2, 4 or 8 bytes");
  if constexpr (sizeof(T) == 8) {
    const uint64_t bits = BitCast<uint64_t>(v);
    const unsigned hi = shuffle(static_cast<unsigned>(bits >> 32));
    const unsigned lo = shuffle(static_cast<unsigned>(bits));
    return BitCast<T>((static_cast<uint64_t>(hi) << 32) | lo);
  } else if constexpr (sizeof(T) == 4) {
    return BitCast<T>(shuffle(BitCast<unsigned>(v)));
  } else {
    const unsigned bits = BitCast<uint16_t>(v);
    const unsigned word = shuffle((bits << 16) | bits);
    return BitCast<T>(static_cast<uint16_t>(word & 0xffffu));
  }
}

}  // namespace detail

// The value of lane + delta within segments of `width` lanes (a lane past its
// segment's end gets its own value).
template <class T>
__device__ __forceinline__ T ShuffleDown(const T& v, unsigned delta, int width = 32) {
  return detail::ShuffleWords(
      v, [&](unsigned word) { return __shfl_down_sync(kFullMask, word, delta, width); });
}

// The value of lane - delta within segments of `width` lanes (a lane before its
// segment's start gets its own value).
template <class T>
__device__ __forceinline__ T ShuffleUp(const T& v, unsigned delta, int width = 32) {
  return detail::ShuffleWords(
      v, [&](unsigned word) { return __shfl_up_sync(kFullMask, word, delta, width); });
}

// The value of lane `src_lane` of the caller's segment of `width` lanes.
template <class T>
__device__ __forceinline__ T ShuffleIdx(const T& v, int src_lane, int width = 32) {
  return detail::ShuffleWords(
      v, [&](unsigned word) { return __shfl_sync(kFullMask, word, src_lane, width); });
}

// N consecutive values, accessed as one vector (pieces of at most 16 bytes).
template <class VAL, int N>
struct alignas(N * sizeof(VAL) < 16 ? N * sizeof(VAL) : 16) Vec {
  VAL v[N];
};

// An unsigned type of `Bytes` bytes (2, 4, 8 or 16) for plain copies.
template <int Bytes>
using Word = std::conditional_t<
    Bytes == 16, uint4,
    std::conditional_t<Bytes == 8, uint2, std::conditional_t<Bytes == 4, unsigned, uint16_t>>>;

namespace detail {

// Reads or writes a T in words of `Piece` bytes (2, 4, 8 or 16; sizeof(T) a
// multiple of it; the address aligned to it): one access per piece, not one
// per member, whatever the compiler would make of a member-wise copy.
template <class T, int Piece>
__device__ __forceinline__ T LoadPieces(const void* from) {
  static_assert(sizeof(T) % Piece == 0, "a whole number of pieces");
  T value;
#pragma unroll
  for (unsigned offset = 0; offset < sizeof(T); offset += Piece) {
    const Word<Piece> word =
        *reinterpret_cast<const Word<Piece>*>(static_cast<const unsigned char*>(from) + offset);
    memcpy(reinterpret_cast<unsigned char*>(&value) + offset, &word, Piece);
  }
  return value;
}

template <class T, int Piece>
__device__ __forceinline__ void StorePieces(void* to, const T& value) {
  static_assert(sizeof(T) % Piece == 0, "a whole number of pieces");
#pragma unroll
  for (unsigned offset = 0; offset < sizeof(T); offset += Piece) {
    Word<Piece> word;
    memcpy(&word, reinterpret_cast<const unsigned char*>(&value) + offset, Piece);
    *reinterpret_cast<Word<Piece>*>(static_cast<unsigned char*>(to) + offset) = word;
  }
}

}  // namespace detail

template <class VAL, int N>
__device__ __forceinline__ Vec<VAL, N> LoadVec(const VAL* p) {
  return detail::LoadPieces<Vec<VAL, N>, alignof(Vec<VAL, N>)>(p);
}
template <class VAL, int N>
__device__ __forceinline__ void StoreVec(VAL* p, const Vec<VAL, N>& v) {
  detail::StorePieces<Vec<VAL, N>, alignof(Vec<VAL, N>)>(p, v);
}

// Vectors that the lanes of a warp access side by side in shared memory (lane
// l at vector l). A vector of two 16-byte pieces (double x 4) takes two
// requests; if every lane read its first piece first, each request would fill
// half the banks twice. In the staggered order, lanes whose bit 2 is set hold
// their second piece first, so that every 8 lanes cover the 32 banks once per
// request: element q of such a vector is element q ^ N / 2 in memory. Other
// vectors are one request and keep their order. Element-wise arithmetic on
// vectors that are loaded and stored staggered needs no change (a vector held
// staggered is stored staggered, in shared or device memory); a sum across the
// elements takes them back in order with InOrder.
template <class VAL, int N>
__device__ __forceinline__ bool Staggered(unsigned lane) {
  return sizeof(Vec<VAL, N>) == 32 && (lane & 4u) != 0;
}

template <class VAL, int N>
__device__ __forceinline__ Vec<VAL, N> LoadVecStaggered(const VAL* p, unsigned lane) {
  if constexpr (sizeof(Vec<VAL, N>) != 32) {
    return LoadVec<VAL, N>(p);
  } else {
    const unsigned later = Staggered<VAL, N>(lane) ? 1u : 0u;
    const uint4* const pieces = reinterpret_cast<const uint4*>(p);
    const uint4 first = pieces[later];
    const uint4 second = pieces[later ^ 1u];
    Vec<VAL, N> v;
    memcpy(&v, &first, 16);
    memcpy(reinterpret_cast<unsigned char*>(&v) + 16, &second, 16);
    return v;
  }
}

template <class VAL, int N>
__device__ __forceinline__ void StoreVecStaggered(VAL* p, const Vec<VAL, N>& v, unsigned lane) {
  if constexpr (sizeof(Vec<VAL, N>) != 32) {
    StoreVec<VAL, N>(p, v);
  } else {
    const unsigned later = Staggered<VAL, N>(lane) ? 1u : 0u;
    uint4 first, second;
    memcpy(&first, &v, 16);
    memcpy(&second, reinterpret_cast<const unsigned char*>(&v) + 16, 16);
    uint4* const pieces = reinterpret_cast<uint4*>(p);
    pieces[later] = first;
    pieces[later ^ 1u] = second;
  }
}

// Element c in memory order of N values held in the staggered order.
template <class VAL, int N>
__device__ __forceinline__ VAL InOrder(const VAL* values, int c, unsigned lane) {
  return Staggered<VAL, N>(lane) ? values[c ^ (N / 2)] : values[c];
}

// One table entry, read in one 8-byte piece or in 16-byte pieces.
template <class Entry>
__device__ __forceinline__ Entry LoadEntry(const Entry* entry) {
  static_assert(sizeof(Entry) == 8 || sizeof(Entry) % 16 == 0,
                "entries are 8 bytes or a multiple of 16 bytes");
  return detail::LoadPieces<Entry, sizeof(Entry) == 8 ? 8 : 16>(entry);
}

// True when component indices i and j lie inside operands of `lhs_rows` and
// `rhs_rows` components (negative indices do not).
__device__ __forceinline__ bool InRange(int i, int j, int lhs_rows, int rhs_rows) {
  return static_cast<unsigned>(i) < static_cast<unsigned>(lhs_rows) &&
         static_cast<unsigned>(j) < static_cast<unsigned>(rhs_rows);
}

}  // namespace qor::device
