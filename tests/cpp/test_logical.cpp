// Logical operations of storages: truth tables through broadcasting, the
// errors, shapes and memory order of results, and logical not.
#include <gtest/gtest.h>

#include <random>

#include "testing/arrays.h"

namespace pexal {
namespace {

using namespace pexal::testing;

using Method = Result<CpuStorage> (CpuStorage::*)(const CpuStorage&) const;
// Ties each binary logical method to a plain bool rule, so the tests call the storage through a
// member pointer and compute the expected value by applying the rule to the same inputs.
struct OpInfo {
  const char* name;
  Method method;
  bool (*rule)(bool, bool);
};
// The order here (or, and, xor) matches the rows of want in the truth-table test, which are
// indexed by position in this array.
const OpInfo kOps[] = {
    {"or", &CpuStorage::logical_or, [](bool a, bool b) { return a || b; }},
    {"and", &CpuStorage::logical_and, [](bool a, bool b) { return a && b; }},
    {"xor", &CpuStorage::logical_xor, [](bool a, bool b) { return a != b; }},
};

// The values are given as doubles, 1 or 0. Without strides the layout is whatever
// storage_of_values picks by default.
CpuStorage bools(const Shape& shape, const std::vector<double>& v, std::optional<Strides> strides = std::nullopt) {
  return storage_of_values(DType::Bool, shape, v, std::move(strides));
}

// [1, 0] against [[1], [0]] meets every pair of values once.
TEST(Logical, TruthTablesThroughBroadcasting) {
  const CpuStorage self = bools({2}, {1, 0});
  const CpuStorage other = bools({2, 1}, {1, 0});
  // Element (i, j) of the row-major [2, 2] result combines self[j] with other[i]. For or, (0, 1)
  // is 0||1 = 1 and (1, 1) is 0||0 = 0, giving {1, 1, 1, 0}. For and only (0, 0) is 1, and xor is
  // 1 only where the two values differ.
  const std::vector<double> want[] = {{1, 1, 1, 0}, {1, 0, 0, 0}, {0, 1, 1, 0}};
  for (std::size_t i = 0; i < std::size(kOps); ++i) {
    auto r = (self.*kOps[i].method)(other);
    ASSERT_TRUE(r.ok()) << kOps[i].name;
    EXPECT_EQ(r->dtype(), DType::Bool);
    EXPECT_EQ(r->shape(), (Shape{2, 2}));
    EXPECT_EQ(values_of(*r), want[i]) << kOps[i].name;
  }
}

// With identical operands, xor gives all zeros, while or and and return the operand's own values.
TEST(Logical, WithItself) {
  const CpuStorage s = bools({5}, {1, 0, 0, 1, 1});
  EXPECT_EQ(values_of(*s.logical_xor(s)), (std::vector<double>{0, 0, 0, 0, 0}));
  EXPECT_EQ(values_of(*s.logical_or(s)), values_of(s));
  EXPECT_EQ(values_of(*s.logical_and(s)), values_of(s));
}

// The later cases pair a wrong element type with shapes that also cannot broadcast. They check
// that the Bool-only message is reported instead of the shape mismatch.
TEST(Logical, ErrorsElementTypesBeforeShapes) {
  const std::string kOnlyBool = "Logical operations are only supported for Bool data types.";
  struct Case {
    DType left;
    Shape left_shape;
    DType right;
    Shape right_shape;
    std::string message;
  };
  const Case cases[] = {
      {DType::Bool, {2}, DType::F32, {2}, kOnlyBool},
      {DType::F32, {2}, DType::Bool, {2}, kOnlyBool},
      {DType::F32, {2}, DType::F32, {2}, kOnlyBool},
      {DType::BF16, {2}, DType::Bool, {3}, kOnlyBool},
      {DType::Bool, {2}, DType::F16, {3}, kOnlyBool},
      {DType::Bool, {2}, DType::Bool, {3}, "Shape mismatch: cannot broadcast [2] and [3]"},
      {DType::Bool, {3}, DType::Bool, {2, 2}, "Shape mismatch: cannot broadcast [3] and [2, 2]"},
  };
  for (const OpInfo& op : kOps) {
    for (const Case& c : cases) {
      // The operands hold zeros; only their types and shapes decide the error.
      const CpuStorage a = storage_of_values(c.left, c.left_shape, std::vector<double>(element_count(c.left_shape)));
      const CpuStorage b = storage_of_values(c.right, c.right_shape, std::vector<double>(element_count(c.right_shape)));
      auto r = (a.*op.method)(b);
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, ErrorKind::RuntimeError) << op.name;
      EXPECT_EQ(r.error().message, c.message) << op.name;
    }
  }
}

// Shapes and memory order of results, values against the rule on logical
// indices; the long cases run the vector loops with their tails.
TEST(Logical, ShapesLayoutsAndValues) {
  struct Case {
    Shape a_shape;
    Strides a_strides;
    Shape b_shape;
    Strides b_strides;
    Shape out_shape;
    Strides out_strides;
  };
  // The cases are scalars, a scalar against a vector, and a zero-length axis against length 1
  // giving length 0. Then come column-major operands keeping {1, 3}, and mixed layouts giving
  // row-major {2, 1}. Last are 1001 and 37×41 elements, and [37, 1] against [1, 41] broadcasting
  // to a row-major [37, 41].
  const Case cases[] = {
      {{}, {}, {}, {}, {}, {}},
      {{}, {}, {3}, {1}, {3}, {1}},
      {{0}, {0}, {1}, {1}, {0}, {0}},
      {{3, 2}, {1, 3}, {3, 2}, {1, 3}, {3, 2}, {1, 3}},
      {{3, 2}, {1, 3}, {3, 2}, {2, 1}, {3, 2}, {2, 1}},
      {{1001}, {1}, {1001}, {1}, {1001}, {1}},
      {{37, 41}, {41, 1}, {37, 41}, {1, 37}, {37, 41}, {41, 1}},
      {{37, 1}, {1, 1}, {1, 41}, {41, 1}, {37, 41}, {41, 1}},
  };
  // The fixed seed makes failures repeat; each operand value is one random bit.
  std::mt19937 rng(11);
  for (const OpInfo& op : kOps) {
    for (const Case& c : cases) {
      std::vector<double> av(element_count(c.a_shape)), bv(element_count(c.b_shape));
      for (auto& v : av) v = rng() & 1;
      for (auto& v : bv) v = rng() & 1;
      auto r = (bools(c.a_shape, av, c.a_strides).*op.method)(bools(c.b_shape, bv, c.b_strides));
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->shape(), c.out_shape);
      EXPECT_EQ(r->strides(), c.out_strides) << op.name;
      // Index arithmetic for the broadcast of at most two axes used above.
      const auto got = values_of(*r);
      const Shape& o = c.out_shape;
      // For a scalar result cols is 1, so flat index k splits into i = k and j = 0.
      const std::uint64_t cols = o.empty() ? 1 : o.back();
      for (std::size_t k = 0; k < got.size(); ++k) {
        // Maps the output's flat index k to the operand's flat index, using 0 on any axis of
        // length 1. For a [37, 1] operand with cols 41, k = 83 gives i = 2, j = 1 and reads v[2*1
        // + 0] = v[2].
        auto pick = [&](const std::vector<double>& v, const Shape& s) {
          if (s.empty()) return v[0];
          const std::uint64_t i = k / cols, j = k % cols;
          if (s.size() == 1) return v[s[0] == 1 ? 0 : j];
          return v[(s[0] == 1 ? 0 : i) * s[1] + (s[1] == 1 ? 0 : j)];
        };
        const bool want = op.rule(pick(av, c.a_shape) != 0, pick(bv, c.b_shape) != 0);
        ASSERT_EQ(got[k], want ? 1.0 : 0.0) << op.name << " element " << k;
      }
    }
  }
}

