// The batched matrix product: binary32 arrays of rank 2 or more whose leading
// axes broadcast, and the 16-bit float products computed through it with one
// rounding per result element.
#pragma once

#include <utility>

#include "base/result.h"
#include "engine/cpu/strided/strided_array.h"
#include "engine/cpu/strided/view.h"
#include "tensor/storage/dtype.h"

namespace pexal {

// The writable counterpart of StridedView: where a product puts its output.
template <typename T>
struct MutableStridedView {
  T* data = nullptr;  // the element at index (0, ..., 0)
  Shape shape;
  Strides strides;  // in elements
};

// a @ b for binary32 operands: the last two axes hold the matrices, the axes
// before them broadcast against each other. The result is a new row-major
// array. Errors: RuntimeError with the rank, inner-length, batch-broadcast
// and target-size texts; MemoryError when the output cannot be allocated.
// The views may have any strides (a transposed operand, or one whose last two
// axes are swapped, is read in place).
Result<StridedArray<float>> internal_linalg_matmul(const StridedView<float>& a, const StridedView<float>& b);

inline Result<StridedArray<float>> internal_linalg_matmul(const StridedArray<float>& a,
                                                          const StridedArray<float>& b) {
  return internal_linalg_matmul(view_of(a), view_of(b));
}

// Whether a product of operands of shapes a and b (of any float element type)
// would get past every test it makes before it allocates, with the error it
// would return; nothing is computed or allocated.
Status matmul_shape_check(const Shape& a, const Shape& b);

// Writes every matrix of `out` as the product of the matching matrices of a
// and b, one GEMM call each; a stride-0 batch axis reuses one operand matrix.
// The caller guarantees equal ranks (at least 2), equal batch lengths and
// matrix shapes m×k, k×n and m×n.
Status batched_matmul_recursive(const MutableStridedView<float>& out, const StridedView<float>& a,
                                const StridedView<float>& b);

// The matrix product of one float element type. For F16 and BF16 both operands
// are widened exactly to binary32, multiplied by internal_linalg_matmul and
// the product rounded once; for float it is internal_linalg_matmul itself, so
// callers generic over the element type need no special case.
template <typename T>
struct MatmulOps {
  static_assert(is_float_element_v<T>, "matrix products exist for the float element types");

  static Result<StridedArray<T>> do_matmul(const StridedView<T>& lhs, const StridedView<T>& rhs);

  static Result<StridedArray<T>> do_matmul(const StridedArray<T>& lhs, const StridedArray<T>& rhs) {
    return do_matmul(view_of(lhs), view_of(rhs));
  }
};

extern template struct MatmulOps<float>;
extern template struct MatmulOps<F16>;
extern template struct MatmulOps<BF16>;

// `a` with its last two axes swapped, reading a's elements in place: the
// transposed operand of the gradient products. The caller guarantees at
// least two axes.
template <typename T>
StridedView<T> matrix_transpose_view(const StridedArray<T>& a) {
  CHECK(a.ndim() >= 2);
  StridedView<T> v = view_of(a);
  const std::size_t n = v.shape.size();
  std::swap(v.shape[n - 2], v.shape[n - 1]);
  std::swap(v.strides[n - 2], v.strides[n - 1]);
  return v;
}

}  // namespace pexal
