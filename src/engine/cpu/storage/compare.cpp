// Comparison operations of CpuStorage: the element-type checks and the
// dispatch to the comparison kernels; every result is a Bool storage.
#include "engine/cpu/numeric/ops/compare.h"

#include <string>

#include "engine/cpu/storage/cpu_storage.h"

namespace pexal {

namespace {

[[gnu::cold, gnu::noinline]] ErrorValue element_wise_mismatch(const char* symbol) {
  return ErrorValue::runtime_error(std::string("Tensor device or dtype mismatch for element-wise ") + symbol +
                                   " operation.");
}

[[gnu::cold, gnu::noinline]] ErrorValue scalar_mismatch(const char* symbol) {
  return ErrorValue::runtime_error(std::string("Tensor device or dtype mismatch for scalar ") + symbol +
                                   " operation.");
}

// Both sides must hold one element type (all four are compared); the type
// check comes before any shape check.
template <typename Op>
Result<CpuStorage> compare_storages(const CpuStorage& self, const CpuStorage& other) {
  if (self.dtype() != other.dtype()) return element_wise_mismatch(Op::symbol);
  return visit_dtype(self.dtype(), [&](auto tag) -> Result<CpuStorage> {
    using T = typename decltype(tag)::type;
    return to_storage(compare::compare_arrays<Op, T>(self.array<T>(), other.array<T>()));
  });
}

// The number is rounded once to the element type before any element is read
// (unchanged for float32); Bool storages are refused.
template <typename Op>
Result<CpuStorage> compare_with_number(const CpuStorage& self, float s) {
  return visit_float(
      self.dtype(),
      [&](auto tag) -> Result<CpuStorage> {
        using T = typename decltype(tag)::type;
        const T rounded = ElementTraits<T>::narrow(s);
        return to_storage(compare::map_scalar_compare<Op, T>(self.array<T>(), rounded));
      },
      []() -> Result<CpuStorage> { return scalar_mismatch(Op::symbol); });
}

}  // namespace

Result<CpuStorage> CpuStorage::eq(const CpuStorage& other) const { return compare_storages<compare::Eq>(*this, other); }
Result<CpuStorage> CpuStorage::ge(const CpuStorage& other) const { return compare_storages<compare::Ge>(*this, other); }
Result<CpuStorage> CpuStorage::gt(const CpuStorage& other) const { return compare_storages<compare::Gt>(*this, other); }
Result<CpuStorage> CpuStorage::le(const CpuStorage& other) const { return compare_storages<compare::Le>(*this, other); }
Result<CpuStorage> CpuStorage::lt(const CpuStorage& other) const { return compare_storages<compare::Lt>(*this, other); }

Result<CpuStorage> CpuStorage::scalar_eq(float s) const { return compare_with_number<compare::Eq>(*this, s); }
Result<CpuStorage> CpuStorage::scalar_ge(float s) const { return compare_with_number<compare::Ge>(*this, s); }
Result<CpuStorage> CpuStorage::scalar_gt(float s) const { return compare_with_number<compare::Gt>(*this, s); }
Result<CpuStorage> CpuStorage::scalar_le(float s) const { return compare_with_number<compare::Le>(*this, s); }
Result<CpuStorage> CpuStorage::scalar_lt(float s) const { return compare_with_number<compare::Lt>(*this, s); }

}  // namespace pexal
