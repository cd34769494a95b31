// Conversions of whole runs of binary16 values. Processors with F16C (every
// AVX-512 processor has it) convert eight or sixteen values per instruction,
// with results identical to the element conversions of half.h: exact
// widening, and narrowing rounded to nearest with ties to even by the
// instruction's own rounding field (whatever the MXCSR says), NaNs quieted
// with sign and upper payload kept. Compilers do not produce these
// instructions from the element conversions, so runs that are long enough to
// matter use these functions; elsewhere they fall back to the element
// conversions.
#pragma once

#include <cstddef>

#if defined(__F16C__)
#include <immintrin.h>
#endif

#include "tensor/storage/dtype.h"

namespace pexal {

#if defined(__F16C__)
inline constexpr bool kF16RowConversions = true;
inline constexpr int kNearestEven = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
#if defined(__AVX512F__)
inline constexpr __mmask16 kAllLanes = 0xFFFF;
#endif
#else
inline constexpr bool kF16RowConversions = false;
#endif

[[gnu::always_inline]] inline void widen_f16_row(const F16* src, float* dst, std::size_t n) noexcept {
  std::size_t i = 0;
#if defined(__AVX512F__)
  // The zero-masking forms with every lane selected: the plain intrinsics pass
  // GCC 12 an undefined vector that it then warns about.
  for (; i + 16 <= n; i += 16)
    _mm512_storeu_ps(dst + i, _mm512_maskz_cvtph_ps(kAllLanes,
                                                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i))));
#elif defined(__F16C__)
  for (; i + 8 <= n; i += 8)
    _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i))));
#endif
  for (; i < n; ++i) dst[i] = widen_f16(src[i].bits);
}

[[gnu::always_inline]] inline void narrow_f16_row(const float* src, F16* dst, std::size_t n) noexcept {
  std::size_t i = 0;
#if defined(__AVX512F__)
  for (; i + 16 <= n; i += 16)
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i),
                        _mm512_maskz_cvtps_ph(kAllLanes, _mm512_loadu_ps(src + i), kNearestEven));
#elif defined(__F16C__)
  for (; i + 8 <= n; i += 8)
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i),
                     _mm256_cvtps_ph(_mm256_loadu_ps(src + i), kNearestEven));
#endif
  for (; i < n; ++i) dst[i] = F16{narrow_f16(src[i])};
}

}  // namespace pexal
