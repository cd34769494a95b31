// The dtype texts that name an element type when a tensor is made from data.
#pragma once

#include <optional>
#include <string_view>

#include "tensor/storage/dtype.h"

namespace pexal {

// The element type a text names, compared exactly (case-sensitive): the
// Python name or the NumPy name of a type (see kDTypeInfo).
constexpr std::optional<DType> dtype_from_text(std::string_view text) {
  for (const DTypeInfo& info : kDTypeInfo)
    if (info.python_name == text || info.numpy_name == text) return info.dtype;
  return std::nullopt;
}

}  // namespace pexal
