// The per-thread tape: node ids and recording order, what each recorder
// keeps, lookup, clearing, ids of another generation or thread, the tape's
// release at thread exit, and threads recording at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "autograd/nodes.h"
#include "testing/autograd.h"

namespace pexal::testing {
namespace {

using autograd::AddNode;
using autograd::LeafNode;
using autograd::MatmulNode;
using autograd::MulNode;
using autograd::ScalarDivNode;
using autograd::ScalarMulNode;
using autograd::ReshapeNode;
using autograd::TransposeNode;

using Tape = TapeTest;

TEST_F(Tape, IdsCountUpFromZeroAndRestartAfterClear) {
  EXPECT_EQ(ok(autograd::push_leaf()).index, 0u);
  EXPECT_EQ(ok(autograd::push_leaf()).index, 1u);
  ok(autograd::clear_tape());
  EXPECT_EQ(tape_size(), 0u);
  EXPECT_EQ(ok(autograd::push_leaf()).index, 0u);
}

TEST_F(Tape, OperandsWithoutIdsGetFreshLeavesLeftOperandFirst) {
  const Tensor x = leaf({2}, {1, 2});
  const Tensor w = constant({2}, {3, 4});

  const Tensor xw = ok(Tensor::mul(x, w));
  EXPECT_EQ(xw.node_id->index, 2u);
  EXPECT_TRUE(xw.requires_grad);
  EXPECT_EQ(tape_size(), 3u);
  ASSERT_NE(node_at<LeafNode>(1), nullptr);
  const MulNode* mul = node_at<MulNode>(2);
  ASSERT_NE(mul, nullptr);
  EXPECT_EQ(mul->lhs_id, 0u);
  EXPECT_EQ(mul->rhs_id, 1u);
  // The node shares the operands' storages; no element was copied.
  EXPECT_EQ(mul->lhs, x.storage);
  EXPECT_EQ(mul->rhs, w.storage);

  const Tensor wx = ok(Tensor::add(w, x));  // the same constant gets a second leaf
  EXPECT_EQ(wx.node_id->index, 4u);
  const AddNode* add = node_at<AddNode>(4);
  ASSERT_NE(add, nullptr);
  EXPECT_EQ(add->lhs_id, 3u);
  EXPECT_EQ(add->rhs_id, 0u);
  EXPECT_FALSE(w.node_id.has_value());

  const Tensor xx = ok(Tensor::mul(x, x));  // one tensor as both operands: no leaf
  EXPECT_EQ(xx.node_id->index, 5u);
  EXPECT_EQ(node_at<MulNode>(5)->lhs_id, 0u);
  EXPECT_EQ(node_at<MulNode>(5)->rhs_id, 0u);

  const Tensor xm = ok(Tensor::matmul(ok(x.reshape(shape_of({1, 2}))), constant({2, 1}, {1, 1})));
  EXPECT_EQ(tape_size(), 9u);  // reshape 6, leaf 7, matmul 8
  EXPECT_NE(node_at<LeafNode>(7), nullptr);
  EXPECT_EQ(node_at<MatmulNode>(8)->lhs_id, 6u);
  EXPECT_EQ(node_at<ReshapeNode>(6)->original_shape, shape_of({2}));
}

TEST_F(Tape, ConstantsRecordNothing) {
  const Tensor a = constant({2}, {1, 2});
  const Tensor s = ok(Tensor::add(a, a));
  EXPECT_FALSE(s.node_id.has_value());
  EXPECT_FALSE(s.requires_grad);

  const Tensor x = leaf({2}, {1, 2});
  const Tensor b = leaf(DType::Bool, {2}, {1, 0});
  for (const Tensor& t : {ok(x.zeros_like()), ok(x.ones_like()), ok(Tensor::logical_and(b, b)),
                          ok(Tensor::logical_or(b, b)), ok(Tensor::logical_xor(b, b)), ok(b.logical_not())}) {
    EXPECT_FALSE(t.node_id.has_value());
    EXPECT_FALSE(t.requires_grad);
  }
  EXPECT_EQ(tape_size(), 2u);
  EXPECT_EQ(values_of(*ok(x.ones_like()).storage), filled({2}, 1.0));

  const auto e = x.logical_not();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().kind, ErrorKind::RuntimeError);
  EXPECT_EQ(e.error().message, "Logical NOT is only supported for Bool data type.");
}

TEST_F(Tape, AFailedOperationLeavesItsNodes) {
  const Tensor x = leaf({2}, {1, 2});
  const auto mixed = Tensor::add(x, constant(DType::F16, {2}, {1, 2}));
  ASSERT_FALSE(mixed.ok());
  EXPECT_EQ(mixed.error().kind, ErrorKind::ValueError);
  EXPECT_EQ(mixed.error().message, "Tensor DType mismatch during binary execution. Cannot operate between F32 and F16.");
  EXPECT_EQ(tape_size(), 3u);

  const auto bool_product = leaf(DType::Bool, {2}, {1, 0}).scalar_mul(2);
  ASSERT_FALSE(bool_product.ok());
  EXPECT_EQ(bool_product.error().kind, ErrorKind::ValueError);
  EXPECT_EQ(bool_product.error().message,
            "Tensor DType invalid during scalar product. Cannot operate between Bool and scalar.");
  EXPECT_NE(node_at<ScalarMulNode>(4), nullptr);

  const auto transposed = x.transpose(0, 1);
  ASSERT_FALSE(transposed.ok());
  EXPECT_EQ(transposed.error().kind, ErrorKind::Abort);
  const TransposeNode* t = node_at<TransposeNode>(5);
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->dim1, 1u);

