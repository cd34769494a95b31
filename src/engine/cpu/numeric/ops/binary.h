// Element-wise arithmetic of two arrays of one float element type, broadcast
// against each other; the result takes the two-operand memory order.
#pragma once

#include <functional>

#include "engine/cpu/numeric/core/tensor_ops.h"
#include "engine/cpu/numeric/ops/broadcast.h"
#include "engine/cpu/strided/map.h"

namespace pexal::binary {

// Broadcasts a and b and applies `element(a_i, b_i)` at every index of the
// common shape, the left array's element always on the left.
template <typename T, typename Element>
Result<StridedArray<T>> combine(const StridedArray<T>& a, const StridedArray<T>& b, Element element) {
  return zip_arrays<T>(a, b, element);
}

// The element operations, inlined into the kernel loops. `core` is the one
// binary32 operation of each, for rows computed in widened blocks.
struct Add {
  template <typename T>
  [[gnu::always_inline]] T operator()(T x, T y) const noexcept {
    return TensorOps<T>::combine(x, y, std::plus<float>{});
  }
  [[gnu::always_inline]] float core(float x, float y) const noexcept { return x + y; }
};
struct Sub {
  template <typename T>
  [[gnu::always_inline]] T operator()(T x, T y) const noexcept {
    return TensorOps<T>::combine(x, y, std::minus<float>{});
  }
  [[gnu::always_inline]] float core(float x, float y) const noexcept { return x - y; }
};
struct Mul {
  template <typename T>
  [[gnu::always_inline]] T operator()(T x, T y) const noexcept { return TensorOps<T>::kernel_mul(x, y); }
  [[gnu::always_inline]] float core(float x, float y) const noexcept { return x * y; }
};
struct Div {
  template <typename T>
  [[gnu::always_inline]] T operator()(T x, T y) const noexcept { return TensorOps<T>::kernel_div(x, y); }
  [[gnu::always_inline]] float core(float x, float y) const noexcept { return x / y; }
};

template <typename T>
Result<StridedArray<T>> add(const StridedArray<T>& a, const StridedArray<T>& b) {
  return combine(a, b, Add{});
}

template <typename T>
Result<StridedArray<T>> sub(const StridedArray<T>& a, const StridedArray<T>& b) {
  return combine(a, b, Sub{});
}

template <typename T>
Result<StridedArray<T>> mul(const StridedArray<T>& a, const StridedArray<T>& b) {
  return combine(a, b, Mul{});
}

template <typename T>
Result<StridedArray<T>> div(const StridedArray<T>& a, const StridedArray<T>& b) {
  return combine(a, b, Div{});
}

}  // namespace pexal::binary
