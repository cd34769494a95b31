// The strided core's shape arithmetic and layout tests.
#include "engine/cpu/strided/shape.h"

#include <algorithm>
#include <numeric>

namespace pexal {

namespace {
// Joins the elements with ", " inside brackets; an empty list gives "[]".
template <typename V>
std::string format_list(const V& v) {
  std::string out = "[";
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i != 0) out += ", ";
    out += std::to_string(v[i]);
  }
  out += "]";
  return out;
}

bool has_zero_axis(const Shape& shape) noexcept {
  return std::find(shape.begin(), shape.end(), std::uint64_t{0}) != shape.end();
}
}  // namespace

std::string format_shape(const Shape& shape) { return format_list(shape); }
std::string format_strides(const Strides& strides) { return format_list(strides); }

std::uint64_t element_count(const Shape& shape) noexcept {
  std::uint64_t n = 1;
  for (auto len : shape) n *= len;  // stored shapes never overflow
  return n;
}

// Zero lengths are skipped so that a zero-length axis cannot hide an overflow among the other
// lengths: for [0, 2^40, 2^40] the element count is 0, yet 2^40 * 2^40 overflows and the result is
// nothing.
std::optional<std::uint64_t> checked_nonzero_product(const Shape& shape) noexcept {
  std::uint64_t n = 1;
  for (auto len : shape) {
    if (len == 0) continue;
    if (__builtin_mul_overflow(n, len, &n) || n > kMaxElements) return std::nullopt;
  }
  return n;
}

// The products run in unsigned arithmetic: a shape whose element count
// overflows (refused when it is allocated) must not be undefined behaviour
// here; for every shape that can be stored the strides are exact.
Strides row_major_strides(const Shape& shape) {
  Strides s(shape.size(), 0);
  // A shape with any zero-length axis gets all-zero strides.
  if (has_zero_axis(shape)) return s;
  std::uint64_t acc = 1;
  // Walks from the last axis outward, each stride being the product of the lengths after it: [2,
  // 3, 4] gives [12, 4, 1].
  for (std::size_t i = shape.size(); i-- > 0;) {
    s[i] = static_cast<std::int64_t>(acc);
    acc *= shape[i];
  }
  return s;
}

Strides col_major_strides(const Shape& shape) {
  Strides s(shape.size(), 0);
  if (has_zero_axis(shape)) return s;
  std::uint64_t acc = 1;
  // Same product taken from the first axis: [2, 3, 4] gives [1, 2, 6].
  for (std::size_t i = 0; i < shape.size(); ++i) {
    s[i] = static_cast<std::int64_t>(acc);
    acc *= shape[i];
  }
  return s;
}

bool is_row_major_contiguous(const Shape& shape, const Strides& strides) noexcept {
  if (has_zero_axis(shape)) return true;
  std::int64_t expected = 1;
  for (std::size_t i = shape.size(); i-- > 0;) {
    // A length-1 axis never moves the position, so its stride is ignored: shape [3, 1] with
    // strides [1, 99] passes.
    if (shape[i] == 1) continue;
    if (strides[i] != expected) return false;
    expected *= static_cast<std::int64_t>(shape[i]);
  }
  return true;
}

bool is_col_major_contiguous(const Shape& shape, const Strides& strides) noexcept {
  if (has_zero_axis(shape)) return true;
  std::int64_t expected = 1;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 1) continue;
    if (strides[i] != expected) return false;
    expected *= static_cast<std::int64_t>(shape[i]);
  }
  return true;
}

bool is_contiguous_in_some_order(const Shape& shape, const Strides& strides) {
  if (strides == row_major_strides(shape)) return true;
  const std::size_t n = shape.size();
  // A 1-d shape is dense when it holds at most one element or runs backwards with stride -1.
  if (n == 1) return shape[0] <= 1 || strides[0] == -1;
  SmallVec<std::size_t> order(n);
  std::iota(order.begin(), order.end(), std::size_t{0});
  auto abs_stride = [&](std::size_t axis) { return strides[axis] < 0 ? -strides[axis] : strides[axis]; };
  // Axes are ordered by absolute stride, and each non-unit axis must have exactly the product of
  // the lengths before it. Shape [2, 3] with strides [1, -2] passes: 1, then 2.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return abs_stride(a) < abs_stride(b); });
  std::int64_t expected = 1;
  for (std::size_t axis : order) {
    if (shape[axis] != 1 && abs_stride(axis) != expected) return false;
    expected *= static_cast<std::int64_t>(shape[axis]);
  }
  return true;
}

}  // namespace pexal
