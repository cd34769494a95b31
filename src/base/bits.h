// Reading one object's bits as another type of the same size.
#pragma once

#include <cstring>
#include <type_traits>

namespace pexal {

// The value of type To whose object representation is that of `from`, as
// std::bit_cast gives it; that arrived in GCC 11's library, and we still build
// with GCC 10. The copy compiles to a register move (or nothing).
template <typename To, typename From>
[[gnu::always_inline]] inline To bits_as(const From& from) noexcept {
  static_assert(sizeof(To) == sizeof(From), "bits_as needs types of one size");
  static_assert(std::is_trivially_copyable_v<To> && std::is_trivially_copyable_v<From>,
                "bits_as needs trivially copyable types");
  To to;
  std::memcpy(&to, &from, sizeof to);
  return to;
}

}  // namespace pexal
