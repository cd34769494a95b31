// Flat passes over a dense result buffer of n elements. The caller's
// fill(out, first, count) writes results first .. first + count - 1 to
// out[0 .. count - 1] with a plain loop; write_flat decides where they go.
//
// A result of tens of megabytes is written with streaming (non-temporal)
// stores. A plain store first reads the destination line into the cache only
// to overwrite it, so writing a large result moves its bytes twice, and the
// written lines push the operands out of the caches as they go. Below that
// size the operands and the result still fit in the shared last-level cache,
// where the extra read is cheap and the next operation finds the result:
// there plain stores are faster (measured from 1 MiB to 16 MiB; at 24 MiB the
// two are level, beyond it streaming wins).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace pexal {

inline constexpr std::size_t kStreamMinBytes = std::size_t{24} << 20;

namespace detail {

inline constexpr std::size_t kLineBytes = 64;

// Streamed results are computed into a staging block that stays in the
// first-level cache, by the caller's own loop, and then copied out a cache
// line at a time.
inline constexpr std::size_t kStageBytes = 4096;

#if defined(__SSE2__)
// Copies whole aligned lines from the staging block to aligned memory.
inline void stream_lines(void* dst, const void* src, std::size_t lines) {
  for (std::size_t k = 0; k < lines; ++k) {
#if defined(__AVX512F__)
    _mm512_stream_si512(static_cast<__m512i*>(dst) + k, _mm512_load_si512(static_cast<const __m512i*>(src) + k));
#elif defined(__AVX__)
    auto* d = static_cast<__m256i*>(dst) + 2 * k;
    const auto* s = static_cast<const __m256i*>(src) + 2 * k;
    _mm256_stream_si256(d, _mm256_load_si256(s));
    _mm256_stream_si256(d + 1, _mm256_load_si256(s + 1));
#else
    auto* d = static_cast<__m128i*>(dst) + 4 * k;
    const auto* s = static_cast<const __m128i*>(src) + 4 * k;
    for (int q = 0; q < 4; ++q) _mm_stream_si128(d + q, _mm_load_si128(s + q));
#endif
  }
}
#endif

}  // namespace detail

// Streams the n results into dst, with plain stores for the parts of the
// first and last lines that dst shares with its neighbours. The stores become
// visible to other threads only after stream_fence(), which must follow
// before the result is published.
template <typename U, typename Fill>
inline void stream_run(U* __restrict dst, std::size_t n, Fill&& fill) {
  static_assert(detail::kLineBytes % sizeof(U) == 0, "elements tile a cache line");
#if defined(__SSE2__)
  constexpr std::size_t kPerLine = detail::kLineBytes / sizeof(U);
  constexpr std::size_t kPerStage = detail::kStageBytes / sizeof(U);
  const std::size_t misaligned = reinterpret_cast<std::uintptr_t>(dst) % detail::kLineBytes;
  const std::size_t head = std::min(n, misaligned == 0 ? 0 : (detail::kLineBytes - misaligned) / sizeof(U));
  fill(dst, 0, head);
  std::size_t i = head;
  alignas(detail::kLineBytes) U stage[kPerStage];
  while (n - i >= kPerLine) {
    const std::size_t len = std::min(kPerStage, (n - i) / kPerLine * kPerLine);
    fill(stage, i, len);
    detail::stream_lines(dst + i, stage, len / kPerLine);
    i += len;
  }
  fill(dst + i, i, n - i);
#else
  fill(dst, 0, n);
#endif
}

inline void stream_fence() noexcept {
#if defined(__SSE2__)
  // Streaming stores are not ordered with later plain stores; the fence makes
  // the result visible before any store that publishes it.
  _mm_sfence();
#endif
}

// True when a result of `bytes` is written by streaming stores.
inline bool streams(std::size_t bytes) noexcept { return bytes >= kStreamMinBytes; }

template <typename U, typename Fill>
inline void write_flat(U* __restrict dst, std::size_t n, Fill&& fill) {
  if (streams(n * sizeof(U))) {
    stream_run(dst, n, fill);
    stream_fence();
    return;
  }
  fill(dst, 0, n);
}

}  // namespace pexal