  const auto layout = ok(leaf({2, 3}, filled({2, 3}, 1)).transpose(0, 1)).reshape(shape_of({6}));
  ASSERT_FALSE(layout.ok());
  EXPECT_EQ(layout.error().message, "Error while reshape: ShapeError/IncompatibleLayout: incompatible memory layout");
  EXPECT_NE(node_at<ReshapeNode>(8), nullptr);
  EXPECT_EQ(ok(autograd::push_leaf()).index, 9u);
}

TEST_F(Tape, ScalarDivisionRecordsAndMultipliesByTheReciprocal) {
  const Tensor x = leaf({3}, {5, -3, 0});
  const Tensor q = ok(x.scalar_div(3));
  const float r = 1.0f / 3.0f;
  EXPECT_EQ(node_at<ScalarDivNode>(q.node_id->index)->scalar, r);
  const std::vector<double> v3 = values_of(*q.storage);
  EXPECT_EQ(v3, (std::vector<double>{5.0f * r, -3.0f * r, 0}));
  EXPECT_NE(v3[0], 5.0f / 3.0f);  // the product with the reciprocal, not the quotient

  const Tensor z = ok(x.scalar_div(0));
  EXPECT_EQ(node_at<ScalarDivNode>(z.node_id->index)->scalar, INFINITY);
  const std::vector<double> v = values_of(*z.storage);
  EXPECT_EQ(v[0], INFINITY);
  EXPECT_EQ(v[1], -INFINITY);
  EXPECT_TRUE(std::isnan(v[2]));
}

TEST_F(Tape, LookupGivesTheStoredGradientOrNone) {
  const Tensor x = leaf({2}, {1, 2});
  EXPECT_EQ(grad_of(x), nullptr);  // empty slot
  EXPECT_EQ(ok(autograd::lookup_grad(NodeId{7, x.node_id->generation})), nullptr);  // beyond the tape
  const Tensor y = ok(x.scalar_mul(4));
  ok(backward(y));
  const Storage first = grad_of(x);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(values_of(*first), filled({2}, 4.0));
  // A later pass replaces the slot; what the caller holds stays as it was.
  ok(autograd::run_backward(*y.node_id, storage_of(DType::F32, {2}, {1, 2})));
  EXPECT_EQ(values_of(*first), filled({2}, 4.0));
  EXPECT_EQ(values_of(*grad_of(x)), (std::vector<double>{4, 8}));
}

TEST_F(Tape, NodesKeepTheirOperandsUntilCleared) {
  const Tensor x = leaf({2}, {1, 2});
  const Tensor w = constant({2}, {3, 4});
  const long before = w.storage.use_count();
  (void)ok(Tensor::div(x, w));
  (void)ok(x.relu());
  EXPECT_EQ(w.storage.use_count(), before + 1);
  EXPECT_EQ(x.storage.use_count(), 3);  // x, the DivNode, the ReluNode
  ok(autograd::clear_tape());
  EXPECT_EQ(w.storage.use_count(), before);
  EXPECT_EQ(x.storage.use_count(), 1);
}

// Ids from before a clear belong to another generation: they are never taken
// for the new nodes that reuse their indexes.
TEST_F(Tape, IdsFromBeforeAClearAreNotHeld) {
  const Tensor x = leaf({2}, {1, 2});
  const Tensor y = ok(x.scalar_mul(2));
  ok(backward(y));
  ok(autograd::clear_tape());

  const Tensor fresh = leaf({2}, {3, 4});  // index 0 again
  const Tensor fresh2 = ok(fresh.scalar_mul(3));
  ok(backward(fresh2));
  EXPECT_EQ(fresh.node_id->index, x.node_id->index);
  EXPECT_EQ(grad_of(x), nullptr);
  EXPECT_EQ(grad_of(y), nullptr);

  const std::uint64_t size = tape_size();
  const Storage fresh_grad = grad_of(fresh);
  const Status s = backward(y);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, ErrorKind::Abort);
  EXPECT_EQ(tape_size(), size);
  EXPECT_EQ(grad_of(fresh), fresh_grad);

  // Used as an operand, the stale tensor enters as a fresh leaf.
  const Tensor m = ok(Tensor::mul(y, fresh2));
  const MulNode* node = node_at<MulNode>(m.node_id->index);
  EXPECT_EQ(node->lhs_id, size);
  EXPECT_EQ(node->rhs_id, fresh2.node_id->index);
  EXPECT_NE(node_at<LeafNode>(size), nullptr);
}

