// The 16-bit conversions: exhaustive against a double-precision oracle, and the
// worked values of the format definitions.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "tensor/storage/half.h"
#include "tensor/storage/half_rows.h"
#include "testing/reference.h"

namespace pexal {
namespace {

using testing::reference_value16;

bool is_nan16(std::uint16_t h, int exp_bits) {
  const int frac_bits = 15 - exp_bits;
  const std::uint32_t exp_mask = ((1u << exp_bits) - 1) << frac_bits;
  return (h & exp_mask) == exp_mask && (h & ((1u << frac_bits) - 1)) != 0;
}

// Round a double (exactly holding a binary32 value) to the 16-bit format,
// nearest with ties to even, by searching the ordered patterns.
std::uint16_t round16(double x, int exp_bits) {
  const std::uint16_t sign = std::signbit(x) ? 0x8000 : 0;
  const double ax = std::fabs(x);
  const std::uint16_t inf = static_cast<std::uint16_t>(((1u << exp_bits) - 1) << (15 - exp_bits));
  // Largest finite value and the overflow threshold (halfway to the next binade step).
  const double max_finite = reference_value16(inf - 1, exp_bits);
  const double ulp_top = max_finite - reference_value16(inf - 2, exp_bits);
  if (ax >= max_finite + ulp_top / 2) return sign | inf;
  std::uint16_t lo = 0, hi = inf - 1;
  while (lo < hi) {  // largest pattern with value <= ax
    const std::uint16_t mid = static_cast<std::uint16_t>((lo + hi + 1) / 2);
    if (reference_value16(mid, exp_bits) <= ax) lo = mid; else hi = mid - 1;
  }
  if (lo == inf - 1) return sign | lo;
  const double below = reference_value16(lo, exp_bits), above = reference_value16(lo + 1, exp_bits);
  std::uint16_t r;
  if (ax - below < above - ax) r = lo;
  else if (ax - below > above - ax) r = lo + 1;
  else r = (lo & 1) ? lo + 1 : lo;
  return sign | r;
}

struct Format {
  const char* name;
  int exp_bits;
  float (*widen)(std::uint16_t);
  std::uint16_t (*narrow)(float);
  std::uint16_t quiet_bit;
};
const Format kFormats[] = {{"f16", 5, widen_f16, narrow_f16, 0x0200}, {"bf16", 8, widen_bf16, narrow_bf16, 0x0040}};

class HalfFormat : public ::testing::TestWithParam<Format> {};

TEST_P(HalfFormat, WidenIsExactForEveryPattern) {
  const Format& f = GetParam();
  for (std::uint32_t h = 0; h <= 0xFFFF; ++h) {
    const auto p = static_cast<std::uint16_t>(h);
    const float w = f.widen(p);
    if (is_nan16(p, f.exp_bits)) {
      ASSERT_TRUE(std::isnan(w)) << std::hex << h;
      // Quiet, sign kept, payload in the top fraction bits.
      const std::uint32_t bits = f32_bits(w);
      ASSERT_EQ(bits >> 31, h >> 15u);
      ASSERT_TRUE(bits & 0x00400000u);
      const int frac_bits = 15 - f.exp_bits;
      ASSERT_EQ((bits >> (23 - frac_bits)) & ((1u << frac_bits) - 1), (h | f.quiet_bit) & ((1u << frac_bits) - 1));
    } else {
      ASSERT_EQ(static_cast<double>(w), reference_value16(p, f.exp_bits)) << std::hex << h;
      ASSERT_EQ(std::signbit(w), (h & 0x8000) != 0);
      ASSERT_EQ(f.narrow(w), p) << "round trip " << std::hex << h;
    }
  }
}

TEST_P(HalfFormat, NarrowRoundsToNearestEven) {
  const Format& f = GetParam();
  // Every binary32 value that is exactly halfway, just below or just above a
  // 16-bit pattern boundary, plus random bit patterns.
  std::mt19937 rng(42);
  auto check = [&](std::uint32_t bits) {
    const float x = f32_from_bits(bits);
    const std::uint16_t got = f.narrow(x);
    if (std::isnan(x)) {
      ASSERT_TRUE(is_nan16(got, f.exp_bits)) << std::hex << bits;
      ASSERT_TRUE(got & f.quiet_bit);
      ASSERT_EQ(got >> 15, bits >> 31);
      return;
    }
    ASSERT_EQ(got, round16(static_cast<double>(x), f.exp_bits)) << std::hex << bits;
  };
  for (std::uint32_t h = 0; h < 0x10000; ++h) {
    const std::uint32_t w = f32_bits(f.widen(static_cast<std::uint16_t>(h)));
    for (std::uint32_t d : {0u, 1u, 0xFFFu, 0x1000u, 0x1001u, 0x1FFFu, 0x7FFFu, 0x8000u, 0x8001u})
      for (std::uint32_t v : {w + d, w - d}) check(v);
  }
  for (int i = 0; i < 2000000; ++i) check(rng());
}

INSTANTIATE_TEST_SUITE_P(Formats, HalfFormat, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Half, WorkedValues) {
  EXPECT_EQ(f32_bits(widen_f16(0x8000)), 0x80000000u);
  EXPECT_EQ(f32_bits(widen_f16(0x0001)), 0x33800000u);
  EXPECT_EQ(f32_bits(widen_f16(0x7C01)), 0x7FC02000u);
  EXPECT_EQ(narrow_f16(65504.0f), 0x7BFF);
  EXPECT_EQ(narrow_f16(65519.0f), 0x7BFF);
  EXPECT_EQ(narrow_f16(65520.0f), 0x7C00);
  EXPECT_EQ(narrow_f16(std::ldexp(1.0f, -25)), 0x0000);
  EXPECT_EQ(narrow_f16(std::nextafter(std::ldexp(1.0f, -25), 1.0f)), 0x0001);
  EXPECT_EQ(narrow_f16(1.0f + std::ldexp(1.0f, -11)), 0x3C00);
  EXPECT_EQ(narrow_f16(1.0f + 3 * std::ldexp(1.0f, -11)), 0x3C02);
  EXPECT_EQ(narrow_f16(f32_from_bits(0x7F800001)), 0x7E00);
  EXPECT_EQ(narrow_f16(f32_from_bits(0xFFC00000)), 0xFE00);
  EXPECT_EQ(narrow_bf16(f32_from_bits(0x3F808000)), 0x3F80);
  EXPECT_EQ(narrow_bf16(f32_from_bits(0x3F818000)), 0x3F82);
  EXPECT_EQ(narrow_bf16(f32_from_bits(0x7F7FFFFF)), 0x7F80);
  EXPECT_EQ(narrow_bf16(f32_from_bits(0x7F800001)), 0x7FC0);
  EXPECT_EQ(f32_bits(widen_bf16(0x7F81)), 0x7FC10000u);
}

// The offsets from a representable value (widened) that reach the rounding
// boundaries of each format: one unit of the dropped part, just below, at and
// just above one half, and just below the next value.
template <typename T>
inline constexpr std::array<std::uint32_t, 6> kBoundaryOffsets{};
template <>
inline constexpr std::array<std::uint32_t, 6> kBoundaryOffsets<F16>{0u, 1u, 0xFFFu, 0x1000u, 0x1001u, 0x1FFFu};
template <>
inline constexpr std::array<std::uint32_t, 6> kBoundaryOffsets<BF16>{0u, 1u, 0x7FFFu, 0x8000u, 0x8001u, 0xFFFFu};

template <typename T>
class HalfRows : public ::testing::Test {};
using HalfRowTypes = ::testing::Types<F16, BF16>;
TYPED_TEST_SUITE(HalfRows, HalfRowTypes);

// The row conversions (the processor's, where it has them) give exactly the
// element conversions, for every 16-bit pattern and for binary32 values on
// and around every rounding boundary, at every position of a vector and in
// the scalar tails. The boundary values come in the patterns' order, so runs
// of subnormals sit in vectors of their own and beside normal values.
TYPED_TEST(HalfRows, MatchTheElementConversions) {
  using T = TypeParam;
  using E = ElementTraits<T>;
  std::vector<T> halves(0x10000 + 13);
  for (std::size_t h = 0; h < halves.size(); ++h) halves[h] = T{static_cast<std::uint16_t>(h * 7919u)};
  std::vector<float> wide(halves.size());
  for (std::size_t start : {0u, 3u}) {
    const std::size_t n = halves.size() - start;
    widen_row(halves.data() + start, wide.data(), n);
    for (std::size_t i = 0; i < n; ++i)
      ASSERT_EQ(f32_bits(wide[i]), f32_bits(E::widen(halves[start + i]))) << std::hex << halves[start + i].bits;
  }

  std::vector<float> values;
  std::mt19937 rng(7);
  for (std::uint32_t h = 0; h < 0x10000; ++h) {
    const std::uint32_t w = f32_bits(E::widen(T{static_cast<std::uint16_t>(h)}));
    for (std::uint32_t d : kBoundaryOffsets<T>)
      for (std::uint32_t v : {w + d, w - d}) values.push_back(f32_from_bits(v));
  }
  for (int i = 0; i < 100000; ++i) values.push_back(f32_from_bits(rng()));
  values.push_back(1.0f);  // an odd length: the tail goes through the element conversion
  std::vector<T> narrow(values.size());
  narrow_row(values.data(), narrow.data(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i)
    ASSERT_EQ(narrow[i].bits, E::narrow(values[i]).bits) << std::hex << f32_bits(values[i]);
}

}  // namespace
}  // namespace pexal
