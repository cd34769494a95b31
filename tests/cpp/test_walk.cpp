// The strided walk and the map/zip builders against a naive index loop, over
// random shapes and layouts (transposed, broadcast, empty, 0-d).
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "engine/cpu/numeric/ops/broadcast.h"
#include "engine/cpu/strided/map.h"
#include "tensor/storage/dtype.h"
#include "testing/arrays.h"

namespace pexal {
namespace {

// A dense array of `shape` whose axes are laid out in a random order, filled
// with distinct values in memory order.
StridedArray<float> random_layout(const Shape& shape, std::mt19937& rng) {
  std::vector<std::size_t> innermost_first(shape.size());
  std::iota(innermost_first.begin(), innermost_first.end(), 0);
  std::shuffle(innermost_first.begin(), innermost_first.end(), rng);
  const Strides strides = element_count(shape) == 0
                              ? Strides(shape.size(), 0)
                              : testing::strides_in_order(shape, {innermost_first.rbegin(), innermost_first.rend()});
  auto a = StridedArray<float>::with_layout(shape, strides).value();
  std::uniform_real_distribution<float> dist(-100, 100);
  for (auto& x : a.buffer) x = dist(rng);
  return a;
}

template <typename T>
T at(const T* data, const Strides& strides, const std::vector<std::uint64_t>& index) {
  return data[testing::position_of(strides, index)];
}

Shape random_shape(std::mt19937& rng, std::size_t max_axes) {
  Shape s;
  const std::size_t n = rng() % (max_axes + 1);
  for (std::size_t i = 0; i < n; ++i) s.push_back(rng() % 5 == 0 ? 1 : rng() % 6);
  return s;
}

// Shrinks random axes of `shape` to 1 or drops leading axes, so it broadcasts.
Shape broadcastable_from(const Shape& shape, std::mt19937& rng) {
  Shape s;
  const std::size_t drop = shape.empty() ? 0 : rng() % (shape.size() + 1);
  for (std::size_t i = drop; i < shape.size(); ++i) s.push_back(rng() % 3 == 0 ? 1 : shape[i]);
  return s;
}

TEST(Walk, ZipMatchesNaiveLoopOnRandomLayouts) {
  std::mt19937 rng(7);
  for (int iter = 0; iter < 400; ++iter) {
    const Shape sa = random_shape(rng, 5);
    const Shape sb = broadcastable_from(sa, rng);
    auto a = random_layout(sa, rng);
    auto b = random_layout(sb, rng);
    const bool swap = rng() % 2;
    auto pair = swap ? broadcast_tensors(b, a) : broadcast_tensors(a, b);
    ASSERT_TRUE(pair.ok());
    auto out = zip_views<float>(pair->a, pair->b, [](float x, float y) { return x - 2 * y; });
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->strides, two_operand_result_strides(out->shape, pair->a.strides, pair->b.strides));
    testing::for_each_index(out->shape, [&](std::uint64_t, const std::vector<std::uint64_t>& idx) {
      const float x = at(pair->a.data, pair->a.strides, idx);
      const float y = at(pair->b.data, pair->b.strides, idx);
      ASSERT_EQ(at(out->buffer.data(), out->strides, idx), x - 2 * y);
    });
  }
}

TEST(Walk, MapKeepsTheInputLayout) {
  std::mt19937 rng(11);
  for (int iter = 0; iter < 200; ++iter) {
    const Shape s = random_shape(rng, 5);
    auto a = random_layout(s, rng);
    auto out = map_array<float>(a, [](float x) { return x * 3; });
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->strides, a.strides);
    testing::for_each_index(s, [&](std::uint64_t, const std::vector<std::uint64_t>& idx) {
      ASSERT_EQ(at(out->buffer.data(), out->strides, idx), at(a.buffer.data(), a.strides, idx) * 3);
    });
  }
}

TEST(Walk, MapOfANonDenseArrayIsRowMajor) {
  // A window of every other column: not dense in any order.
  auto a = StridedArray<float>::with_layout({2, 3}, {6, 2}).value();
  auto backing = StridedArray<float>::row_major({12}).value();
  std::iota(backing.buffer.begin(), backing.buffer.end(), 0.0f);
  a.buffer = std::move(backing.buffer);
  auto out = map_array<float>(a, [](float x) { return x + 1; });
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->strides, (Strides{3, 1}));
  const float expect[] = {1, 3, 5, 7, 9, 11};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(out->buffer[i], expect[i]);
}

