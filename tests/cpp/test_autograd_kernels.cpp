// The gradient kernels through their storage entry points: values against
// double-precision references, the rounding of each step for the 16-bit
// types, signed zeros and infinities, memory order, and the errors.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "engine/cpu/numeric/backward/shape.h"
#include "testing/autograd.h"
#include "testing/types.h"

namespace pexal::testing {
namespace {

// Messages expected from the storage backward entry points: one for the binary kernels, one for
// relu.
constexpr const char* kOperandsMismatch = "DType mismatch between gradient and operands during backward pass.";
constexpr const char* kInputMismatch = "DType mismatch between gradient and input during unary backward pass.";

// Builds a storage from values given in logical order. Optional strides lay the memory out in that
// order instead of row-major.
CpuStorage values(DType d, const Shape& shape, const std::vector<double>& v,
                  std::optional<Strides> strides = std::nullopt) {
  return storage_of_values(d, shape, v, std::move(strides));
}

// n consecutive values from start. For example, iota(3) is {1, 2, 3} and iota(3, 2) is {2, 3, 4}.
std::vector<double> iota(std::size_t n, double start = 1.0) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<double>(i);
  return v;
}

// Flips the sign bit: bit 31 for float32, bit 15 for every other type passed here.
std::uint32_t negate_bits(DType d, std::uint32_t b) { return b ^ (d == DType::F32 ? 0x80000000u : 0x8000u); }

// ---------------------------------------------------------------------------
// Products and quotients.

TEST(MulBackward, BroadcastOperandsGiveGradientsOfTheGradientsShape) {
  // a [3, 1] and b [1, 4] with a gradient of ones [3, 4]. Both results keep [3, 4]. The product
  // gives b and a broadcast; the quotient gives 1/b and -a/b².
  const CpuStorage a = values(DType::F32, {3, 1}, {1, 2, 3});
  const CpuStorage b = values(DType::F32, {1, 4}, {10, 20, 30, 40});
  const CpuStorage g = values(DType::F32, {3, 4}, filled({3, 4}, 1.0));
  for (bool quotient : {false, true}) {
    const StoragePair r = ok(quotient ? a.backward_div(g, b) : a.backward_mul(g, b));
    ASSERT_EQ(r.first.shape(), shape_of({3, 4}));
    ASSERT_EQ(r.second.shape(), shape_of({3, 4}));
    const std::vector<double> l = values_of(r.first), rr = values_of(r.second);
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 4; ++j) {
        const double av = i + 1, bv = 10.0 * (j + 1);
        // For example, at i = 0, j = 0 the quotient's left value is the float32 nearest 1/10, and
        // its right value is -1/100 in float32.
        EXPECT_EQ(l[i * 4 + j], quotient ? static_cast<double>(1.0f / static_cast<float>(bv)) : bv);
        EXPECT_EQ(rr[i * 4 + j], quotient ? static_cast<double>(-static_cast<float>(av) / static_cast<float>(bv * bv)) : av);
      }
  }
}

