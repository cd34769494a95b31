// The batched matrix product of storages and arrays: against a triple loop
// in double over random shapes and layouts, the worked shape and
// rounding cases, every error with its order, and products issued from many
// threads at once.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/cpu/numeric/ops/matmul.h"
#include "engine/cpu/storage/cpu_storage.h"
#include "testing/arrays.h"
#include "testing/reference_ops.h"
#include "testing/types.h"

namespace pexal {
namespace {

using namespace pexal::testing;

constexpr std::uint64_t kTwoTo(int e) { return std::uint64_t{1} << e; }

// The reference: operand values read through the library's widening (exact)
// into the double-precision product of testing/reference_ops.h.
template <typename T>
Ref reference_matmul(const StridedView<T>& a, const StridedView<T>& b) {
  return ref_matmul(Ref{a.shape, values_of(a)}, Ref{b.shape, values_of(b)});
}

// The product must be a new row-major array equal, element for element, to
// the reference rounded once: to binary32 (exact for the integer data used
// here), then to the element type.
template <typename T>
void expect_matches_reference(const StridedArray<T>& got, const Ref& want, const std::string& what) {
  ASSERT_EQ(got.shape, want.shape) << what;
  ASSERT_EQ(got.strides, row_major_strides(want.shape)) << what;
  ASSERT_EQ(got.offset, 0) << what;
  const std::vector<T> elements = elements_of(got);
  for (std::size_t flat = 0; flat < elements.size(); ++flat) {
    const T expected = library_narrow<T>(want.v[flat]);
    ASSERT_EQ(std::memcmp(&expected, &elements[flat], sizeof(T)), 0)
        << what << " at flat index " << flat << ": " << library_value(elements[flat]) << " vs " << want.v[flat];
  }
}

std::string shapes_text(const Shape& a, const Shape& b) { return format_shape(a) + " @ " + format_shape(b); }

std::vector<double> integers(std::mt19937_64& rng, const Shape& shape, int bound) {
  std::vector<double> v(element_count(shape));
  for (auto& x : v) {
    const int r = static_cast<int>(rng() % static_cast<std::uint64_t>(2 * bound + 1)) - bound;
    x = r;
  }
  return v;
}

// --- randomized comparison ---------------------------------------------------

// Operand layouts: row-major, last two axes swapped in memory (a transposed
// operand), a random axis order (matrices with neither stride 1 among them),
// a view taking every other element of a larger array, and a view of the
// first halves of the rows of a larger array (dense rows with gaps between).
enum class OperandLayout { RowMajor, SwappedMatrixAxes, RandomOrder, Gapped, PaddedRows };

template <typename T>
struct Operand {
  StridedArray<T> owner;  // holds the elements the view reads
  StridedView<T> view;
};

template <typename T>
Operand<T> random_operand(std::mt19937_64& rng, const Shape& shape, int bound) {
  const std::vector<double> values = integers(rng, shape, bound);
  const auto layout = static_cast<OperandLayout>(rng() % 5);
  std::vector<std::size_t> order(shape.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  if (layout == OperandLayout::SwappedMatrixAxes && shape.size() >= 2) {
    std::swap(order[shape.size() - 2], order[shape.size() - 1]);
  } else if (layout == OperandLayout::RandomOrder) {
    std::shuffle(order.begin(), order.end(), rng);
  } else if (layout == OperandLayout::Gapped || layout == OperandLayout::PaddedRows) {
    // A row-major array twice as long on every axis (Gapped: the view reads
    // the elements at even indices, so every stride is at least 2) or on the
    // last axis only (PaddedRows: the view reads the first half of each row).
    const bool gapped = layout == OperandLayout::Gapped;
    Shape big = shape;
    for (std::size_t d = gapped ? 0 : shape.size() - 1; d < big.size(); ++d) big[d] *= 2;
    std::vector<double> big_values(element_count(big), 0.0);
    StridedArray<T> owner = array_of_values<T>(big, big_values);
    StridedView<T> view{owner.buffer.data(), shape, owner.strides};
    if (gapped)
      for (auto& s : view.strides) s *= 2;
    for_each_position(shape, view.strides, 0, [&](std::uint64_t k, std::int64_t pos) {
      owner.buffer.data()[pos] = library_narrow<T>(values[k]);
    });
    return {std::move(owner), std::move(view)};
  }
  StridedArray<T> owner = array_of_values<T>(shape, values, strides_in_order(shape, order));
  StridedView<T> view = view_of(owner);
  return {std::move(owner), std::move(view)};
}

std::uint64_t random_length(std::mt19937_64& rng) { return rng() % 10 == 0 ? 0 : 1 + rng() % 3; }

// Two shapes whose batch parts broadcast (each batch axis is the common
// length or 1 on either side, ranks differ freely) and whose matrices fit.
std::pair<Shape, Shape> random_shapes(std::mt19937_64& rng) {
  const std::size_t rank_a = 2 + rng() % 3, rank_b = 2 + rng() % 3;
  const std::size_t batch_rank = std::max(rank_a, rank_b) - 2;
  Shape batch(batch_rank, 0);
  for (auto& len : batch) len = random_length(rng);
  const auto matrix_length = [&] { return rng() % 12 == 0 ? 0 : 1 + rng() % 6; };
  const std::uint64_t m = matrix_length(), k = matrix_length(), n = matrix_length();
  const auto operand = [&](std::size_t rank, std::uint64_t rows, std::uint64_t cols) {
    Shape s;
    for (std::size_t d = batch_rank - (rank - 2); d < batch_rank; ++d) s.push_back(rng() % 3 == 0 ? 1 : batch[d]);
    s.push_back(rows);
    s.push_back(cols);
    return s;
  };
  Shape a = operand(rank_a, m, k);
  Shape b = operand(rank_b, k, n);
  return {a, b};
}

template <typename T>
class MatmulEveryType : public ::testing::Test {};
TYPED_TEST_SUITE(MatmulEveryType, FloatTypes);

// Integers up to 64 are exact in every type and their sums exact in binary32,
// while the 16-bit sums often exceed what 16 bits hold: each element must be
// the exact sum rounded once.
TYPED_TEST(MatmulEveryType, MatchesReferenceOverShapesLayoutsAndBroadcasts) {
  using T = TypeParam;
  std::mt19937_64 rng(99);
  for (int trial = 0; trial < 400; ++trial) {
    auto [sa, sb] = random_shapes(rng);
    Operand<T> a = random_operand<T>(rng, sa, 64);
    Operand<T> b = random_operand<T>(rng, sb, 64);
    const std::string what = shapes_text(sa, sb) + " strides " + format_strides(a.view.strides) + " and " +
                             format_strides(b.view.strides);
    auto got = MatmulOps<T>::do_matmul(a.view, b.view);
    ASSERT_TRUE(got.ok()) << what << ": " << got.error().message;
    expect_matches_reference(got.value(), reference_matmul(a.view, b.view), what);
  }
}

// --- worked shapes -----------------------------------------------------------

struct ShapeCase {
  Shape a, b, out;
};

const ShapeCase kShapeCases[] = {
    {{2, 3}, {3, 4}, {2, 4}},
    {{2, 1, 2, 3}, {3, 3, 4}, {2, 3, 2, 4}},  // A matrices used 3 times, B matrices twice
    {{2, 3}, {5, 3, 4}, {5, 2, 4}},           // one A matrix against five B matrices
    {{4, 2, 3}, {3, 4}, {4, 2, 4}},
    {{2, 3, 4}, {1, 4, 2}, {2, 3, 2}},
    {{0, 2, 3}, {3, 4}, {0, 2, 4}},  // empty batch: no product at all
    {{0, 3}, {3, 4}, {0, 4}},
    {{2, 3}, {3, 0}, {2, 0}},
    {{2, 0}, {0, 3}, {2, 3}},  // k = 0: all +0.0
    {{3, 2, 0}, {1, 0, 5}, {3, 2, 5}},
    {{1, 1}, {1, 1}, {1, 1}},
};

TYPED_TEST(MatmulEveryType, WorkedShapes) {
  using T = TypeParam;
  std::mt19937_64 rng(7);
  for (const ShapeCase& c : kShapeCases) {
    const auto a = array_of_values<T>(c.a, integers(rng, c.a, 9));
    const auto b = array_of_values<T>(c.b, integers(rng, c.b, 9));
    const CpuStorage sa(a.clone().value()), sb(b.clone().value());
    auto got = sa.matmul(sb);
    ASSERT_TRUE(got.ok()) << shapes_text(c.a, c.b) << ": " << got.error().message;
    ASSERT_EQ(got->dtype(), dtype_of_v<T>);
    ASSERT_EQ(got->shape(), c.out) << shapes_text(c.a, c.b);
    expect_matches_reference(got->template array<T>(), reference_matmul(view_of(a), view_of(b)),
                             shapes_text(c.a, c.b));
  }
}

TEST(Matmul, EmptyInnerLengthGivesPositiveZeros) {
  const CpuStorage a = zeros_storage(DType::F32, {2, 0}), b = zeros_storage(DType::F32, {0, 3});
  auto got = a.matmul(b);
  ASSERT_TRUE(got.ok());
  for (float x : got->array<float>().buffer) EXPECT_EQ(std::signbit(x), false) << x;
  const CpuStorage h = zeros_storage(DType::F16, {2, 0}), g = zeros_storage(DType::F16, {0, 3});
  auto got16 = h.matmul(g);
  ASSERT_TRUE(got16.ok());
  for (F16 x : got16->array<F16>().buffer) EXPECT_EQ(x.bits, 0x0000);
}

// An empty output is complete at once, however long its batch axes.
TEST(Matmul, EmptyOutputWithHugeBatchReturnsAtOnce) {
  const ShapeCase cases[] = {
      {{kTwoTo(40), 0, 5}, {5, 3}, {kTwoTo(40), 0, 3}},
      {{1, 2, 5}, {kTwoTo(40), 5, 0}, {kTwoTo(40), 2, 0}},
  };
  for (const ShapeCase& c : cases) {
    auto got = zeros_storage(DType::F32, c.a).matmul(zeros_storage(DType::F32, c.b));
    ASSERT_TRUE(got.ok()) << shapes_text(c.a, c.b) << ": " << got.error().message;
    EXPECT_EQ(got->shape(), c.out);
    EXPECT_EQ(got->element_count(), 0u);
  }
}

// A transposed operand is read through its swapped strides; the result is
// row-major and the operands keep their values and strides.
TYPED_TEST(MatmulEveryType, TransposedOperand) {
  using T = TypeParam;
  const std::vector<double> va = {1, -2, 3, 4, 5, -6}, vb = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  const CpuStorage stored(array_of_values<T>({3, 2}, va));
  auto transposed = stored.transpose(0, 1);
  ASSERT_TRUE(transposed.ok());
  const CpuStorage& a = transposed.value();
  ASSERT_EQ(a.strides(), (Strides{1, 2}));
  const CpuStorage b(array_of_values<T>({3, 4}, vb));
  const auto a_before = a.clone().value();
  const auto b_before = b.clone().value();

  auto got = a.matmul(b);
  ASSERT_TRUE(got.ok()) << got.error().message;
  expect_matches_reference(got->template array<T>(),
                           reference_matmul(view_of(a.template array<T>()), view_of(b.template array<T>())),
                           "transposed");
  for (const auto* pair : {&a, &b}) {
    const CpuStorage& before = pair == &a ? a_before : b_before;
    EXPECT_EQ(pair->shape(), before.shape());
    EXPECT_EQ(pair->strides(), before.strides());
    const auto& x = pair->template array<T>().buffer;
    const auto& y = before.template array<T>().buffer;
    EXPECT_EQ(std::memcmp(x.data(), y.data(), x.size() * sizeof(T)), 0);
  }
}


// The gradient products read one operand with its last two axes swapped in
// place; through MatmulOps that equals multiplying the transposed contents.
TEST(Matmul, SwappedMatrixAxesViewAsGradientOperand) {
  std::mt19937_64 rng(5);
  const Shape ga{4, 2, 5}, bs{4, 3, 5};
  const auto grad = array_of_values<F16>(ga, integers(rng, ga, 20));
  const auto rhs = array_of_values<F16>(bs, integers(rng, bs, 20));
  const StridedView<F16> rhs_t = matrix_transpose_view(rhs);
  ASSERT_EQ(rhs_t.shape, (Shape{4, 5, 3}));
  auto got = MatmulOps<F16>::do_matmul(view_of(grad), rhs_t);
  ASSERT_TRUE(got.ok());
  expect_matches_reference(got.value(), reference_matmul(view_of(grad), rhs_t), "grad @ rhs^T");
}

// --- 16-bit rounding ---------------------------------------------------------

struct RoundingCase {
  DType dtype;
  std::vector<double> a, b;  // a is 1×len, b is len×1
  float expected;
};

TEST(Matmul, SixteenBitProductsRoundOnce) {
  const RoundingCase cases[] = {
      {DType::F16, {2048, 1, 1}, {1, 1, 1}, 2050.0f},  // step-wise rounding would give 2048
      {DType::BF16, {256, 1, 1}, {1, 1, 1}, 258.0f},   // step-wise rounding would give 256
      {DType::F16, {300}, {300}, INFINITY},            // 90000 is beyond float16
      {DType::BF16, {300}, {300}, 90112.0f},           // 90000 rounded to 8 significant bits
      {DType::F16, {-300}, {300}, -INFINITY},
  };
  for (const RoundingCase& c : cases) {
    const Shape sa{1, c.a.size()}, sb{c.b.size(), 1};
    visit_dtype(c.dtype, [&](auto tag) {
      using T = typename decltype(tag)::type;
      if constexpr (!std::is_same_v<T, bool>) {
        const CpuStorage a(array_of_values<T>(sa, c.a)), b(array_of_values<T>(sb, c.b));
        auto got = a.matmul(b);
        ASSERT_TRUE(got.ok());
        EXPECT_EQ(library_value(got->template array<T>().buffer[0]), c.expected) << debug_name(c.dtype);
      }
    });
  }
}

// A NaN in row i of the left operand makes row i of the product NaN, quiet,
// even when the operand held a signalling pattern; other rows are unaffected.
TEST(Matmul, SixteenBitNaNRowsComeOutQuiet) {
  struct Case {
    DType dtype;
    std::uint16_t signalling, exponent_mask, quiet_bit;
  };
  for (const Case& c : {Case{DType::F16, 0x7C01, 0x7C00, 0x0200}, Case{DType::BF16, 0x7F81, 0x7F80, 0x0040}}) {
    visit_dtype(c.dtype, [&](auto tag) {
      using T = typename decltype(tag)::type;
      if constexpr (!std::is_same_v<T, bool> && !std::is_same_v<T, float>) {
        StridedArray<T> lhs = array_of_values<T>({2, 3}, {1, 0, 2, 1, 2, 3});
        lhs.buffer[1] = T{c.signalling};
        const CpuStorage a(std::move(lhs)), b(array_of_values<T>({3, 2}, {1, 1, 1, 1, 1, 1}));
        auto got = a.matmul(b);
        ASSERT_TRUE(got.ok());
        const auto& out = got->template array<T>().buffer;
        for (int j = 0; j < 2; ++j) {
          EXPECT_EQ(out[j].bits & c.exponent_mask, c.exponent_mask) << debug_name(c.dtype);
          EXPECT_NE(out[j].bits & c.quiet_bit, 0) << debug_name(c.dtype);
          EXPECT_EQ(library_value(out[2 + j]), 6.0) << debug_name(c.dtype);
        }
      }
    });
  }
}

// --- errors ------------------------------------------------------------------

struct ErrorCase {
  DType a_dtype;
  Shape a;
  DType b_dtype;
  Shape b;
  ErrorKind kind;
  std::string message;
};

const char kMismatchPrefix[] = "Tensor DType mismatch during binary execution. Cannot operate between ";
const char kBoolText[] = "Arithmetic operations are not supported for Bool data types. Cast to a numeric type first.";

std::vector<ErrorCase> dtype_error_cases() {
  using D = DType;
  const auto mismatch = [](const char* x, const char* y) { return std::string(kMismatchPrefix) + x + " and " + y + "."; };
  return {
      {D::F32, {2, 3}, D::F16, {3, 4}, ErrorKind::ValueError, mismatch("F32", "F16")},
      {D::BF16, {2, 3}, D::F32, {3, 4}, ErrorKind::ValueError, mismatch("BF16", "F32")},
      {D::F16, {2, 3}, D::BF16, {3, 4}, ErrorKind::ValueError, mismatch("F16", "BF16")},
      {D::F32, {2, 3}, D::Bool, {3, 4}, ErrorKind::ValueError, mismatch("F32", "Bool")},
      {D::Bool, {2, 3}, D::F16, {3, 4}, ErrorKind::ValueError, mismatch("Bool", "F16")},
      {D::Bool, {2, 3}, D::Bool, {3, 4}, ErrorKind::TypeError, kBoolText},
      // Element types are judged before shapes.
      {D::F32, {3}, D::F16, {4}, ErrorKind::ValueError, mismatch("F32", "F16")},
      {D::Bool, {3}, D::Bool, {4, 5}, ErrorKind::TypeError, kBoolText},
  };
}

// Shape failures, the same texts for every float type, in their order: rank,
// then inner length, then batch broadcasting, then the size of the targets;
// an output too large to count or allocate is a MemoryError.
std::vector<ErrorCase> shape_error_cases() {
  const DType any = DType::F32;  // replaced by each float type
  const auto runtime = [&](Shape a, Shape b, std::string text) {
    return ErrorCase{any, std::move(a), any, std::move(b), ErrorKind::RuntimeError, std::move(text)};
  };
  const auto memory = [&](Shape a, Shape b) {
    return ErrorCase{any, std::move(a), any, std::move(b), ErrorKind::MemoryError, ""};
  };
  return {
      runtime({3}, {2, 3, 4}, "Matmul requires at least 2D tensors. A: 1D, B: 3D"),
      runtime({3}, {4}, "Matmul requires at least 2D tensors. A: 1D, B: 1D"),
      runtime({}, {2, 2}, "Matmul requires at least 2D tensors. A: 0D, B: 2D"),
      runtime({2, 2}, {5}, "Matmul requires at least 2D tensors. A: 2D, B: 1D"),
      runtime({2, 3}, {4, 5}, "Matrix inner dimensions mismatch for matmul: 3 vs 4"),
      runtime({2, 3, 4}, {5, 5, 6}, "Matrix inner dimensions mismatch for matmul: 4 vs 5"),
      runtime({2, 3, 4}, {3, 4, 5}, "Shape mismatch: cannot broadcast [2] and [3]"),
      runtime({2, 7, 3, 4}, {3, 4, 5}, "Shape mismatch: cannot broadcast [2, 7] and [3]"),
      runtime({kTwoTo(31), 1, 0, 2}, {1, kTwoTo(33), 2, 0},
              "Broadcast failed for A to [2147483648, 8589934592, 0, 2]"),
      memory({kTwoTo(32), 0}, {0, kTwoTo(32)}),  // 2^64 output elements
      memory({kTwoTo(31), 0}, {0, kTwoTo(31)}),  // 2^62 elements: 2^64 bytes
      memory({kTwoTo(31), 0}, {0, kTwoTo(30)}),  // 2^63 bytes: no such allocation
  };
}

void expect_error(const Result<CpuStorage>& got, const ErrorCase& c) {
  const std::string what = std::string(debug_name(c.a_dtype)) + " " + format_shape(c.a) + " @ " +
                           std::string(debug_name(c.b_dtype)) + " " + format_shape(c.b);
  ASSERT_FALSE(got.ok()) << what;
  EXPECT_EQ(got.error().kind, c.kind) << what << ": " << got.error().message;
  if (!c.message.empty()) {
    EXPECT_EQ(got.error().message, c.message) << what;
  }
}

TEST(Matmul, ElementTypeErrors) {
  for (const ErrorCase& c : dtype_error_cases())
    expect_error(zeros_storage(c.a_dtype, c.a).matmul(zeros_storage(c.b_dtype, c.b)), c);
}

TEST(Matmul, ShapeErrorsForEveryFloatType) {
  for (DType dtype : kFloatDTypes)
    for (ErrorCase c : shape_error_cases()) {
      c.a_dtype = c.b_dtype = dtype;
      expect_error(zeros_storage(dtype, c.a).matmul(zeros_storage(dtype, c.b)), c);
    }
}

// B's target is refused only when A's is accepted; views with stride 0 stand
// in for operands whose stored size would not fit in memory.
TEST(Matmul, TargetOfBTooLarge) {
  const float one = 1.0f;
  const StridedView<float> a{&one, {kTwoTo(31), 1, 0, 1}, {0, 0, 0, 0}};
  const StridedView<float> b{&one, {1, kTwoTo(31), 1, 4}, {0, 0, 0, 0}};
  auto got = internal_linalg_matmul(a, b);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().kind, ErrorKind::RuntimeError);
  EXPECT_EQ(got.error().message, "Broadcast failed for B to [2147483648, 2147483648, 1, 4]");
}

// --- threads -----------------------------------------------------------------

bool same_storage(const CpuStorage& x, const CpuStorage& y) {
  if (x.dtype() != y.dtype() || x.shape() != y.shape() || x.strides() != y.strides()) return false;
  return std::visit(
      [&](const auto& ax) {
        using A = std::decay_t<decltype(ax)>;
        const auto& bx = std::get<A>(y.variant());
        return ax.buffer.size() == bx.buffer.size() &&
               std::memcmp(ax.buffer.data(), bx.buffer.data(), ax.buffer.size() * sizeof(ax.buffer[0])) == 0;
      },
      x.variant());
}

// Eight threads multiply at once and every product must equal, bit for bit,
// the one computed alone: a GEMM that shares scratch state between callers
// gives wrong products here.
TEST(Matmul, ConcurrentProductsEqualSingleThreadResults) {
  std::mt19937_64 rng(2024);
  std::uniform_real_distribution<double> uniform(-1.0, 1.0);
  const auto random_values = [&](const Shape& s) {
    std::vector<double> v(element_count(s));
    for (auto& x : v) x = uniform(rng);
    return v;
  };
  struct Pair {
    CpuStorage a, b;
  };
  std::vector<Pair> pairs;
  const std::vector<std::pair<Shape, Shape>> shapes = {
      {{7, 5}, {5, 3}},      {{64, 64}, {64, 64}},       {{100, 37}, {37, 120}},
      {{3, 50, 60}, {60, 40}}, {{256, 256}, {256, 256}}, {{2, 1, 30, 33}, {3, 33, 17}},
  };
  for (const auto& [sa, sb] : shapes) {
    pairs.push_back({CpuStorage(array_of_values<float>(sa, random_values(sa))),
                     CpuStorage(array_of_values<float>(sb, random_values(sb)))});
    // The same shapes with the right operand stored column-major, and in float16.
    std::vector<std::size_t> swapped(sb.size());
    std::iota(swapped.begin(), swapped.end(), std::size_t{0});
    std::swap(swapped[swapped.size() - 2], swapped[swapped.size() - 1]);
    pairs.push_back({CpuStorage(array_of_values<float>(sa, random_values(sa))),
                     CpuStorage(array_of_values<float>(sb, random_values(sb), strides_in_order(sb, swapped)))});
    pairs.push_back({CpuStorage(array_of_values<F16>(sa, random_values(sa))),
                     CpuStorage(array_of_values<F16>(sb, random_values(sb)))});
  }
  // Matrices with neither stride 1, which the GEMM must copy into scratch.
  const Shape packed_a{3, 50, 60}, packed_b{60, 45};
  pairs.push_back({CpuStorage(array_of_values<float>(packed_a, random_values(packed_a), strides_in_order(packed_a, {1, 2, 0}))),
                   CpuStorage(array_of_values<float>(packed_b, random_values(packed_b)))});
  std::vector<CpuStorage> alone;
  for (const Pair& p : pairs) {
    auto r = p.a.matmul(p.b);
    ASSERT_TRUE(r.ok());
    alone.push_back(std::move(r).value());
  }

  constexpr int kThreads = 8;
  constexpr int kRounds = 6;
  std::atomic<int> wrong{0}, failed{0}, done{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      while (!go.load(std::memory_order_acquire)) {
      }
      for (int round = 0; round < kRounds; ++round)
        for (std::size_t i = 0; i < pairs.size(); ++i) {
          const std::size_t at = (i * 7 + static_cast<std::size_t>(t) * 5 + static_cast<std::size_t>(round)) %
                                 pairs.size();
          auto r = pairs[at].a.matmul(pairs[at].b);
          if (!r.ok()) {
            failed.fetch_add(1);
          } else if (!same_storage(r.value(), alone[at])) {
            wrong.fetch_add(1);
          }
          done.fetch_add(1);
        }
    });
  }
  go.store(true, std::memory_order_release);
  for (auto& th : threads) th.join();
  EXPECT_EQ(done.load(), kThreads * kRounds * static_cast<int>(pairs.size()));
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0) << "of " << done.load() << " products";
}

}  // namespace
}  // namespace pexal
