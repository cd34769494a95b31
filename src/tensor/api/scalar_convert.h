// Rounding a number given as binary64 to the binary32 that every tensor-number
// operation receives.
#pragma once

#include <cmath>
#include <limits>

namespace pexal {

// Nearest binary32, ties to even; NaN stays NaN with its sign. Magnitudes past
// the binary32 range are handled here rather than by the conversion, which
// C++ leaves undefined for values it cannot represent: from 2^128 - 2^103
// (halfway between the largest binary32 and 2^128, a tie that goes to the even
// side, 2^128) the result is an infinity; below that, the largest finite value.
inline float to_binary32(double x) noexcept {
  constexpr double kLargest = static_cast<double>(std::numeric_limits<float>::max());
  constexpr double kOverflow = 0x1.ffffffp+127;
  const double magnitude = std::fabs(x);
  if (magnitude > kLargest) {
    const float rounded = magnitude >= kOverflow ? std::numeric_limits<float>::infinity()
                                                 : std::numeric_limits<float>::max();
    return std::signbit(x) ? -rounded : rounded;
  }
  return static_cast<float>(x);
}

}  // namespace pexal