// Each step of the quotient's gradient is one operation rounded to the element
// type: L = g / b, R = ((-g) * a) / (b * b).
TEST(DivBackward, RoundsAfterEveryStep) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> dist(-4.0, 4.0);
  // Runs the same check for each floating element type.
  for (DType d : kFloatDTypes) {
    SCOPED_TRACE(std::string(debug_name(d)));
    const Shape shape{2, 5};
    std::vector<double> gv, av, bv;
    for (int i = 0; i < 10; ++i) {
      gv.push_back(dist(rng));
      av.push_back(dist(rng));
      bv.push_back(dist(rng));
    }
    const CpuStorage g = values(d, shape, gv), a = values(d, shape, av), b = values(d, shape, bv);
    const StoragePair r = ok(a.backward_div(g, b));
    const std::vector<std::uint32_t> gb = bits_of(g), ab = bits_of(a), bb = bits_of(b);
    const std::vector<std::uint32_t> lb = bits_of(r.first), rb = bits_of(r.second);
    // The steps are rounded with the library's own narrowing: this test is
    // about where the rounding happens (test_half checks the narrowing).
    const auto narrow = [&](double v) { return library_narrow_bits(d, v); };
    const auto value = [&](std::uint32_t bits) { return library_value_of_bits(d, bits); };
    for (int i = 0; i < 10; ++i) {
      // Values decoded from the stored bits, so the expected steps start from exactly what the
      // kernel read.
      const double G = value(gb[i]), A = value(ab[i]), B = value(bb[i]);
      EXPECT_EQ(lb[i], narrow(G / B));
      // -g is taken by flipping the sign bit, which is exact, before (-g) · a is rounded.
      const double p = value(narrow(value(negate_bits(d, gb[i])) * A));
      const double q = value(narrow(B * B));
      // The right gradient is rounded three times: the product, b · b, and the quotient of the
      // two.
      EXPECT_EQ(rb[i], narrow(p / q));
    }
  }
}

// Scalar inputs to a.backward_div(g, b), with the expected result bits.
struct SpecialQuotient {
  DType dtype;
  double g, a, b;
  std::uint32_t left, right;  // expected bit patterns
};

TEST(DivBackward, SignedZerosInfinitiesAndNaN) {
  const SpecialQuotient cases[] = {
      {DType::F32, 1, 1, 0.0, 0x7F800000u, 0xFF800000u},   // +inf, -inf
      {DType::F32, 1, 1, -0.0, 0xFF800000u, 0xFF800000u},  // b * b is +0
      {DType::F32, 2, 0, 1, f32_bits(2.0f), 0x80000000u},  // (-2) * 0 = -0
      {DType::F32, 0.0, 2, 1, 0x00000000u, 0x80000000u},   // -g flips the zero's sign
      {DType::F16, 1, 1, 256, 0x1C00u, 0x8000u},          // 256 * 256 overflows to +inf in float16
      {DType::F16, 1, 1, std::ldexp(1.0, -13), 0x7000u, 0xFC00u},  // b * b vanishes in float16
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(debug_name(c.dtype)) + " b=" + std::to_string(c.b));
    // Shape {} gives zero-dimensional storages holding one element each.
    const StoragePair r = ok(values(c.dtype, {}, {c.a}).backward_div(values(c.dtype, {}, {c.g}), values(c.dtype, {}, {c.b})));
    EXPECT_EQ(bits_of(r.first), std::vector<std::uint32_t>{c.left});
    EXPECT_EQ(bits_of(r.second), std::vector<std::uint32_t>{c.right});
  }
  // 0/0 gives NaN on both sides. NaN bits are not unique, so isnan is tested instead.
  const StoragePair nan = ok(values(DType::F32, {}, {1}).backward_div(values(DType::F32, {}, {0}), values(DType::F32, {}, {0})));
  EXPECT_TRUE(std::isnan(values_of(nan.first)[0]));
  EXPECT_TRUE(std::isnan(values_of(nan.second)[0]));
}

// Strides {1, 3} on [3, 4] make every operand column-major.
TEST(BinaryBackward, MemoryOrderOfTheResults) {
  const Shape shape{3, 4};
  const Strides column{1, 3};
  const CpuStorage g = values(DType::F32, shape, iota(12), column);
  const CpuStorage a = values(DType::F32, shape, iota(12, 2), column);
  const CpuStorage b = values(DType::F32, shape, iota(12, 3), column);
  const StoragePair q = ok(a.backward_div(g, b));
  // The quotient's gradients are row-major whatever the input layout.
  EXPECT_EQ(q.first.strides(), Strides({4, 1}));
  EXPECT_EQ(q.second.strides(), Strides({4, 1}));
  const StoragePair p = ok(a.backward_mul(g, b));
  // The product's gradients keep the operands' column-major layout.
  EXPECT_EQ(p.first.strides(), column);
  EXPECT_EQ(p.second.strides(), column);
  // Same values whatever the layout.
  const StoragePair rp = ok(values(DType::F32, shape, iota(12, 2)).backward_mul(values(DType::F32, shape, iota(12)),
                                                                               values(DType::F32, shape, iota(12, 3))));
  EXPECT_EQ(values_of(p.first), values_of(rp.first));
  EXPECT_EQ(values_of(p.second), values_of(rp.second));
}

