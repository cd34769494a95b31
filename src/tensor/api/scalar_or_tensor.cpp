// Operand conversion of the operators and comparisons.
#include "tensor/api/scalar_or_tensor.h"

#include <algorithm>

#include "python/args.h"
#include "python/gil.h"
#include "tensor/api/py_tensor.h"

namespace pexal::tensor::api {

std::optional<double> number_operand(PyObject* obj) noexcept {
  if (PyFloat_CheckExact(obj)) return PyFloat_AS_DOUBLE(obj);
  const double v = PyFloat_AsDouble(obj);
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

namespace {

// Elements of the broadcast result (an estimate: the shapes are not checked
// against each other here).
double broadcast_elements(const CpuStorage& a, const CpuStorage& b) {
  const Shape sa = a.shape();
  const Shape sb = b.shape();
  const std::size_t n = std::max(sa.size(), sb.size());
  double count = 1.0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t la = i < sa.size() ? sa[sa.size() - 1 - i] : 1;
    const std::uint64_t lb = i < sb.size() ? sb[sb.size() - 1 - i] : 1;
    count *= static_cast<double>(std::max(la, lb));
  }
  return count;
}

constexpr double kDetachWork = static_cast<double>(py::kDetachMinElements);

}  // namespace

bool long_elementwise(const CpuStorage& a) noexcept { return a.element_count() >= py::kDetachMinElements; }

bool long_elementwise(const CpuStorage& a, const CpuStorage& b) {
  const std::uint64_t na = a.element_count();
  const std::uint64_t nb = b.element_count();
  if (na >= py::kDetachMinElements || nb >= py::kDetachMinElements) return true;
  // A broadcast result has at most the product of the two counts (both are
  // below 2^15 here, so the product cannot overflow); only when that bound is
  // large are the shapes worth reading.
  if (na * nb < py::kDetachMinElements) return false;
  return broadcast_elements(a, b) >= kDetachWork;
}

bool long_matmul(const CpuStorage& a, const CpuStorage& b) {
  if (a.ndim() < 2 || b.ndim() < 2) return false;
  // Multiply-adds: every element of a meets a whole row of b.
  const Shape sb = b.shape();
  return static_cast<double>(a.element_count()) * static_cast<double>(sb[sb.size() - 1]) >= kDetachWork;
}

}  // namespace pexal::tensor::api
