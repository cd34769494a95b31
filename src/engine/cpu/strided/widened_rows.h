// Rows of 16-bit float elements computed through binary32 blocks.
//
// Element functions of the form narrow(op(widen(x), widen(y))) expose `op` as
// `core`. Where the processor converts a 16-bit type a row at a time, rows of
// such elements are computed in blocks instead of element by element: the
// operands are widened into binary32 blocks that stay in the first-level
// cache, `core` combines them, and the results are narrowed back. Every element still goes
// through the same three steps, so the values are the same.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>

#include "tensor/storage/dtype.h"
#include "tensor/storage/half_rows.h"

namespace pexal {

template <typename T>
inline constexpr bool kRowConverted = false;
template <>
inline constexpr bool kRowConverted<F16> = kF16RowConversions;
template <>
inline constexpr bool kRowConverted<BF16> = kBF16RowConversions;

template <typename F>
concept BinaryCore = requires(const F& f, float x) {
  { f.core(x, x) } -> std::same_as<float>;
};
template <typename F>
concept UnaryCore = requires(const F& f, float x) {
  { f.core(x) } -> std::same_as<float>;
};

inline constexpr std::size_t kWidenedBlock = 256;

// o[i] = f(a[i * sa], b[i * sb]) for i < n; sa and sb are 0 or 1. Inlined,
// with the conversions: tiled walks call it for every short tile row.
template <typename T, typename F>
[[gnu::always_inline]] inline void zip_row_widened(T* o, const T* a, const T* b, std::size_t n, std::int64_t sa,
                                                   std::int64_t sb, const F& f) {
  alignas(64) float wa[kWidenedBlock];
  alignas(64) float wb[kWidenedBlock];
  alignas(64) float wo[kWidenedBlock];
  const std::size_t first = std::min(n, kWidenedBlock);
  if (sa == 0) std::fill_n(wa, first, ElementTraits<T>::widen(*a));
  if (sb == 0) std::fill_n(wb, first, ElementTraits<T>::widen(*b));
  for (std::size_t i = 0; i < n; i += kWidenedBlock) {
    const std::size_t len = std::min(kWidenedBlock, n - i);
    if (sa != 0) widen_row(a + i, wa, len);
    if (sb != 0) widen_row(b + i, wb, len);
    for (std::size_t j = 0; j < len; ++j) wo[j] = f.core(wa[j], wb[j]);
    narrow_row(wo, o + i, len);
  }
}

// o[i] = f(a[i]) for i < n.
template <typename T, typename F>
[[gnu::always_inline]] inline void map_row_widened(T* o, const T* a, std::size_t n, const F& f) {
  alignas(64) float w[kWidenedBlock];
  for (std::size_t i = 0; i < n; i += kWidenedBlock) {
    const std::size_t len = std::min(kWidenedBlock, n - i);
    widen_row(a + i, w, len);
    for (std::size_t j = 0; j < len; ++j) w[j] = f.core(w[j]);
    narrow_row(w, o + i, len);
  }
}

}  // namespace pexal
