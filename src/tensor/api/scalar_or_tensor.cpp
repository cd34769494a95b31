// Operand conversion of the operators and comparisons.
#include "tensor/api/scalar_or_tensor.h"

#include "python/callout.h"
#include "python/errors.h"
#include "tensor/api/py_tensor.h"

namespace pexal::tensor::api {

Result<std::optional<double>> number_operand(PyObject* obj) noexcept {
  if (PyFloat_CheckExact(obj)) return std::optional<double>(PyFloat_AS_DOUBLE(obj));
  const double v = py::callout::as_double(obj);
  if (v == -1.0 && PyErr_Occurred()) {
    TRY(py::discard_error());
    return std::optional<double>();
  }
  return std::optional<double>(v);
}

Result<std::optional<ScalarOrTensor>> ScalarOrTensor::convert(PyObject* obj) noexcept {
  if (is_tensor(obj)) return std::optional<ScalarOrTensor>(ScalarOrTensor{Kind::Tensor, obj, 0.0});
  TRY_ASSIGN(const std::optional<double> v, number_operand(obj));
  if (!v) return std::optional<ScalarOrTensor>();
  return std::optional<ScalarOrTensor>(ScalarOrTensor{Kind::Float, nullptr, *v});
}

}  // namespace pexal::tensor::api