TEST(LogicalNot, NegatesAndKeepsLayout) {
  auto r = bools({3}, {1, 0, 1}).logical_not();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(values_of(*r), (std::vector<double>{0, 1, 0}));

  // A [0, 2] input has no elements but keeps its shape through the negation.
  auto empty = bools({0, 2}, {}).logical_not();
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->shape(), (Shape{0, 2}));
  EXPECT_EQ(empty->element_count(), 0u);

  // The column-major input's strides {1, 3} carry over to the result. Values are compared in
  // logical order, each one flipped.
  auto t = bools({3, 2}, {1, 0, 0, 0, 1, 1}, Strides{1, 3}).logical_not();
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->strides(), (Strides{1, 3}));
  EXPECT_EQ(values_of(*t), (std::vector<double>{0, 1, 1, 1, 0, 0}));

  std::vector<double> many(999);
  // (i*7 % 5) < 2 makes an irregular 0/1 pattern: i = 0 gives 0, so 1; i = 1 gives 2, so 0. With
  // 999 elements a long loop and its tail both run.
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = (i * 7 % 5) < 2;
  auto m = bools({many.size()}, many).logical_not();
  ASSERT_TRUE(m.ok());
  const auto got = values_of(*m);
  for (std::size_t i = 0; i < many.size(); ++i) ASSERT_EQ(got[i], 1.0 - many[i]) << i;
}

TEST(LogicalNot, StorageRejectsFloatTypes) {
  // Each float type gets the same RuntimeError, whose text differs from the binary operations'
  // message.
  for (DType d : {DType::F32, DType::F16, DType::BF16}) {
    auto r = storage_of_values(d, {2}, {1, 0}).logical_not();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::RuntimeError);
    EXPECT_EQ(r.error().message, "Logical NOT is only supported for Bool data type.");
  }
}

}  // namespace
}  // namespace pexal
