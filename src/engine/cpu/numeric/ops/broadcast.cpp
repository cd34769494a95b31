// The broadcast rule and its error texts.
#include "engine/cpu/numeric/ops/broadcast.h"

#include <algorithm>

namespace pexal {

namespace {

[[gnu::cold, gnu::noinline]] ErrorValue cannot_broadcast(const Shape& a, const Shape& b) {
  return ErrorValue::runtime_error("Shape mismatch: cannot broadcast " + format_shape(a) + " and " + format_shape(b));
}

}  // namespace

Result<Shape> broadcast_shapes(const Shape& a, const Shape& b) {
  const std::size_t n = std::max(a.size(), b.size());
  Shape out(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    // Shapes are aligned from their last axes, and an axis missing from the shorter shape counts
    // as 1. For example, [3,1] and [4] give n=2: at i=0 the sizes are 1 and 4, so 4; at i=1 they
    // are 3 and 1, so 3; the result is [3,4].
    const std::uint64_t da = i < a.size() ? a[a.size() - 1 - i] : 1;
    const std::uint64_t db = i < b.size() ? b[b.size() - 1 - i] : 1;
    // A size of 1 yields to the other side, even to 0, so [0] and [1] give [0]. Any other pair of
    // unequal sizes fails, for example [0] and [3].
    if (da == db || db == 1) {
      out[n - 1 - i] = da;
    } else if (da == 1) {
      out[n - 1 - i] = db;
    } else {
      return cannot_broadcast(a, b);
    }
  }
  return out;
}

[[gnu::cold, gnu::noinline]] ErrorValue broadcast_failed(const Shape& a, const Shape& target) {
  return ErrorValue::runtime_error("Broadcast failed for A: " + format_shape(a) + " -> " + format_shape(target));
}

}  // namespace pexal
