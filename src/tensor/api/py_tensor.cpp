// The class object of `Tensor` from its type specification, instance
// creation and release.
#include "tensor/api/py_tensor.h"

#include <new>

#include "python/callout.h"
#include "python/errors.h"
#include "python/once.h"
#include "tensor/api/entries.h"

namespace pexal::tensor::api {

namespace {

void tensor_dealloc(PyObject* obj) noexcept {
  // The type is read before tp_free, because the object's memory must not be touched afterwards.
  PyTypeObject* type = Py_TYPE(obj);
  // Drops the one storage reference the value holds; the node id needs no
  // release (the node belongs to the tape).
  reinterpret_cast<PyTensor*>(obj)->value.~Tensor();
  type->tp_free(obj);
  py::callout::release(reinterpret_cast<PyObject*>(type));  // instances of a heap class hold one
}

template <typename F>
void* slot(F* f) noexcept {
  return reinterpret_cast<void*>(f);
}

// Every entry has a null setter, so all these attributes are read-only.
PyGetSetDef kGetSet[] = {
    {"shape", get_shape, nullptr, nullptr, nullptr},
    {"ndim", get_ndim, nullptr, nullptr, nullptr},
    {"strides", get_strides, nullptr, nullptr, nullptr},
    {"dtype", get_dtype, nullptr, nullptr, nullptr},
    {"device", get_device, nullptr, nullptr, nullptr},
    {"requires_grad", get_requires_grad, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

template <typename F>
PyCFunction method(F* f) noexcept {
  // Going through void (*)() avoids a warning about casting between incompatible function types.
  // The METH flags in each entry tell the interpreter which signature to call the function with.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f));
}

// Docstrings of the form "name($self)\n--\n\n" give the interpreter a text signature for
// introspection, with an empty description after it.
PyMethodDef kMethods[] = {
    {"grad", method(method_grad), METH_NOARGS, "grad($self)\n--\n\n"},
    {"__req__", method(method_req), METH_FASTCALL | METH_KEYWORDS, "__req__($self, other)\n--\n\n"},
    {"__rlt__", method(method_rlt), METH_FASTCALL | METH_KEYWORDS, "__rlt__($self, other)\n--\n\n"},
    {"__rgt__", method(method_rgt), METH_FASTCALL | METH_KEYWORDS, "__rgt__($self, other)\n--\n\n"},
    {"to_numpy", method(method_to_numpy), METH_NOARGS, "to_numpy($self)\n--\n\n"},
    {"zeros_like", method(method_zeros_like), METH_NOARGS, "zeros_like($self)\n--\n\n"},
    {"ones_like", method(method_ones_like), METH_NOARGS, "ones_like($self)\n--\n\n"},
    {"reshape", method(method_reshape), METH_FASTCALL | METH_KEYWORDS, "reshape($self, shape)\n--\n\n"},
    {"transpose", method(method_transpose), METH_FASTCALL | METH_KEYWORDS, "transpose($self, dim0, dim1)\n--\n\n"},
    {"backward", method(method_backward), METH_NOARGS, "backward($self)\n--\n\n"},
    {"clear_graph", method(method_clear_graph), METH_NOARGS | METH_STATIC, "clear_graph()\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

constexpr char kDoc[] = "Tensor(data, dtype=None, device=\"cpu\", requires_grad=False)\n--\n\n";

// The entry with a zero id ends the table.
PyType_Slot kSlots[] = {
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {Py_nb_invert, slot(nb_invert)},
    {Py_tp_new, slot(tensor_new)},
    {Py_nb_add, slot(nb_add)},
    {Py_nb_subtract, slot(nb_subtract)},
    {Py_nb_multiply, slot(nb_multiply)},
    {Py_nb_and, slot(nb_and)},
    {Py_nb_or, slot(nb_or)},
    {Py_nb_xor, slot(nb_xor)},
    {Py_nb_matrix_multiply, slot(nb_matrix_multiply)},
    {Py_nb_true_divide, slot(nb_true_divide)},
    {Py_tp_richcompare, slot(tp_richcompare)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {Py_tp_base, &PyBaseObject_Type},
    {Py_tp_dealloc, slot(tensor_dealloc)},
    {0, nullptr},
};

PyType_Spec kSpec = {
    /* name */ "pexal.Tensor",
    /* basicsize */ static_cast<int>(sizeof(PyTensor)),
    /* itemsize */ 0,
    // Not a base type (no subclassing), no GC (an instance holds no Python
    // object), not immutable.
    /* flags */ Py_TPFLAGS_DEFAULT,
    /* slots */ kSlots,
};

// Holds the class object, made at most once and shared by every call below.
py::OnceObject g_type;

[[gnu::cold, gnu::noinline]] ErrorValue type_object_failed() {
  return ErrorValue::abort("failed to create type object for `Tensor`");
}

}  // namespace

Result<PyTypeObject*> tensor_type_object() noexcept {
  // If PyType_FromSpec fails, g_type stays null and the interpreter's pending error becomes the
  // result.
  PyObject* type = g_type.get_or_make([] { return PyType_FromSpec(&kSpec); });
  if (type == nullptr) return py::fetch_error();
  return reinterpret_cast<PyTypeObject*>(type);
}

bool is_tensor(PyObject* obj) noexcept {
  // peek() never creates the class. Before it exists, no object can be a tensor, so this answers
  // false.
  PyObject* type = g_type.peek();
  return type != nullptr && PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type));
}

Result<py::PyRef> wrap_tensor_as(PyTypeObject* cls, Tensor value) {
  // The instance holds a reference to its heap class, which tensor_dealloc gives back.
  PyObject* obj = cls->tp_alloc(cls, 0);
  if (obj == nullptr) return py::fetch_error();  // `value` is released on return
  auto* t = reinterpret_cast<PyTensor*>(obj);
  // tp_alloc returns raw memory, so the Tensor and its borrow flag are constructed in place;
  // tensor_dealloc runs ~Tensor.
  new (&t->value) Tensor(std::move(value));
  new (&t->borrow) py::BorrowFlag();
  return py::PyRef::steal(obj);
}

Result<py::PyRef> wrap_tensor(Tensor value) {
  auto type = tensor_type_object();
  if (!type.ok()) {
    // The class error is reported as unraisable, and the caller receives a fixed abort message in
    // its place.
    py::raise(std::move(type).error());
    py::callout::write_unraisable(nullptr);
    return type_object_failed();
  }
  return wrap_tensor_as(*type, std::move(value));
}

Result<py::PyRef> wrap(Result<Tensor> result) {
  // A failed operation passes its error through unchanged, without making the class object.
  if (!result.ok()) return std::move(result).error();
  return wrap_tensor(std::move(result).value());
}

ErrorValue already_borrowed() { return ErrorValue::runtime_error("Already mutably borrowed"); }

}  // namespace pexal::tensor::api
