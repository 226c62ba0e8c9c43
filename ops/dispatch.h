// Selection of the kernel instance for the (index type, value type) pair of a
// call, and the size checks that the operation bodies share.
#pragma once

#include <cuda_fp16.h>

#include <cstdint>
#include <optional>
#include <string>

#include "common/status.h"
#include "xla/ffi/api/ffi.h"

namespace qor_ops {

template <class T>
struct TypeTag {
  using type = T;
};

inline qor::Status UnsupportedTypes() {
  return qor::Status::InvalidArgument("unsupported (IDX, VAL) dtype pair");
}

// Calls fn(TypeTag<IDX>{}, TypeTag<VAL>{}) for the six supported pairs:
// IDX uint8_t (U8) or int32_t (S32), VAL float (F32), double (F64) or __half (F16).
template <class Fn>
qor::Status DispatchIndexValue(xla::ffi::DataType index_type, xla::ffi::DataType value_type,
                               Fn&& fn) {
  using xla::ffi::DataType;
  auto with_index = [&](auto idx) -> qor::Status {
    switch (value_type) {
      case DataType::F32: return fn(idx, TypeTag<float>{});
      case DataType::F64: return fn(idx, TypeTag<double>{});
      case DataType::F16: return fn(idx, TypeTag<__half>{});
      default: return UnsupportedTypes();
    }
  };
  switch (index_type) {
    case DataType::U8: return with_index(TypeTag<uint8_t>{});
    case DataType::S32: return with_index(TypeTag<int32_t>{});
    default: return UnsupportedTypes();
  }
}

// Element count of a buffer (1 for a scalar); nullopt when it does not fit 63 bits.
inline std::optional<int64_t> ElementCount(const xla::ffi::AnyBuffer& buffer) {
  int64_t count = 1;
  for (int64_t extent : buffer.dimensions()) {
    if (extent < 0 || __builtin_mul_overflow(count, extent, &count)) return std::nullopt;
  }
  return count;
}

// Element counts must stay below this for the kernels' 32-bit offsets.
constexpr int64_t kMaxElements32 = int64_t{1} << 31;

// A block of rows x cols elements within the kernels' 32-bit element counts
// (each extent checked before the product, which could not overflow then).
inline bool BlockFits(int64_t rows, int64_t cols) {
  return rows < kMaxElements32 && cols < kMaxElements32 && rows * cols < kMaxElements32;
}

// Coefficient tables: the kernels count entries in 32 bits too. `entries` is
// nullopt when the table holds more than 2^63 elements.
inline bool EntryCountFits(const std::optional<int64_t>& entries) {
  return entries && *entries < kMaxElements32;
}

// The reason for refusing a table whose `entries` (`what`: "entries", or the
// unit they are counted in) do not fit, after the operation's prefix.
inline std::string TooManyEntries(const std::optional<int64_t>& entries,
                                  const std::string& what = "entries") {
  return "the coefficient table must hold fewer than 2^31 " + what + ", got " +
         (entries ? std::to_string(*entries) : std::string("more than 2^63 elements"));
}

inline bool IsPowerOfTwo(int64_t n) { return n > 0 && (n & (n - 1)) == 0; }

// Whether a buffer's data starts on a 16-byte boundary, as the kernels' vector
// copies need.
inline bool Aligned16(const xla::ffi::AnyBuffer& buffer) {
  return reinterpret_cast<uintptr_t>(buffer.untyped_data()) % 16 == 0;
}

}  // namespace qor_ops
