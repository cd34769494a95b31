// Gradients that no caller can read are not computed: which inputs a recorded
// node asks gradients for, the sided gradient rules against the two-sided
// ones bit for bit, and passes with such gradients, which fail exactly where
// and as they fail when every gradient is computed.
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
       // relu between the reshape and the transpose: a transposed gradient
       // cannot flow back into a reshape.
       TRY_ASSIGN(Tensor u, r.reshape(shape_of({2, 8})));
       TRY_ASSIGN(Tensor q, u.relu());
       TRY_ASSIGN(Tensor t, q.transpose(0, 1));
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
// A gradient that is not computed is still tested: a pass with constant or
// stale operands fails exactly where, and as, the same pass with every
// operand a leaf of its own fails. The incoming gradient is set by hand (its
// element type or shape), so each node meets the failure directly.

enum class OtherKind { Constant, Stale };

struct Other {
  OtherKind kind;
  Shape shape;
};

// The incoming gradient at the root: ones of the root's shape, or of these.
struct Seed {
  DType dtype;
  Shape shape;
};

using BuildWith = std::function<Result<Tensor>(const Tensor& x, const std::vector<Tensor>& others)>;

struct TestedCase {
  const char* name;
  Shape x;
  std::vector<Other> others;
  BuildWith build;
  std::optional<Seed> seed;
  ErrorKind kind;
  const char* message;  // null: the pass succeeds
};

std::ostream& operator<<(std::ostream& os, const TestedCase& c) { return os << c.name; }

const Other kConstant23{OtherKind::Constant, {2, 3}};
const Other kStale23{OtherKind::Stale, {2, 3}};

const char* const kOperandsDType = "DType mismatch between gradient and operands during backward pass.";
const char* const kInputDType = "DType mismatch between gradient and input during unary backward pass.";
const char* const kBoolProduct = "Tensor DType invalid during scalar product. Cannot operate between Bool and scalar.";

const TestedCase kTestedCases[] = {
    // A sum or difference refuses a Bool gradient for the constant's side first.
    {"add_constant_left_bool_gradient", {2, 3}, {kConstant23},
     [](auto& x, auto& o) { return Tensor::add(o[0], x); }, Seed{DType::Bool, {2, 3}}, ErrorKind::ValueError,
     kBoolProduct},
    {"sub_stale_and_constant_bool_gradient", {2, 3}, {kStale23, kConstant23},
     [](auto&, auto& o) { return Tensor::sub(o[0], o[1]); }, Seed{DType::Bool, {2, 3}}, ErrorKind::ValueError,
     kBoolProduct},
    {"scalar_mul_stale_bool_gradient", {2, 3}, {kStale23},
     [](auto&, auto& o) { return o[0].scalar_mul(2.0f); }, Seed{DType::Bool, {2, 3}}, ErrorKind::ValueError,
     kBoolProduct},
    {"scalar_sub_stale_bool_gradient", {2, 3}, {kStale23},
     [](auto&, auto& o) { return o[0].scalar_sub(2.0f); }, Seed{DType::Bool, {2, 3}}, ErrorKind::ValueError,
     kBoolProduct},
    // A product or quotient of which neither side is computed still tests
    // element types, then shapes.
    {"mul_stale_and_constant_f16_gradient", {2, 3}, {kStale23, kConstant23},
     [](auto&, auto& o) { return Tensor::mul(o[0], o[1]); }, Seed{DType::F16, {2, 3}}, ErrorKind::TypeError,
     kOperandsDType},
    {"div_stale_and_constant_gradient_of_another_shape", {2, 3}, {kStale23, {OtherKind::Constant, {3}}},
     [](auto&, auto& o) { return Tensor::div(o[0], o[1]); }, Seed{DType::F32, {5}}, ErrorKind::RuntimeError,
     "Shape mismatch: cannot broadcast [5] and [2, 3]"},
    // The left gradient g * b is tested before the right one g * a is computed.
    {"mul_constant_left_gradient_of_another_shape", {2, 3}, {{OtherKind::Constant, {3}}},
     [](auto& x, auto& o) { return Tensor::mul(o[0], x); }, Seed{DType::F32, {2, 4}}, ErrorKind::RuntimeError,
     "Shape mismatch: cannot broadcast [2, 4] and [2, 3]"},
    {"mul_constant_right_gradient_of_another_shape", {3}, {kConstant23},
     [](auto& x, auto& o) { return Tensor::mul(x, o[0]); }, Seed{DType::F32, {2, 4}}, ErrorKind::RuntimeError,
     "Shape mismatch: cannot broadcast [2, 4] and [2, 3]"},
    // Matrix products: g @ b^T is tested before a^T @ g.
    {"matmul_stale_and_constant_f16_gradient", {2, 3}, {kStale23, {OtherKind::Constant, {3, 4}}},
     [](auto&, auto& o) { return Tensor::matmul(o[0], o[1]); }, Seed{DType::F16, {2, 4}}, ErrorKind::TypeError,
     kOperandsDType},
    {"matmul_constant_left_both_products_fail", {3, 1}, {{OtherKind::Constant, {1, 3}}},
     [](auto& x, auto& o) { return Tensor::matmul(o[0], x); }, Seed{DType::F32, {5, 5}}, ErrorKind::RuntimeError,
     "Matrix inner dimensions mismatch for matmul: 5 vs 1"},
    {"matmul_constant_right_second_product_fails", {1, 3}, {{OtherKind::Constant, {3, 1}}},
     [](auto& x, auto& o) { return Tensor::matmul(x, o[0]); }, Seed{DType::F32, {5, 1}}, ErrorKind::RuntimeError,
     "Matrix inner dimensions mismatch for matmul: 1 vs 5"},
    {"matmul_stale_and_constant_batches_do_not_broadcast", {2, 3},
     {{OtherKind::Stale, {5, 2, 3}}, {OtherKind::Constant, {3, 4}}},
     [](auto&, auto& o) { return Tensor::matmul(o[0], o[1]); }, Seed{DType::F32, {3, 2, 4}}, ErrorKind::RuntimeError,
     "Shape mismatch: cannot broadcast [5] and [3]"},
    // One-input nodes of a stale tensor.
    {"relu_stale_f16_gradient", {2, 3}, {kStale23}, [](auto&, auto& o) { return o[0].relu(); },
     Seed{DType::F16, {2, 3}}, ErrorKind::TypeError, kInputDType},
    {"relu_stale_gradient_of_another_shape", {2, 3}, {kStale23}, [](auto&, auto& o) { return o[0].relu(); },
     Seed{DType::F32, {4, 2, 3}}, ErrorKind::RuntimeError,
     "Shape mismatch in relu_backward: grad [4, 2, 3] vs input [2, 3]"},
    {"reshape_stale_gradient_of_another_count", {2, 3}, {kStale23},
     [](auto&, auto& o) { return o[0].reshape(shape_of({6})); }, Seed{DType::F32, {2, 6}}, ErrorKind::ValueError,
     "Error while reshape: ShapeError/IncompatibleShape: incompatible shapes"},
    // Too few axes for the transposed ones: an aborted call, whatever its text.
    {"transpose_stale_gradient_of_fewer_axes", {2, 3}, {kStale23},
     [](auto&, auto& o) { return o[0].transpose(0, 1); }, Seed{DType::F32, {6}}, ErrorKind::Abort, ""},
    // Passes that succeed: the tests pass the gradients they do not compute.
    {"mul_constant_left_broadcast_gradient", {3}, {kConstant23},
     [](auto& x, auto& o) { return Tensor::mul(o[0], x); }, Seed{DType::F32, {4, 2, 3}}, ErrorKind::RuntimeError,
     nullptr},
    {"relu_stale_and_leaf", {2, 3}, {kStale23},
     [](auto& x, auto& o) -> Result<Tensor> {
       TRY_ASSIGN(Tensor r, o[0].relu());
       return Tensor::mul(r, x);
     },
     std::nullopt, ErrorKind::RuntimeError, nullptr},
};

