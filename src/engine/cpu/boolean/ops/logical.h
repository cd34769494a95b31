// Logical or, and, xor of two bool arrays broadcast against each other, and
// the element-wise not of one. Bool elements are the bytes 0 and 1, so each
// rule is a single byte operation without branches.
#pragma once

#include "engine/cpu/numeric/ops/broadcast.h"
#include "engine/cpu/strided/map.h"

namespace pexal::logical {

inline Result<StridedArray<bool>> logical_or(const StridedArray<bool>& a, const StridedArray<bool>& b) {
  return zip_arrays<bool>(a, b, [](bool x, bool y) { return x | y; });
}

inline Result<StridedArray<bool>> logical_and(const StridedArray<bool>& a, const StridedArray<bool>& b) {
  return zip_arrays<bool>(a, b, [](bool x, bool y) { return x & y; });
}

inline Result<StridedArray<bool>> logical_xor(const StridedArray<bool>& a, const StridedArray<bool>& b) {
  return zip_arrays<bool>(a, b, [](bool x, bool y) { return x != y; });
}

// Not as inequality with true. GCC 12 does not vectorise the negation of
// bool bytes, but does vectorise the comparison with a loop-invariant bool as
// long as it cannot see that the bool is the constant true.
inline Result<StridedArray<bool>> map_logical_not(const StridedArray<bool>& a) {
  volatile bool hidden_true = true;
  const bool one = hidden_true;
  return map_array<bool>(a, [one](bool x) { return x != one; });
}

}  // namespace pexal::logical