// A zero-dimensional result keeps shape {}. An empty [0, 3] gradient broadcast with [3] yields an
// empty [0, 3].
TEST(BinaryBackward, ZeroDimensionalAndEmptyShapes) {
  for (bool quotient : {false, true}) {
    const CpuStorage s = values(DType::F32, {}, {2});
    const StoragePair r = ok(quotient ? s.backward_div(s, s) : s.backward_mul(s, s));
    EXPECT_EQ(r.first.shape(), Shape{});
    EXPECT_EQ(r.second.ndim(), 0u);
    const CpuStorage e = values(DType::F32, {0, 3}, {});
    const CpuStorage row = values(DType::F32, {3}, {1, 2, 3});
    const StoragePair er = ok(quotient ? row.backward_div(e, row) : row.backward_mul(e, row));
    EXPECT_EQ(er.first.shape(), shape_of({0, 3}));
    EXPECT_EQ(er.second.element_count(), 0u);
  }
}

// f16 has shape [3] against [2], so a shape error would also apply. The type error must be
// reported first, and Bool is refused even when all three types agree.
TEST(BinaryBackward, ElementTypeErrorsComeFirst) {
  const CpuStorage f32 = values(DType::F32, {2}, {1, 2});
  const CpuStorage f16 = values(DType::F16, {3}, {1, 2, 3});
  const CpuStorage boolean = values(DType::Bool, {2}, {1, 0});
  const struct {
    const CpuStorage *a, *g, *b;
  } cases[] = {{&f32, &f32, &f16}, {&f16, &f32, &f32}, {&f32, &f16, &f32}, {&boolean, &boolean, &boolean}};
  for (const auto& c : cases) {
    // op selects mul, div, then matmul.
    for (int op = 0; op < 3; ++op) {
      const auto r = op == 0 ? c.a->backward_mul(*c.g, *c.b)
                     : op == 1 ? c.a->backward_div(*c.g, *c.b)
                               : c.a->backward_matmul(*c.g, *c.b);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, ErrorKind::TypeError);
      EXPECT_EQ(r.error().message, kOperandsMismatch);
    }
  }
}

// a [4] and b [5] both fail against g [2, 3]. The product reports b first, the quotient a first.
TEST(BinaryBackward, ShapeErrorsNameTheOperandBroadcastFirst) {
  const CpuStorage g = values(DType::F32, {2, 3}, filled({2, 3}, 1));
  const CpuStorage a = values(DType::F32, {4}, filled({4}, 1));
  const CpuStorage b = values(DType::F32, {5}, filled({5}, 1));
  const auto mul = a.backward_mul(g, b);
  ASSERT_FALSE(mul.ok());
  EXPECT_EQ(mul.error().kind, ErrorKind::RuntimeError);
  EXPECT_EQ(mul.error().message, "Shape mismatch: cannot broadcast [2, 3] and [5]");
  const auto div = a.backward_div(g, b);
  ASSERT_FALSE(div.ok());
  EXPECT_EQ(div.error().kind, ErrorKind::RuntimeError);
  EXPECT_EQ(div.error().message, "Shape mismatch: cannot broadcast [2, 3] and [4]");
  // The quotient broadcasts b against the common shape of g and a.
  const auto div_b = values(DType::F32, {3}, filled({3}, 1)).backward_div(g, b);
  ASSERT_FALSE(div_b.ok());
  EXPECT_EQ(div_b.error().message, "Shape mismatch: cannot broadcast [2, 3] and [5]");
}

