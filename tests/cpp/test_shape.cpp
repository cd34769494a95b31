// Shapes, standard strides, layout tests and the shape operations of storages.
#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

#include "engine/cpu/storage/cpu_storage.h"
#include "engine/cpu/strided/shape.h"
#include "testing/arrays.h"

namespace pexal {
namespace {

using testing::elements_of;

// A row-major float32 array 0, 1, 2, ... of the given shape.
StridedArray<float> iota_array(Shape shape) {
  // row_major returns a Result; CHECK stops the test outright if the allocation failed, before
  // value() is taken.
  auto a = StridedArray<float>::row_major(std::move(shape));
  CHECK(a.ok());
  // Filling in buffer order gives row-major values, so element (i, j) of a [2, 3] array holds 3i +
  // j.
  std::iota(a->buffer.begin(), a->buffer.end(), 0.0f);
  return std::move(a).value();
}

TEST(Shape, FormatAndStandardStrides) {
  EXPECT_EQ(format_shape({2, 3}), "[2, 3]");
  EXPECT_EQ(format_shape({5}), "[5]");
  EXPECT_EQ(format_shape({}), "[]");
  struct Case {
    Shape shape;
    Strides row, col;
  };
  // A [3, 1] shape gets row strides {1, 1}: the last stride is 1 and the first is 1 · 1. A shape
  // with a zero length gets all strides 0 in both orders.
  const Case cases[] = {
      {{2, 3, 4}, {12, 4, 1}, {1, 2, 6}},
      {{3, 1}, {1, 1}, {1, 3}},
      {{1, 3}, {3, 1}, {1, 1}},
      {{2, 0, 3}, {0, 0, 0}, {0, 0, 0}},
      {{}, {}, {}},
      // The element count overflows (such an array is refused when allocated),
      // yet computing its strides must stay well defined.
      {{std::uint64_t{1} << 40, std::uint64_t{1} << 40}, {std::int64_t{1} << 40, 1}, {1, std::int64_t{1} << 40}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(row_major_strides(c.shape), c.row) << format_shape(c.shape);
    EXPECT_EQ(col_major_strides(c.shape), c.col) << format_shape(c.shape);
  }
}

TEST(Shape, LayoutTests) {
  struct Case {
    Shape shape;
    Strides strides;
    bool row, col, some_order;
  };
  // The stride of a length-1 axis is ignored, so [3, 1] with stride 7 on its second axis still
  // passes both tests.
  const Case cases[] = {
      {{2, 3}, {3, 1}, true, false, true},
      {{3, 2}, {1, 3}, false, true, true},        // transposed [2, 3]
      {{1, 3}, {1, 1}, true, true, true},         // transposed [3, 1]
      {{3, 1}, {1, 7}, true, true, true},         // length-1 axes never count
      {{0, 3}, {5, 9}, true, true, false},        // empty: layout tests pass
      {{}, {}, true, true, true},
      {{2, 3, 4}, {1, 8, 2}, false, false, true},  // a permutation of a dense layout
      {{2, 3}, {6, 2}, false, false, false},       // a window, not dense
      {{4}, {-1}, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(format_shape(c.shape) + " " + format_strides(c.strides));
    EXPECT_EQ(is_row_major_contiguous(c.shape, c.strides), c.row);
    EXPECT_EQ(is_col_major_contiguous(c.shape, c.strides), c.col);
    EXPECT_EQ(is_contiguous_in_some_order(c.shape, c.strides), c.some_order);
  }
}

TEST(Shape, NonzeroProductOverflow) {
  // Zero lengths are skipped rather than making the product zero.
  EXPECT_EQ(checked_nonzero_product({0, 3}), 3u);
  EXPECT_EQ(checked_nonzero_product({std::uint64_t{1} << 31, std::uint64_t{1} << 31}), std::uint64_t{1} << 62);
  // 2^31 · 2^31 = 2^62 is accepted while 2^32 · 2^31 = 2^63 already fails, so the bound lies below
  // the full uint64 range.
  EXPECT_FALSE(checked_nonzero_product({0, std::uint64_t{1} << 32, std::uint64_t{1} << 31}));
  EXPECT_FALSE(checked_nonzero_product({3, 3, std::uint64_t{1} << 62}));
}

TEST(StorageAccessors, ZeroDimAndEmpty) {
  CpuStorage scalar(iota_array({}));
  EXPECT_TRUE(scalar.shape().empty());
  EXPECT_TRUE(scalar.strides().empty());
  // A 0-d storage has no shape and no strides but still holds one element.
  EXPECT_EQ(scalar.array<float>().buffer.size(), 1u);

  CpuStorage empty(iota_array({0, 3}));
  EXPECT_EQ(empty.strides(), (Strides{0, 0}));
  EXPECT_TRUE(empty.array<float>().buffer.empty());
  // Transposing an empty storage swaps the lengths and keeps both strides 0.
  auto t = empty.transpose(0, 1);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->shape(), (Shape{3, 0}));
  EXPECT_EQ(t->strides(), (Strides{0, 0}));
}

TEST(ShapeOps, FillsAreRowMajorWithTheTypesOne) {
  CpuStorage transposed = std::move(CpuStorage(iota_array({3, 2})).transpose(0, 1)).value();
  ASSERT_EQ(transposed.strides(), (Strides{1, 2}));
  // The input is transposed with strides {1, 2}, yet zeros_like returns the standard row-major {3,
  // 1} for the same shape.
  auto zeros = transposed.zeros_like();
  ASSERT_TRUE(zeros.ok());
  EXPECT_EQ(zeros->shape(), (Shape{2, 3}));
  EXPECT_EQ(zeros->strides(), (Strides{3, 1}));
  for (float x : zeros->array<float>().buffer) EXPECT_EQ(f32_bits(x), 0u);

  // The inputs are filled with 0x1234 and false, so the checked ones (0x3C00, 0x3F80, true) must
  // come from each type's own one, not from the input.
  auto f16 = CpuStorage(StridedArray<F16>::filled({2}, F16{0x1234}).value()).ones_like();
  auto bf16 = CpuStorage(StridedArray<BF16>::filled({2}, BF16{0x1234}).value()).ones_like();
  auto b = CpuStorage(StridedArray<bool>::filled({2}, false).value()).ones_like();
  for (auto x : f16->array<F16>().buffer) EXPECT_EQ(x.bits, 0x3C00);
  for (auto x : bf16->array<BF16>().buffer) EXPECT_EQ(x.bits, 0x3F80);
  for (auto x : b->array<bool>().buffer) EXPECT_TRUE(x);

  auto empty = CpuStorage(iota_array({2, 0, 3})).zeros_like();
  EXPECT_EQ(empty->strides(), (Strides{0, 0, 0}));
  auto scalar = CpuStorage(iota_array({})).zeros_like();
  ASSERT_EQ(scalar->array<float>().buffer.size(), 1u);
  EXPECT_EQ(scalar->array<float>().buffer[0], 0.0f);
}

// The messages are compared whole, the error kind's prefix included.
constexpr const char* kIncompatibleShapes = "Error while reshape: ShapeError/IncompatibleShape: incompatible shapes";
constexpr const char* kIncompatibleLayout =
    "Error while reshape: ShapeError/IncompatibleLayout: incompatible memory layout";

TEST(ShapeOps, ReshapeKeepsRowMajorOrder) {
  const CpuStorage a(iota_array({2, 3}));
  struct Case {
    Shape to;
    Strides strides;
  };
  // For [1, 6, 1] the row-major strides are {6, 1, 1}: each stride is the product of the lengths
  // after it.
  const Case cases[] = {{{3, 2}, {2, 1}}, {{6}, {1}}, {{1, 6, 1}, {6, 1, 1}}};
  for (const auto& c : cases) {
    auto r = a.reshape(c.to);
    ASSERT_TRUE(r.ok()) << format_shape(c.to);
    EXPECT_EQ(r->strides(), c.strides);
    EXPECT_EQ(elements_of(r->array<float>()), elements_of(a.array<float>()));
  }
}

TEST(ShapeOps, ReshapeErrorsCountBeforeLayout) {
  const CpuStorage a(iota_array({2, 3}));
  const CpuStorage t = std::move(a.transpose(0, 1)).value();  // [3, 2], strides [1, 3]
  const std::uint64_t big = std::uint64_t{1} << 62;
  struct Case {
    const CpuStorage* in;
    Shape to;
    const char* message;
  };
  const CpuStorage empty(iota_array({0, 3}));
  // The count check comes first. That is why t, which is not row-major, still gets the shapes
  // message for [7], and the empty input gets it for [0, 4, 2^62] although both element counts are
  // zero.
  const Case cases[] = {
      {&a, {7}, kIncompatibleShapes},
      {&a, {6, 0}, kIncompatibleShapes},
      {&t, {6}, kIncompatibleLayout},
      {&t, {3, 2}, kIncompatibleLayout},
      {&t, {7}, kIncompatibleShapes},
      {&empty, {0, 4, big}, kIncompatibleShapes},
  };
  for (const auto& c : cases) {
    auto r = c.in->reshape(c.to);
    ASSERT_FALSE(r.ok()) << format_shape(c.to);
    // Both messages come with the ValueError kind.
    EXPECT_EQ(r.error().kind, ErrorKind::ValueError);
    EXPECT_EQ(r.error().message, c.message);
  }
}

TEST(ShapeOps, ReshapeEdgeCases) {
  // [3, 1] transposed to [1, 3] keeps strides [1, 1] and is still row-major.
  const CpuStorage col = std::move(CpuStorage(iota_array({3, 1})).transpose(0, 1)).value();
  EXPECT_EQ(col.strides(), (Strides{1, 1}));
  EXPECT_TRUE(col.reshape({3}).ok());
  // Empty arrays reshape to any empty shape, with all strides 0.
  const CpuStorage empty(iota_array({0, 3}));
  for (Shape to : {Shape{3, 0}, Shape{0}}) {
    auto r = empty.reshape(to);
    ASSERT_TRUE(r.ok());
    for (auto s : r->strides()) EXPECT_EQ(s, 0);
  }
  // 0-d <-> [1], [1, 1].
  const CpuStorage scalar(iota_array({}));
  EXPECT_TRUE(scalar.reshape({1}).ok());
  EXPECT_TRUE(scalar.reshape({1, 1}).ok());
  EXPECT_TRUE(CpuStorage(iota_array({1, 1})).reshape({}).ok());
}

TEST(ShapeOps, TransposeSwapsLengthsAndStridesOnly) {
  const CpuStorage a(iota_array({2, 3}));
  auto t = a.transpose(0, 1);
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->shape(), (Shape{3, 2}));
  EXPECT_EQ(t->strides(), (Strides{1, 3}));
  // The buffer is a copy in the operand's memory order.
  EXPECT_NE(t->array<float>().buffer.data(), a.array<float>().buffer.data());
  EXPECT_EQ(std::vector<float>(t->array<float>().buffer.begin(), t->array<float>().buffer.end()),
            std::vector<float>(a.array<float>().buffer.begin(), a.array<float>().buffer.end()));
  auto back = t->transpose(0, 1);
  EXPECT_EQ(back->strides(), (Strides{3, 1}));
  // Swapping an axis with itself leaves the strides as they were.
  auto same = a.transpose(1, 1);
  EXPECT_EQ(same->strides(), (Strides{3, 1}));

  const CpuStorage b(StridedArray<bool>::filled({2, 3}, true).value());
  EXPECT_EQ(b.transpose(0, 1)->strides(), (Strides{1, 3}));
}

TEST(ShapeOps, TransposeAxisOutOfRangeAbortsWithoutTouchingMemory) {
  const CpuStorage a(iota_array({2, 3}));
  // ~0 as an axis is refused like 2, so an axis index is never used to touch memory before the
  // range check.
  for (auto [d0, d1] : {std::pair<std::uint64_t, std::uint64_t>{2, 0}, {0, 2}, {~std::uint64_t{0}, 1}}) {
    auto r = a.transpose(d0, d1);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ErrorKind::Abort);
  }
  // A 0-d storage has no axis 0 at all.
  EXPECT_FALSE(CpuStorage(iota_array({})).transpose(0, 0).ok());
}

TEST(ShapeOps, HugeResultIsAnErrorNotACrash) {
  // A shape whose element count overflows cannot be allocated.
  auto r = StridedArray<float>::row_major({std::uint64_t{1} << 40, std::uint64_t{1} << 40});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::MemoryError);
  // 2^62 float32 elements need 2^64 bytes, so here it is the byte size that overflows, even though
  // the element count fits.
  auto r2 = StridedArray<float>::row_major({std::uint64_t{1} << 62});  // bytes overflow
  ASSERT_FALSE(r2.ok());
  EXPECT_EQ(r2.error().kind, ErrorKind::MemoryError);
}

}  // namespace
}  // namespace pexal
