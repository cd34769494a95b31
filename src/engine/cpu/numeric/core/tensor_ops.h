// TensorOps: the element operations of the three float element types. A 16-bit
// element is widened exactly to binary32, combined by one binary32 operation
// and rounded back once, so no value is ever held in a wider format.
#pragma once

#include <functional>

#include "tensor/storage/dtype.h"

namespace pexal {

template <typename T>
struct TensorOps {
  static_assert(is_float_element_v<T>, "arithmetic exists for the float element types only");
  using Traits = ElementTraits<T>;

  // The element rule shared by every arithmetic kernel: `op` is one binary32
  // operation with the left element on the left. Forced inline: a kernel loop
  // vectorises only with the whole rule in its body, and GCC stops inlining
  // in files that hold many kernel instantiations.
  template <typename Op>
  [[gnu::always_inline]] static T combine(T a, T b, Op op) noexcept {
    return Traits::narrow(op(Traits::widen(a), Traits::widen(b)));
  }

  [[gnu::always_inline]] static T kernel_mul(T a, T b) noexcept { return combine(a, b, std::multiplies<float>{}); }
  [[gnu::always_inline]] static T kernel_div(T a, T b) noexcept { return combine(a, b, std::divides<float>{}); }
};

}  // namespace pexal
