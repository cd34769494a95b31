// Tensor-scalar arithmetic of storages: the Bool errors, values against a
// double-precision reference with the scalar rounded once to the element
// type, the layout of results, and copy and negation by 1 and -1 bit for bit.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "engine/cpu/numeric/ops/scalar.h"
#include "testing/arrays.h"
#include "testing/elements.h"
#include "testing/reference.h"
#include "testing/types.h"

namespace pexal {
namespace {

using namespace pexal::testing;

using Method = Result<CpuStorage> (CpuStorage::*)(float) const;
struct OpInfo {
  const char* word;
  char symbol;
  Method method;
};
const OpInfo kOps[] = {
    {"add", '+', &CpuStorage::scalar_add},
    {"sub", '-', &CpuStorage::scalar_sub},
    {"product", '*', &CpuStorage::scalar_mul},
};

TEST(ScalarErrors, BoolIsRejectedWithTheOperationsText) {
  const CpuStorage b = storage_of_values(DType::Bool, {2}, {1, 0});
  for (const OpInfo& op : kOps) {
    const auto r = (b.*op.method)(1.0f);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::ValueError);
    EXPECT_EQ(r.error().message,
              std::string("Tensor DType invalid during scalar ") + op.word +
                  ". Cannot operate between Bool and scalar.");
  }
}

// Layouts of the input; every result keeps the input's strides.
struct Layout {
  const char* name;
  Shape shape;
  Strides strides;
};
const Layout kLayouts[] = {
    {"row_major", {3, 2}, {2, 1}},
    {"transposed", {3, 2}, {1, 3}},
    {"transposed_unit_axis", {1, 3}, {1, 1}},
    {"permuted_3d", {4, 3, 2}, {1, 4, 12}},
    {"0d", {}, {}},
    {"empty", {0, 3}, {0, 0}},
    {"long", {1031}, {1}},
};

template <typename T>
class ScalarValues : public ::testing::Test {};
TYPED_TEST_SUITE(ScalarValues, FloatTypes);

TYPED_TEST(ScalarValues, MatchReferenceWithScalarRoundedOnce) {
  using T = TypeParam;
  std::mt19937 rng(7);
  for (const OpInfo& op : kOps) {
    for (const Layout& l : kLayouts) {
      for (int trial = 0; trial < 8; ++trial) {
        const auto x_bits = random_bits<T>(element_count(l.shape), rng);
        // Any binary32 number, also where the 16-bit rounding bites.
        const float s = f32_from_bits(random_bits<float>(rng));
        const CpuStorage x(array_of_bits<T>(l.shape, x_bits, l.strides));
        auto r = (x.*op.method)(s);
        ASSERT_TRUE(r.ok());
        const std::string where = std::string(op.word) + " " + l.name + " s=" + std::to_string(s);
        EXPECT_EQ(r->shape(), l.shape) << where;
        EXPECT_EQ(r->strides(), l.strides) << where;
        const auto got = bits_of(*r);
        const double s_rounded = reference_round<T>(s);
        for (std::size_t i = 0; i < got.size(); ++i) {
          const double xv = library_value(from_bits<T>(x_bits[i]));
          const double gv = library_value(from_bits<T>(got[i]));
          if (std::isnan(xv) != std::isnan(s_rounded)) {
            const std::uint32_t nan_bits = std::isnan(xv) ? x_bits[i] : bits_of(ElementTraits<T>::narrow(s));
            ASSERT_EQ(got[i], nan_bits | quiet_bit<T>()) << where;
            continue;
          }
          const double want = reference_arithmetic<T>(op.symbol, xv, s_rounded);
          if (std::isnan(want)) {
            ASSERT_TRUE(std::isnan(gv)) << where;
          } else {
            ASSERT_EQ(gv, want) << where << " x=" << xv;
            ASSERT_EQ(std::signbit(gv), std::signbit(want)) << where << " x=" << xv;
          }
        }
      }
    }
  }
}

// Worked values where rounding the scalar first changes the answer.
struct Worked {
  DType dtype;
  char op;
  double x;
  float s;
  double want;
};
const Worked kWorked[] = {
    // The scalar rounds to 2^-11 (a tie, to even), then 1 + 2^-11 ties to 1.
    {DType::F16, '+', 1, std::ldexp(1.0f, -11) + std::ldexp(1.0f, -22), 1},
    {DType::BF16, '+', 1, std::ldexp(1.0f, -8) + std::ldexp(1.0f, -16), 1},
    // 65520 becomes +infinity in float16.
    {DType::F16, '+', 1, 65520.0f, INFINITY},
    {DType::F16, '+', INFINITY, 65520.0f, INFINITY},
    {DType::F16, '+', -INFINITY, 65520.0f, NAN},
    {DType::F16, '*', 0, 65520.0f, NAN},
    {DType::F16, '*', -0.0, 65520.0f, NAN},
    {DType::F16, '+', 65504, 65519.0f, INFINITY},
    // 1e-8 becomes +0 in float16.
    {DType::F16, '+', -0.0, 1e-8f, 0},
    {DType::F16, '+', 3, 1e-8f, 3},
    {DType::F16, '*', -3, 1e-8f, -0.0},
    {DType::F16, '*', INFINITY, 1e-8f, NAN},
    {DType::F32, '+', -0.0, -0.0f, -0.0},
    {DType::F32, '+', 0, -0.0f, 0},
    {DType::F32, '-', -0.0, 0.0f, -0.0},
    {DType::F32, '-', 5, 2.0f, 3},
    {DType::F32, '-', 1, 2.0f, -1},
    {DType::F32, '+', 1, NAN, NAN},
    {DType::BF16, '*', 2, NAN, NAN},
    {DType::BF16, '*', 1, 3.4e38f, INFINITY},
};

TEST(ScalarWorked, ScalarIsRoundedBeforeTheOperation) {
  for (const Worked& w : kWorked) {
    const CpuStorage x = storage_of_values(w.dtype, {}, {w.x});
    const Method m = w.op == '+'   ? &CpuStorage::scalar_add
                     : w.op == '-' ? &CpuStorage::scalar_sub
                                   : &CpuStorage::scalar_mul;
    auto r = (x.*m)(w.s);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->shape(), Shape{});
    const double got = values_of(*r).at(0);
    const std::string where = std::string(debug_name(w.dtype)) + " " + std::to_string(w.x) + " " + w.op + " " +
                              std::to_string(w.s);
    if (std::isnan(w.want)) {
      EXPECT_TRUE(std::isnan(got)) << where;
    } else {
      EXPECT_EQ(got, w.want) << where;
      EXPECT_EQ(std::signbit(got), std::signbit(w.want)) << where;
    }
  }
}

