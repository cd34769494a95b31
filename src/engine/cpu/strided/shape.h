// The strided core's Shape and Strides: the types, their printed form,
// element counts and the layout tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/small_vec.h"

namespace pexal {

using Shape = SmallVec<std::uint64_t>;
using Strides = SmallVec<std::int64_t>;

inline constexpr std::uint64_t kMaxElements = static_cast<std::uint64_t>(INT64_MAX);

// "[2, 3]"; "[]" for a 0-d shape.
std::string format_shape(const Shape& shape);
std::string format_strides(const Strides& strides);

// Number of elements (1 for 0-d, 0 with a zero-length axis).
std::uint64_t element_count(const Shape& shape) noexcept;

// Product of the non-zero lengths, or nothing when it exceeds 2^63 - 1.
std::optional<std::uint64_t> checked_nonzero_product(const Shape& shape) noexcept;

// Row-major (last axis fastest) and column-major strides; all 0 with a
// zero-length axis.
Strides row_major_strides(const Shape& shape);
Strides col_major_strides(const Shape& shape);

// Axes of length 1 never take part; a shape with a zero-length axis passes.
bool is_row_major_contiguous(const Shape& shape, const Strides& strides) noexcept;
bool is_col_major_contiguous(const Shape& shape, const Strides& strides) noexcept;

// Dense in some order of the axes (the layouts every stored array has).
bool is_contiguous_in_some_order(const Shape& shape, const Strides& strides);

}  // namespace pexal
