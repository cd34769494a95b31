// The element types that typed tests run over, as gtest type lists and as
// runtime element types for tables that loop over them.
#pragma once

#include <gtest/gtest.h>

#include "tensor/storage/dtype.h"

namespace pexal::testing {

// The arithmetic element types.
using FloatTypes = ::testing::Types<float, F16, BF16>;

// The 16-bit formats, small enough to test every pattern.
using SixteenBitTypes = ::testing::Types<F16, BF16>;

// Every element type, bool included.
using AllElementTypes = ::testing::Types<float, F16, BF16, bool>;

// FloatTypes as runtime element types, same order.
inline constexpr DType kFloatDTypes[] = {DType::F32, DType::F16, DType::BF16};

}  // namespace pexal::testing
