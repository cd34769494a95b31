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

  // The operand as a tensor or a number; nothing when it is neither. The
  // conversion's exception is discarded when it is an `Exception` (the
  // caller answers NotImplemented); any other, an interrupt or exit, stays
  // set (see not_an_operand).
  static std::optional<ScalarOrTensor> convert(PyObject* obj) noexcept;
};

// A number operand alone (the reflected forms); nothing when it is none, as
// for convert.
std::optional<double> number_operand(PyObject* obj) noexcept;

// What an entry answers for an operand that convert or number_operand did not
// take: NotImplemented, or the interrupt or exit that the conversion raised.
Result<py::PyRef> not_an_operand();

}  // namespace pexal::tensor::api
