// Gradients of every node type against central finite differences of a
// double-precision reference, the broadcast-shape rule, accumulation, and the
// passes that fail.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "autograd/context.h"
#include "autograd/nodes.h"
#include "testing/autograd.h"

namespace pexal::testing {
namespace {

using Forward = std::function<Result<Tensor>(const std::vector<Tensor>&)>;
using Reference = std::function<Ref(const std::vector<Ref>&)>;

// One parameterized case: the leaf shapes, the shape each leaf's gradient slot must hold before
// reduction, the forward graph built on tensors, and the same graph in doubles. A nonzero
// min_magnitude makes the draw reject any value closer to zero than it.
struct GradCase {
  const char* name;
  std::vector<Shape> inputs;
  std::vector<Shape> grad_shapes;  // gradients keep the broadcast shape
  Forward forward;
  Reference reference;
  double min_magnitude = 0.0;  // keeps inputs off kinks and poles
};

// Lets gtest print a case by its name in failure messages.
std::ostream& operator<<(std::ostream& os, const GradCase& c) { return os << c.name; }

// Dot product of the weights with the reference output. It loops over w, so w must have one weight
// per output element; the test builds w from expected.v.size(). Finite differences of this scalar
// are what the leaf gradients are checked against.
double weighted_sum(const Ref& out, const std::vector<double>& w) {
  double s = 0;
  for (std::size_t i = 0; i < w.size(); ++i) s += w[i] * out.v[i];
  return s;
}

// Reference helpers evaluate in double, so the finite differences carry no float32 rounding.
Ref add_ref(const Ref& a, const Ref& b) { return ref_zip(a, b, [](double x, double y) { return x + y; }); }
Ref mul_ref(const Ref& a, const Ref& b) { return ref_zip(a, b, [](double x, double y) { return x * y; }); }
// Zero at x == 0 as well as below it. The kink at 0 is why the relu case sets min_magnitude to
// 0.1.
Ref relu_ref(const Ref& a) { return ref_map(a, [](double x) { return x > 0 ? x : 0.0; }); }

// The grad_shapes column records the unreduced broadcast shape. For example, add_broadcast adds
// [3, 1] and [1, 4], so both slots hold [3, 4]. The div cases use 0.5 so that no divisor lands
// near the pole at zero. The minimum also applies to the drawn weights.
const GradCase kCases[] = {
    {"add", {{2, 3}, {2, 3}}, {{2, 3}, {2, 3}},
     [](auto& t) { return Tensor::add(t[0], t[1]); }, [](auto& r) { return add_ref(r[0], r[1]); }},
    {"add_broadcast", {{3, 1}, {1, 4}}, {{3, 4}, {3, 4}},
     [](auto& t) { return Tensor::add(t[0], t[1]); }, [](auto& r) { return add_ref(r[0], r[1]); }},
    {"sub_broadcast", {{2, 3}, {3}}, {{2, 3}, {2, 3}},
     [](auto& t) { return Tensor::sub(t[0], t[1]); },
     [](auto& r) { return ref_zip(r[0], r[1], [](double x, double y) { return x - y; }); }},
    {"mul", {{2, 3}, {2, 3}}, {{2, 3}, {2, 3}},
     [](auto& t) { return Tensor::mul(t[0], t[1]); }, [](auto& r) { return mul_ref(r[0], r[1]); }},
    {"mul_broadcast", {{4, 1}, {3}}, {{4, 3}, {4, 3}},
     [](auto& t) { return Tensor::mul(t[0], t[1]); }, [](auto& r) { return mul_ref(r[0], r[1]); }},
    {"div", {{2, 3}, {2, 3}}, {{2, 3}, {2, 3}},
     [](auto& t) { return Tensor::div(t[0], t[1]); },
     [](auto& r) { return ref_zip(r[0], r[1], [](double x, double y) { return x / y; }); }, 0.5},
    {"div_broadcast", {{2, 1, 3}, {4, 1}}, {{2, 4, 3}, {2, 4, 3}},
     [](auto& t) { return Tensor::div(t[0], t[1]); },
     [](auto& r) { return ref_zip(r[0], r[1], [](double x, double y) { return x / y; }); }, 0.5},
    {"scalar_add", {{2, 3}}, {{2, 3}},
     [](auto& t) { return t[0].scalar_add(1.5f); }, [](auto& r) { return ref_map(r[0], [](double x) { return x + 1.5; }); }},
    {"scalar_sub", {{2, 3}}, {{2, 3}},
     [](auto& t) { return t[0].scalar_sub(1.5f); }, [](auto& r) { return ref_map(r[0], [](double x) { return x - 1.5; }); }},
    {"scalar_mul", {{2, 3}}, {{2, 3}},
     [](auto& t) { return t[0].scalar_mul(-2.5f); }, [](auto& r) { return ref_map(r[0], [](double x) { return x * -2.5; }); }},
    {"scalar_div", {{2, 3}}, {{2, 3}},
     [](auto& t) { return t[0].scalar_div(4.0f); }, [](auto& r) { return ref_map(r[0], [](double x) { return x / 4.0; }); }},
    {"matmul", {{2, 3}, {3, 4}}, {{2, 3}, {3, 4}},
     [](auto& t) { return Tensor::matmul(t[0], t[1]); }, [](auto& r) { return ref_matmul(r[0], r[1]); }},
    {"matmul_batch_broadcast", {{2, 1, 3, 4}, {5, 4, 2}}, {{2, 5, 3, 4}, {2, 5, 4, 2}},
     [](auto& t) { return Tensor::matmul(t[0], t[1]); }, [](auto& r) { return ref_matmul(r[0], r[1]); }},
    {"relu", {{3, 4}}, {{3, 4}},
     [](auto& t) { return t[0].relu(); }, [](auto& r) { return relu_ref(r[0]); }, 0.1},
    {"reshape", {{2, 3}}, {{2, 3}},
     [](auto& t) { return t[0].reshape(shape_of({3, 2})); }, [](auto& r) { return Ref{shape_of({3, 2}), r[0].v}; }},
    {"transpose", {{2, 3, 4}}, {{2, 3, 4}},
     [](auto& t) { return t[0].transpose(0, 2); }, [](auto& r) { return ref_transpose(r[0], 0, 2); }},
    // Reshaped, multiplied, then transposed: the product's gradient of the
    // transposed (column-major) gradient and a row-major operand is row-major,
    // so the reshape takes it. (Straight from a transpose it fails: FailedPass.)
    {"reshape_mul_transpose", {{6}, {2, 3}}, {{6}, {2, 3}},
     [](auto& t) -> Result<Tensor> {
       TRY_ASSIGN(Tensor y, t[0].reshape(shape_of({2, 3})));
       TRY_ASSIGN(Tensor p, Tensor::mul(y, t[1]));
       return p.transpose(0, 1);
     },
     [](auto& r) { return ref_transpose(mul_ref(Ref{shape_of({2, 3}), r[0].v}, r[1]), 0, 1); }},
    // The transposed result broadcast to more axes: the gradient's extra axes
    // sit on the left of the transposed ones.
    {"transpose_then_broadcast", {{2, 3}, {4, 3, 2}}, {{4, 2, 3}, {4, 3, 2}},
     [](auto& t) -> Result<Tensor> {
       // [2, 3] becomes [3, 2], then broadcasts against [4, 3, 2]. The transpose node therefore
       // receives a [4, 3, 2] gradient and returns [4, 2, 3].
       TRY_ASSIGN(Tensor y, t[0].transpose(0, 1));
       return Tensor::add(y, t[1]);
     },
     [](auto& r) { return add_ref(ref_transpose(r[0], 0, 1), r[1]); }},
    // One layer of a network, every node type chained, x used twice.
    {"layer", {{3, 4}, {4, 2}, {2}}, {{3, 4}, {4, 2}, {3, 2}},
     [](auto& t) -> Result<Tensor> {
       // [3, 4] @ [4, 2] gives [3, 2]. The bias [2] broadcasts over it, which is why its slot
       // holds [3, 2]. After the transpose, both operands of the final sub are [2, 3].
       TRY_ASSIGN(Tensor h, Tensor::matmul(t[0], t[1]));
       TRY_ASSIGN(Tensor z, Tensor::add(h, t[2]));
       TRY_ASSIGN(Tensor a, z.scalar_mul(0.5f));
       TRY_ASSIGN(Tensor s, a.transpose(0, 1));
       TRY_ASSIGN(Tensor q, Tensor::mul(s, s));
       TRY_ASSIGN(Tensor d, q.scalar_div(3.0f));
       // The reshape chain ends at [3, 4] with x's values still in row-major order. That is why
       // the reference applies x - 1 directly to r[0].
       TRY_ASSIGN(Tensor x2, t[0].reshape(shape_of({2, 6})));
       TRY_ASSIGN(Tensor x3, x2.reshape(shape_of({6, 2})));
       TRY_ASSIGN(Tensor x4, x3.reshape(shape_of({2, 6})));
       TRY_ASSIGN(Tensor x5, x4.scalar_sub(1.0f));
       TRY_ASSIGN(Tensor x6, x5.reshape(shape_of({3, 4})));
       TRY_ASSIGN(Tensor x7, Tensor::matmul(x6, t[1]));
       TRY_ASSIGN(Tensor x8, x7.transpose(0, 1));
       return Tensor::sub(d, x8);
     },
     [](auto& r) {
       // Mirrors the forward graph step by step. The reshape round trip has no counterpart because
       // it leaves values and order unchanged.
       const Ref s = ref_transpose(ref_map(add_ref(ref_matmul(r[0], r[1]), r[2]), [](double x) { return 0.5 * x; }), 0, 1);
       const Ref d = ref_map(mul_ref(s, s), [](double x) { return x / 3.0; });
       const Ref x6 = ref_map(r[0], [](double x) { return x - 1.0; });
       const Ref x8 = ref_transpose(ref_matmul(x6, r[1]), 0, 1);
       return ref_zip(d, x8, [](double x, double y) { return x - y; });
     }},
};

// Combines the tape fixture with a GradCase parameter.
class FiniteDifferences : public TapeTest, public ::testing::WithParamInterface<GradCase> {};

TEST_P(FiniteDifferences, MatchesCentralDifferencesOfDoubleReference) {
  const GradCase& c = GetParam();
  // A fixed seed, restarted for each case, makes every case draw the same reproducible sequence.
  std::mt19937 rng(12345);
  std::uniform_real_distribution<double> dist(-2.0, 2.0);
  auto draw = [&] {
    double v;
    // Rejection loop. With min_magnitude 0 it runs exactly once; otherwise it redraws until |v| is
    // at least the minimum.
    do v = dist(rng); while (std::fabs(v) < c.min_magnitude);
    return static_cast<double>(static_cast<float>(v));  // exactly what the float32 leaf holds
  };

  std::vector<Ref> refs;
  std::vector<Tensor> leaves;
  // Each leaf and its Ref get the same values, so the tensor graph and the reference start from
  // identical numbers.
  for (const Shape& s : c.inputs) {
    Ref r{s, {}};
    for (std::uint64_t i = 0; i < element_count(s); ++i) r.v.push_back(draw());
    leaves.push_back(leaf(s, r.v));
    refs.push_back(std::move(r));
  }
  const Tensor out = ok(c.forward(leaves));
  const Ref expected = c.reference(refs);
  // The forward value is checked first with a relative tolerance. For example, an expected value
  // of 3 allows 4e-5, room for float32 rounding.
  ASSERT_EQ(out.storage->shape(), expected.shape);
  const std::vector<double> got = values_of(*out.storage);
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected.v[i], 1e-5 * (1 + std::fabs(expected.v[i])));

