// The broadcast rule and its error texts.
#include "engine/cpu/numeric/ops/broadcast.h"

#include <algorithm>

namespace pexal {

Result<Shape> broadcast_shapes(const Shape& a, const Shape& b) {
  const std::size_t n = std::max(a.size(), b.size());
  Shape out(n, 0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t da = i < a.size() ? a[a.size() - 1 - i] : 1;
    const std::uint64_t db = i < b.size() ? b[b.size() - 1 - i] : 1;
    if (da == db || db == 1) {
      out[n - 1 - i] = da;
    } else if (da == 1) {
      out[n - 1 - i] = db;
    } else {
      return ErrorValue::runtime_error("Shape mismatch: cannot broadcast " + format_shape(a) + " and " +
                                       format_shape(b));
    }
  }
  return out;
}

std::string broadcast_failed_text(const Shape& a, const Shape& target) {
  return "Broadcast failed for A: " + format_shape(a) + " -> " + format_shape(target);
}

}  // namespace pexal
