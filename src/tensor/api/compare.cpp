// The comparison operators of `Tensor` and the explicit methods __req__,
// __rgt__ and __rlt__.
#include "python/args.h"
#include "python/callout.h"
#include "python/errors.h"
#include "python/frame.h"
#include "python/gil.h"
#include "tensor/api/detach_sizes.h"
#include "tensor/api/entries.h"
#include "tensor/api/py_tensor.h"
#include "tensor/api/scalar_convert.h"
#include "tensor/api/scalar_or_tensor.h"

namespace pexal::tensor::api {

namespace {

using py::PyRef;

using TensorCompare = Result<Tensor> (*)(const Tensor&, const Tensor&);
using ScalarCompare = Result<Tensor> (Tensor::*)(float) const;

// Pairs the two forms of one comparison: tensor against tensor, and tensor against a float scalar.
struct Comparison {
  TensorCompare tensor;
  ScalarCompare scalar;
};

// By the interpreter's operator code: <, <=, ==, (!= apart), >, >=.
Comparison comparison_for(int op) {
  switch (op) {
    case Py_LT: return {&Tensor::lt, &Tensor::scalar_lt};
    case Py_LE: return {&Tensor::le, &Tensor::scalar_le};
    case Py_EQ: return {&Tensor::eq, &Tensor::scalar_eq};
    case Py_GT: return {&Tensor::gt, &Tensor::scalar_gt};
    case Py_GE: return {&Tensor::ge, &Tensor::scalar_ge};
    // Py_NE, and any other code, gives two nulls. tp_richcompare handles != first and treats a
    // null tensor function as an invalid code.
    default: return {nullptr, nullptr};
  }
}

Result<PyRef> element_wise(PyObject* self, PyObject* other, Comparison cmp) {
  TensorBorrow t(self);
  if (!t.held()) return already_borrowed();
  // `other` may be a number or a tensor; anything else is refused with not_an_operand.
  auto operand = ScalarOrTensor::convert(other);
  if (!operand) return not_an_operand();
  if (operand->kind == ScalarOrTensor::Kind::Float) {
    // The scalar is narrowed to float32 before it is compared with the elements.
    const float x = to_binary32(operand->value);
    return wrap(py::run_detached(large(t.value()), [&] { return (t.value().*cmp.scalar)(x); }));
  }
  // The other tensor is borrowed as well. This fails if it is already borrowed, for example by an
  // outer operation on the same object.
  TensorBorrow u(operand->tensor);
  if (!u.held()) return already_borrowed();
  return wrap(py::run_detached(long_elementwise(*t->storage, *u->storage),
                               [&] { return cmp.tensor(t.value(), u.value()); }));
}

// != is the negation of the truth of ==, through the interpreter's whole
// protocol. A tensor is always true, so it is False whenever == gives one.
Result<PyRef> not_equal(PyObject* self, PyObject* other) {
  // The full rich-compare protocol is used, so a reflected __eq__ on `other` can answer too.
  PyRef equal = PyRef::steal(py::callout::rich_compare(self, other, Py_EQ));
  if (!equal) return py::fetch_error();
  const int truth = py::callout::is_true(equal.get());
  if (truth < 0) return py::fetch_error();
  // For example, t == 3 gives a tensor, which is true, so t != 3 gives False.
  return PyRef::borrow(truth ? Py_False : Py_True);
}

constexpr const char* kOtherName[] = {"other"};

// __req__, __rgt__, __rlt__: a number on the left of the named comparison,
// computed with the tensor on the left of the mirrored one.
PyObject* reflected_method(const char* full_name, ScalarCompare scalar, PyObject* self, PyObject* const* args,
                           Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return py::object_frame([&]() -> Result<PyRef> {
    // Exactly one argument, `other`, by position or keyword.
    const py::Signature sig{full_name, kOtherName, 1, 1};
    PyObject* bound[1];
    TRY(py::bind_fastcall(sig, args, nargs, kwnames, bound));
    TensorBorrow t(self);
    if (!t.held()) return already_borrowed();
    // A conversion error names the argument "other".
    TRY_ASSIGN(const double number, py::noted(py::to_number(bound[0]), "other"));
    const float x = to_binary32(number);
    return wrap(py::run_detached(large(t.value()), [&] { return (t.value().*scalar)(x); }));
  });
}

[[gnu::cold, gnu::noinline]] ErrorValue invalid_compare_op() { return ErrorValue::abort("invalid compareop"); }

}  // namespace

PyObject* tp_richcompare(PyObject* self, PyObject* other, int op) noexcept {
  return py::object_frame([&]() -> Result<PyRef> {
    // Handled before comparison_for, which has no entry for Py_NE.
    if (op == Py_NE) return not_equal(self, other);
    const Comparison cmp = comparison_for(op);
    if (cmp.tensor == nullptr) return invalid_compare_op();
    return element_wise(self, other, cmp);
  });
}

PyObject* method_req(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  // x == t is computed as t == x.
  return reflected_method("Tensor.__req__()", &Tensor::scalar_eq, self, args, nargs, kwnames);
}

PyObject* method_rgt(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  // x > t is computed as t < x.
  return reflected_method("Tensor.__rgt__()", &Tensor::scalar_lt, self, args, nargs, kwnames);
}

PyObject* method_rlt(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  // x < t is computed as t > x.
  return reflected_method("Tensor.__rlt__()", &Tensor::scalar_gt, self, args, nargs, kwnames);
}

}  // namespace pexal::tensor::api