// ---------------------------------------------------------------------------
// Relu.

TEST(ReluBackward, Float32PassesWhereTheInputIsGreaterThanZero) {
  // 1e-45 is a positive denormal and passes. -0, +0 and NaN are not greater than zero and pass
  // nothing.
  const CpuStorage x = values(DType::F32, {7}, {-1.0, -0.0, 0.0, 2.0, NAN, INFINITY, 1e-45});
  const CpuStorage g = values(DType::F32, {7}, {1, 2, 3, 4, 5, 6, 7});
  EXPECT_EQ(values_of(ok(x.backward_relu(g))), (std::vector<double>{0, 0, 0, 4, 0, 6, 7}));
  // A masked element is stored as +0.
  EXPECT_EQ(bits_of(ok(x.backward_relu(g)))[0], 0u);  // +0, not -0
  // Passed gradient elements keep their exact bits.
  const CpuStorage special = storage_of_bits(DType::F32, {3}, {0x7FA00001u, 0x80000000u, 0xFF800000u});
  EXPECT_EQ(bits_of(ok(values(DType::F32, {3}, {1, 1, 1}).backward_relu(special))),
            (std::vector<std::uint32_t>{0x7FA00001u, 0x80000000u, 0xFF800000u}));
}

TEST(ReluBackward, SixteenBitTypesDecideOnTheStoredPattern) {
  const struct {
    DType d;
    std::vector<std::uint32_t> x;
    std::vector<std::uint32_t> expected;  // gradient element 0x3C00 / 0x3F80 passed or 0
  } cases[] = {
      {DType::F16, {0x0001, 0x8000, 0x7C01, 0xFE00, 0xFC00, 0x7C00, 0x0000}, {1, 0, 0, 0, 0, 1, 0}},
      {DType::BF16, {0x0001, 0x8000, 0x7F81, 0xFFC0, 0xFF80, 0x7F80, 0x0000}, {1, 0, 0, 0, 0, 1, 0}},
  };
  for (const auto& c : cases) {
    // Each type's bit pattern used as the passed gradient element.
    const std::uint32_t one = c.d == DType::F16 ? 0x3C00u : 0x3F80u;
    const CpuStorage x = storage_of_bits(c.d, {7}, c.x);
    const CpuStorage g = storage_of_bits(c.d, {7}, std::vector<std::uint32_t>(7, one));
    std::vector<std::uint32_t> expected;
    // Turns the expected flags into a passed element or +0 bits.
    for (auto e : c.expected) expected.push_back(e ? one : 0u);
    EXPECT_EQ(bits_of(ok(x.backward_relu(g))), expected);
  }
}

