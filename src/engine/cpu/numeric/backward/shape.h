// Gradient kernels of reshape and transpose: the incoming gradient brought
// back to the input's shape and axis order.
#pragma once

#include <string>

#include "engine/cpu/numeric/ops/shape.h"
#include "engine/cpu/strided/walk.h"

namespace pexal::backward {

// The one test of reshape_backward: the gradient holds as many elements as
// the input's shape.
inline Status reshape_backward_check(const Shape& grad, const Shape& shape) {
  if (!checked_nonzero_product(shape) || element_count(shape) != element_count(grad))
    return shape::reshape_error("IncompatibleShape", "incompatible shapes");
  return Ok{};
}

// The gradient's elements in row-major order under the input's shape. A
// gradient that is not row-major (it went through a transpose after the
// reshape) is first brought into row-major order, so that reshape followed
// by transpose stays differentiable. The element count is tested first, as
// the forward reshape does.
template <typename T>
Result<StridedArray<T>> reshape_backward(const StridedArray<T>& grad, const Shape& shape) {
  TRY(reshape_backward_check(grad.shape, shape));
  if (is_row_major_contiguous(grad.shape, grad.strides)) return shape::reshape(grad, shape);

  TRY_ASSIGN(StridedArray<T> out, StridedArray<T>::row_major(shape));
  const Strides dense = row_major_strides(grad.shape);
  const auto plan = plan_walk<2>(grad.shape, {&dense, &grad.strides});
  T* const dst = out.buffer.data();
  const T* const src = grad.first();
  for_each_row(plan, [&](const std::array<std::int64_t, 2>& off, std::uint64_t n,
                         const std::array<std::int64_t, 2>& st) {
    for (std::uint64_t i = 0; i < n; ++i) {
      const auto j = static_cast<std::int64_t>(i);
      dst[off[0] + j * st[0]] = src[off[1] + j * st[1]];
    }
  });
  return out;
}

[[gnu::cold, gnu::noinline]] inline ErrorValue transpose_gradient_misfit(std::uint64_t dim0, std::uint64_t dim1,
                                                                     std::uint64_t input_ndim, std::uint64_t n) {
  return ErrorValue::abort("transpose gradient: axes (" + std::to_string(dim0) + ", " + std::to_string(dim1) +
                           ") do not fit an input of " + std::to_string(input_ndim) + " axes and a gradient of " +
                           std::to_string(n) + " axes");
}

// The one test of transpose_backward: both axes exist in the input and the
// gradient has at least the input's axes.
inline Status transpose_backward_check(std::uint64_t grad_ndim, std::uint64_t dim0, std::uint64_t dim1,
                                       std::uint64_t input_ndim) {
  if (dim0 >= input_ndim || dim1 >= input_ndim || grad_ndim < input_ndim)
    return transpose_gradient_misfit(dim0, dim1, input_ndim, grad_ndim);
  return Ok{};
}

// Exchanges the transposed axes back. A gradient with more axes than the
// input (its result was broadcast later) gained them on the left, so the axes
// are located from the right end.
template <typename T>
Result<StridedArray<T>> transpose_backward(const StridedArray<T>& grad, std::uint64_t dim0, std::uint64_t dim1,
                                           std::uint64_t input_ndim) {
  TRY(transpose_backward_check(grad.ndim(), dim0, dim1, input_ndim));
  const std::uint64_t n = grad.ndim();
  const std::uint64_t lead = n - input_ndim;
  return shape::transpose(grad, lead + dim0, lead + dim1);
}

}  // namespace pexal::backward
