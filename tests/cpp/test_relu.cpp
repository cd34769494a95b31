// Forward relu of storages: every 16-bit pattern and a sweep of float32
// patterns against "x if x > 0, else +0" (with a float32 signalling NaN made
// quiet), the worked patterns, layouts and the Bool error.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engine/cpu/numeric/ops/functional.h"
#include "testing/arrays.h"
#include "testing/elements.h"
#include "testing/types.h"

namespace pexal {
namespace {

using namespace pexal::testing;

// The rule read off the values, not the bit tests of the kernel.
template <typename T>
std::uint32_t relu_reference(std::uint32_t bits) {
  // Converts the pattern to a double through the library's own type, so the rule is judged on
  // values: +0, -0, negatives and every NaN fail x > 0.
  const double x = library_value(from_bits<T>(bits));
  // Any positive value, subnormals and +inf included, comes back with its bits unchanged.
  if (x > 0) return bits;
  if constexpr (std::is_same_v<T, float>) {
    // Only float32 keeps NaNs. One with the quiet bit clear is returned with that bit set and its
    // sign and payload kept, so 0x7F800001 becomes 0x7FC00001.
    const bool signalling = std::isnan(x) && (bits & quiet_bit<T>()) == 0;
    if (signalling) return bits | quiet_bit<T>();
  }
  // Everything else becomes +0 with all bits clear, never -0. This includes 16-bit NaNs of either
  // kind and float32 NaNs that are already quiet.
  return 0;
}

template <typename T>
class ReluValues : public ::testing::Test {};
TYPED_TEST_SUITE(ReluValues, FloatTypes);

TYPED_TEST(ReluValues, EveryPatternFollowsTheRule) {
  using T = TypeParam;
  std::vector<std::uint32_t> in;
  if constexpr (std::is_same_v<T, float>) {
    // The edges of every class, and random patterns.
    in = {0x00000000, 0x80000000, 0x00000001, 0x80000001, 0x007FFFFF, 0x00800000, 0x3F800000, 0xBF800000,
          0x7F7FFFFF, 0x7F800000, 0xFF800000, 0x7F800001, 0xFF800001, 0x7FBFFFFF, 0x7FC00000, 0xFFC00000,
          0x7FFFFFFF, 0xFFFFFFFF};
    std::mt19937 rng(3);
    // About a million random float32 patterns follow the hand-picked edges, and the fixed seed
    // keeps a failure repeatable.
    for (int i = 0; i < (1 << 20); ++i) in.push_back(rng());
  } else {
    // For F16 and BF16 the whole 65536-pattern space is checked.
    for (std::uint32_t b = 0; b <= 0xFFFF; ++b) in.push_back(b);
  }
  // One flat storage holds every pattern, so a single relu call covers them all.
  auto r = CpuStorage(array_of_bits<T>({in.size()}, in)).relu();
  ASSERT_TRUE(r.ok());
  const auto got = bits_of(*r);
  ASSERT_EQ(got.size(), in.size());
  for (std::size_t i = 0; i < in.size(); ++i) ASSERT_EQ(got[i], relu_reference<T>(in[i])) << std::hex << in[i];
}

TEST(ReluWorked, NamedPatterns) {
  struct Case {
    DType dtype;
    std::vector<std::uint32_t> in, want;
  };
  // The last F16 and BF16 inputs are signalling NaNs that fall to +0. Float32's 0x7F800001 and the
  // negative 0xFFA00005 instead keep payload and sign and only gain the quiet bit.
  const Case cases[] = {
      // 1, -1, +0, -0, +inf, -inf, quiet NaN, negative NaN, smallest subnormal, signalling NaN
      {DType::F16,
       {0x3C00, 0xBC00, 0x0000, 0x8000, 0x7C00, 0xFC00, 0x7E00, 0xFE00, 0x0001, 0x7C01},
       {0x3C00, 0x0000, 0x0000, 0x0000, 0x7C00, 0x0000, 0x0000, 0x0000, 0x0001, 0x0000}},
      {DType::BF16,
       {0x3F80, 0xBF80, 0x0000, 0x8000, 0x7F80, 0xFF80, 0x7FC0, 0xFFC0, 0x0001, 0x7F81},
       {0x3F80, 0x0000, 0x0000, 0x0000, 0x7F80, 0x0000, 0x0000, 0x0000, 0x0001, 0x0000}},
      {DType::F32,
       {0x3F800000, 0xBF800000, 0x00000000, 0x80000000, 0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00000, 0x00000001,
        0x7F800001, 0xFFA00005},
       {0x3F800000, 0x00000000, 0x00000000, 0x00000000, 0x7F800000, 0x00000000, 0x00000000, 0x00000000, 0x00000001,
        0x7FC00001, 0xFFE00005}},
  };
  for (const Case& c : cases) {
    auto r = storage_of_bits(c.dtype, {c.in.size()}, c.in).relu();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->dtype(), c.dtype);
    EXPECT_EQ(bits_of(*r), c.want) << debug_name(c.dtype);
  }
}

TEST(ReluLayouts, ResultKeepsShapeAndStrides) {
  struct Case {
    Shape shape;
    Strides strides;
  };
  const Case cases[] = {{{3, 2}, {2, 1}}, {{3, 2}, {1, 3}}, {{1, 3}, {1, 1}}, {{4, 3, 2}, {1, 4, 12}}, {{}, {}},
                        {{0, 3}, {0, 0}}};
  for (DType d : {DType::F32, DType::F16, DType::BF16}) {
    for (const Case& c : cases) {
      std::vector<double> values;
      // Every third element is negative (k = 0 gives -1, k = 1 gives 2). These are small integers
      // that all three types hold exactly, so the results compare with ==.
      for (std::uint64_t k = 0; k < element_count(c.shape); ++k) values.push_back(k % 3 == 0 ? -1.0 - k : 1.0 + k);
      auto r = storage_of_values(d, c.shape, values, c.strides).relu();
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->dtype(), d);
      EXPECT_EQ(r->shape(), c.shape);
      // The result keeps the input's strides, transposed and permuted ones included, rather than
      // becoming row-major.
      EXPECT_EQ(r->strides(), c.strides);
      std::vector<double> want;
      for (double v : values) want.push_back(v > 0 ? v : 0);
      EXPECT_EQ(values_of(*r), want);
    }
  }
}

TEST(ReluErrors, BoolIsATypeError) {
  auto r = storage_of_values(DType::Bool, {2}, {1, 0}).relu();
  ASSERT_FALSE(r.ok());
  // Bool is refused with a TypeError carrying exactly this text.
  EXPECT_EQ(r.error().kind, ErrorKind::TypeError);
  EXPECT_EQ(r.error().message, "Tensor Dtype not supported for this operation: relu");
}

}  // namespace
}  // namespace pexal