TEST(ReluBackward, ErrorsAndLayouts) {
  // The message lists the gradient's shape first, then the input's.
  const auto shape = values(DType::F32, {3}, {1, 2, 3}).backward_relu(values(DType::F32, {2, 3}, filled({2, 3}, 1)));
  ASSERT_FALSE(shape.ok());
  EXPECT_EQ(shape.error().kind, ErrorKind::RuntimeError);
  EXPECT_EQ(shape.error().message, "Shape mismatch in relu_backward: grad [2, 3] vs input [3]");

  // Mismatched types and matching Bool types both fail with the relu message.
  for (auto [x, g] : {std::pair{DType::F16, DType::F32}, std::pair{DType::Bool, DType::Bool}}) {
    const auto r = values(x, {2}, {1, 1}).backward_relu(values(g, {2}, {1, 1}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::TypeError);
    EXPECT_EQ(r.error().message, kInputMismatch);
  }

  const Strides column{1, 2};
  const CpuStorage xt = values(DType::F32, {2, 3}, {1, -1, 1, -1, 1, -1}, column);
  // Only the input is column-major here, so the result is row-major with strides {3, 1}.
  EXPECT_EQ(ok(xt.backward_relu(values(DType::F32, {2, 3}, iota(6)))).strides(), Strides({3, 1}));
  const CpuStorage gt = values(DType::F32, {2, 3}, iota(6), column);
  // With both column-major, the result keeps the column layout. Values, in logical order, pass
  // where x is 1: {1, 0, 3, 0, 5, 0}.
  const CpuStorage both = ok(xt.backward_relu(gt));
  EXPECT_EQ(both.strides(), column);
  EXPECT_EQ(values_of(both), (std::vector<double>{1, 0, 3, 0, 5, 0}));

  // Zero-dimensional and empty shapes pass through.
  EXPECT_EQ(values_of(ok(values(DType::F32, {}, {3}).backward_relu(values(DType::F32, {}, {5})))), std::vector<double>{5});
  EXPECT_EQ(ok(values(DType::F32, {0, 2}, {}).backward_relu(values(DType::F32, {0, 2}, {}))).shape(), shape_of({0, 2}));
}

// ---------------------------------------------------------------------------
// Matrix product.

struct MatmulCase {
  // Operand shapes, the incoming gradient's shape, and each operand's expected unreduced gradient
  // shape.
  Shape a, b, grad, grad_a, grad_b;
};

TEST(MatmulBackward, ValuesAndShapesMatchTheDoubleReference) {
  // The later cases broadcast batch axes. For example, [3, 4] @ [2, 4, 5] gives a [2, 3, 4]
  // gradient for a, not [3, 4].
  const MatmulCase cases[] = {
      {{2, 3}, {3, 4}, {2, 4}, {2, 3}, {3, 4}},
      {{3, 4}, {2, 4, 5}, {2, 3, 5}, {2, 3, 4}, {2, 4, 5}},
      {{2, 1, 3, 4}, {5, 4, 6}, {2, 5, 3, 6}, {2, 5, 3, 4}, {2, 5, 4, 6}},
  };
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> dist(-8, 8);  // small integers: every sum is exact
  for (DType d : kFloatDTypes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(debug_name(d)) + " " + format_shape(c.a) + " @ " + format_shape(c.b));
      auto draw = [&](const Shape& s) {
        Ref r{s, {}};
        for (std::uint64_t i = 0; i < element_count(s); ++i) r.v.push_back(dist(rng));
        return r;
      };
      const Ref a = draw(c.a), b = draw(c.b), g = draw(c.grad);
      const StoragePair r = ok(values(d, c.a, a.v).backward_matmul(values(d, c.grad, g.v), values(d, c.b, b.v)));
      ASSERT_EQ(r.first.shape(), c.grad_a);
      ASSERT_EQ(r.second.shape(), c.grad_b);
      // Both results are row-major whatever their rank.
      EXPECT_EQ(r.first.strides(), row_major_strides(c.grad_a));
      EXPECT_EQ(r.second.strides(), row_major_strides(c.grad_b));
      // Ranks used to transpose the last two axes of each operand.
      const std::size_t nb = c.b.size(), na = c.a.size();
      // Each exact binary32 sum is rounded once to the element type.
      auto rounded = [&](const Ref& exact) {
        std::vector<double> v;
        for (double x : exact.v) v.push_back(library_value_of_bits(d, library_narrow_bits(d, x)));
        return v;
      };
      // The gradient of a is g times b transposed.
      EXPECT_EQ(values_of(r.first), rounded(ref_matmul(g, ref_transpose(b, nb - 2, nb - 1))));
      // The gradient of b is a transposed times g.
      EXPECT_EQ(values_of(r.second), rounded(ref_matmul(ref_transpose(a, na - 2, na - 1), g)));
    }
  }
}

