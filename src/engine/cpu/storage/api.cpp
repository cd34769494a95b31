// Accessors of CpuStorage.
#include "engine/cpu/storage/cpu_storage.h"

namespace pexal {

// Each accessor visits the variant, so it reads whichever StridedArray the DType tag selects;
// shape and strides come back as copies, not references into the storage.
Shape CpuStorage::shape() const {
  return std::visit([](const auto& a) { return a.shape; }, v_);
}

Strides CpuStorage::strides() const {
  return std::visit([](const auto& a) { return a.strides; }, v_);
}

std::size_t CpuStorage::ndim() const noexcept {
  return std::visit([](const auto& a) { return a.ndim(); }, v_);
}

std::uint64_t CpuStorage::element_count() const noexcept {
  return std::visit([](const auto& a) { return pexal::element_count(a.shape); }, v_);
}

// A failed array clone passes through to_storage as the same error, and no CpuStorage is built.
Result<CpuStorage> CpuStorage::clone() const {
  return std::visit([](const auto& a) { return to_storage(a.clone()); }, v_);
}

}  // namespace pexal