  // Seeding with weights w makes every leaf's gradient d(sum w * out)/d leaf.
  std::vector<double> w;
  // Weights are drawn after all inputs, continuing the same rng stream, one per output element.
  for (std::size_t i = 0; i < expected.v.size(); ++i) w.push_back(draw());
  // Runs the pass from the output's node, with a float32 seed of the output's shape holding the
  // weights.
  ok(autograd::run_backward(*out.node_id, storage_of(DType::F32, expected.shape, w)));

  // Step size of the central difference in double. Its truncation error shrinks with h squared,
  // and double leaves room for such a small step.
  const double h = 1e-6;
  for (std::size_t k = 0; k < leaves.size(); ++k) {
    SCOPED_TRACE("input " + std::to_string(k));
    const Storage g = grad_of(leaves[k]);
    ASSERT_NE(g, nullptr);
    // The shape is checked before any reduction, because broadcast operands keep the broadcast
    // shape in their slot.
    ASSERT_EQ(g->shape(), c.grad_shapes[k]) << format_shape(g->shape());
    // Sums the slot's gradient down to the leaf's shape. For example, add_broadcast's [3, 4]
    // gradient for the [3, 1] leaf is summed across its 4 columns into 3 values.
    const std::vector<double> reduced = sum_to(values_of(*g), g->shape(), c.inputs[k]);
    for (std::size_t i = 0; i < refs[k].v.size(); ++i) {
      // Full copies of every input, with only element i of input k moved by ±h.
      std::vector<Ref> plus = refs, minus = refs;
      plus[k].v[i] += h;
      minus[k].v[i] -= h;
      // Central difference (f(x+h) − f(x−h)) / 2h of the weighted sum.
      const double fd = (weighted_sum(c.reference(plus), w) - weighted_sum(c.reference(minus), w)) / (2 * h);
      // A looser tolerance than the forward check, because float32 gradient sums are compared with
      // a double-precision difference.
      EXPECT_NEAR(reduced[i], fd, 1e-4 * (1 + std::fabs(fd))) << "element " << i;
    }
  }
}

// Case names become test names, so each must be unique and a valid identifier.
INSTANTIATE_TEST_SUITE_P(NodeTypes, FiniteDifferences, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Worked examples of the pass.

using Gradients = TapeTest;

// A backward pass started at a leaf seeds it with ones in its own type, here bfloat16.
TEST_F(Gradients, RootAloneReceivesOnesOfItsShapeAndType) {
  const Tensor x = leaf(DType::BF16, {2, 2}, {1, -2, 3, 4});
  ok(backward(x));
  const Storage g = grad_of(x);
  EXPECT_EQ(g->dtype(), DType::BF16);
  EXPECT_EQ(values_of(*g), filled({2, 2}, 1.0));
}

// The three passes share x. Each check reads the slot as left by the latest pass.
TEST_F(Gradients, AccumulatesEveryUseOfATensor) {
  const Tensor x = leaf({3}, {1, -2, 0.5});
  // x + x: two copies of the incoming gradient meet in x's slot.
  ok(backward(ok(Tensor::add(x, x))));
  // Both operands of the add feed the same slot: 1 + 1 = 2.
  EXPECT_EQ(values_of(*grad_of(x)), filled({3}, 2.0));
  // x * x: 2x.
  ok(backward(ok(Tensor::mul(x, x))));
  // The product rule through the same slot gives 2x. For {1, -2, 0.5} that is {2, -4, 1}.
  EXPECT_EQ(values_of(*grad_of(x)), (std::vector<double>{2, -4, 1}));
  // x in two branches: relu(x) * 3 + x / 2 gives 3 [x > 0] + 0.5.
  const Tensor branch = ok(Tensor::add(ok(ok(x.relu()).scalar_mul(3)), ok(x.scalar_div(2))));
  ok(backward(branch));
  // For x = 1 and 0.5 the relu branch passes, giving 3 + 0.5 = 3.5. For x = -2 only the division
  // contributes 0.5.
  EXPECT_EQ(values_of(*grad_of(x)), (std::vector<double>{3.5, 0.5, 3.5}));
}

// A second pass from the same root stores 3 again, not 6.
TEST_F(Gradients, PassesReplaceGradientsInsteadOfSumming) {
  const Tensor x = leaf({2}, {1, 2});
  const Tensor y = ok(x.scalar_mul(3));
  ok(backward(y));
  ok(backward(y));
  EXPECT_EQ(values_of(*grad_of(x)), filled({2}, 3.0));

  const Tensor a = ok(x.scalar_mul(2));
  const Tensor b = ok(x.scalar_mul(5));
  ok(backward(a));
  ok(backward(b));
  // b's pass overwrote x's slot with 5. The 2 from a's pass is not added to it.
  EXPECT_EQ(values_of(*grad_of(x)), filled({2}, 5.0));
  EXPECT_EQ(values_of(*grad_of(a)), filled({2}, 1.0));  // not reached by the second pass
  EXPECT_EQ(values_of(*grad_of(b)), filled({2}, 1.0));
}

// A pass from y leaves z's slot alone because z lies above the root.
TEST_F(Gradients, SlotsAboveTheRootKeepTheirGradients) {
  const Tensor x = leaf({2}, {1, 2});
  const Tensor y = ok(x.scalar_mul(2));
  const Tensor z = ok(y.scalar_mul(7));
  ok(backward(z));
  const Storage z_grad = grad_of(z);
  ok(backward(y));
  // This compares the stored pointers, so z's gradient is the very same storage object.
  EXPECT_EQ(grad_of(z), z_grad);
  EXPECT_EQ(values_of(*grad_of(x)), filled({2}, 2.0));
}

// y = 2x = {2, 4}, and the slot of y holds dz/dy = 2y = {4, 8}. Then dz/dx = 2 · 2y = {8, 16}.
TEST_F(Gradients, IntermediateResultsReceiveTheirTotalGradient) {
  const Tensor x = leaf({2}, {1, 2});
  const Tensor y = ok(x.scalar_mul(2));
  const Tensor z = ok(Tensor::mul(y, y));
  ok(backward(z));
  EXPECT_EQ(values_of(*grad_of(y)), (std::vector<double>{4, 8}));  // 2y
  EXPECT_EQ(values_of(*grad_of(x)), (std::vector<double>{8, 16}));
}

// Neither broadcast gradient is summed back down. The [3, 1] leaf holds [3, 4], and the unbatched
// b holds the batched [5, 3, 4].
TEST_F(Gradients, BroadcastOperandsKeepTheBroadcastShape) {
  const Tensor x = leaf({3, 1}, {1, 2, 3});
  const Tensor c = constant({3, 4}, filled({3, 4}, 1.0));
  ok(backward(ok(Tensor::add(x, c))));
  EXPECT_EQ(grad_of(x)->shape(), shape_of({3, 4}));

  const Tensor a = leaf({5, 2, 3}, filled({5, 2, 3}, 1.0));
  const Tensor b = leaf({3, 4}, filled({3, 4}, 1.0));
  ok(backward(ok(Tensor::matmul(a, b))));
  EXPECT_EQ(grad_of(a)->shape(), shape_of({5, 2, 3}));
  EXPECT_EQ(grad_of(b)->shape(), shape_of({5, 3, 4}));
}

TEST_F(Gradients, ElementRulesOfTheArithmeticNodes) {
  // x - y: y's gradient is the negated seed, so a +0 seed becomes -0.
  const Tensor x = leaf({2}, {1, 2});
  const Tensor y = leaf({2}, {3, 4});
  const Tensor d = ok(Tensor::sub(x, y));
  ok(autograd::run_backward(*d.node_id, storage_of(DType::F32, {2}, {0.0, 2.0})));
  // The sub node negates the seed element by element. A +0 seed element therefore has its sign bit
  // set for y but stays +0 for x.
  EXPECT_EQ(bits_of(*grad_of(y)), (std::vector<std::uint32_t>{0x80000000u, f32_bits(-2.0f)}));
  EXPECT_EQ(bits_of(*grad_of(x)), (std::vector<std::uint32_t>{0u, f32_bits(2.0f)}));

  // t - 2: the gradient passes unchanged, not negated.
  const Tensor t = leaf({2}, {5, 6});
  ok(backward(ok(t.scalar_sub(2))));
  EXPECT_EQ(values_of(*grad_of(t)), filled({2}, 1.0));

  // t / 3 on float32: times the binary32 value nearest 1/3.
  ok(backward(ok(t.scalar_div(3))));
  // The expected factor is computed in float, matching a multiply by the nearest float32 of 1/3.
  EXPECT_EQ(values_of(*grad_of(t)), filled({2}, static_cast<double>(1.0f / 3.0f)));

  // t * 2.5 on float16: each seed element times 2.5, rounded to float16.
  const Tensor h = leaf(DType::F16, {2}, {1, 1});
  const Tensor hm = ok(h.scalar_mul(2.5f));
  // A seed element just above 1, so its product with 2.5 has to be rounded to float16.
  ok(autograd::run_backward(*hm.node_id, storage_of(DType::F16, {2}, {1.0009765625, 3.0})));
  EXPECT_EQ(bits_of(*grad_of(h)), (std::vector<std::uint32_t>{narrow_f16(2.5f * 1.0009765625f), narrow_f16(7.5f)}));
}

// The comparison is strict: x = 0 receives 0, just like -1.
TEST_F(Gradients, ReluPassesTheGradientWhereTheInputIsPositive) {
  const Tensor x = leaf({3}, {-1.0, 0.0, 2.0});
  ok(backward(ok(x.relu())));
  EXPECT_EQ(values_of(*grad_of(x)), (std::vector<double>{0, 0, 1}));
}

TEST_F(Gradients, ReshapeAndTransposeRestoreTheInputsLayout) {
  const Tensor x = leaf({2, 3}, {1, 2, 3, 4, 5, 6});
  // The reshape's gradient comes back row-major, with strides {3, 1}.
  ok(backward(ok(x.reshape(shape_of({6})))));
  EXPECT_EQ(grad_of(x)->shape(), shape_of({2, 3}));
  EXPECT_EQ(grad_of(x)->strides(), Strides({3, 1}));

  // The transpose node exchanges the axes of the [3, 2] row-major seed. This gives a [2, 3] view
  // with strides {1, 2}, and nothing copies it.
  ok(backward(ok(x.transpose(0, 1))));
  EXPECT_EQ(grad_of(x)->shape(), shape_of({2, 3}));
  EXPECT_EQ(grad_of(x)->strides(), Strides({1, 2}));

  // Reshape after transpose: the reshape node receives the column-major
  // gradient that the transpose made and refuses it; nothing reorders it.
  const Tensor v = leaf({6}, {1, 2, 3, 4, 5, 6});
  const Tensor z = ok(ok(v.reshape(shape_of({2, 3}))).transpose(0, 1));
  // The seed is already row-major, but the transpose node hands the reshape a column-major [2, 3].
  const Status s = autograd::run_backward(*z.node_id, storage_of(DType::F32, {3, 2}, {10, 11, 12, 13, 14, 15}));
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, ErrorKind::ValueError);
  EXPECT_EQ(s.error().message, "Error while reshape: ShapeError/IncompatibleLayout: incompatible memory layout");
  // The failed pass stored nothing for the leaf.
  EXPECT_EQ(grad_of(v), nullptr);

  // The same graph over an axis of length 1: the exchanged gradient is still
  // row-major, and the reshape takes it.
  const Tensor u = leaf({3}, {1, 2, 3});
  const Tensor w = ok(ok(u.reshape(shape_of({3, 1}))).transpose(0, 1));
  ok(autograd::run_backward(*w.node_id, storage_of(DType::F32, {1, 3}, {7, 8, 9})));
  EXPECT_EQ(values_of(*grad_of(u)), (std::vector<double>{7, 8, 9}));
  // The result is row-major, with stride 1 for the single axis.
  EXPECT_EQ(grad_of(u)->strides(), Strides({1}));
}

// A reshape node that does not compute its input's gradient still tests the
// gradient as the reshape would, count first, then layout, and writes nothing.
TEST(ReshapeNodeCheck, TestsWhatItDoesNotCompute) {
  const Storage column_major = storage_of(DType::F32, {3, 2}, {1, 2, 3, 4, 5, 6}, Strides{1, 3});
  const Storage row_major = storage_of(DType::F32, {3, 2}, {1, 2, 3, 4, 5, 6});
  for (bool needed : {true, false}) {
    SCOPED_TRACE(needed);
    // The node writes to the context's entry 0, which take(0) reads back.
    autograd::AutogradContext ctx(1);
    const autograd::ReshapeNode node(shape_of({6}), 0, needed);
    const Status layout = node.backward(ctx, column_major);
    ASSERT_FALSE(layout.ok());
    EXPECT_EQ(layout.error().kind, ErrorKind::ValueError);
    EXPECT_EQ(layout.error().message, "Error while reshape: ShapeError/IncompatibleLayout: incompatible memory layout");
    // Shape {5} does not match the 6 elements, so the count error is reported even though the
    // layout is also wrong.
    const Status count = autograd::ReshapeNode(shape_of({5}), 0, needed).backward(ctx, column_major);
    ASSERT_FALSE(count.ok());
    EXPECT_EQ(count.error().message, "Error while reshape: ShapeError/IncompatibleShape: incompatible shapes");
    // Neither refusal wrote a gradient into the context.
    EXPECT_EQ(ctx.take(0), nullptr);

    ok(node.backward(ctx, row_major));
    const Storage g = ctx.take(0);
    // With a row-major gradient the check passes, but a gradient is stored only when needed is
    // true.
    EXPECT_EQ(g == nullptr, !needed);
    if (g) {
      EXPECT_EQ(values_of(*g), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    }
  }
}

// [2, 3] is transposed to [3, 2] and broadcast against [4, 3, 2]. The transpose node must exchange
// the last two axes of the [4, 3, 2] gradient, not the first two.
TEST_F(Gradients, TransposeOfABroadcastGradientLinesUpWithTheInput) {
  const Tensor x = leaf({2, 3}, filled({2, 3}, 0.0));
  const Tensor y = ok(x.transpose(0, 1));  // [3, 2]
  const Tensor z = ok(Tensor::add(y, constant({4, 3, 2}, filled({4, 3, 2}, 0.0))));
  std::vector<double> seed(24);
  for (int i = 0; i < 24; ++i) seed[i] = i;
  ok(autograd::run_backward(*z.node_id, storage_of(DType::F32, {4, 3, 2}, seed)));
  const Storage g = grad_of(x);
  ASSERT_EQ(g->shape(), shape_of({4, 2, 3}));
  // g[b][i][j] = seed at z[b][j][i].
  const std::vector<double> v = values_of(*g);
  // Row-major offsets: the result [4, 2, 3] has strides 6, 3, 1, and the seed [4, 3, 2] has
  // strides 6, 2, 1.
  for (int b = 0; b < 4; ++b)
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 3; ++j) EXPECT_EQ(v[b * 6 + i * 3 + j], seed[b * 6 + j * 2 + i]);
}

// ---------------------------------------------------------------------------
// Failing passes leave the tape's gradients as they were.

struct FailingPass {
  const char* name;
  std::function<Result<Tensor>(const Tensor& x)> build;  // x: leaf of shape [3, 1]
  ErrorKind kind;
  const char* message;
};

std::ostream& operator<<(std::ostream& os, const FailingPass& c) { return os << c.name; }

// Each graph broadcasts after a node, or feeds a transposed gradient into a reshape, that its
// backward rule cannot handle.
const FailingPass kFailingPasses[] = {
    {"relu_broadcast_later",
     [](const Tensor& x) -> Result<Tensor> {
       TRY_ASSIGN(Tensor r, x.relu());
       // relu's [3, 1] output is added to [3, 4], so relu's backward receives a [3, 4] gradient
       // for its [3, 1] input.
       return Tensor::add(r, constant({3, 4}, filled({3, 4}, 1.0)));
     },
     ErrorKind::RuntimeError, "Shape mismatch in relu_backward: grad [3, 4] vs input [3, 1]"},
    {"reshape_broadcast_later",
     [](const Tensor& x) -> Result<Tensor> {
       // The second reshape node receives 12 gradient elements but must produce [3], so the
       // element counts differ.
       TRY_ASSIGN(Tensor r, x.reshape(shape_of({3})));
       TRY_ASSIGN(Tensor c, r.reshape(shape_of({3, 1})));
       return Tensor::add(c, constant({3, 4}, filled({3, 4}, 1.0)));
     },
     ErrorKind::ValueError, "Error while reshape: ShapeError/IncompatibleShape: incompatible shapes"},
    {"reshape_then_transpose",
     [](const Tensor& x) -> Result<Tensor> {
       // The product is [3, 2]. After the reshape and transpose, the reshape node receives a
       // column-major [2, 3] gradient.
       TRY_ASSIGN(Tensor p, Tensor::mul(x, constant({3, 2}, filled({3, 2}, 1.0))));
       TRY_ASSIGN(Tensor r, p.reshape(shape_of({2, 3})));
       return r.transpose(0, 1);
     },
     ErrorKind::ValueError, "Error while reshape: ShapeError/IncompatibleLayout: incompatible memory layout"},
    {"matmul_last_axis_broadcast_later",
     [](const Tensor& x) -> Result<Tensor> {
       // [2, 3] @ [3, 1] gives [2, 1], which broadcasts to [2, 5]. The backward product of the [2,
       // 5] gradient with b's transpose then meets inner sizes 5 and 1.
       TRY_ASSIGN(Tensor p, Tensor::matmul(constant({2, 3}, filled({2, 3}, 1.0)), x));
       return Tensor::add(p, constant({2, 5}, filled({2, 5}, 1.0)));
     },
     ErrorKind::RuntimeError, "Matrix inner dimensions mismatch for matmul: 5 vs 1"},
    {"matmul_row_axis_broadcast_later",
     [](const Tensor& x) -> Result<Tensor> {
       // [1, 3] @ [3, 1] gives [1, 1], which broadcasts to [5, 1]. The backward product is then
       // refused with sizes 1 and 5.
       TRY_ASSIGN(Tensor p, Tensor::matmul(constant({1, 3}, filled({1, 3}, 1.0)), x));
       return Tensor::add(p, constant({5, 1}, filled({5, 1}, 1.0)));
     },
     ErrorKind::RuntimeError, "Matrix inner dimensions mismatch for matmul: 1 vs 5"},
};

class FailedPass : public TapeTest, public ::testing::WithParamInterface<FailingPass> {};

// A successful pass stores gradients first, then the failing pass must leave those slots pointing
// at the same storages.
TEST_P(FailedPass, ReportsTheNodesErrorAndKeepsEarlierGradients) {
  const Tensor x = leaf({3, 1}, {1, 2, 3});
  const Tensor y = ok(x.scalar_mul(2));
  ok(backward(y));
  const Storage x_before = grad_of(x), y_before = grad_of(y);

  const Tensor root = ok(GetParam().build(x));
  const Status s = backward(root);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, GetParam().kind);
  EXPECT_EQ(s.error().message, GetParam().message);
  EXPECT_EQ(grad_of(x), x_before);
  EXPECT_EQ(grad_of(y), y_before);
  EXPECT_EQ(grad_of(root), nullptr);  // not even the seed was stored
}

INSTANTIATE_TEST_SUITE_P(Nodes, FailedPass, ::testing::ValuesIn(kFailingPasses),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pexal::testing
