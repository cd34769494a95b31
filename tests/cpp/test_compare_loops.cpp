// The comparison loops against a double-precision oracle: every 16-bit pattern
// against a table of edge patterns through each walk, lengths around the block
// size, and walks of many axes in both memory orders.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "testing/compare.h"
#include "testing/types.h"

namespace pexal::testing {
namespace {

// ---------------------------------------------------------------------------
// Oracle checks.

// Decoded values of all 65,536 patterns, so the oracle stays cheap.
template <typename T>
const std::vector<double>& decoded16() {
  static const std::vector<double> table = [] {
    std::vector<double> v(65536);
    for (std::uint32_t p = 0; p < 65536; ++p) v[p] = reference_value16(static_cast<std::uint16_t>(p), exp_bits_of<T>());
    return v;
  }();
  return table;
}

template <typename T>
double oracle_value(T x) {
  if constexpr (std::is_same_v<T, F16> || std::is_same_v<T, BF16>) return decoded16<T>()[x.bits];
  else return reference_value(x);
}

template <typename T>
std::string show(T x) {
  if constexpr (std::is_same_v<T, F16> || std::is_same_v<T, BF16>) return hex16(x.bits);
  else return std::to_string(reference_value(x));
}

// Checks every result element against the oracle applied to the left and right
// elements at the same logical position.
template <typename T>
void expect_oracle(const StridedArray<bool>& result, const std::vector<T>& left, const std::vector<T>& right,
                   Cmp cmp, const std::string& label) {
  const std::vector<int> got = logical_bits(result);
  ASSERT_EQ(got.size(), left.size()) << label;
  ASSERT_EQ(right.size(), left.size()) << label;
  int reported = 0;
  for (std::size_t k = 0; k < got.size() && reported < 5; ++k) {
    const bool want = ieee(cmp, oracle_value(left[k]), oracle_value(right[k]));
    if (got[k] != static_cast<int>(want)) {
      ADD_FAILURE() << label << ": " << show(left[k]) << " " << symbol_of(cmp) << " " << show(right[k])
                    << " gave " << got[k] << " at logical position " << k;
      ++reported;
    }
  }
}

// Runs the tensor-tensor kernel for every operator on (l, r) and checks it
// against the oracle over the broadcast views.
template <typename T>
void check_pair(const StridedArray<T>& l, const StridedArray<T>& r, const std::string& label) {
  auto views = broadcast_tensors(l, r);
  ASSERT_TRUE(views.ok()) << label;
  const std::vector<T> left = elements_of(views->a);
  const std::vector<T> right = elements_of(views->b);
  for_each_op([&](auto op) {
    using Op = decltype(op);
    auto out = compare::compare_arrays<Op, T>(l, r);
    ASSERT_TRUE(out.ok()) << label;
    EXPECT_EQ(out->shape, views->a.shape) << label;
    expect_oracle(*out, left, right, cmp_of<Op>(), label + " " + Op::symbol);
  });
}

// Runs the tensor-number kernel for every operator and checks it against the
// oracle; the result must keep the operand's shape.
template <typename T>
void check_scalar(const StridedArray<T>& a, T s, const std::string& label) {
  const std::vector<T> left = elements_of(a);
  const std::vector<T> right(left.size(), s);
  for_each_op([&](auto op) {
    using Op = decltype(op);
    auto out = compare::map_scalar_compare<Op, T>(a, s);
    ASSERT_TRUE(out.ok()) << label;
    EXPECT_EQ(out->shape, a.shape) << label;
    expect_oracle(*out, left, right, cmp_of<Op>(), label + " " + Op::symbol + " " + show(s));
  });
}

// ---------------------------------------------------------------------------
// Every 16-bit pattern against the edge table.

template <typename T>
class Exhaustive16 : public ::testing::Test {
 protected:
  static std::vector<T> all_patterns() {
    std::vector<T> v(65536);
    for (std::uint32_t p = 0; p < 65536; ++p) v[p] = T{static_cast<std::uint16_t>(p)};
    return v;
  }
  static std::vector<T> edges() {
    std::vector<T> v;
    for (auto p : edge_patterns16(exp_bits_of<T>())) v.push_back(T{p});
    return v;
  }
};
TYPED_TEST_SUITE(Exhaustive16, SixteenBitTypes);

TYPED_TEST(Exhaustive16, TensorTensorThroughEveryWalk) {
  using T = TypeParam;
  const std::vector<T> all = this->all_patterns();
  const std::vector<T> edges = this->edges();
  const std::uint64_t n = all.size(), m = edges.size();

  // Both operands contiguous: one flat run, every pair of (pattern, edge).
  std::vector<T> lhs, rhs;
  for (std::uint64_t j = 0; j < m; ++j) {
    lhs.insert(lhs.end(), all.begin(), all.end());
    rhs.insert(rhs.end(), n, edges[j]);
  }
  check_pair(make_array<T>({n * m}, lhs), make_array<T>({n * m}, rhs), "flat");

  // A constant on the right of each row, then on the left of each row (rows
  // longer than a block, so both the blocks and the remainder run).
  check_pair(make_array<T>({1, n}, all), make_array<T>({m, 1}, edges), "right constant");
  std::vector<T> tiled;
  for (int k = 0; k < 3; ++k) tiled.insert(tiled.end(), edges.begin(), edges.end());
  check_pair(make_array<T>({n, 1}, all), make_array<T>({3 * m}, tiled), "left constant");

  // A transposed left operand: against a row-major one the rows are strided;
  // against a broadcast row the result is column-major and each column meets a
  // constant.
  const StridedArray<T> transposed = swapped(make_array<T>({256, 256}, all), 0, 1);
  std::vector<T> cycled(n);
  for (std::uint64_t k = 0; k < n; ++k) cycled[k] = edges[k % m];
  check_pair(transposed, make_array<T>({256, 256}, cycled), "transposed vs row-major");
  std::vector<T> row(cycled.begin(), cycled.begin() + 256);
  check_pair(transposed, make_array<T>({256}, row), "transposed vs broadcast row");
}

TYPED_TEST(Exhaustive16, ScalarThroughEveryWalk) {
  using T = TypeParam;
  const std::vector<T> all = this->all_patterns();
  const StridedArray<T> flat = make_array<T>({65536}, all);
  const StridedArray<T> transposed = swapped(make_array<T>({256, 256}, all), 0, 1);
  // Not dense: every second element, and rows of 256 with gaps between them.
  std::vector<T> spread(2 * all.size(), T{0x7E00});
  for (std::size_t k = 0; k < all.size(); ++k) spread[2 * k] = all[k];
  const StridedArray<T> every_second = array_over<T>({65536}, {2}, 0, spread);
  const StridedArray<T> gapped_rows = array_over<T>({256, 256}, {512, 1}, 0, spread);
  for (T s : this->edges()) {
    check_scalar(flat, s, "flat");
    check_scalar(transposed, s, "transposed");
    check_scalar(every_second, s, "every second");
    check_scalar(gapped_rows, s, "gapped rows");
  }
}

// ---------------------------------------------------------------------------
// Lengths around the block size, for every element type and every walk.

template <typename T>
T random_element(std::mt19937& rng);

template <>
float random_element<float>(std::mt19937& rng) {
  static const float specials[] = {0.0f, -0.0f, 1.0f, -1.0f, 1.5f, -2.0f,
                                   std::numeric_limits<float>::min(),
                                   std::numeric_limits<float>::denorm_min(),
                                   -std::numeric_limits<float>::denorm_min(),
                                   std::numeric_limits<float>::max(),
                                   -std::numeric_limits<float>::max(),
                                   std::numeric_limits<float>::infinity(),
                                   -std::numeric_limits<float>::infinity(),
                                   std::numeric_limits<float>::quiet_NaN(),
                                   -std::numeric_limits<float>::quiet_NaN()};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(specials) - 1);
  return specials[pick(rng)];
}
template <typename T16>
T16 random_element16(std::mt19937& rng) {
  static const std::vector<std::uint16_t> edges = edge_patterns16(exp_bits_of<T16>());
  std::uniform_int_distribution<std::size_t> pick(0, edges.size() - 1);
  return T16{edges[pick(rng)]};
}
template <>
F16 random_element<F16>(std::mt19937& rng) { return random_element16<F16>(rng); }
template <>
BF16 random_element<BF16>(std::mt19937& rng) { return random_element16<BF16>(rng); }
template <>
bool random_element<bool>(std::mt19937& rng) { return (rng() & 1) != 0; }

template <typename T>
std::vector<T> random_elements(std::mt19937& rng, std::size_t n) {
  std::vector<T> v(n);
  for (std::size_t k = 0; k < n; ++k) v[k] = random_element<T>(rng);
  return v;
}

template <typename T>
class Lengths : public ::testing::Test {};
TYPED_TEST_SUITE(Lengths, AllElementTypes);

// Operands of few elements out of a small value set: equal pairs occur often.
TYPED_TEST(Lengths, EveryWalkAgreesAroundTheBlockSize) {
  using T = TypeParam;
  std::mt19937 rng(7);
  const std::size_t block = compare::Block<compare::Lt, T>::size;
  for (std::size_t n : {std::size_t{1}, std::size_t{3}, std::size_t{8}, block - 1, block, block + 1,
                        2 * block - 1, 2 * block + 5, 4 * block + 3}) {
    const std::string len = "n=" + std::to_string(n);
    // Unaligned starts: the first element sits one place into its buffer.
    std::vector<T> lm = random_elements<T>(rng, n + 1), rm = random_elements<T>(rng, n + 1);
    const StridedArray<T> l = array_over<T>({n}, {1}, 1, lm);
    const StridedArray<T> r = array_over<T>({n}, {1}, 1, rm);
    const StridedArray<T> one = array_over<T>({}, {}, 0, random_elements<T>(rng, 1));
    check_pair(l, r, "runs " + len);
    check_pair(l, one, "right constant " + len);
    check_pair(one, r, "left constant " + len);
    // A reversed right operand takes the strided row.
    check_pair(l, array_over<T>({n}, {-1}, static_cast<std::int64_t>(n), rm), "reversed " + len);

    if constexpr (!std::is_same_v<T, bool>) {
      // Rows of n at unit stride with gaps between them: the strided walk.
      const StridedArray<T> rows = array_over<T>({3, n}, {static_cast<std::int64_t>(n) + 2, 1}, 0,
                                                 random_elements<T>(rng, 3 * n + 4));
      for (int k = 0; k < 4; ++k) {
        const T s = random_element<T>(rng);
        check_scalar(l, s, "contiguous " + len);
        check_scalar(rows, s, "gapped rows " + len);
      }
    }
  }
}

// Builds tuned for a vector extension replace the float32 block; the portable
// one, used everywhere else, must give the same bytes.
TEST(CompareBlocks, PortableFloatBlockMatchesTheOracle) {
  std::mt19937 rng(5);
  for_each_op([&](auto op) {
    using Op = decltype(op);
    using B = compare::PortableBlock<Op, float>;
    for (int round = 0; round < 20; ++round) {
      const std::vector<float> a = random_elements<float>(rng, B::size), b = random_elements<float>(rng, B::size);
      float s = random_element<float>(rng);
      while (std::isnan(s)) s = random_element<float>(rng);
      std::vector<std::uint8_t> pair(B::size), with(B::size);
      B::pair(pair.data(), a.data(), b.data());
      B::with(with.data(), a.data(), s);
      const std::vector<int> want_pair = oracle_bits(cmp_of<Op>(), a, b);
      const std::vector<int> want_with = oracle_bits(cmp_of<Op>(), a, std::vector<float>(B::size, s));
      EXPECT_EQ(std::vector<int>(pair.begin(), pair.end()), want_pair) << Op::symbol;
      EXPECT_EQ(std::vector<int>(with.begin(), with.end()), want_with) << Op::symbol << " " << s;
    }
  });
}

// ---------------------------------------------------------------------------
// Walks over six axes, in both memory orders and with broadcasting.

template <typename T>
StridedArray<T> column_major_array(const Shape& shape, std::mt19937& rng) {
  return array_over<T>(shape, col_major_strides(shape), 0, random_elements<T>(rng, element_count(shape)));
}

TYPED_TEST(Lengths, WalksOverManyAxes) {
  using T = TypeParam;
  std::mt19937 rng(11);
  const Shape shape = {2, 3, 4, 1, 5, 3};
  const std::uint64_t count = element_count(shape);

  // Both column-major: one flat pass and a column-major result.
  const StridedArray<T> cl = column_major_array<T>(shape, rng);
  const StridedArray<T> cr = column_major_array<T>(shape, rng);
  check_pair(cl, cr, "column-major pair");
  auto out = compare::compare_arrays<compare::Lt, T>(cl, cr);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->strides, col_major_strides(shape));

