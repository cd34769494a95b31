// Copying a block of a transposed operand into a dense tile: square blocks
// move through vector registers, transposed on the way.
#pragma once

#include <algorithm>
#include <cstdint>
#include <tuple>
#include <utility>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace pexal {

#if defined(__SSE2__)
// Transposes an 8 x 8 block of 16-bit elements: eight columns of one vector
// each (`col_stride` apart in `src`) become eight rows `pitch` apart in
// `tile`. Each round interleaves vector i with vector i + 4, which rotates
// the six bits of (vector, lane) by one place; three rounds swap the two.
template <typename T>
[[gnu::always_inline]] inline void transpose_8x8(T* __restrict tile, std::uint64_t pitch, const T* __restrict src,
                                                 std::int64_t col_stride) {
  static_assert(sizeof(T) == 2);
  __m128i x[8], y[8];
  for (int c = 0; c < 8; ++c) x[c] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + c * col_stride));
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 4; ++i) {
      y[2 * i] = _mm_unpacklo_epi16(x[i], x[i + 4]);
      y[2 * i + 1] = _mm_unpackhi_epi16(x[i], x[i + 4]);
    }
    std::copy(y, y + 8, x);
  }
  for (std::uint64_t r = 0; r < 8; ++r) _mm_storeu_si128(reinterpret_cast<__m128i*>(tile + r * pitch), x[r]);
}
#endif

#if defined(__AVX__)
// The same for 4-byte elements, eight columns of eight lanes: interleave
// pairs, then pairs of pairs, then swap the 128-bit halves.
template <typename T>
[[gnu::always_inline]] inline void transpose_8x8_wide(T* __restrict tile, std::uint64_t pitch,
                                                      const T* __restrict src, std::int64_t col_stride) {
  static_assert(sizeof(T) == 4);
  __m256 x[8], y[8];
  for (int c = 0; c < 8; ++c) x[c] = _mm256_loadu_ps(reinterpret_cast<const float*>(src + c * col_stride));
  for (int i = 0; i < 4; ++i) {
    y[2 * i] = _mm256_unpacklo_ps(x[2 * i], x[2 * i + 1]);
    y[2 * i + 1] = _mm256_unpackhi_ps(x[2 * i], x[2 * i + 1]);
  }
  for (int i = 0; i < 2; ++i) {
    for (int k = 0; k < 2; ++k) {
      x[4 * i + 2 * k] = _mm256_shuffle_ps(y[4 * i + k], y[4 * i + k + 2], 0x44);
      x[4 * i + 2 * k + 1] = _mm256_shuffle_ps(y[4 * i + k], y[4 * i + k + 2], 0xEE);
    }
  }
  for (int r = 0; r < 4; ++r) {
    _mm256_storeu_ps(reinterpret_cast<float*>(tile + r * pitch), _mm256_permute2f128_ps(x[r], x[r + 4], 0x20));
    _mm256_storeu_ps(reinterpret_cast<float*>(tile + (r + 4) * pitch), _mm256_permute2f128_ps(x[r], x[r + 4], 0x31));
  }
}
#endif

#if defined(__AVX512BW__)
// Transposes a 32 x 32 block of 16-bit elements: 32 columns of one 512-bit
// vector each become 32 rows of `tile`. Three rounds of interleaving, by
// 16-, 32- and 64-bit units, swap the three low bits of the lane with three
// bits of the vector index inside each 128-bit quarter; a 4 x 4 transpose of
// the quarters then swaps the remaining two. This takes 5 shuffles per 32
// elements where 8 x 8 blocks take 12.
template <typename T>
[[gnu::always_inline]] inline void transpose_32x32(T* __restrict tile, std::uint64_t pitch, const T* __restrict src,
                                                   std::int64_t col_stride) {
  static_assert(sizeof(T) == 2);
  // The zero-masking forms with every lane selected: the plain intrinsics pass
  // GCC 12 an undefined vector that it then warns about.
  constexpr __mmask32 kAll16 = ~__mmask32{0};
  constexpr __mmask16 kAll32 = 0xFFFF;
  constexpr __mmask8 kAll64 = 0xFF;
  __m512i x[32], y[32];
#pragma GCC unroll 32
  for (int c = 0; c < 32; ++c) x[c] = _mm512_loadu_si512(src + c * col_stride);
  // Vector v, lane p (bits p2 p1 p0 inside its quarter): each round pairs
  // the vectors v and v + d that differ in one index bit, and moves p2 into
  // that bit.
#pragma GCC unroll 16
  for (int v = 0; v < 32; v += 2) {
    y[v] = _mm512_maskz_unpacklo_epi16(kAll16, x[v], x[v + 1]);
    y[v + 1] = _mm512_maskz_unpackhi_epi16(kAll16, x[v], x[v + 1]);
  }
#pragma GCC unroll 16
  for (int k = 0; k < 16; ++k) {
    const int v = (k & ~1) * 2 + (k & 1);
    x[v] = _mm512_maskz_unpacklo_epi32(kAll32, y[v], y[v + 2]);
    x[v + 2] = _mm512_maskz_unpackhi_epi32(kAll32, y[v], y[v + 2]);
  }
#pragma GCC unroll 16
  for (int k = 0; k < 16; ++k) {
    const int v = (k & ~3) * 2 + (k & 3);
    y[v] = _mm512_maskz_unpacklo_epi64(kAll64, x[v], x[v + 4]);
    y[v + 4] = _mm512_maskz_unpackhi_epi64(kAll64, x[v], x[v + 4]);
  }
  // Now vector (c4 c3 r0 r1 r2) holds, in quarter (r4 r3), columns c2 c1 c0:
  // transpose the quarters across the four vectors that share r2 r1 r0.
#pragma GCC unroll 8
  for (int low = 0; low < 8; ++low) {
    const __m512i z0 = y[low], z1 = y[low + 8], z2 = y[low + 16], z3 = y[low + 24];
    const __m512i t0 = _mm512_maskz_shuffle_i64x2(kAll64, z0, z1, 0x44);
    const __m512i t1 = _mm512_maskz_shuffle_i64x2(kAll64, z2, z3, 0x44);
    const __m512i t2 = _mm512_maskz_shuffle_i64x2(kAll64, z0, z1, 0xEE);
    const __m512i t3 = _mm512_maskz_shuffle_i64x2(kAll64, z2, z3, 0xEE);
    const std::uint64_t r = ((low & 1) << 2) | (low & 2) | ((low & 4) >> 2);  // r2 r1 r0
    _mm512_storeu_si512(tile + r * pitch, _mm512_maskz_shuffle_i64x2(kAll64, t0, t1, 0x88));
    _mm512_storeu_si512(tile + (r + 8) * pitch, _mm512_maskz_shuffle_i64x2(kAll64, t0, t1, 0xDD));
    _mm512_storeu_si512(tile + (r + 16) * pitch, _mm512_maskz_shuffle_i64x2(kAll64, t2, t3, 0x88));
    _mm512_storeu_si512(tile + (r + 24) * pitch, _mm512_maskz_shuffle_i64x2(kAll64, t2, t3, 0xDD));
  }
}
#endif

