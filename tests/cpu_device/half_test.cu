// Half precision on the host: conversions and arithmetic must be correctly
// rounded (to nearest, ties to even). The reference is exact integer
// arithmetic on scaled values, independent of floating point.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "common/device.h"

namespace {

using u128 = unsigned __int128;
using i128 = __int128;

std::uint16_t bits_of(__half h) { return __half_raw(h).x; }

__half from_bits(std::uint16_t b) {
  __half_raw raw;
  raw.x = b;
  return __half(raw);
}

bool is_nan_bits(std::uint16_t b) { return (b & 0x7c00) == 0x7c00 && (b & 0x3ff) != 0; }
bool is_finite_bits(std::uint16_t b) { return (b & 0x7c00) != 0x7c00; }

// |half with bits k| * 2^shift, for finite k and shift >= 24 (the smallest
// subnormal is 2^-24). k = 0x7c00 gives 2^16, the step after the largest
// finite half, against which overflow rounds.
u128 magnitude(unsigned k, int shift) {
  k &= 0x7fff;
  const unsigned e = k >> 10, m = k & 0x3ff;
  if (e == 0) return u128{m} << (shift - 24);
  return u128{1024 + m} << (static_cast<int>(e) - 25 + shift);
}

// The half nearest to (-1)^negative * num / den / 2^shift, ties to even.
std::uint16_t round_exact(bool negative, u128 num, u128 den, int shift) {
  const std::uint16_t sign = negative ? 0x8000 : 0;
  if (num >= magnitude(0x7c00, shift) * den) return sign | 0x7c00;
  unsigned lo = 0, hi = 0x7bff;  // largest k with |k| <= value
  while (lo < hi) {
    const unsigned mid = (lo + hi + 1) / 2;
    if (magnitude(mid, shift) * den <= num) lo = mid; else hi = mid - 1;
  }
  const u128 below = num - magnitude(lo, shift) * den;
  const u128 above = magnitude(lo + 1, shift) * den - num;
  const unsigned k = below < above ? lo : above < below ? lo + 1 : (lo % 2 == 0 ? lo : lo + 1);
  return static_cast<std::uint16_t>(sign | k);
}

// A finite half as a signed integer in units of 2^-24.
i128 scaled(std::uint16_t b) {
  const i128 m = static_cast<i128>(magnitude(b, 24));
  return (b & 0x8000) ? -m : m;
}

// Rounds an exact sum (units of 2^-shift); an exact zero is +0 unless both
// addends are zeros with negative signs.
std::uint16_t round_sum(i128 s, int shift, bool both_negative_zero) {
  if (s == 0) return both_negative_zero ? 0x8000 : 0x0000;
  return round_exact(s < 0, static_cast<u128>(s < 0 ? -s : s), 1, shift);
}

std::uint16_t ref_add(std::uint16_t a, std::uint16_t b) {
  return round_sum(scaled(a) + scaled(b), 24, a == 0x8000 && b == 0x8000);
}
std::uint16_t ref_mul(std::uint16_t a, std::uint16_t b) {
  const bool negative = ((a ^ b) & 0x8000) != 0;
  const u128 m = magnitude(a, 24) * magnitude(b, 24);
  return m == 0 ? (negative ? 0x8000 : 0) : round_exact(negative, m, 1, 48);
}
std::uint16_t ref_div(std::uint16_t a, std::uint16_t b) {  // b != 0
  const bool negative = ((a ^ b) & 0x8000) != 0;
  const u128 m = magnitude(a, 24);
  return m == 0 ? (negative ? 0x8000 : 0)
                : round_exact(negative, m << 48, magnitude(b, 24), 48);
}
std::uint16_t ref_fma(std::uint16_t a, std::uint16_t b, std::uint16_t c) {
  const bool product_negative = ((a ^ b) & 0x8000) != 0;
  const i128 p = static_cast<i128>(magnitude(a, 24) * magnitude(b, 24));
  const i128 s = (product_negative ? -p : p) + scaled(c) * (i128{1} << 24);
  return round_sum(s, 48, product_negative && p == 0 && c == 0x8000);
}

// The exact value of a double with 2^-48 <= |x| < 2^17, in units of 2^-100.
u128 exact_magnitude(double x) {
  int e;
  const double m = std::frexp(std::fabs(x), &e);
  const auto mantissa = static_cast<std::uint64_t>(std::ldexp(m, 53));
  return u128{mantissa} << (e - 53 + 100);
}

std::uint16_t ref_convert(double x) {
  const double a = std::fabs(x);
  if (a >= 131072.0) return std::signbit(x) ? 0xfc00 : 0x7c00;
  if (a < 0x1p-48) return std::signbit(x) ? 0x8000 : 0x0000;  // far below 2^-25
  return round_exact(std::signbit(x), exact_magnitude(x), 1, 100);
}

::testing::AssertionResult same(std::uint16_t got, std::uint16_t expected) {
  if (got == expected || (is_nan_bits(got) && is_nan_bits(expected))) {
    return ::testing::AssertionSuccess();
  }
  char text[64];
  std::snprintf(text, sizeof(text), "got 0x%04x, expected 0x%04x", got, expected);
  return ::testing::AssertionFailure() << text;
}

std::vector<std::uint16_t> finite_halves() {
  std::vector<std::uint16_t> all;
  for (unsigned b = 0; b < 0x10000; ++b) {
    if (is_finite_bits(static_cast<std::uint16_t>(b))) all.push_back(static_cast<std::uint16_t>(b));
  }
  return all;
}

// Second operands: the boundaries of the format and a spread of others.
std::vector<std::uint16_t> partners(std::size_t random_count) {
  std::vector<std::uint16_t> p = {0x0000, 0x8000, 0x0001, 0x8001, 0x03ff, 0x0400, 0x0401,
                                  0x3bff, 0x3c00, 0xbc00, 0x3c01, 0x4000, 0x7bff, 0xfbff,
                                  0x7800, 0x1400, 0x2e66};
  std::mt19937 rng(7);
  while (p.size() < random_count) {
    const auto b = static_cast<std::uint16_t>(rng());
    if (is_finite_bits(b)) p.push_back(b);
  }
  return p;
}

TEST(HalfTest, AddSubMulDivAreCorrectlyRounded) {
  const std::vector<std::uint16_t> all = finite_halves();
  for (const std::uint16_t b : partners(48)) {
    const __half hb = from_bits(b);
    const std::uint16_t neg_b = b ^ 0x8000;
    for (const std::uint16_t a : all) {
      const __half ha = from_bits(a);
      ASSERT_TRUE(same(bits_of(__hadd(ha, hb)), ref_add(a, b))) << std::hex << a << " + " << b;
      ASSERT_TRUE(same(bits_of(ha - hb), ref_add(a, neg_b))) << std::hex << a << " - " << b;
      ASSERT_TRUE(same(bits_of(__hmul(ha, hb)), ref_mul(a, b))) << std::hex << a << " * " << b;
      if ((b & 0x7fff) != 0) {
        ASSERT_TRUE(same(bits_of(ha / hb), ref_div(a, b))) << std::hex << a << " / " << b;
      }
    }
  }
}

TEST(HalfTest, FmaIsCorrectlyRounded) {
  const std::vector<std::uint16_t> all = finite_halves();
  std::mt19937 rng(3);
  const auto any_finite = [&] {
    return all[rng() % all.size()];
  };
  const auto check = [](std::uint16_t a, std::uint16_t b, std::uint16_t c) {
    return same(bits_of(__hfma(from_bits(a), from_bits(b), from_bits(c))), ref_fma(a, b, c));
  };
  for (int i = 0; i < 1'000'000; ++i) {
    const std::uint16_t a = any_finite(), b = any_finite(), c = any_finite();
    ASSERT_TRUE(check(a, b, c)) << std::hex << a << " " << b << " " << c;
  }
  // Addends that cancel the product or sit just beside it, where the result
  // depends on bits far below the product's last place: the nearest half to
  // -a*b and its neighbours, and the smallest subnormals.
  for (int i = 0; i < 300'000; ++i) {
    // Products of moderate size, so that cancellation stays in range.
    const std::uint16_t a = static_cast<std::uint16_t>((rng() % 0x4c00) | (rng() & 0x8000));
    const std::uint16_t b = static_cast<std::uint16_t>((rng() % 0x4c00) | (rng() & 0x8000));
    const std::uint16_t nearest = ref_mul(a, b) ^ 0x8000;
    for (const std::uint16_t c :
         {nearest, static_cast<std::uint16_t>(nearest + 1), static_cast<std::uint16_t>(nearest - 1),
          std::uint16_t{0x0001}, std::uint16_t{0x8001}, std::uint16_t{0x0002}, std::uint16_t{0x8000}}) {
      if (!is_finite_bits(c)) continue;
      ASSERT_TRUE(check(a, b, c)) << std::hex << a << " " << b << " " << c;
    }
  }
  // Products exactly halfway between two halves, nudged by the smallest
  // addends: 3 * (1 + j 2^-10) for odd j lies halfway in [2, 4).
  for (std::uint16_t j = 1; j < 0x155; j += 2) {
    for (const std::uint16_t c : {0x0000, 0x8000, 0x0001, 0x8001, 0x0400, 0x8400}) {
      ASSERT_TRUE(check(0x4200, static_cast<std::uint16_t>(0x3c00 + j), c)) << j << " " << c;
    }
  }
}

TEST(HalfTest, FmaSpecialValues) {
  const std::uint16_t inf = 0x7c00, ninf = 0xfc00, max = 0x7bff;
  const auto fma_bits = [](std::uint16_t a, std::uint16_t b, std::uint16_t c) {
    return bits_of(__hfma(from_bits(a), from_bits(b), from_bits(c)));
  };
  EXPECT_TRUE(is_nan_bits(fma_bits(inf, 0x0000, 0x3c00)));  // inf * 0
  EXPECT_TRUE(is_nan_bits(fma_bits(inf, 0x3c00, ninf)));    // inf - inf
  EXPECT_TRUE(is_nan_bits(fma_bits(0x7e00, 0x3c00, 0x3c00)));
  EXPECT_EQ(fma_bits(0x3c00, 0x3c00, inf), inf);
  EXPECT_EQ(fma_bits(max, max, ninf), ninf);
  EXPECT_EQ(fma_bits(max, 0x3c00, 0x4c00), inf);   // 65504 + 16: the tie rounds to inf
  EXPECT_EQ(fma_bits(max, 0x3c00, 0x4b80), max);   // 65504 + 15 stays
  EXPECT_EQ(fma_bits(max, 0xbc00, 0xcc00), ninf);  // and likewise below
  EXPECT_EQ(fma_bits(0x3c00, 0x3c00, 0xbc00), 0x0000);  // exact cancellation is +0
  EXPECT_EQ(fma_bits(0x8000, 0x3c00, 0x8000), 0x8000);  // -0 + -0
  EXPECT_EQ(fma_bits(0x0000, 0xbc00, 0x0000), 0x0000);  // -0 + +0
}

// Doubles and floats beside every rounding boundary of half: the midpoints
// between neighbouring halves (and the overflow threshold 65520), one and a
// few ulps either side, plus a wide random spread.
template <class F>
std::vector<F> conversion_inputs() {
  std::vector<F> inputs;
  for (unsigned k = 0; k < 0x7c00; ++k) {
    const double mid = (std::ldexp(static_cast<double>(magnitude(k, 24)), -24) +
                        std::ldexp(static_cast<double>(magnitude(k + 1, 24)), -24)) / 2;
    for (const double sign : {1.0, -1.0}) {
      F x = static_cast<F>(sign * mid);
      inputs.push_back(x);
      F up = x, down = x;
      for (int step = 0; step < 3; ++step) {
        up = std::nextafter(up, static_cast<F>(INFINITY));
        down = std::nextafter(down, static_cast<F>(-INFINITY));
        inputs.push_back(up);
        inputs.push_back(down);
      }
    }
  }
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> exponent(-40.0, 18.0);
  for (int i = 0; i < 200'000; ++i) {
    const double x = std::exp2(exponent(rng)) * (rng() % 2 ? 1 : -1);
    inputs.push_back(static_cast<F>(x));
  }
  for (const F x : {F(0), -F(0), F(1e-30), F(65504), F(65519.99), F(65520), F(1e6)}) {
    inputs.push_back(x);
  }
  return inputs;
}

TEST(HalfTest, ConversionsRoundToNearestEven) {
  for (const float x : conversion_inputs<float>()) {
    ASSERT_TRUE(same(bits_of(__float2half(x)), ref_convert(x))) << x;
    ASSERT_TRUE(same(bits_of(__half(x)), ref_convert(x))) << x;
  }
  for (const double x : conversion_inputs<double>()) {
    ASSERT_TRUE(same(bits_of(__double2half(x)), ref_convert(x))) << x;
  }
  // Back to float is exact.
  for (const std::uint16_t b : finite_halves()) {
    ASSERT_EQ(ref_convert(__half2float(from_bits(b))), b) << b;
  }
  EXPECT_EQ(bits_of(__float2half(INFINITY)), 0x7c00);
  EXPECT_EQ(bits_of(__float2half(-INFINITY)), 0xfc00);
  EXPECT_TRUE(is_nan_bits(bits_of(__float2half(NAN))));
  EXPECT_TRUE(is_nan_bits(bits_of(__double2half(NAN))));
}

}  // namespace
