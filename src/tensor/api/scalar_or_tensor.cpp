// Operand conversion of the operators and comparisons.
#include "tensor/api/scalar_or_tensor.h"

#include <algorithm>

#include "python/args.h"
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

std::uint64_t broadcast_elements(const CpuStorage& a, const CpuStorage& b) {
  const Shape sa = a.shape();
  const Shape sb = b.shape();
  const std::size_t n = std::max(sa.size(), sb.size());
  double count = 1.0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t la = i < sa.size() ? sa[sa.size() - 1 - i] : 1;
    const std::uint64_t lb = i < sb.size() ? sb[sb.size() - 1 - i] : 1;
    count *= static_cast<double>(std::max(la, lb));
  }
  return count >= 1e18 ? std::uint64_t{1'000'000'000'000'000'000} : static_cast<std::uint64_t>(count);
}

double matmul_work(const CpuStorage& a, const CpuStorage& b) {
  if (a.ndim() < 2 || b.ndim() < 2) return 0.0;
  const Shape sb = b.shape();
  return static_cast<double>(a.element_count()) * static_cast<double>(sb[sb.size() - 1]);
}

}  // namespace pexal::tensor::api
