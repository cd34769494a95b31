// Forward relu of the float element types: x where x > 0, else +0, decided on
// the stored bit patterns. The comparisons are integer tests without branches
// so that the one-operand map runs in vector lanes.
#pragma once

#include <cstdint>

#include "engine/cpu/strided/map.h"
#include "tensor/storage/dtype.h"

namespace pexal::functional {

// A 16-bit pattern passes when, read unsigned, it lies at or below +infinity:
// exactly the non-negative non-NaN values. -0, negatives, -infinity and every
// NaN become +0.
inline std::uint16_t relu_bits16(std::uint16_t b, std::uint16_t positive_infinity) noexcept {
  return b <= positive_infinity ? b : std::uint16_t{0};
}

inline F16 relu_element(F16 x) noexcept { return F16{relu_bits16(x.bits, 0x7C00)}; }
inline BF16 relu_element(BF16 x) noexcept { return BF16{relu_bits16(x.bits, 0x7F80)}; }

// maxNum(x, +0) with +0 above -0: a signalling NaN is the one input that is
// neither passed nor zeroed; it comes back quiet. fmax and maxss order the
// zeros and NaNs differently, hence the explicit tests.
inline float relu_element(float x) noexcept {
  const std::uint32_t u = f32_bits(x);
  const std::uint32_t quiet_bit = 0x00400000u;
  const bool positive = u - 1u < 0x7F800000u;  // +min subnormal .. +infinity
  const bool signalling = (u & 0x7FFFFFFFu) - 0x7F800001u < quiet_bit - 1u;
  const std::uint32_t other = signalling ? (u | quiet_bit) : 0u;
  return f32_from_bits(positive ? u : other);
}

template <typename T>
Result<StridedArray<T>> relu(const StridedArray<T>& a) {
  return map_array<T>(a, [](T x) { return relu_element(x); });
}

}  // namespace pexal::functional
