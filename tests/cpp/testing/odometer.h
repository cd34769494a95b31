// The row-major walk over a shape's multi-indices that every test reference
// uses instead of the library's walks, and the positions and broadcast
// sources it leads to.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/cpu/strided/shape.h"

namespace pexal::testing {

// Calls f(k, index) for every multi-index of `shape` in row-major order,
// where k counts the calls from 0. A 0-d shape has one (empty) index, a shape
// with a zero length none.
template <typename F>
void for_each_index(const Shape& shape, F&& f) {
  const std::uint64_t n = element_count(shape);
  std::vector<std::uint64_t> index(shape.size(), 0);
  for (std::uint64_t k = 0; k < n; ++k) {
    f(k, std::as_const(index));
    for (std::size_t d = shape.size(); d-- > 0;) {
      if (++index[d] < shape[d]) break;
      index[d] = 0;
    }
  }
}

// The element position of `index` under `strides`, from the first element.
inline std::int64_t position_of(const Strides& strides, const std::vector<std::uint64_t>& index) {
  std::int64_t pos = 0;
  for (std::size_t d = 0; d < index.size(); ++d) pos += static_cast<std::int64_t>(index[d]) * strides[d];
  return pos;
}

// Calls f(k, position) for every element in logical row-major order, where k
// counts elements and position is the element's place in the buffer.
template <typename F>
void for_each_position(const Shape& shape, const Strides& strides, std::int64_t offset, F&& f) {
  for_each_index(shape, [&](std::uint64_t k, const std::vector<std::uint64_t>& index) {
    f(k, offset + position_of(strides, index));
  });
}

// The common shape of two shapes aligned at their right ends, where a length
// of 1 repeats (the shapes must broadcast).
inline Shape broadcast_shape_of(const Shape& a, const Shape& b) {
  const std::size_t n = std::max(a.size(), b.size());
  Shape out(n, 1);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x = i < n - a.size() ? 1 : a[i - (n - a.size())];
    const std::uint64_t y = i < n - b.size() ? 1 : b[i - (n - b.size())];
    out[i] = x == 1 ? y : x;
  }
  return out;
}

// The row-major index into a `from`-shaped array of the element that an
// out-shaped multi-index reads when `from` is broadcast to it.
inline std::uint64_t broadcast_index(const std::vector<std::uint64_t>& out_index, const Shape& from) {
  const std::size_t lead = out_index.size() - from.size();
  std::uint64_t flat = 0;
  for (std::size_t d = 0; d < from.size(); ++d) flat = flat * from[d] + (from[d] == 1 ? 0 : out_index[lead + d]);
  return flat;
}

// Row-major values of a `from`-shaped array broadcast to `to`, computed from
// indices rather than strides.
template <typename V>
std::vector<V> broadcast_values(const std::vector<V>& values, const Shape& from, const Shape& to) {
  std::vector<V> out;
  for_each_index(to, [&](std::uint64_t, const std::vector<std::uint64_t>& index) {
    out.push_back(values[broadcast_index(index, from)]);
  });
  return out;
}

}  // namespace pexal::testing
