// Gradient kernels of reshape and transpose: the incoming gradient brought
// back to the input's shape and axis order.
#pragma once

#include <string>

#include "engine/cpu/numeric/ops/shape.h"

namespace pexal::backward {

// The tests of reshape_backward, in the forward reshape's order: the
// gradient holds as many elements as the input's shape, then it is row-major.
// A node that does not compute its input's gradient runs them alone, so its
// pass fails where computing the gradient would.
inline Status reshape_backward_check(const Shape& grad_shape, const Strides& grad_strides, const Shape& shape) {
  if (!checked_nonzero_product(shape) || element_count(shape) != element_count(grad_shape))
    return shape::reshape_error("IncompatibleShape", "incompatible shapes");
  if (!is_row_major_contiguous(grad_shape, grad_strides))
    return shape::reshape_error("IncompatibleLayout", "incompatible memory layout");
  return Ok{};
}

// The gradient's elements in row-major order under the input's shape: the
// forward reshape applied to the gradient. Nothing brings the gradient into
// row-major order first, so one that is not row-major (it went through a
// transpose after the reshape and reached here unchanged) is refused with the
// layout error, as the forward reshape of a transposed tensor is.
template <typename T>
Result<StridedArray<T>> reshape_backward(const StridedArray<T>& grad, const Shape& shape) {
  return shape::reshape(grad, shape);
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
