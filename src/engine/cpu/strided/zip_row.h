// One inner row of a two-input zip, with loops of its own for the stride
// patterns that dense and broadcast operands produce.
#pragma once

#include <cstdint>
#include <type_traits>

#include "engine/cpu/strided/widened_rows.h"

namespace pexal {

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

}  // namespace pexal