// Copies the whole B x B blocks of a rows x cols block whose rows are dense
// (see gather_tile) through `transpose`, and returns how far they reach.
template <std::uint64_t B, typename T, typename Transpose>
[[gnu::always_inline]] inline std::pair<std::uint64_t, std::uint64_t> gather_blocks(
    T* __restrict tile, std::uint64_t pitch, const T* __restrict src, std::uint64_t rows, std::uint64_t cols,
    std::int64_t col_stride, Transpose transpose) {
  const std::uint64_t block_rows = rows / B * B, block_cols = cols / B * B;
  for (std::uint64_t c = 0; c < block_cols; c += B)
    for (std::uint64_t r = 0; r < block_rows; r += B)
      transpose(tile + r * pitch + c, pitch,
                src + static_cast<std::int64_t>(r) + static_cast<std::int64_t>(c) * col_stride, col_stride);
  return {block_rows, block_cols};
}

// Copies a rows x cols block whose rows run along `row_stride` into `tile`
// (rows `pitch` apart, columns dense). The reads follow the source's dense
// direction; the writes stay in the cache-resident tile. For 2- and 4-byte
// elements from a source dense across the rows (a transposed operand), one
// element at a time the copy took longer than the whole rest of the walk, so
// whole square blocks move through vector registers; the scalar loop takes
// the ragged edges. (For 4-byte elements, 4 x 4 blocks in 128-bit registers
// measured slower than the scalar loop; 8 x 8 blocks in 256-bit ones halve
// its time.)
template <typename T>
void gather_tile(T* __restrict tile, std::uint64_t pitch, const T* __restrict src, std::uint64_t rows,
                 std::uint64_t cols, std::int64_t row_stride, std::int64_t col_stride) {
  std::uint64_t block_rows = 0, block_cols = 0;  // the part already copied in blocks
  if (row_stride == 1) {
    if constexpr (sizeof(T) == 2) {
#if defined(__AVX512BW__)
      // The 32 x 32 blocks first; the strips below and to their right go
      // through the 8 x 8 blocks and the scalar loop.
      const auto [big_rows, big_cols] =
          gather_blocks<32>(tile, pitch, src, rows, cols, col_stride, transpose_32x32<T>);
      if (big_rows != 0 && big_cols != 0) {
        gather_tile(tile + big_rows * pitch, pitch, src + big_rows, rows - big_rows, big_cols, 1, col_stride);
        const auto skip = static_cast<std::int64_t>(big_cols);
        gather_tile(tile + big_cols, pitch, src + skip * col_stride, rows, cols - big_cols, 1, col_stride);
        return;
      }
#endif
#if defined(__SSE2__)
      std::tie(block_rows, block_cols) =
          gather_blocks<8>(tile, pitch, src, rows, cols, col_stride, transpose_8x8<T>);
#endif
    } else if constexpr (sizeof(T) == 4) {
#if defined(__AVX__)
      std::tie(block_rows, block_cols) =
          gather_blocks<8>(tile, pitch, src, rows, cols, col_stride, transpose_8x8_wide<T>);
#endif
    }
  }
  for (std::uint64_t c = 0; c < cols; ++c)
    for (std::uint64_t r = c < block_cols ? block_rows : 0; r < rows; ++r)
      tile[r * pitch + c] =
          src[static_cast<std::int64_t>(r) * row_stride + static_cast<std::int64_t>(c) * col_stride];
}

}  // namespace pexal
