// Building a new array element by element from one array (map) or from two
// or three views of one common shape (zip). The layout of the result follows
// the two memory-order rules; the contiguous cases are flat loops.
#pragma once

#include <algorithm>
#include <array>
#include <tuple>
#include <utility>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include "engine/cpu/numeric/ops/broadcast.h"
#include "engine/cpu/strided/flat.h"
#include "engine/cpu/strided/strided_array.h"
#include "engine/cpu/strided/view.h"
#include "engine/cpu/strided/walk.h"
#include "engine/cpu/strided/widened_rows.h"

namespace pexal {

// One-operand result: an input dense in some axis order (every stored array)
// gives a result with its shape and strides, computed in one pass over the
// buffer in memory order; anything else gives a row-major result.
template <typename U, typename T, typename F>
Result<StridedArray<U>> map_array(const StridedArray<T>& in, F&& f) {
  if (in.offset == 0 && in.buffer.size() == element_count(in.shape) &&
      is_contiguous_in_some_order(in.shape, in.strides)) {
    TRY_ASSIGN(StridedArray<U> out, StridedArray<U>::with_layout(in.shape, in.strides));
    const T* src = in.buffer.data();
    write_flat(out.buffer.data(), out.buffer.size(), [&](U* __restrict o, std::size_t first, std::size_t count) {
      const T* __restrict s = src + first;
      if constexpr (kRowConverted<T> && std::is_same_v<U, T> && UnaryCore<std::remove_cvref_t<F>>) {
        map_row_widened(o, s, count, f);
      } else {
        for (std::size_t i = 0; i < count; ++i) o[i] = f(s[i]);
      }
    });
    return out;
  }
  TRY_ASSIGN(StridedArray<U> out, StridedArray<U>::row_major(in.shape));
  const auto plan = plan_walk<2>(in.shape, {&out.strides, &in.strides});
  U* dst = out.buffer.data();
  const T* src = in.first();
  for_each_row(plan, [&](const std::array<std::int64_t, 2>& off, std::uint64_t n,
                         const std::array<std::int64_t, 2>& st) {
    U* o = dst + off[0];
    const T* a = src + off[1];
    for (std::uint64_t i = 0; i < n; ++i) o[i * st[0]] = f(a[i * st[1]]);
  });
  return out;
}

// One inner row of a two-input zip. The stride patterns that broadcasting and
// dense operands produce get loops of their own so that they vectorise.
template <typename U, typename A, typename B, typename F>
inline void zip_row(U* __restrict o, const A* __restrict a, const B* __restrict b, std::uint64_t n,
                    std::int64_t so, std::int64_t sa, std::int64_t sb, F& f) {
  if constexpr (kRowConverted<U> && std::is_same_v<A, U> && std::is_same_v<B, U> &&
                BinaryCore<std::remove_cvref_t<F>>) {
    if (so == 1 && (sa == 0 || sa == 1) && (sb == 0 || sb == 1)) {
      zip_row_widened(o, a, b, n, sa, sb, f);
      return;
    }
  }
  if (so == 1 && sa == 1 && sb == 1) {
    for (std::uint64_t i = 0; i < n; ++i) o[i] = f(a[i], b[i]);
  } else if (so == 1 && sa == 1 && sb == 0) {
    const B bv = *b;
    for (std::uint64_t i = 0; i < n; ++i) o[i] = f(a[i], bv);
  } else if (so == 1 && sa == 0 && sb == 1) {
    const A av = *a;
    for (std::uint64_t i = 0; i < n; ++i) o[i] = f(av, b[i]);
  } else {
    for (std::uint64_t i = 0; i < n; ++i)
      o[i * so] = f(a[static_cast<std::int64_t>(i) * sa], b[static_cast<std::int64_t>(i) * sb]);
  }
}

// True when an operand jumps through memory along the inner rows but runs
// densely across them (a transposed operand beside row-major ones): walking
// row after row would then touch a new cache line for every element.
template <std::size_t N>
bool walk_needs_tiles(const WalkPlan<N>& plan) {
  if (plan.outer_shape.empty() || plan.row_len < 2) return false;
  const std::size_t d = plan.outer_shape.size() - 1;
  for (std::size_t k = 0; k < N; ++k) {
    const std::int64_t inner = plan.row_stride[k] < 0 ? -plan.row_stride[k] : plan.row_stride[k];
    const std::int64_t outer = plan.outer_strides[k][d];
    const std::int64_t across = outer < 0 ? -outer : outer;
    if (inner > 1 && across < inner) return true;
  }
  return false;
}

// Side of the square tiles: 256 bytes of the widest element per tile row, at
// most 128 elements. Longer tile rows read longer runs of a transposed
// operand per cache miss; a 16-bit tile (32 KiB) still fits in the
// first-level cache.
template <typename... Ts>
inline constexpr std::uint64_t kTileLen = std::min<std::uint64_t>(128, 256 / std::max({sizeof(Ts)...}));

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

// Asks for the cache lines of dense runs k, k + step, k + 2 step, ... of a
// rows x cols block (rows `across` apart, columns `in` apart): its rows when
// they are dense, its columns when they are. The walk asks for the next
// tile's runs a few at a time while it computes the current tile's rows,
// because strided tiles defeat the hardware prefetchers, and a burst of
// requests for a whole tile stalls on the cache's few outstanding misses.
// The lines go to the second-level cache (measured faster than the first).
// Always inlined: as a function of its own GCC finds it free of effects and
// deletes the calls.
template <bool kWrite, typename T>
[[gnu::always_inline]] inline void prefetch_runs(const T* p, std::uint64_t k, std::uint64_t step,
                                                 std::uint64_t rows, std::uint64_t cols, std::int64_t across,
                                                 std::int64_t in) {
  constexpr std::uint64_t kLine = sizeof(T) >= 64 ? 1 : 64 / sizeof(T);
  constexpr int kSecondLevel = 2;
  if (in == 1) {
    for (; k < rows; k += step)
      for (std::uint64_t c = 0; c < cols; c += kLine)
        __builtin_prefetch(p + static_cast<std::int64_t>(k) * across + static_cast<std::int64_t>(c), kWrite,
                           kSecondLevel);
  } else if (across == 1) {
    for (; k < cols; k += step)
      for (std::uint64_t r = 0; r < rows; r += kLine)
        __builtin_prefetch(p + static_cast<std::int64_t>(k) * in + static_cast<std::int64_t>(r), kWrite,
                           kSecondLevel);
  }
}

// Walks the plan's innermost outer axis and its inner rows in square tiles.
// An input that jumps through memory along the rows is first copied tile by
// tile into a dense block, so every row of the tile runs through the dense
// (vectorised) loop and every cache line it brings in is used whole. Each
// element is still computed once, from the same operands.
template <typename U, typename A, typename B, typename F>
void zip_tiled(const WalkPlan<3>& plan, U* dst, const A* a, const B* b, F& f) {
  const std::size_t d = plan.outer_shape.size() - 1;
  WalkPlan<3> blocks;  // the outer axes above the tiled pair
  blocks.row_len = plan.outer_shape[d];
  blocks.rows = plan.rows / blocks.row_len;
  blocks.outer_shape.assign(plan.outer_shape.begin(), plan.outer_shape.begin() + d);
  for (std::size_t k = 0; k < 3; ++k) {
    blocks.row_stride[k] = plan.outer_strides[k][d];
    blocks.outer_strides[k].assign(plan.outer_strides[k].begin(), plan.outer_strides[k].begin() + d);
  }
  const auto& in = plan.row_stride;
  const std::uint64_t n = plan.row_len;
  const bool gather_a = in[1] != 0 && in[1] != 1;
  const bool gather_b = in[2] != 0 && in[2] != 1;
  constexpr std::uint64_t kTile = kTileLen<U, A, B>;
  // A large result with dense tile rows is streamed out row by row, as flat
  // results are: its lines are never read back into the cache.
  const bool stream_out = in[0] == 1 && streams(plan.rows * plan.row_len * sizeof(U));
  alignas(64) A tile_a[kTile * kTile];
  alignas(64) B tile_b[kTile * kTile];
  for_each_row(blocks, [&](const std::array<std::int64_t, 3>& off, std::uint64_t rows,
                           const std::array<std::int64_t, 3>& across) {
    for (std::uint64_t i0 = 0; i0 < rows; i0 += kTile) {
      const std::uint64_t h = i0 + kTile < rows ? kTile : rows - i0;
      for (std::uint64_t j0 = 0; j0 < n; j0 += kTile) {
        const std::uint64_t len = j0 + kTile < n ? kTile : n - j0;
        const auto i = static_cast<std::int64_t>(i0), j = static_cast<std::int64_t>(j0);
        U* o = dst + off[0] + i * across[0] + j * in[0];
        const A* pa = a + off[1] + i * across[1] + j * in[1];
        const B* pb = b + off[2] + i * across[2] + j * in[2];
        // The next tile along the rows, whose runs are requested as the rows
        // of this one are computed.
        const auto next = static_cast<std::int64_t>(kTile);
        const std::uint64_t next_len = j0 + kTile < n ? std::min(kTile, n - j0 - kTile) : 0;
        if (gather_a) gather_tile(tile_a, kTile, pa, h, len, across[1], in[1]);
        if (gather_b) gather_tile(tile_b, kTile, pb, h, len, across[2], in[2]);
        for (std::uint64_t r = 0; r < h; ++r) {
          const auto ri = static_cast<std::int64_t>(r);
          const A* ra = gather_a ? tile_a + r * kTile : pa + ri * across[1];
          const B* rb = gather_b ? tile_b + r * kTile : pb + ri * across[2];
          const std::int64_t sa = gather_a ? 1 : in[1], sb = gather_b ? 1 : in[2];
          if (next_len != 0) {
            // Asking for the output's lines ahead pays for 4-byte elements;
            // for narrower ones the requests stall the walk more than the
            // write misses they avoid (measured).
            if constexpr (sizeof(U) >= 4) {
              if (!stream_out) prefetch_runs<true>(o + next * in[0], r, h, h, next_len, across[0], in[0]);
            }
            prefetch_runs<false>(pa + next * in[1], r, h, h, next_len, across[1], in[1]);
            prefetch_runs<false>(pb + next * in[2], r, h, h, next_len, across[2], in[2]);
          }
          if (stream_out) {
            stream_run(o + ri * across[0], len, [&](U* out, std::size_t first, std::size_t count) {
              const auto k = static_cast<std::int64_t>(first);
              zip_row(out, ra + k * sa, rb + k * sb, count, 1, sa, sb, f);
            });
          } else {
            zip_row(o + ri * across[0], ra, rb, len, in[0], sa, sb, f);
          }
        }
      }
    }
  });
  if (stream_out) stream_fence();
}

// Walks out, a and b (all of out's shape) and writes out[i] = f(a[i], b[i]).
template <typename U, typename A, typename B, typename F>
void zip_into(StridedArray<U>& out, const StridedView<A>& a, const StridedView<B>& b, F&& f) {
  const auto plan = plan_walk<3>(out.shape, {&out.strides, &a.strides, &b.strides});
  U* dst = out.buffer.data() + out.offset;
  if (walk_needs_tiles(plan)) {
    zip_tiled(plan, dst, a.data, b.data, f);
    return;
  }
  for_each_row(plan, [&](const std::array<std::int64_t, 3>& off, std::uint64_t n,
                         const std::array<std::int64_t, 3>& st) {
    zip_row(dst + off[0], a.data + off[1], b.data + off[2], n, st[0], st[1], st[2], f);
  });
}

// Two-operand result: a new array of the views' common shape in the memory
// order the two views favour together.
template <typename U, typename A, typename B, typename F>
Result<StridedArray<U>> zip_views(const StridedView<A>& a, const StridedView<B>& b, F&& f) {
  TRY_ASSIGN(StridedArray<U> out,
             StridedArray<U>::with_layout(a.shape, two_operand_result_strides(a.shape, a.strides, b.strides)));
  zip_into(out, a, b, f);
  return out;
}

// The result layout when two stored arrays of one shape are both row-major or
// both column-major: the result takes that layout too (the two-operand rule
// agrees), so the three buffers line up position by position and one flat
// pass computes it. Nothing when the operands need broadcasting or a walk.
template <typename A, typename B>
std::optional<Strides> aligned_layout(const StridedArray<A>& a, const StridedArray<B>& b) {
  if (a.shape != b.shape || a.offset != 0 || b.offset != 0) return std::nullopt;
  if (is_row_major_contiguous(a.shape, a.strides) && is_row_major_contiguous(b.shape, b.strides))
    return row_major_strides(a.shape);
  if (is_col_major_contiguous(a.shape, a.strides) && is_col_major_contiguous(b.shape, b.strides))
    return col_major_strides(a.shape);
  return std::nullopt;
}

// Two stored arrays broadcast against each other: out[i] = f(a[i], b[i]) in the
// memory order the two favour, by one flat pass when their buffers line up.
template <typename U, typename T, typename F>
Result<StridedArray<U>> zip_arrays(const StridedArray<T>& a, const StridedArray<T>& b, F&& f) {
  if (auto strides = aligned_layout(a, b)) {
    TRY_ASSIGN(StridedArray<U> out, StridedArray<U>::with_layout(a.shape, std::move(*strides)));
    const T* pa = a.buffer.data();
    const T* pb = b.buffer.data();
    write_flat(out.buffer.data(), out.buffer.size(), [&](U* o, std::size_t first, std::size_t count) {
      zip_row(o, pa + first, pb + first, count, 1, 1, 1, f);
    });
    return out;
  }
  TRY_ASSIGN(BroadcastPair<T> pair, broadcast_tensors(a, b));
  return zip_views<U>(pair.a, pair.b, f);
}

// Three inputs of one shape into a new array laid out with `strides`.
template <typename U, typename A, typename B, typename C, typename F>
Result<StridedArray<U>> zip3_views(const StridedView<A>& a, const StridedView<B>& b, const StridedView<C>& c,
                                   Strides strides, F&& f) {
  TRY_ASSIGN(StridedArray<U> out, StridedArray<U>::with_layout(a.shape, std::move(strides)));
  const auto plan = plan_walk<4>(out.shape, {&out.strides, &a.strides, &b.strides, &c.strides});
  U* dst = out.buffer.data();
  for_each_row(plan, [&](const std::array<std::int64_t, 4>& off, std::uint64_t n,
                         const std::array<std::int64_t, 4>& st) {
    U* o = dst + off[0];
    const A* pa = a.data + off[1];
    const B* pb = b.data + off[2];
    const C* pc = c.data + off[3];
    if (st[0] == 1 && st[1] == 1 && st[2] == 1 && st[3] == 1) {
      for (std::uint64_t i = 0; i < n; ++i) o[i] = f(pa[i], pb[i], pc[i]);
    } else {
      for (std::uint64_t i = 0; i < n; ++i) {
        const auto j = static_cast<std::int64_t>(i);
        o[j * st[0]] = f(pa[j * st[1]], pb[j * st[2]], pc[j * st[3]]);
      }
    }
  });
  return out;
}

}  // namespace pexal
