// Zips whose operands run through memory in different directions (a
// transposed operand beside row-major ones), walked in tiles.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/buffer.h"
#include "engine/cpu/strided/flat.h"
#include "engine/cpu/strided/gather.h"
#include "engine/cpu/strided/walk.h"
#include "engine/cpu/strided/zip_row.h"

namespace pexal {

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

// A tiled walk streams its result from a smaller size than a flat pass does:
// it keeps whole tiles of every operand in flight, and with plain stores the
// result's lines compete with them for the cache (measured with 4-byte
// elements at 4 MiB and 16 MiB: streaming about 5% faster).
inline constexpr std::size_t kTiledStreamMinBytes = std::size_t{4} << 20;

// Side of the square tiles: 256 bytes of the widest element per tile row, at
// most 128 elements. Longer tile rows read longer runs of a transposed
// operand per cache miss; a 16-bit tile (32 KiB) still fits in the
// first-level cache.
template <typename... Ts>
inline constexpr std::uint64_t kTileLen = std::min<std::uint64_t>(128, 256 / std::max({sizeof(Ts)...}));

// Rows and columns of the panels in which large 16-bit results are walked
// (see zip_panels); 0 where single tiles measured faster (4-byte elements).
template <typename... Ts>
inline constexpr std::uint64_t kPanelRows = std::max({sizeof(Ts)...}) == 2 ? 256 : 0;
template <typename... Ts>
inline constexpr std::uint64_t kPanelCols = std::max({sizeof(Ts)...}) == 2 ? 512 : 0;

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

// One row of a tile or panel: o[k * so] = f(a[k * sa], b[k * sb]) for k < len,
// streamed when `stream` is set (so is then 1).
template <typename U, typename A, typename B, typename F>
[[gnu::always_inline]] inline void zip_block_row(U* o, std::int64_t so, const A* a, std::int64_t sa, const B* b,
                                                 std::int64_t sb, std::uint64_t len, bool stream, F& f) {
  if (stream) {
    stream_run(o, len, [&](U* out, std::size_t first, std::size_t count) {
      const auto k = static_cast<std::int64_t>(first);
      zip_row(out, a + k * sa, b + k * sb, count, 1, sa, sb, f);
    });
  } else {
    zip_row(o, a, b, len, so, sa, sb, f);
  }
}

// Calls body(o, pa, pb, h, len, across, rest) for each block of at most
// `height` rows by `width` columns of the plan's innermost outer axis and its
// rows: o, pa and pb point at the block's first element in each array,
// `across` holds the arrays' strides between the block's rows, and `rest`
// counts the columns after the block.
template <typename U, typename A, typename B, typename Body>
void for_each_block(const WalkPlan<3>& blocks, std::uint64_t n, const std::array<std::int64_t, 3>& in,
                    std::uint64_t height, std::uint64_t width, U* dst, const A* a, const B* b, Body&& body) {
  for_each_row(blocks, [&](const std::array<std::int64_t, 3>& off, std::uint64_t rows,
                           const std::array<std::int64_t, 3>& across) {
    for (std::uint64_t i0 = 0; i0 < rows; i0 += height) {
      const std::uint64_t h = std::min(height, rows - i0);
      for (std::uint64_t j0 = 0; j0 < n; j0 += width) {
        const std::uint64_t len = std::min(width, n - j0);
        const auto i = static_cast<std::int64_t>(i0), j = static_cast<std::int64_t>(j0);
        body(dst + off[0] + i * across[0] + j * in[0], a + off[1] + i * across[1] + j * in[1],
             b + off[2] + i * across[2] + j * in[2], h, len, across, n - j0 - len);
      }
    }
  });
}

// A large streamed result of 16-bit elements is walked in panels of
// kPanelRows x kPanelCols (256 KiB, in the second-level cache). The
// transposed operands' parts of a panel are copied first, then every row of
// the panel is computed over its whole width. The copy reads 32 columns at a
// time down the panel's rows, so a transposed operand is read as 32 runs of
// 512 bytes that the hardware prefetchers follow, and the dense operands and
// the result move in runs of 1 KiB. Square tiles with requests issued ahead
// by software measured 15-20% slower for a 4096 x 4096 binary16 sum (in
// runs of 256 bytes, bound by how many misses a core keeps in flight).
// Returns false, having written nothing, when the panels cannot be allocated.
template <typename U, typename A, typename B, typename F>
bool zip_panels(const WalkPlan<3>& blocks, std::uint64_t n, const std::array<std::int64_t, 3>& in, U* dst,
                const A* a, const B* b, F& f) {
  constexpr std::uint64_t kRows = kPanelRows<U, A, B>, kCols = kPanelCols<U, A, B>;
  const bool gather_a = in[1] != 0 && in[1] != 1;
  const bool gather_b = in[2] != 0 && in[2] != 1;
  auto panel_a = Buffer<A>::uninitialized(gather_a ? kRows * kCols : 0);
  auto panel_b = Buffer<B>::uninitialized(gather_b ? kRows * kCols : 0);
  if (!panel_a.ok() || !panel_b.ok()) return false;
  for_each_block(blocks, n, in, kRows, kCols, dst, a, b,
                 [&](U* o, const A* pa, const B* pb, std::uint64_t h, std::uint64_t len,
                     const std::array<std::int64_t, 3>& across, std::uint64_t) {
                   if (gather_a) gather_tile(panel_a->data(), kCols, pa, h, len, across[1], in[1]);
                   if (gather_b) gather_tile(panel_b->data(), kCols, pb, h, len, across[2], in[2]);
                   for (std::uint64_t r = 0; r < h; ++r) {
                     const auto ri = static_cast<std::int64_t>(r);
                     const A* ra = gather_a ? panel_a->data() + r * kCols : pa + ri * across[1];
                     const B* rb = gather_b ? panel_b->data() + r * kCols : pb + ri * across[2];
                     // A dense operand's next row, which its prefetcher would
                     // otherwise find only after the first misses of the row.
                     if (in[1] == 1) prefetch_runs<false>(pa, r + 1, h, h, len, across[1], 1);
                     if (in[2] == 1) prefetch_runs<false>(pb, r + 1, h, h, len, across[2], 1);
                     zip_block_row(o + ri * across[0], 1, ra, gather_a ? 1 : in[1], rb, gather_b ? 1 : in[2], len,
                                   true, f);
                   }
                 });
  return true;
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
  // A large result with dense tile rows is streamed out row by row, as flat
  // results are: its lines are never read back into the cache.
  const bool stream_out = in[0] == 1 && plan.rows * plan.row_len * sizeof(U) >= kTiledStreamMinBytes;
  if constexpr (kPanelRows<U, A, B> != 0) {
    if (stream_out && zip_panels(blocks, n, in, dst, a, b, f)) {
      stream_fence();
      return;
    }
  }
  const bool gather_a = in[1] != 0 && in[1] != 1;
  const bool gather_b = in[2] != 0 && in[2] != 1;
  constexpr std::uint64_t kTile = kTileLen<U, A, B>;
  alignas(64) A tile_a[kTile * kTile];
  alignas(64) B tile_b[kTile * kTile];
  for_each_block(blocks, n, in, kTile, kTile, dst, a, b,
                 [&](U* o, const A* pa, const B* pb, std::uint64_t h, std::uint64_t len,
                     const std::array<std::int64_t, 3>& across, std::uint64_t rest) {
                   // The next tile along the rows, whose runs are requested as
                   // the rows of this one are computed.
                   const auto next = static_cast<std::int64_t>(kTile);
                   const std::uint64_t next_len = std::min(kTile, rest);
                   if (gather_a) gather_tile(tile_a, kTile, pa, h, len, across[1], in[1]);
                   if (gather_b) gather_tile(tile_b, kTile, pb, h, len, across[2], in[2]);
                   for (std::uint64_t r = 0; r < h; ++r) {
                     const auto ri = static_cast<std::int64_t>(r);
                     const A* ra = gather_a ? tile_a + r * kTile : pa + ri * across[1];
                     const B* rb = gather_b ? tile_b + r * kTile : pb + ri * across[2];
                     if (next_len != 0) {
                       // Asking for the output's lines ahead pays for 4-byte
                       // elements; for narrower ones the requests stall the
                       // walk more than the write misses they avoid (measured).
                       if constexpr (sizeof(U) >= 4) {
                         if (!stream_out) prefetch_runs<true>(o + next * in[0], r, h, h, next_len, across[0], in[0]);
                       }
                       prefetch_runs<false>(pa + next * in[1], r, h, h, next_len, across[1], in[1]);
                       prefetch_runs<false>(pb + next * in[2], r, h, h, next_len, across[2], in[2]);
                     }
                     zip_block_row(o + ri * across[0], in[0], ra, gather_a ? 1 : in[1], rb, gather_b ? 1 : in[2],
                                   len, stream_out, f);
                   }
                 });
  if (stream_out) stream_fence();
}

}  // namespace pexal
