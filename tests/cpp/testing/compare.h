// Shared pieces of the comparison tests: the operator list, the IEEE
// comparison applied to the independent element values of
// testing/reference.h, edge patterns of the 16-bit formats, and readers of
// Bool results.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/cpu/numeric/ops/compare.h"
#include "testing/arrays.h"
#include "testing/reference.h"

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

// Result bytes as 0/1 integers in logical order; also checks each byte is 0 or 1.
inline std::vector<int> logical_bits(const StridedArray<bool>& r) {
  std::vector<int> out;
  const auto* first = reinterpret_cast<const std::uint8_t*>(r.buffer.data()) + r.offset;
  for (std::uint8_t byte : elements_of(r.shape, r.strides, first)) {
    EXPECT_LE(byte, 1) << "a result byte other than 0 or 1";
    out.push_back(byte);
  }
  return out;
}

// The oracle's answer at each position of two logical element lists.
template <typename T>
std::vector<int> oracle_bits(Cmp cmp, const std::vector<T>& left, const std::vector<T>& right) {
  std::vector<int> out;
  for (std::size_t k = 0; k < left.size(); ++k) out.push_back(ieee(cmp, reference_value(left[k]), reference_value(right[k])));
  return out;
}

inline std::string hex16(std::uint16_t bits) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04X", bits);
  return buf;
}

}  // namespace pexal::testing
