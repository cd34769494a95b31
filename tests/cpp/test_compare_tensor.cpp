// Tensor comparisons: Bool results without node id or gradients whatever the
// operands, operands left as they were, errors passed on unchanged.
#include <gtest/gtest.h>

#include "tensor/core/tensor.h"
#include "testing/compare.h"

namespace pexal::testing {
namespace {

// Pairs each oracle operator with its tensor-to-tensor function and its tensor-to-number member,
// so every test can run all five comparisons in one loop and check each against ieee().
struct TensorOp {
  Cmp cmp;
  Result<Tensor> (*tensor)(const Tensor&, const Tensor&);
  Result<Tensor> (Tensor::*scalar)(float) const;
};
const TensorOp kOps[] = {
    {Cmp::Eq, &Tensor::eq, &Tensor::scalar_eq}, {Cmp::Ge, &Tensor::ge, &Tensor::scalar_ge},
    {Cmp::Gt, &Tensor::gt, &Tensor::scalar_gt}, {Cmp::Le, &Tensor::le, &Tensor::scalar_le},
    {Cmp::Lt, &Tensor::lt, &Tensor::scalar_lt},
};

template <typename T>
Tensor tensor(Shape shape, std::vector<T> values, bool requires_grad) {
  // When requires_grad is set, the fixed node id {3, 7} and the flag are added so later checks can
  // tell that results do not inherit them and operands are not altered.
  Tensor t = Tensor::constant(make_storage(CpuStorage(make_array<T>(std::move(shape), values))));
  if (requires_grad) {
    t.node_id = NodeId{3, 7};
    t.requires_grad = true;
  }
  return t;
}

// ASSERT on the dtype comes before array<bool>() so a wrong dtype stops here instead of reading
// the storage as bools.
void expect_constant_bool(const Result<Tensor>& r, const std::vector<int>& want) {
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_FALSE(r->node_id.has_value());
  EXPECT_FALSE(r->requires_grad);
  // A count of one shows the result owns fresh storage rather than sharing an operand's.
  EXPECT_EQ(r->storage.use_count(), 1);
  ASSERT_EQ(r->storage->dtype(), DType::Bool);
  EXPECT_EQ(logical_bits(r->storage->array<bool>()), want);
}

TEST(CompareTensor, ResultsNeverRequireGradients) {
  const Tensor a = tensor<float>({3}, {1, 2, 3}, true);
  const Tensor b = tensor<float>({3}, {3, 2, 1}, true);
  const Tensor plain = tensor<float>({1}, {2}, false);
  const std::vector<float> av = {1, 2, 3}, bv = {3, 2, 1};
  for (const auto& op : kOps) {
    expect_constant_bool(op.tensor(a, b), oracle_bits(op.cmp, av, bv));
    // plain has shape [1] and broadcasts against a's [3], so the oracle's left side is three
    // copies of 2.
    expect_constant_bool(op.tensor(plain, a), oracle_bits(op.cmp, std::vector<float>(3, 2), av));
    expect_constant_bool((a.*op.scalar)(2.0f), oracle_bits(op.cmp, av, std::vector<float>(3, 2)));
  }
  // The operands are as they were, and hold their storages alone again.
  EXPECT_EQ(a.node_id->index, 3u);
  EXPECT_EQ(a.node_id->generation, 7u);
  EXPECT_TRUE(a.requires_grad);
  // Counts back at one show no result kept a reference to an operand's storage.
  EXPECT_EQ(a.storage.use_count(), 1);
  EXPECT_EQ(b.storage.use_count(), 1);
  EXPECT_EQ(elements_of(a.storage->array<float>()), av);
}

TEST(CompareTensor, EveryElementTypeGivesBool) {
  const Tensor h = tensor<F16>({2}, {F16{0x3C00}, F16{0x7E00}}, true);
  const Tensor bf = tensor<BF16>({2}, {BF16{0x3F80}, BF16{0xFF80}}, false);
  const Tensor m = tensor<bool>({2}, {false, true}, false);
  // These lists give the oracle each pattern's value; NaN against itself checks that == is false
  // and the ordered comparisons fail too.
  const std::vector<double> h_values = {1, NAN}, bf_values = {1, -INFINITY}, m_values = {0, 1};
  for (const auto& op : kOps) {
    expect_constant_bool(op.tensor(h, h), oracle_bits(op.cmp, h_values, h_values));
    expect_constant_bool(op.tensor(bf, bf), oracle_bits(op.cmp, bf_values, bf_values));
    expect_constant_bool(op.tensor(m, m), oracle_bits(op.cmp, m_values, m_values));
    expect_constant_bool((h.*op.scalar)(1.0f), oracle_bits(op.cmp, h_values, std::vector<double>(2, 1)));
    // The same tensor on both sides leaves its storage with one holder.
    EXPECT_EQ(h.storage.use_count(), 1);
  }
}

// The number stays on the right: element OP x.
TEST(CompareTensor, NumberStaysOnTheRight) {
  const Tensor t = tensor<float>({3}, {1, 2, 3}, false);
  // For {1, 2, 3}, x > 2 gives {0, 0, 1}; with the number on the left, 2 > x would give {1, 0, 0}
  // instead.
  expect_constant_bool(t.scalar_gt(2.0f), {0, 0, 1});
  expect_constant_bool(t.scalar_lt(2.0f), {1, 0, 0});
}

TEST(CompareTensor, ErrorsPassUnchanged) {
  const Tensor f = tensor<float>({2}, {1, 2}, true);
  const Tensor h = tensor<F16>({3}, {F16{0}, F16{0}, F16{0}}, false);
  const Tensor m = tensor<bool>({2}, {true, false}, false);
  const Tensor g = tensor<float>({3}, {1, 2, 3}, false);
  for (const auto& op : kOps) {
    const std::string sym = symbol_of(op.cmp);
    // All three calls run before any check, and each keeps its Result with the exact message
    // expected.
    const struct {
      Result<Tensor> r;
      std::string message;
    } cases[] = {
        {op.tensor(f, h), "Tensor device or dtype mismatch for element-wise " + sym + " operation."},
        {op.tensor(f, g), "Shape mismatch: cannot broadcast [2] and [3]"},
        {(m.*op.scalar)(1.0f), "Tensor device or dtype mismatch for scalar " + sym + " operation."},
    };
    for (const auto& c : cases) {
      ASSERT_FALSE(c.r.ok());
      EXPECT_EQ(c.r.error().kind, ErrorKind::RuntimeError);
      EXPECT_EQ(c.r.error().message, c.message);
    }
  }
  // Failed calls also leave f's storage with one holder.
  EXPECT_EQ(f.storage.use_count(), 1);
}

}  // namespace
}  // namespace pexal::testing
