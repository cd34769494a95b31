// ScalarOrTensor: an operand of an operator or a comparison, either a Python
// Tensor object or a number held as a 64-bit float.
#pragma once

#include <optional>

#include "base/result.h"
#include "python/py_ref.h"

namespace pexal::tensor::api {

struct ScalarOrTensor {
  enum class Kind : unsigned char { Tensor, Float };
  Kind kind;
  // Kind::Tensor: the operand object, kept alive by the interpreter for the
  // length of the slot call.
  PyObject* tensor = nullptr;
  // Kind::Float: the number.
  double value = 0.0;

  // The operand as a tensor or a number; nothing when it is neither (the
  // conversion's exception is discarded: the caller answers NotImplemented).
  // Only an `Exception` is discarded: an interrupt or exit raised by the
  // conversion is the error.
  static Result<std::optional<ScalarOrTensor>> convert(PyObject* obj) noexcept;
};

// A number operand alone (the reflected forms); nothing when it is none, as
// for convert.
Result<std::optional<double>> number_operand(PyObject* obj) noexcept;

}  // namespace pexal::tensor::api
