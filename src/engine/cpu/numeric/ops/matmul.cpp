// The batched matrix product: shape checks, broadcast batch views, the walk
// over batch axes that issues one GEMM per output matrix, and the 16-bit
// products (widen once, multiply in binary32, round once).
#include "engine/cpu/numeric/ops/matmul.h"

#include <array>
#include <string>
#include <type_traits>

#include "engine/cpu/numeric/ops/broadcast.h"
#include "engine/cpu/numeric/ops/gemm.h"
#include "engine/cpu/strided/walk.h"
#include "tensor/storage/half_rows.h"

namespace pexal {

namespace {

Shape with_matrix(const Shape& batch, std::uint64_t rows, std::uint64_t cols) {
  Shape s = batch;
  s.push_back(rows);
  s.push_back(cols);
  return s;
}

Shape leading_part(const Shape& s) { return Shape(s.begin(), s.end() - 2); }

// The operands' shapes broadcast to the output's batch axes, and the output's.
struct ProductShapes {
  Shape target_a, target_b, out;
};

// Walks the batch axes of out, a and b together, one depth per axis, carrying
// pointers instead of building sub-views; on a stride-0 (broadcast) axis every
// position hands the GEMM the same operand matrix.
struct BatchWalk {
  const MutableStridedView<float>& out;
  const StridedView<float>& a;
  const StridedView<float>& b;
  std::size_t matrix_axis;  // index of the row axis (rank - 2)

