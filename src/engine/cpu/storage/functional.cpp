// Forward relu of CpuStorage.
#include "engine/cpu/numeric/ops/functional.h"
#include "engine/cpu/storage/cpu_storage.h"

namespace pexal {

namespace {

[[gnu::cold, gnu::noinline]] ErrorValue relu_dtype_unsupported() {
  return ErrorValue::type_error("Tensor Dtype not supported for this operation: relu");
}

}  // namespace

// relu is defined only for the float element types: visit_float hands a bool storage to the second
// lambda, which returns a type error instead of running the kernel.
Result<CpuStorage> CpuStorage::relu() const {
  return visit_float(
      dtype(),
      [&](auto tag) -> Result<CpuStorage> {
        using T = typename decltype(tag)::type;
        return to_storage(functional::relu(array<T>()));
      },
      []() -> Result<CpuStorage> { return relu_dtype_unsupported(); });
}

}  // namespace pexal