  // Axes permuted (dense in no order the result can share) against a
  // broadcast operand, and a column-major operand against a broadcast one.
  const StridedArray<T> permuted =
      swapped(swapped(make_array<T>({5, 3, 4, 1, 2, 3}, random_elements<T>(rng, count)), 0, 4), 1, 5);
  const StridedArray<T> broadcast = make_array<T>({2, 1, 4, 1, 5, 1}, random_elements<T>(rng, 40));
  check_pair(permuted, broadcast, "permuted vs broadcast");
  check_pair(broadcast, permuted, "broadcast vs permuted");
  check_pair(cl, column_major_array<T>({2, 1, 4, 1, 5, 1}, rng), "column-major vs broadcast");
  check_pair(cl, make_array<T>({3}, random_elements<T>(rng, 3)), "column-major vs last axis");

  if constexpr (!std::is_same_v<T, bool>) {
    const T s = random_element<T>(rng);
    check_scalar(permuted, s, "permuted");
    // Permuted and with gaps: not dense, walked in logical order.
    const StridedArray<T> gapped = array_over<T>({2, 3, 4, 1, 5, 3}, {3, 1, 100, 7, 20, 6}, 0,
                                                 random_elements<T>(rng, 500));
    check_scalar(gapped, s, "gapped");
  }
}

