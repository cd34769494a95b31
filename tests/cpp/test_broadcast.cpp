// Broadcasting rules, views, and the memory order of two-operand results.
#include <gtest/gtest.h>

#include "engine/cpu/numeric/ops/broadcast.h"

namespace pexal {
namespace {

// Shapes align from the last axis, and a missing leading axis counts as 1. A length-1 axis takes
// the other length, even 0: {1} with {0} gives {0}, and {3,1} with {1,4} takes 3 from the first
// and 4 from the second.
TEST(BroadcastShapes, CommonShapes) {
  struct Case {
    Shape a, b, out;
  };
  const Case cases[] = {
      {{}, {}, {}},         {{}, {2, 3}, {2, 3}}, {{3, 1}, {1, 4}, {3, 4}},
      {{2, 3}, {3}, {2, 3}}, {{0}, {1}, {0}},       {{1}, {0}, {0}},
  };
  for (const auto& c : cases) {
    auto r = broadcast_shapes(c.a, c.b);
    ASSERT_TRUE(r.ok()) << format_shape(c.a) << format_shape(c.b);
    EXPECT_EQ(*r, c.out);
  }
}

// Each message quotes both shapes whole. {0} against {3} fails because the lengths differ and
// neither of them is 1.
TEST(BroadcastShapes, MismatchNamesBothWholeShapes) {
  struct Case {
    Shape a, b;
    const char* text;
  };
  const Case cases[] = {
      {{2, 3}, {2}, "Shape mismatch: cannot broadcast [2, 3] and [2]"},
      {{0}, {3}, "Shape mismatch: cannot broadcast [0] and [3]"},
      {{5, 2, 3}, {4, 1, 3}, "Shape mismatch: cannot broadcast [5, 2, 3] and [4, 1, 3]"},
  };
  for (const auto& c : cases) {
    auto r = broadcast_shapes(c.a, c.b);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::RuntimeError);
    EXPECT_EQ(r.error().message, c.text);
  }
}

// Builds an array with explicit strides; value() assumes that with_layout accepts the layout.
StridedArray<float> array_of(Shape shape, Strides strides) {
  return StridedArray<float>::with_layout(std::move(shape), std::move(strides)).value();
}

// A stretched axis gets stride 0, so every position along it reads the same element, and the view
// points into the source buffer. A 0-d source viewed as {2,3} has stride 0 on both axes.
TEST(BroadcastTensors, ViewsUseStrideZeroOnStretchedAxes) {
  auto a = array_of({3, 1}, {1, 1});
  auto b = array_of({1, 4}, {4, 1});
  auto pair = broadcast_tensors(a, b);
  ASSERT_TRUE(pair.ok());
  EXPECT_EQ(pair->a.shape, (Shape{3, 4}));
  EXPECT_EQ(pair->a.strides, (Strides{1, 0}));
  EXPECT_EQ(pair->b.strides, (Strides{0, 1}));
  EXPECT_EQ(pair->a.data, a.buffer.data());

  auto s = array_of({}, {});
  auto v = broadcast_view(s, {2, 3});
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(v->strides, (Strides{0, 0}));
}

// The common shape [0, 2^40, 2^40] holds no elements, yet broadcasting fails, and the message
// names operand A with its own shape and the target.
TEST(BroadcastTensors, HugeEmptyCommonShapeFails) {
  const std::uint64_t big = std::uint64_t{1} << 40;
  auto a = array_of({0, big, 1}, {0, 0, 0});
  auto b = array_of({0, 1, big}, {0, 0, 0});
  auto r = broadcast_tensors(a, b);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::RuntimeError);
  EXPECT_EQ(r.error().message,
            "Broadcast failed for A: [0, 1099511627776, 1] -> [0, 1099511627776, 1099511627776]");
}

TEST(TwoOperandOrder, LayoutVote) {
  // r: row-major [3, 2]; t: [3, 2] made by transposing a row-major [2, 3].
  const Shape s{3, 2};
  // Strides count elements. t reads a row-major [2,3] (strides {3,1}) with its axes swapped.
  const Strides r{2, 1}, t{1, 3};
  const Strides row{2, 1}, col{1, 3};
  struct Case {
    Strides a, b, out;
  };
  // Column-major wins only when one operand is laid out like t and the other is also like t or is
  // broadcast. Every case runs in both argument orders.
  const Case cases[] = {
      {r, r, row},
      {t, t, col},
      {t, r, row},
      {r, t, row},
      {t, {0, 0}, col},  // against a broadcast 0-d or [1]
      {t, {0, 1}, col},  // against a broadcast [2]
      {t, {1, 0}, col},  // against a broadcast [3, 1]
      {r, {1, 0}, row},
      {{1, 0}, {0, 1}, row},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(two_operand_result_strides(s, c.a, c.b), c.out) << format_strides(c.a) << format_strides(c.b);
    EXPECT_EQ(two_operand_result_strides(s, c.b, c.a), c.out) << "swapped";
  }
  // A shape with a zero-length axis gets all-zero strides either way.
  EXPECT_EQ(two_operand_result_strides({0, 2}, {0, 0}, {0, 0}), (Strides{0, 0}));
  // At most one axis longer than 1: always row-major.
  EXPECT_EQ(two_operand_result_strides({1, 5}, {5, 1}, {1, 1}), (Strides{5, 1}));
}

}  // namespace
}  // namespace pexal