TEST(TapeThreads, IdsOfAnotherThreadAreNotHeld) {
  Tensor x;
  std::thread([&] {
    x = leaf({2}, {1, 2});
    ok(backward(ok(x.scalar_mul(2))));
    ok(autograd::push_leaf());
  }).join();

  std::thread([&] {
    const Tensor other = leaf({2}, {5, 6});  // index 0 here as well
    ok(backward(other));
    EXPECT_EQ(other.node_id->index, x.node_id->index);
    EXPECT_EQ(grad_of(x), nullptr);
    const Status s = backward(x);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind, ErrorKind::Abort);
    const Tensor sum = ok(Tensor::add(x, other));
    EXPECT_EQ(node_at<AddNode>(sum.node_id->index)->lhs_id, 1u);  // a fresh leaf
    EXPECT_EQ(values_of(*grad_of(other)), filled({2}, 1.0));
  }).join();
}

// A thread that never records does not create a tape: every tape takes a
// fresh generation when it is created, so the counter shows whether one was.
TEST(TapeThreads, OperationsWithoutGradientsNeverCreateATape) {
  const std::uint64_t before = autograd::next_tape_generation();
  std::thread([] {
    const Tensor a = constant({2, 2}, {1, -2, 3, -4});
    const Tensor b = constant(DType::Bool, {2}, {1, 0});
    for (const Result<Tensor>& r :
         {Tensor::add(a, a), Tensor::sub(a, a), Tensor::mul(a, a), Tensor::div(a, a), Tensor::matmul(a, a),
          a.scalar_add(1), a.scalar_sub(1), a.scalar_mul(2), a.scalar_div(2), a.relu(), a.reshape(shape_of({4})),
          a.transpose(0, 1), a.zeros_like(), a.ones_like(), Tensor::logical_xor(b, b), b.logical_not()}) {
      ASSERT_TRUE(r.ok());
      EXPECT_FALSE(r->node_id.has_value());
      EXPECT_FALSE(r->requires_grad);
    }
    EXPECT_FALSE(Tensor::add(a, constant(DType::F16, {2}, {1, 2})).ok());  // failures record nothing either
  }).join();
  EXPECT_EQ(autograd::next_tape_generation(), before + 1);

  // A first clear creates an empty tape and leaves it empty.
  std::thread([] {
    ok(autograd::clear_tape());
    EXPECT_EQ(tape_size(), 0u);
    EXPECT_EQ(ok(autograd::push_leaf()).index, 0u);
  }).join();
}

// A thread_local destroyed after the tape's releaser still calls in: the call
// must fail cleanly rather than touch the freed tape.
TEST(TapeThreads, UseAfterReleaseAtThreadExitAborts) {
  static std::atomic<int> late_kind{-1};
  struct LateUser {
    ~LateUser() {
      const auto r = autograd::push_leaf();
      late_kind = r.ok() ? -2 : static_cast<int>(r.error().kind);
      const auto g = autograd::lookup_grad(NodeId{0, 0});
      if (g.ok()) late_kind = -3;
    }
  };
  std::thread([] {
    thread_local LateUser user;  // constructed before the tape, so destroyed after it
    (void)&user;
    ok(autograd::push_leaf());
  }).join();
  EXPECT_EQ(late_kind.load(), static_cast<int>(ErrorKind::Abort));
}

// Threads record and differentiate at the same time, each on its own tape
// with ids from 0, and get their own exact results.
TEST(TapeThreads, ConcurrentThreadsUseIndependentTapes) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  // A start line all threads reach before any records (std::barrier is not
  // in GCC 10's library).
  std::atomic<int> not_started{kThreads};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      not_started.fetch_sub(1);
      while (not_started.load() != 0) std::this_thread::yield();
      const double k = t + 1;
      for (int round = 0; round < kRounds; ++round) {
        const Tensor x = leaf({3}, {1.0, 2.0, 4.0});
        if (x.node_id->index != 0) ++failures;
        // f = (x * x) * k + x / 2, so df/dx = 2 k x + 0.5.
        const Tensor f = ok(Tensor::add(ok(ok(Tensor::mul(x, x)).scalar_mul(static_cast<float>(k))), ok(x.scalar_div(2))));
        ok(backward(f));
        const std::vector<double> g = values_of(*grad_of(x));
        if (g != std::vector<double>{2 * k + 0.5, 4 * k + 0.5, 8 * k + 0.5}) ++failures;
        ok(autograd::clear_tape());
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace pexal::testing
