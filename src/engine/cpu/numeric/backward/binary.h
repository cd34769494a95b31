// Gradients of the element-wise product and quotient for the float element
// types. Gradients are not reduced over broadcast axes: each result has the
// shape the incoming gradient and the operands broadcast to.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "engine/cpu/numeric/backward/sides.h"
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
// left; the right operand is broadcast against the gradient first. Only the
// sides asked for are computed; a side not asked for still fails where its
// product would, in its turn.
template <typename T>
Result<SidedArrays<T>> mul_backward(const StridedArray<T>& g, const StridedArray<T>& a, const StridedArray<T>& b,
                                    bool left, bool right) {
  SidedArrays<T> out;
  if (left) {
    TRY_ASSIGN(out.first, binary::mul(g, b));
  } else {
    TRY(zip_arrays_check(g.shape, b.shape));
  }
  if (right) {
    TRY_ASSIGN(out.second, binary::mul(g, a));
  } else {
    TRY(zip_arrays_check(g.shape, a.shape));
  }
  return out;
}

// One row of the quotient's gradients; a side not asked for is neither
// computed nor written (its pointer is null). Each element's two results are
// independent, so either alone has the bits it has when both are computed.
template <typename T, bool kLeft, bool kRight>
void div_backward_row(T* __restrict l, T* __restrict r, const T* pg, const T* pa, const T* pb, std::uint64_t n,
                      const std::array<std::int64_t, 4>& st) {
  auto step = [&](std::int64_t out, T gv, T av, T bv) {
    if constexpr (kLeft) l[out] = TensorOps<T>::kernel_div(gv, bv);
    if constexpr (kRight) {
      const T p = TensorOps<T>::kernel_mul(negate(gv), av);
      const T q = TensorOps<T>::kernel_mul(bv, bv);
      r[out] = TensorOps<T>::kernel_div(p, q);
    }
  };
  if (st[0] == 1 && st[1] == 1 && st[2] == 1 && st[3] == 1) {
    for (std::uint64_t i = 0; i < n; ++i) step(static_cast<std::int64_t>(i), pg[i], pa[i], pb[i]);
  } else {
    for (std::uint64_t i = 0; i < n; ++i) {
      const auto j = static_cast<std::int64_t>(i);
      step(j * st[0], pg[j * st[1]], pa[j * st[2]], pb[j * st[3]]);
    }
  }
}

[[gnu::cold, gnu::noinline]] inline ErrorValue quotient_gradient_too_large(const Shape& shape) {
  return ErrorValue::runtime_error("Broadcast failed for the gradient of a quotient: " + format_shape(shape) +
                                   " holds too many elements");
}

// (g / b, ((-g) * a) / (b * b)) over the common shape of g, a and b, both
// results row-major, whichever is asked for. The two share their shape tests,
// which run whatever is asked for. Each step rounds to the element type
// before the next, so for the 16-bit types b * b may overflow or vanish on
// its own.
template <typename T>
Result<SidedArrays<T>> div_backward(const StridedArray<T>& g, const StridedArray<T>& a, const StridedArray<T>& b,
                                    bool left, bool right) {
  TRY_ASSIGN(BroadcastPair<T> ga, broadcast_tensors(g, a));
  const Shape& common_ga = ga.a.shape;
  TRY_ASSIGN(Shape shape, broadcast_shapes(common_ga, b.shape));
  auto g_strides = broadcast_strides(common_ga, ga.a.strides, shape);
  auto a_strides = broadcast_strides(common_ga, ga.b.strides, shape);
  auto b_strides = broadcast_strides(b.shape, b.strides, shape);
  if (!g_strides || !a_strides || !b_strides)
    return quotient_gradient_too_large(shape);

  SidedArrays<T> out;
  if (left) {
    TRY_ASSIGN(out.first, StridedArray<T>::row_major(shape));
  }
  if (right) {
    TRY_ASSIGN(out.second, StridedArray<T>::row_major(shape));
  }
  if (!left && !right) return out;
  const Strides& out_strides = left ? out.first->strides : out.second->strides;
  const auto plan = plan_walk<4>(shape, {&out_strides, &*g_strides, &*a_strides, &*b_strides});
  T* const lp = left ? out.first->buffer.data() : nullptr;
  T* const rp = right ? out.second->buffer.data() : nullptr;
  for_each_row(plan, [&](const std::array<std::int64_t, 4>& off, std::uint64_t n,
                         const std::array<std::int64_t, 4>& st) {
    const T* pg = ga.a.data + off[1];
    const T* pa = ga.b.data + off[2];
    const T* pb = b.first() + off[3];
    if (left && right) {
      div_backward_row<T, true, true>(lp + off[0], rp + off[0], pg, pa, pb, n, st);
    } else if (left) {
      div_backward_row<T, true, false>(lp + off[0], nullptr, pg, pa, pb, n, st);
    } else {
      div_backward_row<T, false, true>(nullptr, rp + off[0], pg, pa, pb, n, st);
    }
  });
  return out;
}

}  // namespace pexal::backward
