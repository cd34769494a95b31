// Operand conversion of the operators and comparisons.
#include "tensor/api/scalar_or_tensor.h"

#include "python/args.h"
#include "python/interpreter_call.h"
#include "tensor/api/py_tensor.h"

namespace pexal::tensor::api {

std::optional<double> number_operand(PyObject* obj) noexcept {
  if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
  const double v = py::interpreter_call([obj] { return PyFloat_AsDouble(obj); });
  if (v == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();
    return std::nullopt;
  }
  return v;
}

std::optional<ScalarOrTensor> ScalarOrTensor::convert(PyObject* obj) noexcept {
  if (is_tensor(obj)) return ScalarOrTensor{Kind::Tensor, obj, 0.0};
  auto v = number_operand(obj);
  if (!v) return std::nullopt;
  return ScalarOrTensor{Kind::Float, nullptr, *v};
}

}  // namespace pexal::tensor::api
