// Storage comparisons: element-type checks and their order, broadcasting
// errors and shapes, the memory order of results, the single rounding of the
// number, the layout of tensor-number results, and the binary32 conversion.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "engine/cpu/storage/cpu_storage.h"
#include "tensor/api/scalar_convert.h"
#include "testing/compare.h"

namespace pexal::testing {
namespace {

// Pairs each operator tag with the CpuStorage member functions for its tensor-tensor and
// tensor-number forms, so that every test can loop over kOps and call through the member pointers.
struct OpRow {
  Cmp cmp;
  Result<CpuStorage> (CpuStorage::*tensor)(const CpuStorage&) const;
  // The number form takes a float, so a wider number must already be narrowed, as to_binary32 does
  // in the last rounding case below.
  Result<CpuStorage> (CpuStorage::*scalar)(float) const;
};
// One row per operator in the order Eq, Ge, Gt, Le, Lt. The message lengths in the bool-refusal
// test are indexed in this same order.
const OpRow kOps[] = {
    {Cmp::Eq, &CpuStorage::eq, &CpuStorage::scalar_eq}, {Cmp::Ge, &CpuStorage::ge, &CpuStorage::scalar_ge},
    {Cmp::Gt, &CpuStorage::gt, &CpuStorage::scalar_gt}, {Cmp::Le, &CpuStorage::le, &CpuStorage::scalar_le},
    {Cmp::Lt, &CpuStorage::lt, &CpuStorage::scalar_lt},
};

// Wraps a freshly built array of the given shape and values in a CpuStorage.
template <typename T>
CpuStorage storage(Shape shape, std::vector<T> values) {
  return CpuStorage(make_array<T>(std::move(shape), values));
}
template <typename T>
CpuStorage zeros(Shape shape) {
  // A shape with a zero-length axis has element count 0, so zeros gives an empty storage. The
  // elements are T{}.
  const std::uint64_t n = element_count(shape);
  return storage<T>(std::move(shape), std::vector<T>(n, T{}));
}

// Returns a reference into r, so r must outlive every use of the result.
const StridedArray<bool>& bools(const Result<CpuStorage>& r) {
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(r->dtype(), DType::Bool);
  return r->array<bool>();
}

// ASSERT_FALSE returns only from this helper, so the caller's loop goes on to its next case.
void expect_error(const Result<CpuStorage>& r, const std::string& message) {
  ASSERT_FALSE(r.ok()) << "expected: " << message;
  EXPECT_EQ(r.error().kind, ErrorKind::RuntimeError);
  EXPECT_EQ(r.error().message, message);
}

// Narrows a float to an F16 bit pattern through narrow_f16.
F16 f16(float x) { return F16{narrow_f16(x)}; }

// ---------------------------------------------------------------------------
// Tensor-tensor.

TEST(CompareStorage, ElementTypeMismatchIsCheckedFirst) {
  // The last pair's shapes {2} and {3} could not broadcast either. The dtype message still comes
  // back, so the element types are checked before the shapes.
  const std::pair<CpuStorage, CpuStorage> pairs[] = {
      {zeros<float>({2}), zeros<F16>({2})},
      {zeros<bool>({2}), zeros<float>({2})},
      {zeros<F16>({2}), zeros<BF16>({2})},
      {zeros<float>({2}), zeros<F16>({3})},  // shapes that would not broadcast either
  };
  for (const auto& op : kOps)
    for (const auto& [a, b] : pairs)
      expect_error((a.*op.tensor)(b), std::string("Tensor device or dtype mismatch for element-wise ") +
                                          symbol_of(op.cmp) + " operation.");
}

// In the last case B {65536,0} aligns with A's last two axes, giving the target
// [65536,65536,65536,65536,0]. That target holds no elements, yet stretching A's axis of 1 is
// reported as the failure.
TEST(CompareStorage, BroadcastErrors) {
  const struct {
    Shape a, b;
    const char* message;
  } cases[] = {
      {{2, 3}, {2}, "Shape mismatch: cannot broadcast [2, 3] and [2]"},
      {{2}, {2, 3}, "Shape mismatch: cannot broadcast [2] and [2, 3]"},
      {{0}, {2}, "Shape mismatch: cannot broadcast [0] and [2]"},
      {{65536, 65536, 65536, 1, 0},
       {65536, 0},
       "Broadcast failed for A: [65536, 65536, 65536, 1, 0] -> [65536, 65536, 65536, 65536, 0]"},
  };
  // Every case runs under every operator with F16 operands, and the message does not depend on the
  // operator.
  for (const auto& c : cases)
    for (const auto& op : kOps) expect_error((zeros<F16>(c.a).*op.tensor)(zeros<F16>(c.b)), c.message);
}

// An empty result such as {0,3} gets strides {0,0}. {1,3} against {3,1} gives a row-major [3,3].
TEST(CompareStorage, ResultShapesAndStrides) {
  const struct {
    Shape a, b, shape;
    Strides strides;
  } cases[] = {
      {{2, 3}, {3}, {2, 3}, {3, 1}},   {{}, {}, {}, {}},          {{}, {2, 3}, {2, 3}, {3, 1}},
      {{0, 3}, {3}, {0, 3}, {0, 0}},   {{0}, {1}, {0}, {0}},      {{1, 3}, {3, 1}, {3, 3}, {3, 1}},
  };
  // The fixed seed keeps runs repeatable, and values drawn from {0,1,2} make equal pairs frequent.
  std::mt19937 rng(3);
  for (const auto& c : cases) {
    std::vector<float> av(element_count(c.a)), bv(element_count(c.b));
    for (auto& x : av) x = static_cast<float>(rng() % 3);
    for (auto& x : bv) x = static_cast<float>(rng() % 3);
    const CpuStorage a = storage<float>(c.a, av), b = storage<float>(c.b, bv);
    // The broadcast views exist only to give the oracle both operands' elements in logical order.
    auto views = broadcast_tensors(a.array<float>(), b.array<float>());
    ASSERT_TRUE(views.ok());
    for (const auto& op : kOps) {
      const auto r = (a.*op.tensor)(b);
      const StridedArray<bool>& out = bools(r);
      EXPECT_EQ(out.shape, c.shape);
      EXPECT_EQ(out.strides, c.strides);
      // The result buffer holds exactly one slot per logical element.
      EXPECT_EQ(out.buffer.size(), element_count(c.shape));
      // Bits are compared in logical order, so the check holds whatever memory order the result
      // takes.
      EXPECT_EQ(logical_bits(out), oracle_bits(op.cmp, elements_of(views->a), elements_of(views->b)));
    }
  }
}

// Results of shape [3, 2] take the memory order their operands favour.
TEST(CompareStorage, MemoryOrderOfResults) {
  const std::vector<float> values = {1, 5, 2, 2, 9, -1};
  // Values are listed in row-major order of [3,2]: rows (1,5), (2,2), (9,-1).
  const CpuStorage row = storage<float>({3, 2}, values);
  // Transposes of row-major [2, 3] arrays, holding the same logical values.
  const CpuStorage transposed(swapped(make_array<float>({2, 3}, {1, 2, 9, 5, 2, -1}), 0, 1));
  const CpuStorage other_transposed(swapped(make_array<float>({2, 3}, {2, 0, 9, 4, 2, 3}), 0, 1));
  const struct {
    const CpuStorage& a;
    // b is held by value, so the temporaries and the clone live as long as the table.
    CpuStorage b;
    Strides strides;
  } cases[] = {
      {row, storage<float>({3, 2}, {0, 5, 3, 2, 9, 0}), {2, 1}},
      {transposed, other_transposed.clone().value(), {1, 3}},
      {transposed, storage<float>({3, 2}, {0, 5, 3, 2, 9, 0}), {2, 1}},
      {transposed, storage<float>({}, {2}), {1, 3}},
      {transposed, storage<float>({1}, {2}), {1, 3}},
      {transposed, storage<float>({2}, {2, 5}), {1, 3}},
  };
  // The cases show that two transposed operands, or a transposed one against a 0-d, [1] or [2]
  // broadcast, give column-major {1,3}. A row-major operand on either side gives row-major {2,1}.
  for (const auto& c : cases) {
    auto views = broadcast_tensors(c.a.array<float>(), c.b.array<float>());
    ASSERT_TRUE(views.ok());
    for (const auto& op : kOps) {
      const auto r = (c.a.*op.tensor)(c.b);
      const StridedArray<bool>& out = bools(r);
      EXPECT_EQ(out.shape, (Shape{3, 2}));
      EXPECT_EQ(out.strides, c.strides) << format_strides(c.b.strides());
      EXPECT_EQ(logical_bits(out), oracle_bits(op.cmp, elements_of(views->a), elements_of(views->b)));
    }
  }
}

TEST(CompareStorage, BoolOperandsCompareFalseBeforeTrue) {
  // zeros<bool> holds false, and false < true gives 1 at both positions.
  const auto r = zeros<bool>({2}).lt(storage<bool>({2}, {true, true}));
  EXPECT_EQ(logical_bits(bools(r)), (std::vector<int>{1, 1}));
  const auto r2 = storage<bool>({2}, {false, true}).lt(storage<bool>({2}, {true, true}));
  EXPECT_EQ(logical_bits(bools(r2)), (std::vector<int>{1, 0}));
}

TEST(CompareStorage, SelfComparisonIsFalseOnlyAtNaN) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // Position 1 holds NaN and position 4 holds negative NaN. The F16 row uses 0x7C01 and 0xFE00
  // there, both NaN patterns.
  const CpuStorage s = storage<float>({5}, {1.0f, nan, -0.0f, inf, -nan});
  const CpuStorage h = storage<F16>({5}, {f16(1), F16{0x7C01}, F16{0x8000}, F16{0x7C00}, F16{0xFE00}});
  for (const CpuStorage* x : {&s, &h})
    for (const auto& op : kOps) {
      // Eq, Ge and Le give 1 when an element meets itself, and Gt and Lt give 0. At the NaN
      // positions every operator gives 0.
      const bool reflexive = op.cmp == Cmp::Eq || op.cmp == Cmp::Ge || op.cmp == Cmp::Le;
      const int r = reflexive ? 1 : 0;
      EXPECT_EQ(logical_bits(bools((x->*op.tensor)(*x))), (std::vector<int>{r, 0, r, r, 0})) << symbol_of(op.cmp);
    }
}

// ---------------------------------------------------------------------------
// Tensor-number.

TEST(CompareScalar, BoolOperandIsRefusedByEveryOperator) {
  // These pin the spelling of symbol_of: the message has 54 fixed characters, plus 2 for Eq, Ge
  // and Le and 1 for Gt and Lt.
  const std::size_t lengths[] = {56, 56, 55, 56, 55};
  std::size_t k = 0;
  for (const auto& op : kOps) {
    const std::string message =
        std::string("Tensor device or dtype mismatch for scalar ") + symbol_of(op.cmp) + " operation.";
    EXPECT_EQ(message.size(), lengths[k++]);
    // A bool operand is refused whatever the number is, NaN included, and even when it is empty.
    for (float s : {0.0f, 1.0f, std::numeric_limits<float>::quiet_NaN()}) {
      expect_error((zeros<bool>({2, 2}).*op.scalar)(s), message);
      expect_error((zeros<bool>({0}).*op.scalar)(s), message);
    }
  }
}

TEST(CompareScalar, EmptyAndZeroDimOperands) {
  for (const auto& op : kOps) {
    const CpuStorage empties[] = {zeros<float>({0}), zeros<F16>({2, 0})};
    for (const CpuStorage& empty : empties) {
      // An empty operand yields an empty Bool result with the operand's shape and strides and no
      // storage.
      const auto r = (empty.*op.scalar)(1.0f);
      const StridedArray<bool>& out = bools(r);
      EXPECT_EQ(out.shape, empty.shape());
      EXPECT_EQ(out.strides, empty.strides());
      EXPECT_EQ(out.buffer.size(), 0u);
    }
    // A 0-d BF16 operand holding 1.0 against the number 1 gives a 0-d result equal to the
    // double-precision comparison of 1 with 1.
    const auto r = (storage<BF16>({}, {BF16{0x3F80}}).*op.scalar)(1.0f);
    EXPECT_EQ(bools(r).shape, Shape{});
    EXPECT_EQ(logical_bits(bools(r)), std::vector<int>{ieee(op.cmp, 1.0, 1.0)});
  }
}

// Element x against number s, the element on the left, the number rounded
// once to the element type.
struct ScalarCase {
  DType dtype;
  // For F32 cases this holds the binary32 bits. For F16 and BF16 cases it holds the 16-bit pattern
  // in the low bits.
  std::uint32_t x_bits;  // binary32 or 16-bit pattern
  // The number as passed in, before it is rounded to the element type.
  float s;
  Cmp cmp;
  bool want;
};

// Builds a one-element [1] storage of the given type straight from raw bits.
CpuStorage one_element(DType dtype, std::uint32_t bits) { return storage_of_bits(dtype, {1}, {bits}); }

// In F16, 1.0001 rounds to 1 (0x3C00), so Eq holds and Lt does not, while in F32 it stays above 1.
// 65519 rounds to 0x7BFF and 65520 rounds to infinity. 2^-25, half the smallest subnormal, ties to
// +0, while anything just above it rounds to 0x0001. 1e-8 rounds to +0, which equals -0 (0x8000).
TEST(CompareScalar, NumberIsRoundedOnceToTheElementType) {
  const float two_m24 = std::ldexp(1.0f, -24), two_m25 = std::ldexp(1.0f, -25);
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  // For BF16 near 1 the step is 2^-7. So 1 + 2^-8 ties between 0x3F80 and 0x3F81 and goes to the
  // even 0x3F80, and 1 + 3·2^-8 ties between 0x3F81 and 0x3F82 and goes to 0x3F82.
  const ScalarCase cases[] = {
      // float32: the number as given.
      {DType::F32, f32_bits(-0.0f), 0.0f, Cmp::Eq, true},
      {DType::F32, f32_bits(-0.0f), 0.0f, Cmp::Lt, false},
      {DType::F32, f32_bits(-0.0f), 0.0f, Cmp::Ge, true},
      {DType::F32, f32_bits(inf), inf, Cmp::Ge, true},
      {DType::F32, f32_bits(1.0f), 1.0001f, Cmp::Lt, true},
      {DType::F32, f32_bits(nan), 1.0f, Cmp::Le, false},
      // float16.
      {DType::F16, 0x3C00, 1.0001f, Cmp::Eq, true},
      {DType::F16, 0x3C00, 1.0001f, Cmp::Lt, false},
      {DType::F16, 0x7BFF, 65519.0f, Cmp::Ge, true},
      {DType::F16, 0x7BFF, 65519.0f, Cmp::Eq, true},
      {DType::F16, 0x7C00, 65520.0f, Cmp::Eq, true},
      {DType::F16, 0x7BFF, 65520.0f, Cmp::Lt, true},
      {DType::F16, 0xFC00, -1e30f, Cmp::Eq, true},
      {DType::F16, 0x8000, 1e-8f, Cmp::Eq, true},
      {DType::F16, 0x0001, 1e-8f, Cmp::Gt, true},
      {DType::F16, 0x0000, two_m25, Cmp::Eq, true},
      {DType::F16, 0x0001, std::nextafter(two_m25, 1.0f), Cmp::Eq, true},
      {DType::F16, 0x0001, two_m24, Cmp::Eq, true},
      {DType::F16, 0x8001, -0.0f, Cmp::Lt, true},
      {DType::F16, 0x0001, 0.0f, Cmp::Gt, true},
      // bfloat16.
      {DType::BF16, 0x3F80, 1.00390625f, Cmp::Eq, true},
      {DType::BF16, 0x3F82, 1.01171875f, Cmp::Eq, true},
      {DType::BF16, 0x3F81, 1.01171875f, Cmp::Lt, true},
      {DType::BF16, 0x7F80, 3.4e38f, Cmp::Eq, true},  // the rounding carry reaches infinity
      {DType::BF16, 0xC000, -1.0f, Cmp::Lt, true},
      {DType::BF16, 0xBF80, -2.0f, Cmp::Gt, true},
      // A number from Python, 1 + 2^-11 + 2^-40, reaches the operation as
      // 1 + 2^-11, which rounds to the float16 value 1.
      {DType::F16, 0x3C00, to_binary32(1.0 + std::ldexp(1.0, -11) + std::ldexp(1.0, -40)), Cmp::Eq, true},
  };
  // Each case runs only under its own operator, with the element on the left and the number on the
  // right.
  for (const auto& c : cases)
    for (const auto& op : kOps) {
      if (op.cmp != c.cmp) continue;
      const auto r = (one_element(c.dtype, c.x_bits).*op.scalar)(c.s);
      EXPECT_EQ(logical_bits(bools(r)), std::vector<int>{c.want})
          << debug_name(c.dtype) << " " << std::hex << c.x_bits << " " << symbol_of(c.cmp) << " " << c.s;
    }
}

// A NaN number of either sign makes every operator false against every element: zeros, infinities
// and NaNs of either sign.
TEST(CompareScalar, NaNNumberGivesAllFalse) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const CpuStorage operands[] = {
      storage<float>({4}, {0.0f, nan, 1.0f, -std::numeric_limits<float>::infinity()}),
      storage<F16>({4}, {F16{0x0000}, F16{0x7E00}, F16{0xFE00}, F16{0xFC00}}),
      storage<BF16>({4}, {BF16{0x0000}, BF16{0x7FC0}, BF16{0xFFC0}, BF16{0x7F80}}),
  };
  for (const auto& a : operands)
    for (const auto& op : kOps)
      for (float s : {nan, -nan})
        EXPECT_EQ(logical_bits(bools((a.*op.scalar)(s))), (std::vector<int>{0, 0, 0, 0})) << symbol_of(op.cmp);
}

