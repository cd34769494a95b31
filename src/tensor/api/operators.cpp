// The arithmetic and logical operators of `Tensor`: + - * / @ & | ^ ~.
#include "python/frame.h"
#include "python/gil.h"
#include "tensor/api/blas_location.h"
#include "tensor/api/detach_sizes.h"
#include "tensor/api/entries.h"
#include "tensor/api/py_tensor.h"
#include "tensor/api/scalar_convert.h"
#include "tensor/api/scalar_or_tensor.h"

namespace pexal::tensor::api {

namespace {

using py::PyRef;

// Runs a tensor-tensor operation on two borrowed tensor objects, left first.
template <typename Op>
std::optional<Result<PyRef>> with_tensors(const TensorBorrow& left, PyObject* right_obj, Op&& op) {
  TensorBorrow right(right_obj);
  if (!right.held()) return std::nullopt;
  const Tensor& a = left.value();
  const Tensor& b = right.value();
  return wrap(py::run_detached(large(a, b), [&] { return op(a, b); }));
}

// The forward form of + - * /: the left operand is a tensor, the right one a
// tensor or a number. Nothing means NotImplemented.
template <typename TensorOp, typename ScalarOp>
std::optional<Result<PyRef>> forward(PyObject* left, PyObject* right, TensorOp&& tensor_op, ScalarOp&& scalar_op) {
  if (!is_tensor(left)) return std::nullopt;
  TensorBorrow self(left);
  if (!self.held()) return std::nullopt;
  auto other = ScalarOrTensor::convert(right);
  if (!other) {
    if (PyErr_Occurred()) return not_an_operand();
    return std::nullopt;
  }
  if (other->kind == ScalarOrTensor::Kind::Tensor) return with_tensors(self, other->tensor, tensor_op);
  const float x = to_binary32(other->value);
  const Tensor& t = self.value();
  return wrap(py::run_detached(large(t), [&] { return scalar_op(t, x); }));
}

// The reflected form: a number on the left, the tensor on the right.
template <typename ScalarOp>
Result<PyRef> reflected(PyObject* left, PyObject* right, ScalarOp&& scalar_op) {
  if (!is_tensor(right)) return py::not_implemented();
  TensorBorrow self(right);
  if (!self.held()) return py::not_implemented();
  auto x = number_operand(left);
  if (!x) return not_an_operand();
  const float value = to_binary32(*x);
  const Tensor& t = self.value();
  return wrap(py::run_detached(large(t), [&] { return scalar_op(t, value); }));
}

template <typename TensorOp, typename ScalarOp, typename ReflectedOp>
PyObject* arithmetic(PyObject* left, PyObject* right, TensorOp&& tensor_op, ScalarOp&& scalar_op,
                     ReflectedOp&& reflected_op) noexcept {
  return py::object_frame([&]() -> Result<PyRef> {
    if (auto result = forward(left, right, tensor_op, scalar_op)) return std::move(*result);
    return reflected(left, right, reflected_op);
  });
}

// @ & | ^: both operands must be tensors.
template <typename TensorOp>
PyObject* tensors_only(PyObject* left, PyObject* right, TensorOp&& op, bool matmul) noexcept {
  return py::object_frame([&]() -> Result<PyRef> {
    if (!is_tensor(left) || !is_tensor(right)) return py::not_implemented();
    TensorBorrow self(left);
    if (!self.held()) return py::not_implemented();
    TensorBorrow other(right);
    if (!other.held()) return py::not_implemented();
    const Tensor& a = self.value();
    const Tensor& b = other.value();
    // The search runs Python code (the finders): here, before the product
    // detaches, never inside it.
    if (matmul) TRY(locate_blas_library_before_matmul(a, b));
    const bool detach = matmul ? long_matmul(*a.storage, *b.storage) : large(a, b);
    return wrap(py::run_detached(detach, [&] { return op(a, b); }));
  });
}

}  // namespace

PyObject* nb_add(PyObject* left, PyObject* right) noexcept {
  auto scalar = [](const Tensor& t, float x) { return t.scalar_add(x); };
  return arithmetic(left, right, &Tensor::add, scalar, scalar);
}

PyObject* nb_multiply(PyObject* left, PyObject* right) noexcept {
  auto scalar = [](const Tensor& t, float x) { return t.scalar_mul(x); };
  return arithmetic(left, right, &Tensor::mul, scalar, scalar);
}

PyObject* nb_subtract(PyObject* left, PyObject* right) noexcept {
  return py::object_frame([&]() -> Result<PyRef> {
    auto scalar = [](const Tensor& t, float x) { return t.scalar_sub(x); };
    if (auto result = forward(left, right, &Tensor::sub, scalar)) return std::move(*result);
    // A number minus a tensor is not offered.
    return py::not_implemented();
  });
}

PyObject* nb_true_divide(PyObject* left, PyObject* right) noexcept {
  auto scalar = [](const Tensor& t, float x) { return t.scalar_div(x); };
  // x / t divides a tensor filled with x by t, element by element, so the
  // quotient is one rounding of x / t (not x times a reciprocal). With nothing
  // to record the storage computes that in one pass, without the filled
  // tensor; a recording division keeps the filled tensor, which its node holds.
  auto number_over_tensor = [](const Tensor& t, float x) -> Result<Tensor> {
    if (!t.requires_grad) {
      TRY_ASSIGN(CpuStorage quotient, t.storage->scalar_rdiv(x));
      return Tensor::constant(make_storage(std::move(quotient)));
    }
    TRY_ASSIGN(Tensor ones, t.ones_like());
    TRY_ASSIGN(Tensor filled, ones.scalar_mul(x));
    return Tensor::div(filled, t);
  };
  return arithmetic(left, right, &Tensor::div, scalar, number_over_tensor);
}

PyObject* nb_matrix_multiply(PyObject* left, PyObject* right) noexcept {
  return tensors_only(left, right, &Tensor::matmul, true);
}
PyObject* nb_and(PyObject* left, PyObject* right) noexcept {
  return tensors_only(left, right, &Tensor::logical_and, false);
}
PyObject* nb_or(PyObject* left, PyObject* right) noexcept {
  return tensors_only(left, right, &Tensor::logical_or, false);
}
PyObject* nb_xor(PyObject* left, PyObject* right) noexcept {
  return tensors_only(left, right, &Tensor::logical_xor, false);
}

PyObject* nb_invert(PyObject* operand) noexcept {
  return py::object_frame([&]() -> Result<PyRef> {
    TensorBorrow t(operand);
    if (!t.held()) return already_borrowed();
    return wrap(py::run_detached(large(t.value()), [&] { return t->logical_not(); }));
  });
}

}  // namespace pexal::tensor::api
