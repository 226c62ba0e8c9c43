// The size checks of the operation bodies at the edges of 64-bit element
// counts and 32-bit batch rows: a product of extents that does not fit is
// refused, never wrapped.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ops/dispatch.h"
#include "ops/handlers.h"

namespace qor_ops {
namespace {

constexpr int64_t kMax = INT64_MAX;

// A buffer descriptor as XLA passes it, without data unless given.
class FakeBuffer {
 public:
  FakeBuffer(std::vector<int64_t> dims, XLA_FFI_DataType dtype, void* data = nullptr)
      : dims_(std::move(dims)) {
    buffer_.struct_size = XLA_FFI_Buffer_STRUCT_SIZE;
    buffer_.extension_start = nullptr;
    buffer_.dtype = dtype;
    buffer_.data = data;
    buffer_.rank = static_cast<int64_t>(dims_.size());
    buffer_.dims = dims_.data();
  }
  AnyBuffer any() const { return AnyBuffer(&buffer_); }

 private:
  std::vector<int64_t> dims_;
  XLA_FFI_Buffer buffer_{};
};

TEST(ElementCount, RefusesProductsBeyond63Bits) {
  struct Case {
    std::vector<int64_t> dims;
    std::optional<int64_t> count;
  };
  const Case cases[] = {
      {{}, 1},
      {{0, kMax}, 0},
      {{kMax, 0}, 0},
      {{3, kMax / 3}, kMax / 3 * 3},
      {{3, kMax / 3 + 1}, std::nullopt},
      {{int64_t{1} << 31, int64_t{1} << 31}, int64_t{1} << 62},
      {{int64_t{1} << 31, int64_t{1} << 32}, std::nullopt},
      {{kMax, kMax, 0}, std::nullopt},  // overflows before the 0
      {{2, -1}, std::nullopt},
      {{0, -1}, std::nullopt},
  };
  for (const Case& c : cases) {
    const FakeBuffer buffer(c.dims, XLA_FFI_DataType_F32);
    EXPECT_EQ(ElementCount(buffer.any()), c.count) << ::testing::PrintToString(c.dims);
  }
}

TEST(TensorProductSizes, BatchRowsBeyond32BitsAreRefused) {
  // Trailing layout: batch x components x batch... x channels. The refusals come
  // before any data is read, so the buffers need none beyond an aligned address.
  alignas(16) static unsigned char data[16];
  const std::string tp = "QOR_ERROR[InvalidArgument]: qor_ops.tensor_product: ";
  const int64_t big = int64_t{1} << 32;
  struct Case {
    const char* name;
    std::vector<int64_t> lhs, rhs;
    std::string message;
  };
  const Case cases[] = {
      {"2^31 rows", {int64_t{1} << 31, 3, 2}, {2, 3, 2},
       tp + "lhs holds more than 2^31 - 1 batch rows"},
      {"rows beyond 63 bits", {big, 3, big, 2}, {2, 3, 2},
       tp + "lhs holds more than 2^31 - 1 batch rows"},
      {"2^31 - 1 rows", {INT32_MAX, 3, 2}, {2, 3, 2},
       tp + "rhs has 2 batch rows but lhs has 2147483647"},
      {"rhs rows beyond 63 bits", {2, 3, 2}, {big, 3, big, 2},
       tp + "rhs has -1 batch rows but lhs has 2"},
  };
  for (const Case& c : cases) {
    const FakeBuffer coef({1, 4}, XLA_FFI_DataType_S32, data);
    const FakeBuffer lhs(c.lhs, XLA_FFI_DataType_F32, data);
    const FakeBuffer rhs(c.rhs, XLA_FFI_DataType_F32, data);
    const FakeBuffer out({2, 3, 4}, XLA_FFI_DataType_F32, data);
    const Error error = TensorProductHandler(nullptr, coef.any(), lhs.any(), rhs.any(),
                                             Result<AnyBuffer>(out.any()), /*num_out=*/3,
                                             /*mode=*/0, /*layout=*/1, /*debug=*/0);
    EXPECT_EQ(error.message(), c.message) << c.name;
  }
}

}  // namespace
}  // namespace qor_ops
