// Gradient of relu for the float element types: the incoming gradient where
// the input is greater than zero, +0 elsewhere. No broadcasting.
#pragma once

#include <cstdint>

#include "engine/cpu/strided/map.h"
#include "tensor/storage/dtype.h"

namespace pexal::backward {

// x > 0, decided on the stored patterns for the 16-bit types: exactly the
// patterns from the smallest positive subnormal up to +infinity pass, so -0,
// negatives and every NaN do not.
inline bool relu_passes(float x) noexcept { return x > 0.0f; }
inline bool relu_passes(F16 x) noexcept { return static_cast<std::uint16_t>(x.bits - 1u) < 0x7C00u; }
inline bool relu_passes(BF16 x) noexcept { return static_cast<std::uint16_t>(x.bits - 1u) < 0x7F80u; }

[[gnu::cold, gnu::noinline]] inline ErrorValue relu_gradient_shape_mismatch(const Shape& grad, const Shape& x) {
  return ErrorValue::runtime_error("Shape mismatch in relu_backward: grad " + format_shape(grad) + " vs input " +
                                   format_shape(x));
}

// The one test of relu_backward: the gradient has the input's shape.
inline Status relu_backward_check(const Shape& grad, const Shape& x) {
  if (grad != x) return relu_gradient_shape_mismatch(grad, x);
  return Ok{};
}

// The result takes the two-operand memory order of (grad, x); a passed
// gradient element is copied bit for bit.
template <typename T>
Result<StridedArray<T>> relu_backward(const StridedArray<T>& grad, const StridedArray<T>& x) {
  TRY(relu_backward_check(grad.shape, x.shape));
  return zip_views<T>(view_of(grad), view_of(x),
                      [](T g, T v) { return relu_passes(v) ? g : ElementTraits<T>::zero(); });
}

}  // namespace pexal::backward
