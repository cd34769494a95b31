// The result of a two-operand gradient kernel that computes only the operand
// gradients it is asked for.
#pragma once

#include <optional>
#include <utility>

#include "engine/cpu/strided/strided_array.h"

namespace pexal::backward {

// (left gradient, right gradient); a side not asked for stays empty.
template <typename T>
using SidedArrays = std::pair<std::optional<StridedArray<T>>, std::optional<StridedArray<T>>>;

}  // namespace pexal::backward
