// Shape kernels of one element type: the zero and one fills, reshape and
// transpose. Written once for every element type, Bool included.
#pragma once

#include "engine/cpu/strided/strided_array.h"
#include "tensor/storage/dtype.h"

namespace pexal::shape {

template <typename T>
Result<StridedArray<T>> zeros_like(const StridedArray<T>& a) {
  return StridedArray<T>::filled(a.shape, ElementTraits<T>::zero());
}

template <typename T>
Result<StridedArray<T>> ones_like(const StridedArray<T>& a) {
  return StridedArray<T>::filled(a.shape, ElementTraits<T>::one());
}

[[gnu::cold, gnu::noinline]] inline ErrorValue reshape_error(const char* kind, const char* text) {
  return ErrorValue::value_error(std::string("Error while reshape: ShapeError/") + kind + ": " + text);
}

// The same elements in row-major order under a new shape; the operand must be
// row-major. The element count is tested before the layout.
template <typename T>
Result<StridedArray<T>> reshape(const StridedArray<T>& a, const Shape& shape) {
  const auto count = checked_nonzero_product(shape);
  if (!count || element_count(shape) != element_count(a.shape))
    return reshape_error("IncompatibleShape", "incompatible shapes");
  if (!is_row_major_contiguous(a.shape, a.strides))
    return reshape_error("IncompatibleLayout", "incompatible memory layout");
  TRY_ASSIGN(Buffer<T> copy, a.buffer.clone());
  return StridedArray<T>{shape, row_major_strides(shape), a.offset, std::move(copy)};
}

// A copy with the lengths and strides of two axes exchanged; no element moves.
// The caller guarantees both axes are below the number of axes.
template <typename T>
Result<StridedArray<T>> transpose(const StridedArray<T>& a, std::size_t dim0, std::size_t dim1) {
  CHECK(dim0 < a.ndim() && dim1 < a.ndim());
  TRY_ASSIGN(StridedArray<T> out, a.clone());
  std::swap(out.shape[dim0], out.shape[dim1]);
  std::swap(out.strides[dim0], out.strides[dim1]);
  return out;
}

}  // namespace pexal::shape
