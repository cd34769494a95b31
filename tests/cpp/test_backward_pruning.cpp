// Gradients that no caller can read are not computed: which inputs a recorded
// node asks gradients for, the sided gradient rules against the two-sided
// ones bit for bit, and the passes that this changes.
#include <gtest/gtest.h>

#include <random>

#include "autograd/nodes.h"
#include "testing/autograd.h"

namespace pexal::testing {
namespace {

using namespace autograd;

std::vector<double> random_values(const Shape& shape, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<double> dist(-2.0, 2.0);
  std::vector<double> v(element_count(shape));
  for (double& x : v) {
    x = dist(gen);
    if (std::abs(x) < 0.25) x = x < 0 ? -0.75 : 0.75;  // keeps quotients finite
  }
  return v;
}

// The gradient slot of a tape index, whatever tensor (if any) holds that id.
Storage slot_at(std::uint64_t index) {
  auto access = ok(autograd::TapeAccess::shared());
  return access.tape().grad(index);
}

void expect_same_storage(const CpuStorage& got, const CpuStorage& want) {
  EXPECT_EQ(got.dtype(), want.dtype());
  EXPECT_EQ(got.shape(), want.shape());
  EXPECT_EQ(got.strides(), want.strides());
  EXPECT_EQ(bits_of(got), bits_of(want));
}

using Rule2 = Result<StoragePair> (CpuStorage::*)(const CpuStorage&, const CpuStorage&) const;
using Rule3 = Result<SidedPair> (CpuStorage::*)(const CpuStorage&, const CpuStorage&, GradSides) const;

struct SidedCase {
  const char* name;
  Rule2 both;
  Rule3 sided;
  Shape a, b, grad;
  bool transposed_a;  // a read through swapped strides
};

std::ostream& operator<<(std::ostream& os, const SidedCase& c) { return os << c.name; }

const SidedCase kSidedCases[] = {
    {"mul", &CpuStorage::backward_mul, &CpuStorage::backward_mul, {3, 4}, {3, 4}, {3, 4}, false},
    {"mul_broadcast", &CpuStorage::backward_mul, &CpuStorage::backward_mul, {4, 1}, {3}, {2, 4, 3}, false},
    {"mul_strided", &CpuStorage::backward_mul, &CpuStorage::backward_mul, {4, 3}, {4, 3}, {4, 3}, true},
    {"div", &CpuStorage::backward_div, &CpuStorage::backward_div, {3, 4}, {3, 4}, {3, 4}, false},
    {"div_broadcast", &CpuStorage::backward_div, &CpuStorage::backward_div, {2, 1, 3}, {4, 1}, {2, 4, 3}, false},
    {"div_strided", &CpuStorage::backward_div, &CpuStorage::backward_div, {4, 3}, {3}, {4, 3}, true},
    {"matmul", &CpuStorage::backward_matmul, &CpuStorage::backward_matmul, {5, 7}, {7, 6}, {5, 6}, false},
    {"matmul_batch", &CpuStorage::backward_matmul, &CpuStorage::backward_matmul, {2, 1, 3, 4}, {5, 4, 2}, {2, 5, 3, 2},
     false},
    {"matmul_strided", &CpuStorage::backward_matmul, &CpuStorage::backward_matmul, {5, 7}, {7, 6}, {5, 6}, true},
};

class SidedRule : public ::testing::TestWithParam<SidedCase> {};

// Each side alone has the bits, shape and strides it has when both are
// computed, for every float element type; the side not asked for is empty.
TEST_P(SidedRule, EachSideAloneEqualsTheTwoSidedRule) {
  const SidedCase& c = GetParam();
  for (DType d : {DType::F32, DType::F16, DType::BF16}) {
    SCOPED_TRACE(static_cast<int>(d));
    const CpuStorage a = c.transposed_a
                             ? ok(storage_of_values(d, {c.a[1], c.a[0]}, random_values(c.a, 1)).transpose(0, 1))
                             : storage_of_values(d, c.a, random_values(c.a, 1));
    if (c.transposed_a) {
      ASSERT_EQ(a.strides(), (Strides{1, static_cast<std::int64_t>(c.a[0])}));
    }
    const CpuStorage b = storage_of_values(d, c.b, random_values(c.b, 2));
    const CpuStorage g = storage_of_values(d, c.grad, random_values(c.grad, 3));
    const StoragePair both = ok((a.*c.both)(g, b));

    const SidedPair left = ok((a.*c.sided)(g, b, GradSides::Left));
    ASSERT_TRUE(left.first.has_value());
    EXPECT_FALSE(left.second.has_value());
    expect_same_storage(*left.first, both.first);

    const SidedPair right = ok((a.*c.sided)(g, b, GradSides::Right));
    EXPECT_FALSE(right.first.has_value());
    ASSERT_TRUE(right.second.has_value());
    expect_same_storage(*right.second, both.second);

    const SidedPair none = ok((a.*c.sided)(g, b, GradSides::None));
    EXPECT_FALSE(none.first.has_value());
    EXPECT_FALSE(none.second.has_value());
  }
}

INSTANTIATE_TEST_SUITE_P(Backward, SidedRule, ::testing::ValuesIn(kSidedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Recording: which inputs a node asks gradients for.

class Recording : public TapeTest {};

TEST_F(Recording, AFreshLeafTakesNoGradient) {
  const Tensor x = leaf({2, 2}, {1, 2, 3, 4});
  const Tensor c = constant({2, 2}, {5, 6, 7, 8});
  const Tensor xc = ok(Tensor::add(x, c));
  const Tensor cx = ok(Tensor::sub(c, x));
  const Tensor xx = ok(Tensor::mul(x, x));
  const Tensor mm = ok(Tensor::matmul(c, xc));
  const Tensor dv = ok(Tensor::div(xx, c));
  EXPECT_EQ(node_at<AddNode>(xc.node_id->index)->sides, GradSides::Left);
  EXPECT_EQ(node_at<SubNode>(cx.node_id->index)->sides, GradSides::Right);
  EXPECT_EQ(node_at<MulNode>(xx.node_id->index)->sides, GradSides::Both);
  EXPECT_EQ(node_at<MatmulNode>(mm.node_id->index)->sides, GradSides::Right);
  EXPECT_EQ(node_at<DivNode>(dv.node_id->index)->sides, GradSides::Left);
  EXPECT_TRUE(node_at<ReluNode>(ok(xc.relu()).node_id->index)->input_needed);
  EXPECT_EQ(tape_size(), 11u);  // x, 4 leaves for c, 6 nodes
}

// A tensor recorded before a clear enters as a fresh leaf: one-input nodes of
// it compute nothing, and a node of it and a constant computes neither side.
TEST_F(Recording, AStaleOperandTakesNoGradient) {
  const Tensor s = leaf({2, 3}, filled({2, 3}, 1.0));
  ok(autograd::clear_tape());
  const Tensor fresh = leaf({2, 3}, filled({2, 3}, 1.0));
  EXPECT_FALSE(node_at<ScalarMulNode>(ok(s.scalar_mul(2)).node_id->index)->input_needed);
  EXPECT_FALSE(node_at<ScalarDivNode>(ok(s.scalar_div(2)).node_id->index)->input_needed);
  EXPECT_FALSE(node_at<ScalarAddNode>(ok(s.scalar_add(2)).node_id->index)->input_needed);
  EXPECT_FALSE(node_at<ScalarSubNode>(ok(s.scalar_sub(2)).node_id->index)->input_needed);
  EXPECT_FALSE(node_at<ReluNode>(ok(s.relu()).node_id->index)->input_needed);
  EXPECT_FALSE(node_at<ReshapeNode>(ok(s.reshape(shape_of({6}))).node_id->index)->input_needed);
  EXPECT_FALSE(node_at<TransposeNode>(ok(s.transpose(0, 1)).node_id->index)->input_needed);
  EXPECT_TRUE(node_at<ScalarMulNode>(ok(fresh.scalar_mul(2)).node_id->index)->input_needed);
  const Tensor sc = ok(Tensor::mul(s, constant({2, 3}, filled({2, 3}, 2.0))));
  EXPECT_EQ(node_at<MulNode>(sc.node_id->index)->sides, GradSides::None);
  EXPECT_EQ(node_at<AddNode>(ok(Tensor::add(s, fresh)).node_id->index)->sides, GradSides::Right);

  // Only the root's own slot is written.
  ok(backward(sc));
  for (std::uint64_t i = 0; i < tape_size(); ++i)
    if (i != sc.node_id->index) {
      EXPECT_EQ(slot_at(i), nullptr) << i;
    }
}

// ---------------------------------------------------------------------------
// Passes with constant operands: the readable gradients are those of a pass
// in which every operand requires gradients, bit for bit.

using Build = std::function<Result<Tensor>(const Tensor& x, const Tensor& c)>;

struct MixedCase {
  const char* name;
  Shape x, c;
  Build build;
};

std::ostream& operator<<(std::ostream& os, const MixedCase& c) { return os << c.name; }

const MixedCase kMixedCases[] = {
    {"add", {3, 4}, {3, 4}, [](auto& x, auto& c) { return Tensor::add(x, c); }},
    {"add_constant_left_broadcast", {3, 1}, {2, 3, 4}, [](auto& x, auto& c) { return Tensor::add(c, x); }},
    {"sub", {3, 4}, {4}, [](auto& x, auto& c) { return Tensor::sub(x, c); }},
    {"sub_constant_left", {3, 4}, {3, 4}, [](auto& x, auto& c) { return Tensor::sub(c, x); }},
    {"mul_broadcast", {4, 1}, {3}, [](auto& x, auto& c) { return Tensor::mul(x, c); }},
    {"mul_constant_left", {3, 4}, {3, 4}, [](auto& x, auto& c) { return Tensor::mul(c, x); }},
    {"div", {2, 1, 3}, {4, 1}, [](auto& x, auto& c) { return Tensor::div(x, c); }},
    {"div_constant_left", {4, 1}, {2, 1, 3}, [](auto& x, auto& c) { return Tensor::div(c, x); }},
    {"matmul", {5, 7}, {7, 6}, [](auto& x, auto& c) { return Tensor::matmul(x, c); }},
    {"matmul_constant_left", {7, 6}, {5, 7}, [](auto& x, auto& c) { return Tensor::matmul(c, x); }},
    {"matmul_batch_broadcast", {2, 1, 3, 4}, {5, 4, 2}, [](auto& x, auto& c) { return Tensor::matmul(x, c); }},
    // One-input nodes between the mixed ones.
    {"chain", {4, 3}, {3, 4},
     [](const Tensor& x, const Tensor& c) -> Result<Tensor> {
       TRY_ASSIGN(Tensor p, Tensor::matmul(x, c));
       TRY_ASSIGN(Tensor r, p.scalar_sub(0.5f));
       TRY_ASSIGN(Tensor q, r.relu());
       TRY_ASSIGN(Tensor u, q.reshape(shape_of({2, 8})));
       TRY_ASSIGN(Tensor t, u.transpose(0, 1));
       TRY_ASSIGN(Tensor v, t.scalar_div(3.0f));
       TRY_ASSIGN(Tensor w, v.scalar_mul(-1.5f));
       TRY_ASSIGN(Tensor y, w.scalar_add(0.25f));
       return Tensor::mul(y, Tensor::constant(y.storage));
     }},
    // A dense layer whose weight is used twice, the second time transposed.
    {"layer", {6, 5}, {5, 4},
     [](const Tensor& x, const Tensor& c) -> Result<Tensor> {
       TRY_ASSIGN(Tensor h, Tensor::matmul(x, c));
       TRY_ASSIGN(Tensor b, Tensor::add(h, Tensor::constant(make_storage(ok(h.storage->ones_like())))));
       TRY_ASSIGN(Tensor r, b.relu());
       TRY_ASSIGN(Tensor ct, c.transpose(0, 1));
       return Tensor::matmul(r, ct);
     }},
};

class MixedPass : public TapeTest, public ::testing::WithParamInterface<MixedCase> {};

TEST_P(MixedPass, ReadableGradientsEqualThoseOfAnAllLeafPass) {
  const MixedCase& mc = GetParam();
  for (DType d : {DType::F32, DType::F16, DType::BF16}) {
    SCOPED_TRACE(static_cast<int>(d));
    const std::vector<double> xv = random_values(mc.x, 11), cv = random_values(mc.c, 12);

    // The constant enters as fresh leaves; none of their slots is written.
    ok(autograd::clear_tape());
    const Tensor x = leaf(d, mc.x, xv);
    const Tensor root = ok(mc.build(x, constant(d, mc.c, cv)));
    ok(backward(root));
    const Storage gx = grad_of(x);
    ASSERT_NE(gx, nullptr);
    std::uint64_t fresh_leaves = 0;
    for (std::uint64_t i = 0; i < tape_size(); ++i) {
      if (i == x.node_id->index || node_at<LeafNode>(i) == nullptr) continue;
      ++fresh_leaves;
      EXPECT_EQ(slot_at(i), nullptr) << "fresh leaf " << i;
    }
    EXPECT_GT(fresh_leaves, 0u);

    // The same computation with the constant as a leaf of its own: every
    // gradient is computed, as before gradients were pruned.
    ok(autograd::clear_tape());
    const Tensor x2 = leaf(d, mc.x, xv);
    const Tensor c2 = leaf(d, mc.c, cv);
    const Tensor root2 = ok(mc.build(x2, c2));
    ok(backward(root2));
    expect_same_storage(*gx, *grad_of(x2));
  }
}

INSTANTIATE_TEST_SUITE_P(Backward, MixedPass, ::testing::ValuesIn(kMixedCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Passes that failed only while computing a gradient nobody could read.

class UnreadableFailure : public TapeTest {};

// The constant's gradient g @ c^T would fail (5 vs 1); x's gradient does not.
TEST_F(UnreadableFailure, ConstantOperandOfAProductBroadcastLater) {
  const Tensor x = leaf({3, 1}, {1, 2, 3});
  const Tensor p = ok(Tensor::matmul(constant({2, 3}, {1, 2, 3, 4, 5, 6}), x));
  const Tensor root = ok(Tensor::add(p, constant({2, 5}, filled({2, 5}, 1.0))));
  ok(backward(root));
  // c^T @ ones([2, 5]): each row of x's [3, 5] gradient is a column sum of c.
  const Storage g = grad_of(x);
  ASSERT_EQ(g->shape(), shape_of({3, 5}));
  EXPECT_EQ(values_of(*g), (std::vector<double>{5, 5, 5, 5, 5, 7, 7, 7, 7, 7, 9, 9, 9, 9, 9}));
}

// When the readable gradient fails too, the pass reports its error.
TEST_F(UnreadableFailure, AReadableGradientStillFailsThePass) {
  const Tensor x = leaf({3, 1}, {1, 2, 3});
  const Tensor before = ok(x.scalar_mul(2));
  ok(backward(before));
  const Storage x_before = grad_of(x);
  const Tensor p = ok(Tensor::matmul(constant({1, 3}, {1, 1, 1}), x));
  const Tensor root = ok(Tensor::add(p, constant({5, 5}, filled({5, 5}, 1.0))));
  const Status s = backward(root);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, ErrorKind::RuntimeError);
  EXPECT_EQ(s.error().message, "Matrix inner dimensions mismatch for matmul: 1 vs 5");
  EXPECT_EQ(grad_of(x), x_before);
}

// A relu of a tensor recorded before a clear, broadcast later: its gradient
// would fail the shape test, but nobody can read it.
TEST_F(UnreadableFailure, StaleInputOfAReluBroadcastLater) {
  const Tensor s = leaf({3, 1}, {1, -2, 3});
  ok(autograd::clear_tape());
  const Tensor w = leaf({3, 4}, filled({3, 4}, 2.0));
  const Tensor root = ok(Tensor::mul(ok(s.relu()), w));
  ok(backward(root));
  EXPECT_EQ(values_of(*grad_of(w)), (std::vector<double>{1, 1, 1, 1, 0, 0, 0, 0, 3, 3, 3, 3}));
  EXPECT_EQ(grad_of(s), nullptr);
}

}  // namespace
}  // namespace pexal::testing

namespace pexal::testing {
namespace {

// ---------------------------------------------------------------------------
// The gradient g * 1 of a sum is g itself, shared: the same bits and layout
// that the product by one would give, for the values where a product could
// differ (zeros, subnormals, infinities, NaNs) and for a transposed gradient.

class UnitGradient : public TapeTest, public ::testing::WithParamInterface<DType> {};

std::vector<double> special_values(DType d) {
  const double subnormal = d == DType::F16 ? 3e-6 : d == DType::BF16 ? 1e-39 : 1e-42;
  return {-0.0, subnormal, -subnormal, INFINITY, -INFINITY, NAN, 3.5, -2.25};
}

TEST_P(UnitGradient, IsSharedAndEqualsTheProductByOne) {
  const DType d = GetParam();
  const Tensor x = leaf(d, {2, 4}, filled({2, 4}, 1.0));
  const Tensor y = leaf(d, {4}, filled({4}, 1.0));
  const Tensor s = ok(Tensor::add(x, y));
  const Tensor u = ok(s.scalar_sub(1.0f));
  const Tensor root = ok(Tensor::mul(u, constant(d, {2, 4}, special_values(d))));
  ok(backward(root));
  const Storage gu = grad_of(u);
  expect_same_storage(*gu, ok(gu->scalar_mul(1.0f)));
  EXPECT_EQ(grad_of(s), gu);  // shared down the chain
  EXPECT_EQ(grad_of(x), gu);
  EXPECT_EQ(grad_of(y), gu);

  // A gradient that a transpose laid out column-major keeps that layout.
  const Tensor t = ok(ok(Tensor::sub(x, y)).transpose(0, 1));
  const Tensor root2 = ok(Tensor::mul(t, constant(d, {4, 2}, special_values(d))));
  ok(backward(root2));
  const Storage gx = grad_of(x);
  EXPECT_EQ(gx->strides(), (Strides{1, 2}));
  const Storage gsub = ok(autograd::lookup_grad(NodeId{t.node_id->index - 1, t.node_id->generation}));
  EXPECT_EQ(gx, gsub);
  expect_same_storage(*gx, ok(gsub->scalar_mul(1.0f)));
  // The right operand of a difference is multiplied by -1.
  expect_same_storage(*grad_of(y), ok(gsub->scalar_mul(-1.0f)));
}

INSTANTIATE_TEST_SUITE_P(Backward, UnitGradient, ::testing::Values(DType::F32, DType::F16, DType::BF16));

}  // namespace
}  // namespace pexal::testing
