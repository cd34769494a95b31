// Gradient of the batched matrix product: (g @ b^T, a^T @ g), the last two
// axes exchanged. Batch axes are not reduced: both gradients carry the full
// broadcast batch shape of g.
#pragma once

#include <string>
#include <utility>

#include "engine/cpu/numeric/ops/matmul.h"

namespace pexal::backward {

// The exchanged operands are read in place through swapped strides: the
// product sees the same elements and strides a transposed copy would have.
template <typename T>
Result<std::pair<StridedArray<T>, StridedArray<T>>> matmul_backward(const StridedArray<T>& grad,
                                                                    const StridedArray<T>& a,
                                                                    const StridedArray<T>& b) {
  // Only a node whose forward product failed can hold such operands.
  if (a.ndim() < 2 || b.ndim() < 2)
    return ErrorValue::abort("matmul gradient needs operands of at least 2 axes, got " +
                             std::to_string(a.ndim()) + " and " + std::to_string(b.ndim()));
  TRY_ASSIGN(StridedArray<T> grad_a, MatmulOps<T>::do_matmul(view_of(grad), matrix_transpose_view(b)));
  TRY_ASSIGN(StridedArray<T> grad_b, MatmulOps<T>::do_matmul(matrix_transpose_view(a), view_of(grad)));
  return std::pair{std::move(grad_a), std::move(grad_b)};
}

}  // namespace pexal::backward