  Status run(std::size_t axis, float* o, const float* pa, const float* pb) const {
    if (axis == matrix_axis) {
      const std::size_t r = matrix_axis, c = matrix_axis + 1;
      return gemm_f32(a.shape[r], a.shape[c], b.shape[c], {pa, a.strides[r], a.strides[c]},
                      {pb, b.strides[r], b.strides[c]}, {o, out.strides[r], out.strides[c]});
    }
    const std::uint64_t len = out.shape[axis];
    for (std::uint64_t i = 0; i < len; ++i) {
      const auto at = static_cast<std::int64_t>(i);
      TRY(run(axis + 1, o + at * out.strides[axis], pa + at * a.strides[axis], pb + at * b.strides[axis]));
    }
    return Ok{};
  }
};

// An operand widened to binary32 in one pass. A view that is dense in some
// order of its axes keeps its strides and is converted as one flat run in
// memory order; any other view becomes a row-major array.
template <typename T>
Result<StridedArray<float>> widen(const StridedView<T>& v) {
  // Dense with non-negative strides: the elements are exactly the run of
  // element_count values starting at the first one.
  bool non_negative = true;
  for (std::size_t i = 0; i < v.shape.size(); ++i) non_negative = non_negative && (v.shape[i] <= 1 || v.strides[i] >= 0);
  if (non_negative && is_contiguous_in_some_order(v.shape, v.strides)) {
    TRY_ASSIGN(StridedArray<float> out, StridedArray<float>::with_layout(v.shape, v.strides));
    widen_row(v.data, out.buffer.data(), out.buffer.size());
    return out;
  }
  TRY_ASSIGN(StridedArray<float> out, StridedArray<float>::row_major(v.shape));
  const auto plan = plan_walk<2>(v.shape, {&out.strides, &v.strides});
  float* dst = out.buffer.data();
  for_each_row(plan, [&](const std::array<std::int64_t, 2>& off, std::uint64_t n,
                         const std::array<std::int64_t, 2>& st) {
    float* o = dst + off[0];
    const T* x = v.data + off[1];
    if (st[0] == 1 && st[1] == 1) {
      widen_row(x, o, n);
      return;
    }
    for (std::uint64_t i = 0; i < n; ++i) {
      const auto j = static_cast<std::int64_t>(i);
      o[j * st[0]] = ElementTraits<T>::widen(x[j * st[1]]);
    }
  });
  return out;
}

[[gnu::cold, gnu::noinline]] ErrorValue rank_below_two(std::size_t rank_a, std::size_t rank_b) {
  return ErrorValue::runtime_error("Matmul requires at least 2D tensors. A: " + std::to_string(rank_a) + "D, B: " +
                                   std::to_string(rank_b) + "D");
}

[[gnu::cold, gnu::noinline]] ErrorValue inner_mismatch(std::uint64_t k, std::uint64_t k2) {
  return ErrorValue::runtime_error("Matrix inner dimensions mismatch for matmul: " + std::to_string(k) + " vs " +
                                   std::to_string(k2));
}

[[gnu::cold, gnu::noinline]] ErrorValue operand_broadcast_failed(const char* operand, const Shape& target) {
  return ErrorValue::runtime_error(std::string("Broadcast failed for ") + operand + " to " + format_shape(target));
}

// The shapes of a product of operands of shapes a and b, after every test the
// product makes before it allocates, in its order: ranks, inner lengths, batch
// broadcasting, then the element counts of the two operands' broadcast views
// and of the output. Lengths fit after the batch check; only a target whose
// non-zero lengths overflow the element count (operands with an empty axis)
// is refused, an oversized output as a MemoryError like a failed allocation.
Result<ProductShapes> product_shapes(const Shape& a, const Shape& b) {
  const std::size_t rank_a = a.size();
  const std::size_t rank_b = b.size();
  if (rank_a < 2 || rank_b < 2) return rank_below_two(rank_a, rank_b);

  const std::uint64_t m = a[rank_a - 2];
  const std::uint64_t k = a[rank_a - 1];
  const std::uint64_t k2 = b[rank_b - 2];
  const std::uint64_t n = b[rank_b - 1];
  if (k != k2) return inner_mismatch(k, k2);

  TRY_ASSIGN(Shape batch, broadcast_shapes(leading_part(a), leading_part(b)));
  ProductShapes s{with_matrix(batch, m, k), with_matrix(batch, k, n), with_matrix(batch, m, n)};
  if (!checked_nonzero_product(s.target_a)) return operand_broadcast_failed("A", s.target_a);
  if (!checked_nonzero_product(s.target_b)) return operand_broadcast_failed("B", s.target_b);
  if (!checked_nonzero_product(s.out)) return out_of_memory();
  return s;
}

}  // namespace

Status batched_matmul_recursive(const MutableStridedView<float>& out, const StridedView<float>& a,
                                const StridedView<float>& b) {
  const std::size_t rank = out.shape.size();
  CHECK(rank >= 2 && a.shape.size() == rank && b.shape.size() == rank);
  CHECK(a.shape[rank - 1] == b.shape[rank - 2] && out.shape[rank - 2] == a.shape[rank - 2] &&
        out.shape[rank - 1] == b.shape[rank - 1]);
  for (std::size_t i = 0; i + 2 < rank; ++i) CHECK(a.shape[i] == out.shape[i] && b.shape[i] == out.shape[i]);
  // An output without elements has nothing to write, and its batch axes may
  // still be astronomically long ([2^40, 0, 5] @ [5, 3]): no walk at all.
  if (element_count(out.shape) == 0) return Ok{};
  // Batch axes of length 1 select nothing; dropping them bounds the depth of
  // the walk by the number of axes longer than 1 (at most 63 for a product of
  // lengths that fits), however many axes the operands have.
  bool has_unit_batch_axis = false;
  for (std::size_t i = 0; i + 2 < rank; ++i) has_unit_batch_axis = has_unit_batch_axis || out.shape[i] == 1;
  if (!has_unit_batch_axis) return BatchWalk{out, a, b, rank - 2}.run(0, out.data, a.data, b.data);
  MutableStridedView<float> o{out.data, {}, {}};
  StridedView<float> va{a.data, {}, {}}, vb{b.data, {}, {}};
  for (std::size_t i = 0; i < rank; ++i) {
    if (i + 2 < rank && out.shape[i] == 1) continue;
    o.shape.push_back(out.shape[i]);
    o.strides.push_back(out.strides[i]);
    va.shape.push_back(a.shape[i]);
    va.strides.push_back(a.strides[i]);
    vb.shape.push_back(b.shape[i]);
    vb.strides.push_back(b.strides[i]);
  }
  return BatchWalk{o, va, vb, o.shape.size() - 2}.run(0, o.data, va.data, vb.data);
}

Status matmul_shape_check(const Shape& a, const Shape& b) {
  TRY(product_shapes(a, b));
  return Ok{};
}

Result<StridedArray<float>> internal_linalg_matmul(const StridedView<float>& a, const StridedView<float>& b) {
  TRY_ASSIGN(ProductShapes s, product_shapes(a.shape, b.shape));
  // The counts were tested above and the shapes stretch to their targets.
  auto strides_a = broadcast_strides(a.shape, a.strides, s.target_a);
  auto strides_b = broadcast_strides(b.shape, b.strides, s.target_b);
  CHECK(strides_a.has_value() && strides_b.has_value());

  // Every output element is written by the GEMM (k = 0 included), so the
  // output needs no zero fill. An output that cannot be allocated is a
  // MemoryError, also when an empty operand makes its product huge.
  TRY_ASSIGN(StridedArray<float> out, StridedArray<float>::row_major(std::move(s.out)));
  TRY(batched_matmul_recursive(MutableStridedView<float>{out.buffer.data(), out.shape, out.strides},
                               StridedView<float>{a.data, std::move(s.target_a), std::move(*strides_a)},
                               StridedView<float>{b.data, std::move(s.target_b), std::move(*strides_b)}));
  return out;
}

template <typename T>
Result<StridedArray<T>> MatmulOps<T>::do_matmul(const StridedView<T>& lhs, const StridedView<T>& rhs) {
  if constexpr (std::is_same_v<T, float>) {
    return internal_linalg_matmul(lhs, rhs);
  } else {
    TRY_ASSIGN(StridedArray<float> wide_lhs, widen(lhs));
    TRY_ASSIGN(StridedArray<float> wide_rhs, widen(rhs));
    TRY_ASSIGN(StridedArray<float> product, internal_linalg_matmul(wide_lhs, wide_rhs));
    // The product is a new row-major array: rounded as one run.
    TRY_ASSIGN(StridedArray<T> out, StridedArray<T>::with_layout(product.shape, product.strides));
    narrow_row(product.buffer.data(), out.buffer.data(), out.buffer.size());
    return out;
  }
}

template struct MatmulOps<float>;
template struct MatmulOps<F16>;
template struct MatmulOps<BF16>;

}  // namespace pexal
