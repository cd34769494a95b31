// Shared pieces of the comparison tests: the operator list, a double-precision
// oracle, an independent decoder of 16-bit patterns, array builders with any
// layout, and a logical-order reader that does not use the library's walks.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "engine/cpu/numeric/ops/compare.h"
#include "testing/elements.h"

namespace pexal::testing {

enum class Cmp { Eq, Ge, Gt, Le, Lt };

inline bool ieee(Cmp c, double x, double y) {
  switch (c) {
    case Cmp::Eq: return x == y;
    case Cmp::Ge: return x >= y;
    case Cmp::Gt: return x > y;
    case Cmp::Le: return x <= y;
    case Cmp::Lt: return x < y;
  }
  return false;
}

inline const char* symbol_of(Cmp c) {
  switch (c) {
    case Cmp::Eq: return "==";
    case Cmp::Ge: return ">=";
    case Cmp::Gt: return ">";
    case Cmp::Le: return "<=";
    case Cmp::Lt: return "<";
  }
  return "?";
}

template <typename Op>
constexpr Cmp cmp_of() {
  if constexpr (std::is_same_v<Op, compare::Eq>) return Cmp::Eq;
  else if constexpr (std::is_same_v<Op, compare::Ge>) return Cmp::Ge;
  else if constexpr (std::is_same_v<Op, compare::Gt>) return Cmp::Gt;
  else if constexpr (std::is_same_v<Op, compare::Le>) return Cmp::Le;
  else return Cmp::Lt;
}

// Calls f(Op{}) for each of the five operator functors.
template <typename F>
void for_each_op(F&& f) {
  f(compare::Eq{});
  f(compare::Ge{});
  f(compare::Gt{});
  f(compare::Le{});
  f(compare::Lt{});
}

// The value of an element as the oracle sees it.
inline double value_of(double x) { return x; }
inline double value_of(float x) { return x; }
inline double value_of(F16 x) { return value16(x.bits, 5); }
inline double value_of(BF16 x) { return value16(x.bits, 8); }
inline double value_of(bool x) { return x ? 1.0 : 0.0; }

template <typename T>
constexpr int exp_bits_of() {
  return std::is_same_v<T, F16> ? 5 : 8;
}

// About thirty right-hand patterns of a 16-bit format: both zeros, subnormals,
// normals, the largest finite values, infinities, and NaNs of both signs,
// quiet and signalling.
inline std::vector<std::uint16_t> edge_patterns16(int exp_bits) {
  const int frac_bits = 15 - exp_bits;
  const std::uint16_t inf = static_cast<std::uint16_t>(((1u << exp_bits) - 1) << frac_bits);
  const std::uint16_t quiet = static_cast<std::uint16_t>(1u << (frac_bits - 1));
  const std::uint16_t one = static_cast<std::uint16_t>(((1u << (exp_bits - 1)) - 1) << frac_bits);
  const std::uint16_t min_normal = static_cast<std::uint16_t>(1u << frac_bits);
  std::vector<std::uint16_t> base = {
      0x0000,
      0x0001,                                    // smallest subnormal
      static_cast<std::uint16_t>(min_normal - 1),  // largest subnormal
      min_normal,
      one,
      static_cast<std::uint16_t>(one + 1),        // one ulp above 1
      static_cast<std::uint16_t>(one - 1),        // one ulp below 1
      static_cast<std::uint16_t>(one + min_normal),  // 2
      static_cast<std::uint16_t>(inf - 1),        // largest finite
      inf,
      static_cast<std::uint16_t>(inf | quiet),    // quiet NaN
      static_cast<std::uint16_t>(inf | 1),        // signalling NaN, lowest payload
      0x7FFF,                                    // NaN, all payload bits
      static_cast<std::uint16_t>(inf | quiet | 5),
      0x1234,
  };
  std::vector<std::uint16_t> out;
  for (auto p : base) {
    out.push_back(p);
    out.push_back(static_cast<std::uint16_t>(p | 0x8000));
  }
  return out;
}

template <typename T>
T element16(std::uint16_t bits) {
  return T{bits};
}

// A row-major array holding `values` in logical order.
template <typename T>
StridedArray<T> row_major_array(Shape shape, const std::vector<T>& values) {
  auto r = StridedArray<T>::row_major(std::move(shape));
  EXPECT_TRUE(r.ok());
  StridedArray<T> a = std::move(r).value();
  EXPECT_EQ(a.buffer.size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) a.buffer[i] = values[i];
  return a;
}

// An array over the buffer `memory` with any shape, strides and offset.
template <typename T>
StridedArray<T> array_over(Shape shape, Strides strides, std::int64_t offset, const std::vector<T>& memory) {
  auto buf = Buffer<T>::uninitialized(memory.size());
  EXPECT_TRUE(buf.ok());
  Buffer<T> b = std::move(buf).value();
  for (std::size_t i = 0; i < memory.size(); ++i) b[i] = memory[i];
  return StridedArray<T>{std::move(shape), std::move(strides), offset, std::move(b)};
}

// The array with axes d0 and d1 exchanged (same buffer order, swapped strides).
template <typename T>
StridedArray<T> swapped(StridedArray<T> a, std::size_t d0, std::size_t d1) {
  std::swap(a.shape[d0], a.shape[d1]);
  std::swap(a.strides[d0], a.strides[d1]);
  return a;
}

// Elements in row-major logical order, read by a plain odometer.
template <typename T>
std::vector<T> logical(const Shape& shape, const Strides& strides, const T* first) {
  std::uint64_t n = 1;
  for (auto len : shape) n *= len;
  std::vector<T> out;
  if (n == 0) return out;
  std::vector<std::uint64_t> idx(shape.size(), 0);
  for (std::uint64_t k = 0; k < n; ++k) {
    std::int64_t off = 0;
    for (std::size_t d = 0; d < shape.size(); ++d) off += static_cast<std::int64_t>(idx[d]) * strides[d];
    out.push_back(first[off]);
    for (std::size_t d = shape.size(); d-- > 0;) {
      if (++idx[d] < shape[d]) break;
      idx[d] = 0;
    }
  }
  return out;
}
template <typename T>
std::vector<T> logical(const StridedArray<T>& a) {
  return logical(a.shape, a.strides, a.buffer.data() + a.offset);
}
template <typename T>
std::vector<T> logical(const StridedView<T>& v) {
  return logical(v.shape, v.strides, v.data);
}

// Result bytes as 0/1 integers in logical order; also checks each byte is 0 or 1.
inline std::vector<int> logical_bits(const StridedArray<bool>& r) {
  std::vector<int> out;
  const auto* first = reinterpret_cast<const std::uint8_t*>(r.buffer.data()) + r.offset;
  for (std::uint8_t byte : logical(r.shape, r.strides, first)) {
    EXPECT_LE(byte, 1) << "a result byte other than 0 or 1";
    out.push_back(byte);
  }
  return out;
}

// The oracle's answer at each position of two logical element lists.
template <typename T>
std::vector<int> oracle_bits(Cmp cmp, const std::vector<T>& left, const std::vector<T>& right) {
  std::vector<int> out;
  for (std::size_t k = 0; k < left.size(); ++k) out.push_back(ieee(cmp, value_of(left[k]), value_of(right[k])));
  return out;
}

inline std::string hex16(std::uint16_t bits) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", bits);
  return buf;
}

}  // namespace pexal::testing
