// The matrix product of two storages: the element-type checks and the
// dispatch to the product of their element type.
#include <string>

#include "engine/cpu/numeric/ops/matmul.h"
#include "engine/cpu/storage/cpu_storage.h"

namespace pexal {

// Element types are settled before anything is allocated or any shape is
// looked at; a bool operand beside a float one is a mismatch, not a bool error.
Result<CpuStorage> CpuStorage::matmul(const CpuStorage& other) const {
  if (dtype() != other.dtype())
    return ErrorValue::value_error("Tensor DType mismatch during binary execution. Cannot operate between " +
                                   std::string(debug_name(dtype())) + " and " + std::string(debug_name(other.dtype())) +
                                   ".");
  return visit_float(
      dtype(),
      [&](auto tag) -> Result<CpuStorage> {
        using T = typename decltype(tag)::type;
        return to_storage(MatmulOps<T>::do_matmul(array<T>(), other.array<T>()));
      },
      []() -> Result<CpuStorage> {
        return ErrorValue::type_error(
            "Arithmetic operations are not supported for Bool data types. Cast to a numeric type first.");
      });
}

}  // namespace pexal