// A dense operand gives a result with its layout; any other a row-major one.
TEST(CompareScalar, ResultKeepsADenseOperandsLayout) {
  std::vector<F16> memory;
  // Twelve F16 values cycling through -2, -1, 0, 1, 2. They cover the largest reach below, offset
  // 4 plus stride 1 over the first axis.
  for (int k = 0; k < 12; ++k) memory.push_back(f16(static_cast<float>(k % 5) - 2.0f));
  const struct {
    StridedArray<F16> a;
    Strides strides;
    std::int64_t offset;
  } cases[] = {
      {array_over<F16>({2, 3}, {3, 1}, 0, memory), {3, 1}, 0},
      {swapped(array_over<F16>({2, 3}, {3, 1}, 0, memory), 0, 1), {1, 3}, 0},
      {array_over<F16>({2, 3}, {1, 2}, 0, memory), {1, 2}, 0},
      {array_over<F16>({4}, {-1}, 3, memory), {-1}, 3},
      {array_over<F16>({2, 3}, {-3, 1}, 3, memory), {-3, 1}, 3},
      {array_over<F16>({2, 3}, {1, -2}, 4, memory), {1, -2}, 4},
      {array_over<F16>({3}, {2}, 0, memory), {1}, 0},             // gaps
      {array_over<F16>({2, 3}, {6, 2}, 1, memory), {3, 1}, 0},    // gaps
  };
  for (const auto& c : cases) {
    const CpuStorage s{c.a.clone().value()};
    const std::vector<F16> values = elements_of(c.a);
    for (const auto& op : kOps) {
      // -1 is exact in F16, so the oracle's f16(-1.0f) equals the number the operation rounds.
      const auto r = (s.*op.scalar)(-1.0f);
      const StridedArray<bool>& out = bools(r);
      EXPECT_EQ(out.shape, c.a.shape);
      EXPECT_EQ(out.strides, c.strides) << format_strides(c.a.strides);
      EXPECT_EQ(out.offset, c.offset) << format_strides(c.a.strides);
      // The buffer has one slot per element even under negative strides: offset 3 with stride -1
      // reads slots 3 down to 0.
      EXPECT_EQ(out.buffer.size(), element_count(c.a.shape));
      EXPECT_EQ(logical_bits(out), oracle_bits(op.cmp, values, std::vector<F16>(values.size(), f16(-1.0f))));
    }
  }
}