// The 16-bit gradients are rounded once from the binary32 products.
TEST(MatmulBackward, SixteenBitGradientsRoundOnce) {
  // big is a power of two where the type's spacing is 2. a's gradient sums big · 1 + 1 · 1 + 1 ·
  // 1. Rounding after each addition would leave big + 1, a tie, at big. Rounding once keeps big +
  // 2, which is representable.
  for (auto [d, big] : {std::pair{DType::F16, 2048.0}, std::pair{DType::BF16, 256.0}}) {
    const CpuStorage a = values(d, {1, 1}, {1});
    const CpuStorage b = values(d, {1, 3}, {1, 1, 1});
    const CpuStorage g = values(d, {1, 3}, {big, 1, 1});
    const StoragePair r = ok(a.backward_matmul(g, b));
    EXPECT_EQ(values_of(r.first), std::vector<double>{big + 2});
  }
}

TEST(MatmulBackward, ErrorsOfTheProductsAndOfTheRank) {
  const CpuStorage a = values(DType::F32, {2, 3}, iota(6));
  const CpuStorage b = values(DType::F32, {3, 1}, iota(3));
  // g [2, 5] times b [3, 1] transposed puts 5 against 1 as the inner sizes.
  const auto inner = a.backward_matmul(values(DType::F32, {2, 5}, iota(10)), b);
  ASSERT_FALSE(inner.ok());
  EXPECT_EQ(inner.error().kind, ErrorKind::RuntimeError);
  EXPECT_EQ(inner.error().message, "Matrix inner dimensions mismatch for matmul: 5 vs 1");

  // Only b differs in type, and that is enough for the type error.
  const auto bf16 = a.backward_matmul(values(DType::F32, {2, 1}, {1, 1}), values(DType::BF16, {3, 1}, iota(3)));
  ASSERT_FALSE(bf16.ok());
  EXPECT_EQ(bf16.error().message, kOperandsMismatch);

  // Operands of fewer than two axes can only come from a failed forward
  // product; the gradient refuses them without touching missing axes.
  const auto rank = values(DType::F32, {3}, iota(3)).backward_matmul(values(DType::F32, {3}, iota(3)), b);
  ASSERT_FALSE(rank.ok());
  // Rank errors are reported with the Abort kind, not RuntimeError.
  EXPECT_EQ(rank.error().kind, ErrorKind::Abort);
  // Zero-dimensional gradient and b.
  const auto rank0 = values(DType::F32, {2, 3}, iota(6)).backward_matmul(values(DType::F32, {}, {1}), values(DType::F32, {}, {1}));
  ASSERT_FALSE(rank0.ok());
  EXPECT_EQ(rank0.error().kind, ErrorKind::Abort);
}

// ---------------------------------------------------------------------------
// Reshape and transpose gradients.

constexpr const char* kReshapeCount = "Error while reshape: ShapeError/IncompatibleShape: incompatible shapes";
// The forward reshape's messages, also reported by the reshape backward kernel and its check.
constexpr const char* kReshapeLayout = "Error while reshape: ShapeError/IncompatibleLayout: incompatible memory layout";

// A gradient of the given shape and strides, and the shape of the reshape's input it must be
// reshaped to.
struct ReshapeGradCase {
  const char* name;
  Shape grad_shape;
  Strides grad_strides;
  Shape input_shape;
  const char* error;  // null: the reshape succeeds
};

std::ostream& operator<<(std::ostream& os, const ReshapeGradCase& c) { return os << c.name; }

// Strides {12, 1, 4} on [2, 4, 3] exchange the last two axes. Stride 1 on an axis of length 1
// never moves, so {1, 1} on [1, 3] is still row-major. An empty array is accepted whatever its
// strides.
const ReshapeGradCase kReshapeGradCases[] = {
    {"row_major", {3, 2}, {2, 1}, {6}, nullptr},
    {"row_major_to_more_axes", {6}, {1}, {1, 2, 3}, nullptr},
    // a transposed gradient stays in its memory order and is refused
    {"column_major", {3, 2}, {1, 3}, {6}, kReshapeLayout},
    {"column_major_same_shape", {3, 2}, {1, 3}, {3, 2}, kReshapeLayout},
    {"inner_axes_exchanged", {2, 4, 3}, {12, 1, 4}, {24}, kReshapeLayout},
    // the count is tested before the layout
    {"column_major_wrong_count", {3, 2}, {1, 3}, {5}, kReshapeCount},
    {"row_major_wrong_count", {3, 4}, {4, 1}, {3}, kReshapeCount},
    // exchanging an axis of length 1 leaves the data row-major
    {"unit_axis_exchanged", {1, 3}, {1, 1}, {3}, nullptr},
    {"empty_any_strides", {0, 3}, {1, 0}, {3, 0}, nullptr},
};

