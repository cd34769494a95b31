// Results large enough to take the fast paths that small tests never reach:
// streamed stores, binary16 rows converted in blocks, and tiled walks of
// transposed operands. Every element is compared bit for bit with the element
// function applied one element at a time.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "engine/cpu/numeric/ops/binary.h"
#include "engine/cpu/numeric/ops/scalar.h"
#include "engine/cpu/strided/flat.h"
#include "engine/cpu/strided/tiled.h"
#include "testing/arrays.h"
#include "testing/elements.h"
#include "testing/types.h"

namespace pexal {
namespace {

using namespace pexal::testing;

// Enough elements for a flat result to be streamed, with a tail that ends
// inside a cache line.
template <typename T>
constexpr std::uint64_t kFlatLarge = kStreamMinBytes / sizeof(T) + 37;

// Enough elements for the tiled walk to stream its rows.
constexpr std::uint64_t kSide = 2048;
constexpr std::uint64_t kLarge = kSide * kSide;
static_assert(kLarge * 2 >= kTiledStreamMinBytes, "16-bit results of this size are streamed");

// Every 16-bit pattern in turn (NaNs, infinities, subnormals, both zeros),
// or random binary32 patterns biased towards the same classes.
template <typename T>
std::vector<T> every_pattern(std::uint64_t n, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<T> out(n);
  for (std::uint64_t k = 0; k < n; ++k) {
    if constexpr (sizeof(T) == 2) {
      out[k] = from_bits<T>(static_cast<std::uint32_t>((k * 40503u + seed) & 0xFFFFu));
    } else {
      const std::uint32_t r = rng();
      const std::uint32_t specials[] = {0x7F800000u, 0xFF800000u, 0x7FC00001u, 0x7F800001u, 0x00000001u, 0x80000000u};
      out[k] = f32_from_bits(k % 97 == 0 ? specials[(k / 97) % 6] : r);
    }
  }
  return out;
}

// The NaN x made quiet, with its sign and payload.
template <typename T>
std::uint32_t quieted(T x) {
  return bits_of(x) | quiet_bit<T>();
}

template <typename T>
bool is_nan(T x) {
  return std::isnan(ElementTraits<T>::widen(x));
}

// Which of two NaN operands passes its payload on is the platform's choice
// (and the compiler may order the operands of + and * either way), so then
// either quieted operand is accepted.
template <typename T, typename F>
void expect_elementwise(const StridedArray<T>& got, const std::vector<T>& a, const std::vector<T>& b, F f) {
  const std::vector<T> out = elements_of(got);
  ASSERT_EQ(out.size(), a.size());
  for (std::size_t k = 0; k < out.size(); ++k) {
    const std::uint32_t bits = bits_of(out[k]);
    if (is_nan(a[k]) && is_nan(b[k]) && (bits == quieted(a[k]) || bits == quieted(b[k]))) continue;
    ASSERT_EQ(bits, bits_of(f(a[k], b[k]))) << "element " << k;
  }
}

template <typename T>
class LargeResults : public ::testing::Test {};
TYPED_TEST_SUITE(LargeResults, FloatTypes);

TYPED_TEST(LargeResults, FlatBinaryOperationsMatchTheElementRule) {
  using T = TypeParam;
  constexpr std::uint64_t n = kFlatLarge<T>;
  const Shape shape{n};
  const auto a = every_pattern<T>(n, 1), b = every_pattern<T>(n, 7);
  const auto x = make_array(shape, a), y = make_array(shape, b);
  expect_elementwise(binary::add(x, y).value(), a, b, binary::Add{});
  expect_elementwise(binary::sub(x, y).value(), a, b, binary::Sub{});
  expect_elementwise(binary::mul(x, y).value(), a, b, binary::Mul{});
  expect_elementwise(binary::div(x, y).value(), a, b, binary::Div{});
}

TYPED_TEST(LargeResults, ScalarOperationsMatchTheElementRule) {
  using T = TypeParam;
  constexpr std::uint64_t n = kFlatLarge<T>;
  const auto a = every_pattern<T>(n, 3);
  const auto x = make_array(Shape{n}, a);
  for (float s : {1.0f, -1.0f, 0.1f, 0x1p-20f}) {
    const T st = ElementTraits<T>::narrow(s);
    const std::vector<T> b(n, st);
    expect_elementwise(scalar::scalar_mul(x, st).value(), a, b, binary::Mul{});
    expect_elementwise(scalar::scalar_add(x, st).value(), a, b, binary::Add{});
    expect_elementwise(scalar::scalar_sub(x, st).value(), a, b, binary::Sub{});
  }
}

// A transposed operand on either side of a large result: square sides, and
// sides that leave partial tiles and panels at the edges, also under an outer
// axis.
TYPED_TEST(LargeResults, TransposedOperandThroughTheTiledWalk) {
  using T = TypeParam;
  struct Case {
    Shape shape;
    Strides transposed;
  };
  const Case cases[] = {
      {{kSide, kSide}, {1, static_cast<std::int64_t>(kSide)}},
      {{1500, 2100}, {1, 1500}},
      {{2, 1100, 1030}, {1100 * 1030, 1, 1100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(format_shape(c.shape));
    const std::uint64_t count = element_count(c.shape);
    ASSERT_GE(count * sizeof(T), kTiledStreamMinBytes);
    const auto a = every_pattern<T>(count, 5), b = every_pattern<T>(count, 11);
    const auto x = make_array(c.shape, a);
    const auto y = make_array(c.shape, b, c.transposed);
    for (const bool swap : {false, true}) {
      const auto got = swap ? binary::div(y, x).value() : binary::div(x, y).value();
      EXPECT_EQ(got.strides, row_major_strides(c.shape));
      if (swap) expect_elementwise(got, b, a, binary::Div{});
      else expect_elementwise(got, a, b, binary::Div{});
    }
  }
}

TYPED_TEST(LargeResults, BroadcastRowsAndColumns) {
  using T = TypeParam;
  const auto col = every_pattern<T>(kSide, 2), row = every_pattern<T>(kSide, 9);
  const auto x = make_array(Shape{kSide, 1}, col), y = make_array(Shape{1, kSide}, row);
  std::vector<T> a(kLarge), b(kLarge);
  for (std::uint64_t i = 0; i < kSide; ++i)
    for (std::uint64_t j = 0; j < kSide; ++j) {
      a[i * kSide + j] = col[i];
      b[i * kSide + j] = row[j];
    }
  expect_elementwise(binary::sub(x, y).value(), a, b, binary::Sub{});
}

// Streamed runs starting anywhere in a cache line and of any length write
// exactly their own elements, each once.
template <typename T>
class StreamRun : public ::testing::Test {};
using StreamTypes = ::testing::Types<float, F16, bool>;
TYPED_TEST_SUITE(StreamRun, StreamTypes);

TYPED_TEST(StreamRun, WritesExactlyItsElements) {
  using T = TypeParam;
  auto made = Buffer<std::uint8_t>::filled(16384, 0xA5);
  ASSERT_TRUE(made.ok());
  for (std::size_t start = 0; start < 64; start += sizeof(T)) {
    for (std::size_t n : {0u, 1u, 7u, 31u, 32u, 33u, 64u, 65u, 1000u, 2049u}) {
      std::fill(made->begin(), made->end(), std::uint8_t{0xA5});
      T* dst = reinterpret_cast<T*>(made->data() + start);
      std::vector<int> calls(n, 0);
      stream_run(dst, n, [&](T* out, std::size_t first, std::size_t count) {
        for (std::size_t j = 0; j < count; ++j) {
          ++calls[first + j];
          out[j] = from_bits<T>(static_cast<std::uint32_t>((first + j) % 2 == 1));
        }
      });
      stream_fence();
      for (std::size_t k = 0; k < n; ++k) {
        ASSERT_EQ(calls[k], 1) << start << " " << n << " " << k;
        ASSERT_EQ(bits_of(dst[k]), (k % 2 == 1) ? 1u : 0u) << start << " " << n << " " << k;
      }
      for (std::size_t byte = 0; byte < made->size(); ++byte) {
        if (byte >= start && byte < start + n * sizeof(T)) continue;
        ASSERT_EQ((*made)[byte], 0xA5) << "byte " << byte << " outside the run " << start << " " << n;
      }
    }
  }
}

}  // namespace
}  // namespace pexal
