// Broadcasting two shapes, and two arrays to views of their common shape.
#pragma once

#include <string>

#include "base/result.h"
#include "engine/cpu/strided/view.h"

namespace pexal {

// The common shape, or a RuntimeError "Shape mismatch: cannot broadcast [a] and [b]".
Result<Shape> broadcast_shapes(const Shape& a, const Shape& b);

template <typename T>
struct BroadcastPair {
  StridedView<T> a;
  StridedView<T> b;
};

// The error of an operand that does not broadcast to `target`.
[[gnu::cold]] ErrorValue broadcast_failed(const Shape& a, const Shape& target);

// Views of a and b at their common shape; errors are RuntimeErrors with the
// broadcasting texts. Copies no elements.
template <typename T>
Result<BroadcastPair<T>> broadcast_tensors(const StridedArray<T>& a, const StridedArray<T>& b) {
  TRY_ASSIGN(Shape common, broadcast_shapes(a.shape, b.shape));
  auto va = broadcast_view(a, common);
  if (!va) return broadcast_failed(a.shape, common);
  auto vb = broadcast_view(b, common);
  CHECK(vb.has_value());
  return BroadcastPair<T>{std::move(*va), std::move(*vb)};
}

}  // namespace pexal
