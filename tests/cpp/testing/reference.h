// The independent oracle for elements: the exact value of every pattern
// decoded from the format definitions, the nearest element of each float
// type (ties to even, overflow to infinity) computed with scaling and
// nearbyint, and the arithmetic built from them. Nothing here calls the
// library's conversions, so a fault in those cannot hide in the reference.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "tensor/storage/dtype.h"

namespace pexal::testing {

// Exact value of a 16-bit float pattern with `exp_bits` exponent bits, decoded
// from the format definition in double (NaN for every NaN pattern).
inline double reference_value16(std::uint16_t h, int exp_bits) {
  const int frac_bits = 15 - exp_bits;
  const int bias = (1 << (exp_bits - 1)) - 1;
  const int e = (h >> frac_bits) & ((1 << exp_bits) - 1);
  const int m = h & ((1 << frac_bits) - 1);
  const double sign = (h & 0x8000) ? -1.0 : 1.0;
  if (e == (1 << exp_bits) - 1) return m ? NAN : sign * INFINITY;
  if (e == 0) return sign * std::ldexp(m, 1 - bias - frac_bits);
  return sign * std::ldexp(m + (1 << frac_bits), e - bias - frac_bits);
}

template <typename T>
constexpr int exp_bits_of() {
  return std::is_same_v<T, F16> ? 5 : 8;
}

// The exact value of an element, without the library's widening.
inline double reference_value(double x) { return x; }
inline double reference_value(float x) { return x; }
inline double reference_value(F16 x) { return reference_value16(x.bits, exp_bits_of<F16>()); }
inline double reference_value(BF16 x) { return reference_value16(x.bits, exp_bits_of<BF16>()); }
inline double reference_value(bool x) { return x ? 1.0 : 0.0; }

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

// The value of the element of type T nearest to x.
template <typename T>
double reference_round(double x) {
  if constexpr (std::is_same_v<T, float>) return static_cast<double>(static_cast<float>(x));
  else if constexpr (std::is_same_v<T, F16>) return round_to_format(x, 11, -14, 65504.0);
  else return round_to_format(x, 8, -126, std::ldexp(255.0, 120));
}

// x OP y for binary32 operands: the double result rounded to binary32 is the
// correctly rounded binary32 result (double carries more than 2 * 24 + 2
// bits), then rounded once more to the element type.
template <typename T>
double reference_arithmetic(char op, double x, double y) {
  double exact = 0;
  switch (op) {
    case '+': exact = x + y; break;
    case '-': exact = x - y; break;
    case '*': exact = x * y; break;
    case '/': exact = x / y; break;
  }
  return reference_round<T>(static_cast<double>(static_cast<float>(exact)));
}

}  // namespace pexal::testing
