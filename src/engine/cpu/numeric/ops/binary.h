// Element-wise arithmetic of two arrays of one float element type, broadcast
// against each other; the result takes the two-operand memory order.
#pragma once

#include <functional>

#include "engine/cpu/numeric/core/tensor_ops.h"
#include "engine/cpu/numeric/ops/broadcast.h"
#include "engine/cpu/strided/map.h"

namespace pexal::binary {

// The element operations, inlined into the kernel loops. Each is stated once,
// as `core`, its one binary32 operation (also used alone by rows computed in
// widened blocks); the element function is TensorOps' rule around it: widen
// both operands, apply `core`, round back.
template <typename Op>
struct ElementOp {
  template <typename T>
  [[gnu::always_inline]] T operator()(T x, T y) const noexcept {
    return TensorOps<T>::combine(x, y, Op{});
  }
  [[gnu::always_inline]] float core(float x, float y) const noexcept { return Op{}(x, y); }
};
using Add = ElementOp<std::plus<float>>;
using Sub = ElementOp<std::minus<float>>;
using Mul = ElementOp<std::multiplies<float>>;
using Div = ElementOp<std::divides<float>>;

// Each kernel broadcasts a and b and applies its element operation at every
// index of the common shape, the left array's element always on the left.
template <typename T>
Result<StridedArray<T>> add(const StridedArray<T>& a, const StridedArray<T>& b) {
  return zip_arrays<T>(a, b, Add{});
}

template <typename T>
Result<StridedArray<T>> sub(const StridedArray<T>& a, const StridedArray<T>& b) {
  return zip_arrays<T>(a, b, Sub{});
}

template <typename T>
Result<StridedArray<T>> mul(const StridedArray<T>& a, const StridedArray<T>& b) {
  return zip_arrays<T>(a, b, Mul{});
}

template <typename T>
Result<StridedArray<T>> div(const StridedArray<T>& a, const StridedArray<T>& b) {
  return zip_arrays<T>(a, b, Div{});
}

// x / b for a number x already made an element of T: the same elements and
// the same layout as div(f, b) for a row-major array f of b's shape filled
// with x, without making f. Every element is Div{}(x, b_i), the filled
// operand read from one place (stride 0) instead of a buffer.
template <typename T>
Result<StridedArray<T>> number_over(T x, const StridedArray<T>& b) {
  const Shape& shape = b.shape;
  // Making f would have failed here.
  if (!checked_nonzero_product(shape)) return out_of_memory();
  const Strides f_strides = row_major_strides(shape);
  // zip_arrays' flat pass, with f's layout in place of f.
  std::optional<Strides> aligned =
      b.offset == 0 ? aligned_layout(shape, f_strides, b.strides) : std::nullopt;
  const Div div;
  if (aligned) {
    TRY_ASSIGN(StridedArray<T> out, StridedArray<T>::with_layout(shape, std::move(*aligned)));
    const T* pb = b.buffer.data();
    write_flat(out.buffer.data(), out.buffer.size(), [&](T* o, std::size_t first, std::size_t count) {
      zip_row(o, &x, pb + first, count, 1, 0, 1, div);
    });
    return out;
  }
  TRY_ASSIGN(StridedArray<T> out, StridedArray<T>::with_layout(
                                      shape, two_operand_result_strides(shape, f_strides, b.strides)));
  const StridedView<T> filled{&x, shape, Strides(shape.size(), 0)};
  zip_into(out, filled, view_of(b), div);
  return out;
}

}  // namespace pexal::binary