TEST(Walk, ThreeInputZip) {
  std::mt19937 rng(3);
  for (int iter = 0; iter < 100; ++iter) {
    const Shape s = random_shape(rng, 4);
    auto a = random_layout(s, rng), b = random_layout(s, rng), c = random_layout(s, rng);
    auto out = zip3_views<float>(view_of(a), view_of(b), view_of(c), row_major_strides(s),
                                 [](float x, float y, float z) { return x * y + z; });
    ASSERT_TRUE(out.ok());
    testing::for_each_index(s, [&](std::uint64_t, const std::vector<std::uint64_t>& idx) {
      const float want = at(a.buffer.data(), a.strides, idx) * at(b.buffer.data(), b.strides, idx) +
                         at(c.buffer.data(), c.strides, idx);
      ASSERT_EQ(at(out->buffer.data(), out->strides, idx), want);
    });
  }
}


TEST(Walk, AlignedFastPathAgreesWithTheGeneralZip) {
  // Same-shape operands in every combination of dense layouts, including the
  // row-major/row-major and column-major/column-major pairs that take the
  // flat pass: identical strides and values either way.
  std::mt19937 rng(5);
  for (int iter = 0; iter < 300; ++iter) {
    const Shape s = random_shape(rng, 4);
    auto a = random_layout(s, rng), b = random_layout(s, rng);
    if (rng() % 2) b.strides = a.strides;
    auto f = [](float x, float y) { return x * 0.5f - y; };
    auto fast = zip_arrays<float>(a, b, f);
    auto pair = broadcast_tensors(a, b);
    ASSERT_TRUE(fast.ok() && pair.ok());
    auto slow = zip_views<float>(pair->a, pair->b, f);
    ASSERT_TRUE(slow.ok());
    ASSERT_EQ(fast->strides, slow->strides);
    testing::for_each_index(s, [&](std::uint64_t, const std::vector<std::uint64_t>& idx) {
      ASSERT_EQ(at(fast->buffer.data(), fast->strides, idx), at(slow->buffer.data(), slow->strides, idx));
    });
  }
}

// 16-bit elements beside a transposed operand move through the tiled walk's
// block copy. Sides that are not multiples of the block or the tile leave
// ragged edges; the operation mixes both operands' bits so that any element
// copied from the wrong place, or not at all, shows.
template <typename T>
void check_transposed_zip_16bit() {
  struct Case {
    Shape shape;
    std::vector<std::size_t> order_a, order_b;  // axis order, innermost first
  };
  const Case cases[] = {
      {{67, 131}, {1, 0}, {0, 1}},       {{131, 67}, {0, 1}, {1, 0}},     {{8, 72}, {1, 0}, {0, 1}},
      {{200, 9}, {0, 1}, {1, 0}},        {{3, 70, 45}, {2, 1, 0}, {1, 2, 0}}, {{5, 33, 66}, {1, 2, 0}, {2, 1, 0}},
      {{129, 130}, {1, 0}, {0, 1}},      {{100, 90}, {1, 0}, {0, 1}},     {{45, 77}, {0, 1}, {1, 0}},
  };
  std::mt19937 rng(19);
  auto make = [&](const Shape& shape, const std::vector<std::size_t>& order) {
    Strides strides(shape.size(), 0);
    std::int64_t acc = 1;
    for (auto axis : order) {
      strides[axis] = acc;
      acc *= static_cast<std::int64_t>(shape[axis]);
    }
    auto a = StridedArray<T>::with_layout(shape, strides).value();
    for (auto& x : a.buffer) x.bits = static_cast<std::uint16_t>(rng());
    return a;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(format_shape(c.shape));
    auto a = make(c.shape, c.order_a), b = make(c.shape, c.order_b);
    auto f = [](T x, T y) { return T{static_cast<std::uint16_t>(x.bits * 3 ^ y.bits)}; };
    auto out = zip_views<T>(view_of(a), view_of(b), f);
    ASSERT_TRUE(out.ok());
    testing::for_each_index(c.shape, [&](std::uint64_t, const std::vector<std::uint64_t>& idx) {
      const T want = f(at(a.buffer.data(), a.strides, idx), at(b.buffer.data(), b.strides, idx));
      ASSERT_EQ(at(out->buffer.data(), out->strides, idx).bits, want.bits);
    });
  }
}

TEST(Walk, TransposedZipOf16BitElements) {
  check_transposed_zip_16bit<F16>();
  check_transposed_zip_16bit<BF16>();
}

}  // namespace
}  // namespace pexal