struct PassOutcome {
  Status status;
  Storage x_grad;
};

class TestedGradient : public TapeTest, public ::testing::WithParamInterface<TestedCase> {
 protected:
  // One pass: the other operands as the case gives them (constants, or
  // leaves recorded before a clear), or each a fresh leaf of its own.
  static PassOutcome run(const TestedCase& c, bool all_leaves) {
    std::vector<Tensor> others;
    ok(autograd::clear_tape());
    for (std::size_t i = 0; i < c.others.size(); ++i) {
      const Other& o = c.others[i];
      const std::vector<double> v = random_values(o.shape, 20 + static_cast<std::uint32_t>(i));
      const bool leaf_before_clear = !all_leaves && o.kind == OtherKind::Stale;
      others.push_back(leaf_before_clear ? leaf(DType::F32, o.shape, v) : constant(DType::F32, o.shape, v));
    }
    ok(autograd::clear_tape());
    const Tensor x = leaf(DType::F32, c.x, random_values(c.x, 19));
    if (all_leaves) {
      for (Tensor& t : others) t = Tensor{ok(autograd::push_leaf()), t.storage, true};
    }
    const Tensor root = ok(c.build(x, others));
    Storage seed = c.seed ? storage_of(c.seed->dtype, c.seed->shape, filled(c.seed->shape, 1.0))
                          : make_storage(ok(root.storage->ones_like()));
    Status s = autograd::run_backward(*root.node_id, std::move(seed));
    return {std::move(s), grad_of(x)};
  }
};

TEST_P(TestedGradient, FailsAsTheAllLeafPassFails) {
  const TestedCase& c = GetParam();
  const PassOutcome pruned = run(c, false);
  const PassOutcome full = run(c, true);
  ASSERT_EQ(pruned.status.ok(), full.status.ok());
  if (c.message == nullptr) {
    ASSERT_TRUE(pruned.status.ok()) << pruned.status.error().message;
    ASSERT_NE(pruned.x_grad, nullptr);
    expect_same_storage(*pruned.x_grad, *full.x_grad);
    return;
  }
  ASSERT_FALSE(pruned.status.ok());
  EXPECT_EQ(pruned.status.error().kind, c.kind);
  EXPECT_EQ(full.status.error().kind, c.kind);
  EXPECT_EQ(pruned.status.error().message, full.status.error().message);
  if (c.kind != ErrorKind::Abort) {
    EXPECT_EQ(pruned.status.error().message, c.message);
  }
  EXPECT_EQ(pruned.x_grad, nullptr);  // a failed pass writes nothing back
}

INSTANTIATE_TEST_SUITE_P(Backward, TestedGradient, ::testing::ValuesIn(kTestedCases),
                         [](const auto& info) { return std::string(info.param.name); });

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
