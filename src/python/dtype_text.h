// The dtype texts that name an element type when a tensor is made from data,
// and the NumPy type name of each element type.
#pragma once

#include <iterator>
#include <optional>
#include <string_view>

#include "tensor/storage/dtype.h"

namespace pexal {

struct DTypeText {
  std::string_view text;
  DType dtype;
};
inline constexpr DTypeText kDTypeTexts[] = {
    {"f32", DType::F32},  {"float32", DType::F32},  {"f16", DType::F16}, {"float16", DType::F16},
    {"bf16", DType::BF16}, {"bfloat16", DType::BF16}, {"bool", DType::Bool},
};

// The element type a text names, compared exactly (case-sensitive).
constexpr std::optional<DType> dtype_from_text(std::string_view text) {
  for (const DTypeText& entry : kDTypeTexts)
    if (entry.text == text) return entry.dtype;
  return std::nullopt;
}

// The name under which NumPy knows each element type, by DType.
inline constexpr std::string_view kNumpyTypeName[] = {"float16", "bfloat16", "float32", "bool"};
static_assert(std::size(kNumpyTypeName) == kDTypeCount, "one entry per DType");

constexpr std::string_view numpy_type_name(DType d) { return kNumpyTypeName[static_cast<std::size_t>(d)]; }

}  // namespace pexal