// ---------------------------------------------------------------------------
// Worked cases of the element rules.

struct PatternCase {
  std::uint16_t x, y;
  Cmp cmp;
  bool want;
};

template <typename T>
void expect_pattern_cases(const std::vector<PatternCase>& cases) {
  for (const auto& c : cases) {
    const auto l = make_array<T>({}, {T{c.x}});
    const auto r = make_array<T>({}, {T{c.y}});
    for_each_op([&](auto op) {
      using Op = decltype(op);
      if (cmp_of<Op>() != c.cmp) return;
      auto out = compare::compare_arrays<Op, T>(l, r);
      ASSERT_TRUE(out.ok());
      EXPECT_EQ(logical_bits(*out), std::vector<int>{c.want}) << hex16(c.x) << " " << Op::symbol << " " << hex16(c.y);
      auto scalar = compare::map_scalar_compare<Op, T>(l, T{c.y});
      ASSERT_TRUE(scalar.ok());
      EXPECT_EQ(logical_bits(*scalar), std::vector<int>{c.want}) << hex16(c.x) << " " << Op::symbol << " s=" << hex16(c.y);
    });
  }
}

TEST(CompareRule, HalfPatternCases) {
  expect_pattern_cases<F16>({
      {0x7C01, 0x7C01, Cmp::Eq, false}, {0x7E00, 0x3C00, Cmp::Gt, false}, {0xFE00, 0x3C00, Cmp::Lt, false},
      {0x3C00, 0x7E00, Cmp::Le, false}, {0x0000, 0x8000, Cmp::Eq, true},  {0x8000, 0x0000, Cmp::Ge, true},
      {0x8000, 0x0000, Cmp::Lt, false}, {0x7C00, 0x7C00, Cmp::Eq, true},  {0xFC00, 0x7C00, Cmp::Lt, true},
      {0xFC00, 0xFBFF, Cmp::Lt, true},  {0x0001, 0x0000, Cmp::Gt, true},  {0x8001, 0x8000, Cmp::Lt, true},
      {0x8001, 0x0001, Cmp::Lt, true},  {0xC000, 0xBC00, Cmp::Lt, true},  {0xBC00, 0xC000, Cmp::Le, false},
      {0x3C00, 0xBC00, Cmp::Gt, true},  {0xBC00, 0x3C00, Cmp::Eq, false}, {0x7C00, 0x7BFF, Cmp::Gt, true},
  });
}