// Multiplying by 1 copies every pattern except that a signalling NaN comes
// back quiet; multiplying by -1 flips the sign of every non-NaN and keeps the
// sign of a NaN. Compilers fold x * 1 and x * -1 when they see the constant,
// which breaks both NaN rules, so the element function is also applied here
// with the factor as a literal.
template <typename T>
std::vector<std::uint32_t> probe_patterns() {
  if constexpr (!std::is_same_v<T, float>) {
    std::vector<std::uint32_t> all(0x10000);
    for (std::uint32_t i = 0; i < all.size(); ++i) all[i] = i;
    return all;
  } else {
    std::vector<std::uint32_t> p = {0x00000000, 0x80000000, 0x00000001, 0x80000001, 0x007FFFFF, 0x3F800000,
                                    0x7F7FFFFF, 0x7F800000, 0xFF800000, 0x7F800001, 0xFF800001, 0x7FA00000,
                                    0x7FC00000, 0xFFC00001, 0x7FFFFFFF, 0xFFBFFFFF};
    std::mt19937 rng(5);
    for (int i = 0; i < 4096; ++i) p.push_back(rng());
    return p;
  }
}

template <typename T>
void expect_identity_and_negation(const std::vector<std::uint32_t>& in, const std::vector<std::uint32_t>& times_one,
                                  const std::vector<std::uint32_t>& times_minus_one) {
  constexpr FloatFormat f = format_of<T>();
  const std::uint32_t sign = 1u << (f.exponent_bits + f.fraction_bits);
  ASSERT_EQ(times_one.size(), in.size());
  ASSERT_EQ(times_minus_one.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const bool nan = std::isnan(library_value(from_bits<T>(in[i])));
    ASSERT_EQ(times_one[i], nan ? in[i] | quiet_bit<T>() : in[i]) << std::hex << in[i];
    ASSERT_EQ(times_minus_one[i], nan ? in[i] | quiet_bit<T>() : in[i] ^ sign) << std::hex << in[i];
  }
}

TYPED_TEST(ScalarValues, TimesOneCopiesAndTimesMinusOneNegates) {
  using T = TypeParam;
  const auto in = probe_patterns<T>();
  const CpuStorage x(array_of_bits<T>({in.size()}, in));
  auto one = x.scalar_mul(1.0f), minus_one = x.scalar_mul(-1.0f);
  ASSERT_TRUE(one.ok() && minus_one.ok());
  expect_identity_and_negation<T>(in, bits_of(*one), bits_of(*minus_one));

  // The element function inlined here with the factor as a literal, where
  // nothing but the kernel itself stops the fold.
  auto apply = [&](auto element) {
    std::vector<std::uint32_t> out;
    for (std::uint32_t b : in) out.push_back(bits_of(element(from_bits<T>(b))));
    return out;
  };
  const auto k_one = apply(scalar::WithScalar<T, std::multiplies<float>>(ElementTraits<T>::one()));
  const auto k_minus_one = apply(scalar::WithScalar<T, std::multiplies<float>>(ElementTraits<T>::narrow(-1.0f)));
  const auto k_plus_minus_zero = apply(scalar::WithScalar<T, std::plus<float>>(ElementTraits<T>::narrow(-0.0f)));
  expect_identity_and_negation<T>(in, k_one, k_minus_one);
  expect_identity_and_negation<T>(in, k_plus_minus_zero, k_minus_one);
}

TEST(ScalarWorked, NaNPatternsUnderOneAndMinusOne) {
  struct Case {
    DType dtype;
    std::uint32_t in;
    float s;
    std::uint32_t want;
  };
  const Case cases[] = {
      {DType::F16, 0x8000, -1.0f, 0x0000},
      {DType::F16, 0x7C01, 1.0f, 0x7E01},
      {DType::BF16, 0x7F81, -1.0f, 0x7FC1},
      {DType::F32, 0x00000001, 1.0f, 0x00000001},
      {DType::F32, 0xFF800001, -1.0f, 0xFFC00001},
  };
  for (const Case& c : cases) {
    auto r = storage_of_bits(c.dtype, {1}, {c.in}).scalar_mul(c.s);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(bits_of(*r).at(0), c.want) << std::hex << c.in;
  }
}

}  // namespace
}  // namespace pexal
