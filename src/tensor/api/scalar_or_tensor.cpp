// Operand conversion of the operators and comparisons.
#include "tensor/api/scalar_or_tensor.h"

#include "python/callout.h"
#include "python/errors.h"
#include "python/frame.h"
#include "tensor/api/py_tensor.h"

namespace pexal::tensor::api {

// Exact floats are read directly with no call; any other object goes through
// py::callout::as_double.
std::optional<double> number_operand(PyObject* obj) noexcept {
  if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
  const double v = py::callout::as_double(obj);
  // A result of -1.0 is also an ordinary number, so it counts as a failure only when an exception
  // is set as well.
  if (v == -1.0 && PyErr_Occurred()) {
    py::discard_if_exception();
    return std::nullopt;
  }
  return v;
}

std::optional<ScalarOrTensor> ScalarOrTensor::convert(PyObject* obj) noexcept {
  // The tensor check comes first, so a Tensor operand is never converted to a number.
  if (is_tensor(obj)) return ScalarOrTensor{Kind::Tensor, obj, 0.0};
  auto v = number_operand(obj);
  if (!v) return std::nullopt;
  return ScalarOrTensor{Kind::Float, nullptr, *v};
}

// An exception still set here is one that discard_if_exception left in place, so it is returned
// instead of NotImplemented.
Result<py::PyRef> not_an_operand() {
  if (PyErr_Occurred()) return py::fetch_error();
  return py::not_implemented();
}

}  // namespace pexal::tensor::api