// ---------------------------------------------------------------------------
// Rounding a number to binary32.

TEST(ToBinary32, RoundsToNearestAndOverflowsToInfinity) {
  const float inf = std::numeric_limits<float>::infinity(), max = std::numeric_limits<float>::max();
  // This value ties between the largest binary32, whose last significand bit is odd, and 2^128. It
  // goes to the even side, which is infinity, while the next double toward zero gives max.
  const double overflow = 0x1.ffffffp+127;  // halfway between the largest binary32 and 2^128
  const struct {
    double in;
    // 1 + 2^-24 ties between 1 and 1 + 2^-23 and goes to the even 1, and the extra 2^-40 breaks
    // the tie upward. 2^-150 ties between 0 and denorm_min and goes to 0, while 1.5·2^-150 lies
    // above the midpoint and gives denorm_min.
    float out;
  } cases[] = {
      {std::numeric_limits<double>::max(), inf},
      {-std::numeric_limits<double>::max(), -inf},
      {1e39, inf},
      {overflow, inf},
      {-overflow, -inf},
      {std::nextafter(overflow, 0.0), max},
      {-std::nextafter(overflow, 0.0), -max},
      {static_cast<double>(max), max},
      {static_cast<double>(inf), inf},
      {1.0 + std::ldexp(1.0, -24), 1.0f},                                      // tie to even
      {1.0 + std::ldexp(1.0, -24) + std::ldexp(1.0, -40), 1.0f + std::ldexp(1.0f, -23)},
      {1e-50, 0.0f},
      {-1e-50, -0.0f},
      {std::ldexp(1.0, -150), 0.0f},                                           // tie to even
      {std::ldexp(1.5, -150), std::numeric_limits<float>::denorm_min()},
      {0.1, 0.1f},
  };
  for (const auto& c : cases)
    EXPECT_EQ(f32_bits(to_binary32(c.in)), f32_bits(c.out)) << std::hexfloat << c.in;
  const float nan = to_binary32(-std::numeric_limits<double>::quiet_NaN());
  EXPECT_TRUE(std::isnan(nan));
  // The NaN keeps its sign through the conversion.
  EXPECT_TRUE(std::signbit(nan));
}

}  // namespace
}  // namespace pexal::testing
