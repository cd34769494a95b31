// StridedView: a borrowed view of an array's elements at some shape, with
// stride 0 on every axis that broadcasting stretched or added.
#pragma once

#include <optional>

#include "engine/cpu/strided/strided_array.h"

namespace pexal {

template <typename T>
struct StridedView {
  const T* data = nullptr;  // the element at index (0, ..., 0)
  Shape shape;
  Strides strides;  // in elements
};

template <typename T>
StridedView<T> view_of(const StridedArray<T>& a) {
  return StridedView<T>{a.first(), a.shape, a.strides};
}

// Strides of a view of (shape, strides) at `target`, or nothing when the
// target's non-zero lengths multiply past 2^63 - 1 or the shape does not
// stretch to the target.
std::optional<Strides> broadcast_strides(const Shape& shape, const Strides& strides, const Shape& target);

template <typename T>
std::optional<StridedView<T>> broadcast_view(const StridedArray<T>& a, const Shape& target) {
  auto strides = broadcast_strides(a.shape, a.strides, target);
  if (!strides) return std::nullopt;
  return StridedView<T>{a.first(), target, std::move(*strides)};
}

// The memory order of a two-operand result of shape `shape` computed from
// two views with strides `a` and `b`: column-major strides when the views
// favour that order taken together, row-major strides otherwise.
Strides two_operand_result_strides(const Shape& shape, const Strides& a, const Strides& b);

}  // namespace pexal
