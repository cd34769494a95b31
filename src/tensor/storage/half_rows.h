// Conversions of whole runs of 16-bit float values, with results identical to
// the element conversions of half.h. Compilers do not vectorise the element
// conversions well, so runs that are long enough to matter use these
// functions; elsewhere they fall back to the element conversions.
//
// binary16: processors with F16C (every AVX-512 processor has it) convert
// eight or sixteen values per instruction: exact widening, and narrowing
// rounded to nearest with ties to even by the instruction's own rounding field
// (whatever the MXCSR says), NaNs quieted with sign and upper payload kept.
//
// bfloat16: with AVX-512, sixteen values at a time in integer arithmetic, the
// element conversions' own steps; narrowing uses the processor's bfloat16
// conversion where it has one, except for subnormal values, which that
// instruction reads as zero.
#pragma once

#include <cstddef>

#if defined(__F16C__) || defined(__AVX512F__)
#include <immintrin.h>
#endif

#include "base/bits.h"
#include "tensor/storage/dtype.h"

namespace pexal {

#if defined(__F16C__)
inline constexpr bool kF16RowConversions = true;
inline constexpr int kNearestEven = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
#else
inline constexpr bool kF16RowConversions = false;
#endif

#if defined(__AVX512F__)
// The zero-masking forms of the intrinsics below are used with every lane
// selected: the plain ones pass GCC 12 an undefined vector that it then warns
// about.
inline constexpr __mmask16 kAllLanes = 0xFFFF;
inline constexpr bool kBF16RowConversions = true;
#else
inline constexpr bool kBF16RowConversions = false;
#endif

[[gnu::always_inline]] inline void widen_f16_row(const F16* src, float* dst, std::size_t n) noexcept {
  std::size_t i = 0;
#if defined(__AVX512F__)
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

[[gnu::always_inline]] inline void widen_bf16_row(const BF16* src, float* dst, std::size_t n) noexcept {
  std::size_t i = 0;
#if defined(__AVX512F__)
  const __m512i magnitude = _mm512_set1_epi32(0x7FFF);
  const __m512i infinity = _mm512_set1_epi32(0x7F80);
  const __m512i quiet = _mm512_set1_epi32(0x0040);
  for (; i + 16 <= n; i += 16) {
    const __m256i packed = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + i));
    const __m512i h = _mm512_maskz_cvtepu16_epi32(kAllLanes, packed);
    const __mmask16 nan = _mm512_cmpgt_epu32_mask(_mm512_and_si512(h, magnitude), infinity);
    _mm512_storeu_si512(dst + i, _mm512_maskz_slli_epi32(kAllLanes, _mm512_mask_or_epi32(h, nan, h, quiet), 16));
  }
#endif
  for (; i < n; ++i) dst[i] = widen_bf16(src[i].bits);
}

#if defined(__AVX512F__)
// Sixteen binary32 values narrowed in integer arithmetic, as narrow_bf16 does.
[[gnu::always_inline]] inline __m256i narrow_bf16_lanes(__m512i u) noexcept {
  // Adding 0x7FFF plus the kept part's lowest bit carries into the kept part
  // exactly when the dropped half is above one half, or is one half and the
  // kept part is odd: ties to even.
  const __m512i high = _mm512_maskz_srli_epi32(kAllLanes, u, 16);
  const __m512i odd = _mm512_and_si512(high, _mm512_set1_epi32(1));
  const __m512i biased = _mm512_add_epi32(u, _mm512_add_epi32(odd, _mm512_set1_epi32(0x7FFF)));
  const __m512i rounded = _mm512_maskz_srli_epi32(kAllLanes, biased, 16);
  const __mmask16 nan =
      _mm512_cmpgt_epu32_mask(_mm512_and_si512(u, _mm512_set1_epi32(0x7FFFFFFF)), _mm512_set1_epi32(0x7F800000));
  const __m512i r = _mm512_mask_or_epi32(rounded, nan, high, _mm512_set1_epi32(0x0040));
  return _mm512_maskz_cvtepi32_epi16(kAllLanes, r);
}
#endif

[[gnu::always_inline]] inline void narrow_bf16_row(const float* src, BF16* dst, std::size_t n) noexcept {
  std::size_t i = 0;
#if defined(__AVX512F__)
  for (; i + 16 <= n; i += 16) {
    __m256i packed;
#if defined(__AVX512BF16__) && defined(__AVX512DQ__)
    // The processor's own conversion rounds as narrow_bf16 does and quiets
    // NaNs the same way, but reads a subnormal input as zero: sixteen values
    // with one among them take the integer path.
    constexpr int kSubnormal = 0x20;
    const __m512 x = _mm512_loadu_ps(src + i);
    if (_mm512_fpclass_ps_mask(x, kSubnormal) == 0) [[likely]] {
      packed = bits_as<__m256i>(_mm512_cvtneps_pbh(x));
    } else {
      packed = narrow_bf16_lanes(_mm512_castps_si512(x));
    }
#else
    packed = narrow_bf16_lanes(_mm512_loadu_si512(src + i));
#endif
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + i), packed);
  }
#endif
  for (; i < n; ++i) dst[i] = BF16{narrow_bf16(src[i])};
}

// The conversions by element type, for code written once for both formats.
[[gnu::always_inline]] inline void widen_row(const F16* src, float* dst, std::size_t n) noexcept {
  widen_f16_row(src, dst, n);
}
[[gnu::always_inline]] inline void widen_row(const BF16* src, float* dst, std::size_t n) noexcept {
  widen_bf16_row(src, dst, n);
}
[[gnu::always_inline]] inline void narrow_row(const float* src, F16* dst, std::size_t n) noexcept {
  narrow_f16_row(src, dst, n);
}
[[gnu::always_inline]] inline void narrow_row(const float* src, BF16* dst, std::size_t n) noexcept {
  narrow_bf16_row(src, dst, n);
}

}  // namespace pexal
