// Broadcasting two shapes, two arrays to views of their common shape, and two
// arrays combined element by element at that shape (the one place where the
// strided core's zips meet the broadcast rule).
#pragma once

#include <string>

#include "base/result.h"
#include "engine/cpu/strided/map.h"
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

// Two stored arrays broadcast against each other: out[i] = f(a[i], b[i]) in the
// memory order the two favour, by one flat pass when their buffers line up.
template <typename U, typename T, typename F>
Result<StridedArray<U>> zip_arrays(const StridedArray<T>& a, const StridedArray<T>& b, F&& f) {
  if (auto strides = aligned_layout(a, b)) {
    TRY_ASSIGN(StridedArray<U> out, StridedArray<U>::with_layout(a.shape, std::move(*strides)));
    const T* pa = a.buffer.data();
    const T* pb = b.buffer.data();
    write_flat(out.buffer.data(), out.buffer.size(), [&](U* o, std::size_t first, std::size_t count) {
      zip_row(o, pa + first, pb + first, count, 1, 1, 1, f);
    });
    return out;
  }
  TRY_ASSIGN(BroadcastPair<T> pair, broadcast_tensors(a, b));
  return zip_views<U>(pair.a, pair.b, f);
}

// Whether zip_arrays of arrays of shapes a and b would get past its shape
// tests, with the error it would return, without making anything: the
// broadcast itself, then the element count of the common shape, which the
// left view is the first to test. Two stored arrays of one shape (its flat
// pass) always pass. Only the allocation itself is not tried.
inline Status zip_arrays_check(const Shape& a, const Shape& b) {
  TRY_ASSIGN(Shape common, broadcast_shapes(a, b));
  if (!checked_nonzero_product(common)) return broadcast_failed(a, common);
  return Ok{};
}

}  // namespace pexal
