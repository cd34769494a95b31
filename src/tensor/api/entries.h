// The entries of the class `Tensor` that the interpreter calls, gathered for
// the class's slot, method and attribute tables.
#pragma once

#include "python/py_ref.h"

namespace pexal::tensor::api {

// Constructor.
PyObject* tensor_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) noexcept;

// Attributes.
PyObject* get_shape(PyObject* self, void*) noexcept;
PyObject* get_ndim(PyObject* self, void*) noexcept;
PyObject* get_strides(PyObject* self, void*) noexcept;
PyObject* get_dtype(PyObject* self, void*) noexcept;
PyObject* get_device(PyObject* self, void*) noexcept;
PyObject* get_requires_grad(PyObject* self, void*) noexcept;

// Methods.
PyObject* method_grad(PyObject* self, PyObject*) noexcept;
// Registered with METH_NOARGS, so the second argument carries nothing and is ignored.
PyObject* method_to_numpy(PyObject* self, PyObject*) noexcept;
PyObject* method_zeros_like(PyObject* self, PyObject*) noexcept;
PyObject* method_ones_like(PyObject* self, PyObject*) noexcept;
// Registered with METH_FASTCALL | METH_KEYWORDS: positional arguments arrive in `args`, and
// `kwnames` names the keyword ones that follow them.
PyObject* method_reshape(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* method_transpose(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* method_backward(PyObject* self, PyObject*) noexcept;
// Registered with METH_STATIC, so the first parameter is unused and left unnamed.
PyObject* method_clear_graph(PyObject*, PyObject*) noexcept;

// Arithmetic and logical operators.
PyObject* nb_add(PyObject* left, PyObject* right) noexcept;
// The interpreter calls a binary slot with the operands in written order, so either one may be the
// tensor; operators.cpp tries the forward form and then the reflected one.
PyObject* nb_subtract(PyObject* left, PyObject* right) noexcept;
PyObject* nb_multiply(PyObject* left, PyObject* right) noexcept;
PyObject* nb_true_divide(PyObject* left, PyObject* right) noexcept;
PyObject* nb_matrix_multiply(PyObject* left, PyObject* right) noexcept;
PyObject* nb_and(PyObject* left, PyObject* right) noexcept;
PyObject* nb_or(PyObject* left, PyObject* right) noexcept;
PyObject* nb_xor(PyObject* left, PyObject* right) noexcept;
PyObject* nb_invert(PyObject* operand) noexcept;

// Comparisons.
PyObject* tp_richcompare(PyObject* self, PyObject* other, int op) noexcept;
// These three are exposed as the methods __req__, __rlt__ and __rgt__, taking `other` through the
// same fastcall form as reshape.
PyObject* method_req(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* method_rlt(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;
PyObject* method_rgt(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept;

}  // namespace pexal::tensor::api
