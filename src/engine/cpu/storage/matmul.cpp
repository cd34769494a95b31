// The matrix product of two storages: the element-type checks and the
// dispatch to the product of their element type.
#include "engine/cpu/numeric/ops/matmul.h"
#include "engine/cpu/storage/cpu_storage.h"
#include "engine/cpu/storage/operand_errors.h"

namespace pexal {

// Element types are settled before anything is allocated or any shape is
// looked at; a bool operand beside a float one is a mismatch, not a bool error.
Result<CpuStorage> CpuStorage::matmul(const CpuStorage& other) const {
  if (dtype() != other.dtype()) return arithmetic_dtype_mismatch(dtype(), other.dtype());
  return visit_float(
      dtype(),
      [&](auto tag) -> Result<CpuStorage> {
        using T = typename decltype(tag)::type;
        return to_storage(MatmulOps<T>::do_matmul(array<T>(), other.array<T>()));
      },
      []() -> Result<CpuStorage> { return bool_arithmetic(); });
}

}  // namespace pexal
