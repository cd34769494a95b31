// Logical operations of CpuStorage: the Bool checks around the bool kernels.
#include "engine/cpu/boolean/ops/logical.h"
#include "engine/cpu/storage/cpu_storage.h"

namespace pexal {

namespace {

// The binary and unary forms return differently worded messages, so each keeps its own builder.
[[gnu::cold, gnu::noinline]] ErrorValue logical_needs_bool() {
  return ErrorValue::runtime_error("Logical operations are only supported for Bool data types.");
}

[[gnu::cold, gnu::noinline]] ErrorValue logical_not_needs_bool() {
  return ErrorValue::runtime_error("Logical NOT is only supported for Bool data type.");
}

// The element types are tested before the shapes, for either operand.
template <typename Kernel>
Result<CpuStorage> logical_binary(const CpuStorage& a, const CpuStorage& b, Kernel kernel) {
  // A non-Bool type on either side fails before array<bool> is reached, since std::get there would
  // throw bad_variant_access on another alternative.
  if (a.dtype() != DType::Bool || b.dtype() != DType::Bool)
    return logical_needs_bool();
  return to_storage(kernel(a.array<bool>(), b.array<bool>()));
}

}  // namespace

// Each operation only supplies its kernel as a generic lambda; the checks and wrapping live in
// logical_binary.
Result<CpuStorage> CpuStorage::logical_or(const CpuStorage& other) const {
  return logical_binary(*this, other, [](const auto& a, const auto& b) { return logical::logical_or(a, b); });
}

Result<CpuStorage> CpuStorage::logical_and(const CpuStorage& other) const {
  return logical_binary(*this, other, [](const auto& a, const auto& b) { return logical::logical_and(a, b); });
}

Result<CpuStorage> CpuStorage::logical_xor(const CpuStorage& other) const {
  return logical_binary(*this, other, [](const auto& a, const auto& b) { return logical::logical_xor(a, b); });
}

// The single operand is tested alone, with its own message, before the kernel reads it as Bool.
Result<CpuStorage> CpuStorage::logical_not() const {
  if (dtype() != DType::Bool) return logical_not_needs_bool();
  return to_storage(logical::map_logical_not(array<bool>()));
}

}  // namespace pexal
