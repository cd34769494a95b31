// Software conversions between binary32 and the two 16-bit float formats.
// Pure integer bit operations, written without branches on the data so that
// loops over arrays vectorise; NaNs come back quiet with sign and upper payload.
// Always inlined: a kernel loop vectorises only with the conversions in its
// body, and GCC stops inlining them in files with many kernel instantiations.
#pragma once

#include <cstdint>
#include <cstring>

namespace pexal {

inline std::uint32_t f32_bits(float x) noexcept {
  std::uint32_t u;
  std::memcpy(&u, &x, sizeof u);
  return u;
}

inline float f32_from_bits(std::uint32_t u) noexcept {
  float x;
  std::memcpy(&x, &u, sizeof x);
  return x;
}

// a where `take_a`, else b, through masks. GCC 12 turns chains of ?: into
// many-way branches that it cannot make into vector blends, and cannot hoist
// out of a loop when the operand is invariant.
inline std::uint32_t select_bits(bool take_a, std::uint32_t a, std::uint32_t b) noexcept {
  const std::uint32_t mask = 0u - static_cast<std::uint32_t>(take_a);
  return (a & mask) | (b & ~mask);
}

// binary16 -> binary32, exact.
[[gnu::always_inline]] inline float widen_f16(std::uint16_t h) noexcept {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  const std::uint32_t e = (h >> 10) & 0x1Fu;
  const std::uint32_t m = h & 0x3FFu;
  // Normal numbers.
  std::uint32_t normal = ((e + 112u) << 23) | (m << 13);
  // Infinity and NaN: exponent all ones, NaNs made quiet.
  const std::uint32_t special = 0x7F800000u | (m << 13) | select_bits(m != 0, 0x00400000u, 0u);
  // Subnormals: p is the position of the highest set bit of m.
  const std::uint32_t p = 31u - static_cast<std::uint32_t>(__builtin_clz(m | 1u));
  const std::uint32_t subnormal = select_bits(m == 0, 0u, ((p + 103u) << 23) | ((m << (23u - p)) & 0x7FFFFFu));
  std::uint32_t bits = select_bits(e == 31, special, normal);
  bits = select_bits(e == 0, subnormal, bits);
  return f32_from_bits(sign | bits);
}

// binary32 -> binary16, round to nearest, ties to even; overflow gives infinity.
[[gnu::always_inline]] inline std::uint16_t narrow_f16(float x) noexcept {
  const std::uint32_t u = f32_bits(x);
  const std::uint32_t sign = (u >> 16) & 0x8000u;
  const std::uint32_t E = (u >> 23) & 0xFFu;
  const std::uint32_t M = u & 0x7FFFFFu;

  // Normal result (113 <= E <= 142); a rounding carry may reach infinity.
  const std::uint32_t normal_base = ((E - 112u) << 10) | (M >> 13);
  const std::uint32_t normal_up = ((u >> 12) & 1u) & (((u >> 13) & 1u) | ((u & 0xFFFu) != 0 ? 1u : 0u));
  const std::uint32_t normal = normal_base + normal_up;

  // Subnormal result (102 <= E <= 112): shift the significand right by s + 1.
  const std::uint32_t mp = M | 0x800000u;
  const std::uint32_t s = (125u - E) & 31u;  // in [13, 23] where it is used
  const std::uint32_t sub_base = mp >> ((s + 1u) & 31u);
  const std::uint32_t round_bit = (mp >> s) & 1u;
  const std::uint32_t sticky = (mp & ((1u << s) - 1u)) != 0 ? 1u : 0u;
  const std::uint32_t odd = (mp >> ((s + 1u) & 31u)) & 1u;
  const std::uint32_t subnormal = sub_base + (round_bit & (odd | sticky));

  const std::uint32_t nan = 0x7C00u | 0x0200u | (M >> 13);
  std::uint32_t r = select_bits(E >= 143u, 0x7C00u, normal);
  r = select_bits(E <= 112u, subnormal, r);
  r = select_bits(E <= 101u, 0u, r);
  r = select_bits(E == 255u, select_bits(M != 0, nan, 0x7C00u), r);
  return static_cast<std::uint16_t>(sign | r);
}

// bfloat16 -> binary32, exact; NaNs made quiet.
[[gnu::always_inline]] inline float widen_bf16(std::uint16_t h) noexcept {
  const std::uint32_t quiet = (h & 0x7FFFu) > 0x7F80u ? 0x0040u : 0u;
  return f32_from_bits(static_cast<std::uint32_t>(h | quiet) << 16);
}

// binary32 -> bfloat16, round to nearest, ties to even.
[[gnu::always_inline]] inline std::uint16_t narrow_bf16(float x) noexcept {
  const std::uint32_t u = f32_bits(x);
  const std::uint32_t up = ((u >> 15) & 1u) & (((u >> 16) & 1u) | ((u & 0x7FFFu) != 0 ? 1u : 0u));
  const std::uint32_t rounded = (u >> 16) + up;
  const std::uint32_t nan = (u >> 16) | 0x0040u;
  return static_cast<std::uint16_t>((u & 0x7FFFFFFFu) > 0x7F800000u ? nan : rounded);
}

}  // namespace pexal
