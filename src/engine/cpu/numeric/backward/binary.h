// Gradients of the element-wise product and quotient for the float element
// types. Gradients are not reduced over broadcast axes: each result has the
// shape the incoming gradient and the operands broadcast to.
#pragma once

#include <utility>

#include "engine/cpu/numeric/core/tensor_ops.h"
#include "engine/cpu/numeric/ops/binary.h"
#include "engine/cpu/numeric/ops/broadcast.h"
#include "engine/cpu/strided/walk.h"

namespace pexal::backward {

// Exact negation: flips the sign of every value, zeros and NaNs included.
inline float negate(float x) noexcept { return -x; }
inline F16 negate(F16 x) noexcept { return F16{static_cast<std::uint16_t>(x.bits ^ 0x8000u)}; }
inline BF16 negate(BF16 x) noexcept { return BF16{static_cast<std::uint16_t>(x.bits ^ 0x8000u)}; }

// (g * b, g * a), each by the forward product kernel with the gradient on the
// left; the right operand is broadcast against the gradient first.
template <typename T>
Result<std::pair<StridedArray<T>, StridedArray<T>>> mul_backward(const StridedArray<T>& g, const StridedArray<T>& a,
                                                                 const StridedArray<T>& b) {
  TRY_ASSIGN(StridedArray<T> left, binary::mul(g, b));
  TRY_ASSIGN(StridedArray<T> right, binary::mul(g, a));
  return std::pair{std::move(left), std::move(right)};
}

// (g / b, ((-g) * a) / (b * b)) over the common shape of g, a and b, both
// results row-major. Each step rounds to the element type before the next, so
// for the 16-bit types b * b may overflow or vanish on its own.
template <typename T>
Result<std::pair<StridedArray<T>, StridedArray<T>>> div_backward(const StridedArray<T>& g, const StridedArray<T>& a,
                                                                 const StridedArray<T>& b) {
  TRY_ASSIGN(BroadcastPair<T> ga, broadcast_tensors(g, a));
  const Shape& common_ga = ga.a.shape;
  TRY_ASSIGN(Shape shape, broadcast_shapes(common_ga, b.shape));
  auto g_strides = broadcast_strides(common_ga, ga.a.strides, shape);
  auto a_strides = broadcast_strides(common_ga, ga.b.strides, shape);
  auto b_strides = broadcast_strides(b.shape, b.strides, shape);
  if (!g_strides || !a_strides || !b_strides)
    return ErrorValue::runtime_error("Broadcast failed for the gradient of a quotient: " + format_shape(shape) +
                                     " holds too many elements");

  TRY_ASSIGN(StridedArray<T> left, StridedArray<T>::row_major(shape));
  TRY_ASSIGN(StridedArray<T> right, StridedArray<T>::with_layout(shape, left.strides));
  const auto plan = plan_walk<4>(shape, {&left.strides, &*g_strides, &*a_strides, &*b_strides});
  T* const lp = left.buffer.data();
  T* const rp = right.buffer.data();
  for_each_row(plan, [&](const std::array<std::int64_t, 4>& off, std::uint64_t n,
                         const std::array<std::int64_t, 4>& st) {
    T* __restrict l = lp + off[0];
    T* __restrict r = rp + off[0];
    const T* pg = ga.a.data + off[1];
    const T* pa = ga.b.data + off[2];
    const T* pb = b.first() + off[3];
    auto step = [](T gv, T av, T bv, T& lv, T& rv) {
      lv = TensorOps<T>::kernel_div(gv, bv);
      const T p = TensorOps<T>::kernel_mul(negate(gv), av);
      const T q = TensorOps<T>::kernel_mul(bv, bv);
      rv = TensorOps<T>::kernel_div(p, q);
    };
    if (st[0] == 1 && st[1] == 1 && st[2] == 1 && st[3] == 1) {
      for (std::uint64_t i = 0; i < n; ++i) step(pg[i], pa[i], pb[i], l[i], r[i]);
    } else {
      for (std::uint64_t i = 0; i < n; ++i) {
        const auto j = static_cast<std::int64_t>(i);
        step(pg[j * st[1]], pa[j * st[2]], pb[j * st[3]], l[j * st[0]], r[j * st[0]]);
      }
    }
  });
  return std::pair{std::move(left), std::move(right)};
}

}  // namespace pexal::backward
