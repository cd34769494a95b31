// Gradient of the batched matrix product: (g @ b^T, a^T @ g), the last two
// axes exchanged. Batch axes are not reduced: both gradients carry the full
// broadcast batch shape of g.
#pragma once

#include <string>
#include <utility>

#include "engine/cpu/numeric/backward/sides.h"
#include "engine/cpu/numeric/ops/matmul.h"

namespace pexal::backward {

[[gnu::cold, gnu::noinline]] inline ErrorValue matmul_gradient_rank_below_two(std::size_t rank_a, std::size_t rank_b) {
  return ErrorValue::abort("matmul gradient needs operands of at least 2 axes, got " + std::to_string(rank_a) +
                           " and " + std::to_string(rank_b));
}

// A shape with its last two lengths exchanged (at least two axes).
inline Shape matrix_transposed_shape(Shape s) {
  std::swap(s[s.size() - 2], s[s.size() - 1]);
  return s;
}

// The exchanged operands are read in place through swapped strides: the
// product sees the same elements and strides a transposed copy would have.
// Each product is computed only when its side is asked for: the two are
// independent, so one alone has the same bits as when both are computed. A
// side not asked for still fails where its product would, in its turn.
template <typename T>
Result<SidedArrays<T>> matmul_backward(const StridedArray<T>& grad, const StridedArray<T>& a,
                                       const StridedArray<T>& b, bool left, bool right) {
  // Only a node whose forward product failed can hold such operands.
  if (a.ndim() < 2 || b.ndim() < 2)
    return matmul_gradient_rank_below_two(a.ndim(), b.ndim());
  SidedArrays<T> out;
  if (left) {
    TRY_ASSIGN(out.first, MatmulOps<T>::do_matmul(view_of(grad), matrix_transpose_view(b)));
  } else {
    TRY(matmul_shape_check(grad.shape, matrix_transposed_shape(b.shape)));
  }
  if (right) {
    TRY_ASSIGN(out.second, MatmulOps<T>::do_matmul(matrix_transpose_view(a), view_of(grad)));
  } else {
    TRY(matmul_shape_check(matrix_transposed_shape(a.shape), grad.shape));
  }
  return out;
}

}  // namespace pexal::backward
