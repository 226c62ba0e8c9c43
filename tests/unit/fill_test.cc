/*
 * Tests qor::fill::launch on the CPU device. It sets the first count elements of a buffer to one
 * value using blocks of 64 threads, keeps each value's bit pattern exactly, and reports a refused
 * launch as a CUDA_LAUNCH status. The fixture resets the device before and after each test, so
 * launch stats and count-only mode do not carry from one test into the next.
 */
#include "fill/fill.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "cpu_device/control.h"

namespace {

using qor::StatusCode;

class Fill : public ::testing::Test {
 protected:
  void SetUp() override { qor::cpu::reset(); }
  void TearDown() override { qor::cpu::reset(); }
};

TEST_F(Fill, WritesTheFirstCountElementsAndLaunchesBlocksOf64) {
  struct Case {
    int count;
    unsigned blocks;
  };
  // Blocks round up: 65 elements need 2 blocks of 64 and 129 need 3, while a count of 0 still
  // launches one block.
  for (const Case c : {Case{0, 1}, Case{1, 1}, Case{64, 1}, Case{65, 2}, Case{129, 3}}) {
    // There are 200 elements of -1, more than any count, so a write past count shows up as a
    // changed element.
    std::vector<float> data(200, -1.0f);
    const qor::Status status = qor::fill::launch(data.data(), 2.5f, {c.count, 77}, nullptr);
    ASSERT_EQ(status.code, StatusCode::OK) << c.count;
    EXPECT_EQ(qor::cpu::launch_stats().last->grid.x, c.blocks) << c.count;
    EXPECT_EQ(qor::cpu::launch_stats().last->block.x, 64u);
    for (int i = 0; i < 200; ++i) EXPECT_EQ(data[i], i < c.count ? 2.5f : -1.0f) << c.count;
  }
}

TEST_F(Fill, StoresTheValueBitForBit) {
  std::vector<double> d(3);
  ASSERT_TRUE(qor::fill::launch(d.data(), -0.0, {3, 0}, nullptr).ok());
  EXPECT_TRUE(std::signbit(d[2]));
  const double nan = std::bit_cast<double>(0x7ff4000000000123ull);
  ASSERT_TRUE(qor::fill::launch(d.data(), nan, {3, 0}, nullptr).ok());
  EXPECT_EQ(std::bit_cast<uint64_t>(d[1]), 0x7ff4000000000123ull);
  std::vector<__half> h(3);
  const __half half_nan = __ushort_as_half(0x7e01);
  ASSERT_TRUE(qor::fill::launch(h.data(), half_nan, {3, 0}, nullptr).ok());
  EXPECT_EQ(__half_as_ushort(h[0]), 0x7e01);
}

TEST_F(Fill, SmallNegativeCountsWriteNothing) {
  // Only these two negative counts are shown to succeed; -63, -64 and the two lowest ints are
  // refused in the next test.
  for (int count : {-1, -62}) {
    std::vector<float> data(4, -1.0f);
    EXPECT_TRUE(qor::fill::launch(data.data(), 1.0f, {count, 0}, nullptr).ok()) << count;
    EXPECT_EQ(data, std::vector<float>(4, -1.0f));
  }
}

TEST_F(Fill, LargerNegativeCountsAreRefusedByTheRuntime) {
  // INT_MIN - 1 would wrap in 32 bits to a positive count of 2^25 blocks.
  constexpr int kMin = std::numeric_limits<int>::min();
  for (int count : {-63, -64, kMin + 1, kMin}) {
    const qor::Status status = qor::fill::launch<float>(nullptr, 1.0f, {count, 0}, nullptr);
    EXPECT_EQ(status.code, StatusCode::CUDA_LAUNCH) << count;
    EXPECT_EQ(status.message, "invalid configuration argument");
  }
  EXPECT_EQ(qor::cpu::launch_stats().launches, 0u);
}

// 2^31 - 1 elements over 64 per block rounds up to 2^25 blocks. Count-only mode is set because the
// buffer is null and only the recorded grid is checked.
TEST_F(Fill, LargestCountLaunches2To25Blocks) {
  qor::cpu::set_count_only(true);
  ASSERT_TRUE(qor::fill::launch<float>(nullptr, 1.0f, {std::numeric_limits<int>::max(), 0}, nullptr)
                  .ok());
  EXPECT_EQ(qor::cpu::launch_stats().last->grid.x, 1u << 25);
}

}  // namespace