TEST(CompareRule, BFloatPatternCases) {
  expect_pattern_cases<BF16>({
      {0x7F81, 0x7F81, Cmp::Eq, false}, {0x7FC0, 0x3F80, Cmp::Ge, false}, {0xFFC0, 0xFFC0, Cmp::Le, false},
      {0x7F80, 0x7F80, Cmp::Eq, true},  {0xFF80, 0x7F80, Cmp::Lt, true},  {0x8000, 0x0000, Cmp::Le, true},
      {0xC000, 0xBF80, Cmp::Lt, true},  {0x0001, 0x8001, Cmp::Gt, true},  {0x7F80, 0x7F7F, Cmp::Gt, true},
  });
}

TEST(CompareRule, BoolOrdersFalseBeforeTrue) {
  const auto l = make_array<bool>({4}, {false, false, true, true});
  const auto r = make_array<bool>({4}, {false, true, false, true});
  const std::vector<std::pair<Cmp, std::vector<int>>> table = {
      {Cmp::Eq, {1, 0, 0, 1}}, {Cmp::Ge, {1, 0, 1, 1}}, {Cmp::Gt, {0, 0, 1, 0}},
      {Cmp::Le, {1, 1, 0, 1}}, {Cmp::Lt, {0, 1, 0, 0}},
  };
  for_each_op([&](auto op) {
    using Op = decltype(op);
    auto out = compare::compare_arrays<Op, bool>(l, r);
    ASSERT_TRUE(out.ok());
    for (const auto& [cmp, want] : table) {
      if (cmp == cmp_of<Op>()) {
        EXPECT_EQ(logical_bits(*out), want) << Op::symbol;
      }
    }
  });
}

}  // namespace
}  // namespace pexal::testing
