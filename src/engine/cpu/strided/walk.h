// Walking several arrays of one common shape together, in the memory order of
// the first (the array being written). Axes of length 1 are dropped and axes
// that stay dense for every operand are merged, so a dense walk becomes one
// flat row and a broadcast walk becomes long rows with stride 0 or 1.
#pragma once

#include <array>
#include <cstdint>
#include <utility>

#include "engine/cpu/strided/shape.h"

namespace pexal {

template <std::size_t N>
struct WalkPlan {
  std::uint64_t rows = 0;        // number of inner rows (0: nothing to walk)
  std::uint64_t row_len = 0;     // elements per inner row
  std::array<std::int64_t, N> row_stride{};  // inner stride of each operand
  Shape outer_shape;             // odometer axes, outermost first
  std::array<Strides, N> outer_strides;
};

// Plans a walk over `shape` for N operands with the given strides (in
// elements); operand 0 decides the order.
template <std::size_t N>
WalkPlan<N> plan_walk(const Shape& shape, const std::array<const Strides*, N>& strides);

// Calls row(offsets, len, plan.row_stride) once per inner row, where offsets[k]
// is the element offset of the row's first element in operand k.
template <std::size_t N, typename RowFn>
void for_each_row(const WalkPlan<N>& plan, RowFn&& row) {
  if (plan.rows == 0) return;
  const std::size_t depth = plan.outer_shape.size();
  std::array<std::int64_t, N> offsets{};
  if (depth == 0) {
    row(offsets, plan.row_len, plan.row_stride);
    return;
  }
  SmallVec<std::uint64_t> index(depth, 0);
  for (std::uint64_t r = 0; r < plan.rows; ++r) {
    row(offsets, plan.row_len, plan.row_stride);
    // Advance the odometer, innermost outer axis first.
    for (std::size_t d = depth; d-- > 0;) {
      if (++index[d] < plan.outer_shape[d]) {
        for (std::size_t k = 0; k < N; ++k) offsets[k] += plan.outer_strides[k][d];
        break;
      }
      index[d] = 0;
      for (std::size_t k = 0; k < N; ++k)
        offsets[k] -= plan.outer_strides[k][d] * static_cast<std::int64_t>(plan.outer_shape[d] - 1);
    }
  }
}

// ---------------------------------------------------------------------------

template <std::size_t N>
WalkPlan<N> plan_walk(const Shape& shape, const std::array<const Strides*, N>& strides) {
  WalkPlan<N> plan;
  for (auto len : shape)
    if (len == 0) return plan;

  // Axes longer than 1, ordered by operand 0's stride, largest first (stable,
  // so equal strides keep the logical order).
  SmallVec<std::size_t> axes;
  for (std::size_t i = 0; i < shape.size(); ++i)
    if (shape[i] != 1) axes.push_back(i);
  const Strides& lead = *strides[0];
  for (std::size_t i = 1; i < axes.size(); ++i) {
    const std::size_t a = axes[i];
    std::size_t j = i;
    while (j > 0 && lead[axes[j - 1]] < lead[a]) {
      axes[j] = axes[j - 1];
      --j;
    }
    axes[j] = a;
  }

  // Merge neighbours that are dense with respect to each other in every operand.
  Shape lens;
  std::array<Strides, N> st;
  for (std::size_t axis : axes) {
    bool merge = !lens.empty();
    for (std::size_t k = 0; merge && k < N; ++k)
      merge = st[k].back() == (*strides[k])[axis] * static_cast<std::int64_t>(shape[axis]);
    if (merge) {
      lens.back() *= shape[axis];
      for (std::size_t k = 0; k < N; ++k) st[k].back() = (*strides[k])[axis];
    } else {
      lens.push_back(shape[axis]);
      for (std::size_t k = 0; k < N; ++k) st[k].push_back((*strides[k])[axis]);
    }
  }

  if (lens.empty()) {  // a single element
    plan.rows = 1;
    plan.row_len = 1;
    return plan;
  }
  const std::size_t depth = lens.size() - 1;
  plan.row_len = lens[depth];
  plan.rows = 1;
  for (std::size_t d = 0; d < depth; ++d) plan.rows *= lens[d];
  plan.outer_shape.assign(lens.begin(), lens.begin() + depth);
  for (std::size_t k = 0; k < N; ++k) {
    plan.row_stride[k] = st[k][depth];
    plan.outer_strides[k].assign(st[k].begin(), st[k].begin() + depth);
  }
  return plan;
}

}  // namespace pexal
