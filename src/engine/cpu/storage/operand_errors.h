// The errors of the operand checks that more than one storage operation makes,
// built out of line on the cold path.
#pragma once

#include <string>

#include "base/result.h"
#include "tensor/storage/dtype.h"

namespace pexal {

// Operands of a two-operand arithmetic operation with different element types.
[[gnu::cold, gnu::noinline]] inline ErrorValue arithmetic_dtype_mismatch(DType a, DType b) {
  return ErrorValue::value_error("Tensor DType mismatch during binary execution. Cannot operate between " +
                                 std::string(debug_name(a)) + " and " + std::string(debug_name(b)) + ".");
}

// Arithmetic asked of Bool operands.
[[gnu::cold, gnu::noinline]] inline ErrorValue bool_arithmetic() {
  return ErrorValue::type_error(
      "Arithmetic operations are not supported for Bool data types. Cast to a numeric type first.");
}

}  // namespace pexal
