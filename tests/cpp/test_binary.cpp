// Tensor-tensor arithmetic of storages: the order and texts of the errors,
// values against a double-precision reference for every layout and
// broadcast, the memory order of results, and the worked rounding cases.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "engine/cpu/numeric/ops/binary.h"
#include "testing/arrays.h"
#include "testing/elements.h"
#include "testing/reference.h"
#include "testing/types.h"

namespace pexal {
namespace {

using namespace pexal::testing;

using Method = Result<CpuStorage> (CpuStorage::*)(const CpuStorage&) const;
// Each entry ties a storage method to the name printed with failures and to the symbol that
// expect_element passes to reference_arithmetic, so the error and layout tests run every case once
// for each of the four operations.
struct OpInfo {
  const char* name;
  char symbol;
  Method method;
};
const OpInfo kOps[] = {
    {"add", '+', &CpuStorage::add},
    {"sub", '-', &CpuStorage::sub},
    {"mul", '*', &CpuStorage::mul},
    {"div", '/', &CpuStorage::div},
};


// ---------------------------------------------------------------------------
// Errors: element types before shapes, exact classes and texts.

struct ErrorCase {
  DType left;
  Shape left_shape;
  DType right;
  Shape right_shape;
  ErrorKind kind;
  std::string message;
};

// Cases append the two element types in operand order, so swapping the operands swaps the text:
// F32 with F16 ends "F32 and F16.", while F16 with F32 ends "F16 and F32.".
const std::string kMismatch = "Tensor DType mismatch during binary execution. Cannot operate between ";
// Only pairs where both sides are Bool reach this text; Bool beside F32 gets the mismatch message
// instead, so type equality is checked before Bool is turned away.
const std::string kBool = "Arithmetic operations are not supported for Bool data types. Cast to a numeric type first.";
// 2^40, that is 1099511627776, the value printed in the last error text; both shapes hold zero
// elements there, and the expected text reports A failing as it is expanded to [0, 2^40, 2^40].
const std::uint64_t k2p40 = std::uint64_t{1} << 40;

// The rows pin the precedence: a type mismatch wins even over shapes that do not broadcast, Bool
// wins over a bad shape, and only then is broadcasting checked; [0] against [2] fails because
// neither size is 1.
const ErrorCase kErrorCases[] = {
    {DType::F32, {2}, DType::F16, {2}, ErrorKind::ValueError, kMismatch + "F32 and F16."},
    {DType::F16, {2}, DType::F32, {2}, ErrorKind::ValueError, kMismatch + "F16 and F32."},
    {DType::BF16, {2}, DType::F16, {2}, ErrorKind::ValueError, kMismatch + "BF16 and F16."},
    {DType::Bool, {2}, DType::F32, {2}, ErrorKind::ValueError, kMismatch + "Bool and F32."},
    {DType::F32, {2}, DType::Bool, {2}, ErrorKind::ValueError, kMismatch + "F32 and Bool."},
    // Element types win over shapes that do not broadcast.
    {DType::F32, {2, 3}, DType::F16, {4}, ErrorKind::ValueError, kMismatch + "F32 and F16."},
    {DType::Bool, {2}, DType::Bool, {2}, ErrorKind::TypeError, kBool},
    {DType::Bool, {2}, DType::Bool, {3}, ErrorKind::TypeError, kBool},
    {DType::F32, {2, 3}, DType::F32, {4}, ErrorKind::RuntimeError, "Shape mismatch: cannot broadcast [2, 3] and [4]"},
    {DType::BF16, {0}, DType::BF16, {2}, ErrorKind::RuntimeError, "Shape mismatch: cannot broadcast [0] and [2]"},
    {DType::F16, {5, 2, 3}, DType::F16, {4, 1, 3}, ErrorKind::RuntimeError,
     "Shape mismatch: cannot broadcast [5, 2, 3] and [4, 1, 3]"},
    {DType::F32, {0, k2p40, 1}, DType::F32, {0, 1, k2p40}, ErrorKind::RuntimeError,
     "Broadcast failed for A: [0, 1099511627776, 1] -> [0, 1099511627776, 1099511627776]"},
};

TEST(BinaryErrors, ElementTypesBeforeShapesWithExactTexts) {
  for (const OpInfo& op : kOps) {
    for (const ErrorCase& c : kErrorCases) {
      // Zeros are enough because only the error is compared, never a value.
      const CpuStorage a = zeros_storage(c.left, c.left_shape);
      const CpuStorage b = zeros_storage(c.right, c.right_shape);
      const auto r = (a.*op.method)(b);
      // ASSERT returns from the whole test, so one operation that succeeds stops both loops before
      // r.error() would be read from a success.
      ASSERT_FALSE(r.ok()) << op.name << " " << c.message;
      EXPECT_EQ(r.error().kind, c.kind) << op.name << " " << c.message;
      EXPECT_EQ(r.error().message, c.message) << op.name;
    }
  }
}

// ---------------------------------------------------------------------------
// Values and memory order over layouts and broadcasts.

struct LayoutCase {
  const char* name;
  Shape a_shape;
  Strides a_strides;
  Shape b_shape;
  Strides b_strides;
  Shape out_shape;
  // out_strides is the memory order the result must have: in these cases a full-shape row-major
  // operand always gives a row-major result, while a transposed left operand whose partner is also
  // transposed, broadcast or 0-d keeps the transposed order; empty results have all-zero strides.
  Strides out_strides;
};

// r: row-major [3, 2]; t: [3, 2] transposed from a row-major [2, 3].
const LayoutCase kLayouts[] = {
    {"r_r", {3, 2}, {2, 1}, {3, 2}, {2, 1}, {3, 2}, {2, 1}},
    {"t_t", {3, 2}, {1, 3}, {3, 2}, {1, 3}, {3, 2}, {1, 3}},
    {"t_r", {3, 2}, {1, 3}, {3, 2}, {2, 1}, {3, 2}, {2, 1}},
    {"r_t", {3, 2}, {2, 1}, {3, 2}, {1, 3}, {3, 2}, {2, 1}},
    {"t_1", {3, 2}, {1, 3}, {1}, {1}, {3, 2}, {1, 3}},
    {"t_0d", {3, 2}, {1, 3}, {}, {}, {3, 2}, {1, 3}},
    {"t_row", {3, 2}, {1, 3}, {2}, {1}, {3, 2}, {1, 3}},
    {"t_col", {3, 2}, {1, 3}, {3, 1}, {1, 1}, {3, 2}, {1, 3}},
    {"r_col", {3, 2}, {2, 1}, {3, 1}, {1, 1}, {3, 2}, {2, 1}},
    {"col_row", {3, 1}, {1, 1}, {1, 2}, {2, 1}, {3, 2}, {2, 1}},
    {"rows_by_vector", {2, 3}, {3, 1}, {3}, {1}, {2, 3}, {3, 1}},
    {"left_stretched", {3}, {1}, {2, 1}, {1, 1}, {2, 3}, {3, 1}},
    {"0d_0d", {}, {}, {}, {}, {}, {}},
    {"0d_matrix", {}, {}, {2, 3}, {3, 1}, {2, 3}, {3, 1}},
    {"empty_rows", {0, 3}, {0, 0}, {3}, {1}, {0, 3}, {0, 0}},
    {"empty_by_one", {0}, {0}, {1}, {1}, {0}, {0}},
    {"empty_transposed", {3, 0}, {0, 0}, {3, 0}, {0, 0}, {3, 0}, {0, 0}},
    {"3d_permuted", {4, 3, 2}, {1, 4, 12}, {4, 3, 2}, {1, 4, 12}, {4, 3, 2}, {1, 4, 12}},
    {"3d_broadcast", {4, 1, 67}, {67, 67, 1}, {3, 1}, {1, 1}, {4, 3, 67}, {201, 67, 1}},
    {"long_mixed", {5, 67}, {67, 1}, {5, 67}, {1, 5}, {5, 67}, {67, 1}},
    {"long_transposed", {67, 5}, {1, 67}, {67, 5}, {1, 67}, {67, 5}, {1, 67}},
    {"long_flat", {1000}, {1}, {1000}, {1}, {1000}, {1}},
    // A transposed operand beside a row-major one, walked in tiles: partial
    // tiles at the edges, an outer axis above the tiled pair, and a
    // transposed operand broadcast along that outer axis.
    {"3d_transposed_tail", {2, 40, 70}, {2800, 70, 1}, {2, 40, 70}, {2800, 1, 40}, {2, 40, 70}, {2800, 70, 1}},
    {"transposed_broadcast", {3, 40, 70}, {2800, 70, 1}, {40, 70}, {1, 40}, {3, 40, 70}, {2800, 70, 1}},
    {"transposed_left_tiles", {70, 45}, {1, 70}, {70, 45}, {45, 1}, {70, 45}, {45, 1}},
};

// The reference for one element; NaN operands come through quiet with their
// own sign and payload when only one operand is NaN.
template <typename T>
void expect_element(char op, std::uint32_t a_bits, std::uint32_t b_bits, std::uint32_t got_bits,
                    const std::string& where) {
  // Both operands and the result are widened to double, so equality below compares values exactly.
  const double x = library_value(from_bits<T>(a_bits)), y = library_value(from_bits<T>(b_bits));
  const double got = library_value(from_bits<T>(got_bits));
  // When exactly one operand is NaN, the result must be that NaN's own bits with the quiet bit
  // set, so its sign and payload survive and a signalling NaN comes out quiet.
  if (std::isnan(x) != std::isnan(y)) {
    const std::uint32_t nan_bits = std::isnan(x) ? a_bits : b_bits;
    ASSERT_EQ(got_bits, nan_bits | quiet_bit<T>()) << where;
    return;
  }
  const double want = reference_arithmetic<T>(op, x, y);
  // With both operands NaN, or a NaN made from non-NaN inputs, only NaN-ness is checked, not which
  // payload comes out.
  if (std::isnan(want)) {
    ASSERT_TRUE(std::isnan(got)) << where;
    return;
  }
  // ASSERT_EQ on doubles treats -0 and +0 as equal, so the sign is checked on its own.
  ASSERT_EQ(got, want) << where;
  ASSERT_EQ(std::signbit(got), std::signbit(want)) << where;
}

template <typename T>
class BinaryValues : public ::testing::Test {};
// Each test below runs once for every element type in FloatTypes.
TYPED_TEST_SUITE(BinaryValues, FloatTypes);

TYPED_TEST(BinaryValues, MatchReferenceForEveryLayoutAndBroadcast) {
  using T = TypeParam;
  // A fixed seed makes every failure reproducible.
  std::mt19937 rng(1234);
  for (const OpInfo& op : kOps) {
    for (const LayoutCase& c : kLayouts) {
      // Random bit patterns bring NaNs, infinities and subnormals into every layout; the count
      // follows the logical shape, not the strides.
      const auto a_bits = random_bits<T>(element_count(c.a_shape), rng);
      const auto b_bits = random_bits<T>(element_count(c.b_shape), rng);
      const CpuStorage a(array_of_bits<T>(c.a_shape, a_bits, c.a_strides));
      const CpuStorage b(array_of_bits<T>(c.b_shape, b_bits, c.b_strides));
      auto r = (a.*op.method)(b);
      ASSERT_TRUE(r.ok()) << r.error().message;
      const std::string where = std::string(op.name) + " " + c.name;
      EXPECT_EQ(r->dtype(), dtype_of_v<T>);
      EXPECT_EQ(r->shape(), c.out_shape) << where;
      EXPECT_EQ(r->strides(), c.out_strides) << where;
      const auto got = bits_of(*r);
      // broadcast_values expands each operand's bits, taken in logical order, to the output shape,
      // so index i of xa, xb and got names the same element.
      const auto xa = broadcast_values(a_bits, c.a_shape, c.out_shape);
      const auto xb = broadcast_values(b_bits, c.b_shape, c.out_shape);
      // Guards the loop below from reading past xa or xb.
      ASSERT_EQ(got.size(), element_count(c.out_shape));
      for (std::size_t i = 0; i < got.size(); ++i)
        expect_element<T>(op.symbol, xa[i], xb[i], got[i], where + " element " + std::to_string(i));
    }
  }
}

// A large random run through the contiguous loop, which vectorises, against
// the reference element by element.
TYPED_TEST(BinaryValues, ContiguousRunMatchesReference) {
  using T = TypeParam;
  std::mt19937 rng(99);
  const std::size_t n = 1 << 16;
  const auto a_bits = random_bits<T>(n, rng), b_bits = random_bits<T>(n, rng);
  // No strides are given, so both arrays are contiguous and take the contiguous loop.
  const auto a = array_of_bits<T>({n}, a_bits), b = array_of_bits<T>({n}, b_bits);
  // The binary:: functions are called directly on typed arrays, with no element-type or Bool
  // checks in front of them.
  const std::pair<char, Result<StridedArray<T>>> runs[] = {
      {'+', binary::add(a, b)}, {'-', binary::sub(a, b)}, {'*', binary::mul(a, b)}, {'/', binary::div(a, b)}};
  for (const auto& [symbol, r] : runs) {
    ASSERT_TRUE(r.ok());
    const auto got = bits_of(*r);
    for (std::size_t i = 0; i < n; ++i)
      expect_element<T>(symbol, a_bits[i], b_bits[i], got[i], std::string(1, symbol) + " " + std::to_string(i));
  }
}

// ---------------------------------------------------------------------------
// Worked values: signed zeros, infinities, subnormals and double rounding.

struct Worked {
  DType dtype;
  char op;
  double a, b, want;
};

const double kNaN = NAN;
// Ties round to even: in F16, 65504+16 = 65520 lies halfway to 65536, beyond the largest value,
// and rounds to infinity, while 65504+15 rounds down; 1+2^-11 is half an ulp of 1 and stays 1, and
// 1+1.5 ulp goes to the even 1+2^-9. In BF16 the ulp of 1 is 2^-7, so the same pattern holds with
// 2^-8.
const Worked kWorked[] = {
    {DType::F32, '/', 1, 0, INFINITY},
    {DType::F32, '/', -1, 0, -INFINITY},
    {DType::F32, '/', 1, -0.0, -INFINITY},
    {DType::F32, '/', 0, 0, kNaN},
    {DType::F32, '+', -0.0, -0.0, -0.0},
    {DType::F32, '-', 0, 0, 0},
    {DType::F32, '-', -0.0, 0, -0.0},
    {DType::F32, '+', kNaN, 1, kNaN},
    {DType::F32, '*', 0, INFINITY, kNaN},
    {DType::F32, '-', INFINITY, INFINITY, kNaN},
    {DType::F32, '+', std::ldexp(1, -149), std::ldexp(1, -149), std::ldexp(1, -148)},
    {DType::F32, '*', std::ldexp(1, -126), 0.5, std::ldexp(1, -127)},
    {DType::F16, '+', 65504, 16, INFINITY},
    {DType::F16, '+', 65504, 15, 65504},
    {DType::F16, '+', 1, std::ldexp(1, -11), 1},
    {DType::F16, '+', 1, 3 * std::ldexp(1, -11), 1 + std::ldexp(1, -9)},
    {DType::F16, '+', std::ldexp(1, -24), std::ldexp(1, -24), std::ldexp(1, -23)},
    {DType::F16, '*', std::ldexp(1, -24), 0.5, 0},
    {DType::F16, '*', std::ldexp(1, -24), 0.75, std::ldexp(1, -24)},
    {DType::F16, '*', 256, 256, INFINITY},
    {DType::F16, '/', 1, 3, 1365.0 / 4096},
    {DType::F16, '/', -1, 0, -INFINITY},
    {DType::BF16, '+', 1, std::ldexp(1, -8), 1},
    {DType::BF16, '+', 1, 3 * std::ldexp(1, -8), 1 + std::ldexp(1, -6)},
    {DType::BF16, '/', 1, 3, 171.0 / 512},
    {DType::BF16, '-', -0.0, 0, -0.0},
};

// Further ties: F16 2^-24*0.5 lies halfway between 0 and the smallest subnormal and rounds to the
// even 0, while *0.75 rounds up to 2^-24; F16 1/3 is 1365.33 ulps of 2^-12, giving 1365/4096, and
// BF16 1/3 is 170.67 ulps of 2^-9, giving 171/512.
TEST(BinaryWorked, RoundingSignedZerosInfinitiesAndSubnormals) {
  for (const Worked& w : kWorked) {
    // An empty shape makes a 0-d storage holding the one value.
    const CpuStorage a = storage_of_values(w.dtype, {}, {w.a});
    const CpuStorage b = storage_of_values(w.dtype, {}, {w.b});
    // Any symbol other than '+', '-' or '*' falls through to div.
    const Method method = w.op == '+' ? &CpuStorage::add
                          : w.op == '-' ? &CpuStorage::sub
                          : w.op == '*' ? &CpuStorage::mul
                                        : &CpuStorage::div;
    auto r = (a.*method)(b);
    ASSERT_TRUE(r.ok());
    // at throws if the result holds no element, rather than reading past the end.
    const double got = values_of(*r).at(0);
    // std::to_string prints six decimals, so tiny subnormals read as 0.000000; the text only
    // labels the failure.
    const std::string where = std::string(debug_name(w.dtype)) + " " + std::to_string(w.a) + " " + w.op + " " +
                              std::to_string(w.b);
    if (std::isnan(w.want)) {
      EXPECT_TRUE(std::isnan(got)) << where;
    } else {
      EXPECT_EQ(got, w.want) << where;
      EXPECT_EQ(std::signbit(got), std::signbit(w.want)) << where;
    }
  }
}

// The left element stays the minuend and the dividend when it is the one
// that broadcasting stretched.
TEST(BinaryWorked, LeftOperandStaysLeftWhenStretched) {
  const CpuStorage left = storage_of_values(DType::F32, {3}, {10, 20, 30});
  const CpuStorage right = storage_of_values(DType::F32, {2, 1}, {1, 2});
  // left [3] is stretched to [2, 3] and right [2, 1] along the columns: row 0 is 10-1, 20-1, 30-1,
  // row 1 subtracts 2, and the second quotient row is 10/2, 20/2, 30/2.
  auto diff = left.sub(right);
  auto quot = left.div(right);
  ASSERT_TRUE(diff.ok() && quot.ok());
  EXPECT_EQ(values_of(*diff), (std::vector<double>{9, 19, 29, 8, 18, 28}));
  EXPECT_EQ(values_of(*quot), (std::vector<double>{10, 20, 30, 5, 10, 15}));
}

// The result owns its elements: operands are left as they were.
TEST(BinaryWorked, OperandsAreNotModified) {
  // Strides {1, 2} store a column-major; values_of gives the logical order, so the product with b
  // broadcast along rows is 1*5, 2*6, 3*5, 4*6.
  const CpuStorage a = storage_of_values(DType::BF16, {2, 2}, {1, 2, 3, 4}, Strides{1, 2});
  const CpuStorage b = storage_of_values(DType::BF16, {2}, {5, 6});
  auto r = a.mul(b);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(values_of(a), (std::vector<double>{1, 2, 3, 4}));
  // The operand keeps its column-major strides after the call.
  EXPECT_EQ(a.strides(), (Strides{1, 2}));
  EXPECT_EQ(values_of(b), (std::vector<double>{5, 6}));
  EXPECT_EQ(values_of(*r), (std::vector<double>{5, 12, 15, 24}));
}

}  // namespace
}  // namespace pexal