// Parameterized over the reshape cases.
class ReshapeGradient : public ::testing::TestWithParam<ReshapeGradCase> {};

// The kernel is the forward reshape of the gradient, and the check that a
// node runs without computing the gradient gives the same verdict.
TEST_P(ReshapeGradient, KernelAndCheckAgreeWithTheForwardReshape) {
  const ReshapeGradCase& c = GetParam();
  // Gradient element count, for example 6 for [3, 2].
  const std::size_t n = static_cast<std::size_t>(element_count(c.grad_shape));
  // The values are placed in logical order under the case's strides.
  const StridedArray<float> g = array_of_values<float>(c.grad_shape, iota(n), c.grad_strides);
  const auto r = backward::reshape_backward(g, c.input_shape);
  // The check sees only the shape and strides, never the data.
  const Status check = backward::reshape_backward_check(g.shape, g.strides, c.input_shape);
  const auto forward = shape::reshape(g, c.input_shape);
  if (c.error == nullptr) {
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_TRUE(check.ok());
    EXPECT_TRUE(forward.ok());
    EXPECT_EQ(r.value().shape, c.input_shape);
    EXPECT_EQ(r.value().strides, row_major_strides(c.input_shape));
    // A successful reshape keeps the logical row-major order: iota in, iota out.
    EXPECT_EQ(values_of(r.value()), iota(n));  // row-major order kept
    return;
  }
  ASSERT_FALSE(r.ok());
  ASSERT_FALSE(check.ok());
  ASSERT_FALSE(forward.ok());
  // All three paths must agree on both kind and message.
  for (const ErrorValue* e : {&r.error(), &check.error(), &forward.error()}) {
    EXPECT_EQ(e->kind, ErrorKind::ValueError);
    EXPECT_EQ(e->message, c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(ShapeBackward, ReshapeGradient, ::testing::ValuesIn(kReshapeGradCases),
                         [](const auto& info) { return std::string(info.param.name); });

// With ndim 2 against a rank-3 gradient, axes 0 and 1 are counted from the right, so g's axes 1
// and 2 are exchanged. The result is a [4, 2, 3] view with strides {6, 1, 2}.
TEST(ShapeBackward, TransposeLocatesTheAxesFromTheRight) {
  const StridedArray<float> g = array_of_values<float>({4, 3, 2}, iota(24));
  const StridedArray<float> t = ok(backward::transpose_backward(g, 0, 1, 2));
  EXPECT_EQ(t.shape, shape_of({4, 2, 3}));
  EXPECT_EQ(t.strides, Strides({6, 1, 2}));
  // With ndim 3, axes 0 and 2 are g's own, so [4, 3, 2] becomes [2, 3, 4].
  const StridedArray<float> same = ok(backward::transpose_backward(g, 0, 2, 3));
  EXPECT_EQ(same.shape, shape_of({2, 3, 4}));

  // Axis 3 is outside ndim 3, and ndim 4 exceeds the gradient's rank 3. Both are Abort errors.
  for (auto [d0, d1, ndim] : {std::tuple{0, 3, 3}, std::tuple{0, 1, 4}}) {
    const auto r = backward::transpose_backward(g, d0, d1, ndim);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Abort);
  }
}

}  // namespace
}  // namespace pexal::testing
