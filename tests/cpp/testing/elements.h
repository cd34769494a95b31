// Random element patterns and NaN facts of the float element types, for
// differential tests of the element-wise kernels.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "testing/arrays.h"

namespace pexal::testing {

struct FloatFormat {
  int exponent_bits;
  int fraction_bits;
};

template <typename T>
constexpr FloatFormat format_of() {
  if constexpr (std::is_same_v<T, float>) return {8, 23};
  else if constexpr (std::is_same_v<T, F16>) return {5, 10};
  else return {8, 7};
}

template <typename T>
constexpr std::uint32_t quiet_bit() {
  return 1u << (format_of<T>().fraction_bits - 1);
}

// A random pattern: half of them uniform over all patterns (zeros,
// subnormals, infinities and NaNs included), half of them with an exponent
// near 1 so that sums and differences round often.
template <typename T>
std::uint32_t random_bits(std::mt19937& rng) {
  constexpr FloatFormat f = format_of<T>();
  const int width = 1 + f.exponent_bits + f.fraction_bits;
  const std::uint32_t all = width == 32 ? 0xFFFFFFFFu : (1u << width) - 1;
  const std::uint32_t r = rng();
  if (r & 1u) return rng() & all;
  const std::uint32_t bias = (1u << (f.exponent_bits - 1)) - 1;
  const std::uint32_t exponent = bias - 3 + (rng() % 7);
  const std::uint32_t fraction = rng() & ((1u << f.fraction_bits) - 1);
  const std::uint32_t sign = (r >> 1) & 1u;
  return (sign << (width - 1)) | (exponent << f.fraction_bits) | fraction;
}

template <typename T>
std::vector<std::uint32_t> random_bits(std::size_t n, std::mt19937& rng) {
  std::vector<std::uint32_t> out(n);
  for (auto& b : out) b = random_bits<T>(rng);
  return out;
}

}  // namespace pexal::testing
