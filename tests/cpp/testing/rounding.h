// Double-precision reference for element arithmetic: the exact value of the
// nearest element of each float type (ties to even, overflow to infinity),
// computed with scaling and nearbyint instead of bit manipulation.
#pragma once

#include <algorithm>
#include <cmath>

#include "tensor/storage/dtype.h"

namespace pexal::testing {

// Rounds x to a binary format with `precision` significand bits, smallest
// normal exponent `emin` and largest finite value `max_finite`.
inline double round_to_format(double x, int precision, int emin, double max_finite) {
  if (std::isnan(x) || std::isinf(x) || x == 0) return x;
  int e = 0;
  std::frexp(std::fabs(x), &e);  // |x| = f * 2^e with f in [0.5, 1)
  const double ulp = std::ldexp(1.0, std::max(e - 1, emin) - (precision - 1));
  const double r = std::nearbyint(std::fabs(x) / ulp) * ulp;
  return std::copysign(r > max_finite ? INFINITY : r, x);
}

template <typename T>
double round_to(double x) {
  if constexpr (std::is_same_v<T, float>) return static_cast<double>(static_cast<float>(x));
  else if constexpr (std::is_same_v<T, F16>) return round_to_format(x, 11, -14, 65504.0);
  else return round_to_format(x, 8, -126, std::ldexp(255.0, 120));
}

// x OP y for binary32 operands: the double result rounded to binary32 is the
// correctly rounded binary32 result (double carries more than 2 * 24 + 2
// bits), then rounded once more to the element type.
template <typename T>
double reference(char op, double x, double y) {
  double exact = 0;
  switch (op) {
    case '+': exact = x + y; break;
    case '-': exact = x - y; break;
    case '*': exact = x * y; break;
    case '/': exact = x / y; break;
  }
  return round_to<T>(static_cast<double>(static_cast<float>(exact)));
}

}  // namespace pexal::testing
