// Element-wise arithmetic of one float array with one number already rounded
// to its element type; the element is always the left operand and the result
// takes the one-operand memory order.
#pragma once

#include <functional>

#include "engine/cpu/strided/map.h"
#include "tensor/storage/dtype.h"

namespace pexal::scalar {

// Hides the value of `s` from the optimiser. With the scalar visible as a
// constant, compilers rewrite x * 1 as x, x * -1 as -x and x + -0 as x, which
// skips the quieting of a signalling NaN and flips the sign of a NaN; the
// element rule must hold for every value, so the operation has to happen.
inline float opaque(float s) noexcept {
  volatile float hidden = s;
  return hidden;
}

// The element function: the scalar is widened once, when the function is
// made; each element is widened, combined by one binary32 operation `Op`
// with the element on the left, and rounded back.
template <typename T, typename Op>
class WithScalar {
 public:
  explicit WithScalar(T s) noexcept : s_(opaque(ElementTraits<T>::widen(s))) {}
  // The binary32 step alone, also used by rows computed in widened blocks.
  [[gnu::always_inline]] float core(float x) const noexcept { return Op{}(x, s_); }
  // Forced inline so that the kernel loop vectorises.
  [[gnu::always_inline]] T operator()(T x) const noexcept {
    return ElementTraits<T>::narrow(core(ElementTraits<T>::widen(x)));
  }

 private:
  float s_;
};

template <typename T>
Result<StridedArray<T>> scalar_add(const StridedArray<T>& a, T s) {
  return map_array<T>(a, WithScalar<T, std::plus<float>>(s));
}

template <typename T>
Result<StridedArray<T>> scalar_sub(const StridedArray<T>& a, T s) {
  return map_array<T>(a, WithScalar<T, std::minus<float>>(s));
}

template <typename T>
Result<StridedArray<T>> scalar_mul(const StridedArray<T>& a, T s) {
  return map_array<T>(a, WithScalar<T, std::multiplies<float>>(s));
}

}  // namespace pexal::scalar
