// The read-only attributes of `Tensor`: each read computes a new object.
#include "python/frame.h"
#include "tensor/api/entries.h"
#include "tensor/api/py_tensor.h"

namespace pexal::tensor::api {

namespace {

// Borrows the tensor wrapped by `self` for the length of the read; if it is already borrowed, the
// read fails with already_borrowed. Otherwise `read` gets the storage and the tensor, and
// object_frame turns its Result into the returned object or a raised error.
template <typename Read>
PyObject* getter(PyObject* self, Read&& read) noexcept {
  return py::object_frame([&]() -> Result<py::PyRef> {
    TensorBorrow t(self);
    if (!t.held()) return already_borrowed();
    return read(*t->storage, t.value());
  });
}

template <typename Values, typename Make>
Result<py::PyRef> int_list(const Values& values, Make&& make_int) {
  // A list of values.size() slots filled in order. An early return on a failed item drops the
  // partly filled list through its PyRef.
  py::PyRef list = py::PyRef::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
  if (!list) return py::fetch_error();
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = make_int(values[i]);
    if (item == nullptr) return py::fetch_error();
    // PyList_SET_ITEM takes over the new reference in `item`, so it is not released here.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list;
}

}  // namespace

PyObject* get_shape(PyObject* self, void*) noexcept {
  return getter(self, [](const CpuStorage& s, const Tensor&) {
    // Shape entries are unsigned 64-bit, so they are converted as unsigned long long.
    return int_list(s.shape(), [](std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); });
  });
}

PyObject* get_ndim(PyObject* self, void*) noexcept {
  return getter(self, [](const CpuStorage& s, const Tensor&) {
    return py::checked(PyLong_FromSize_t(s.ndim()));
  });
}

PyObject* get_strides(PyObject* self, void*) noexcept {
  return getter(self, [](const CpuStorage& s, const Tensor&) {
    // Strides are signed 64-bit and may be negative, so they are converted as long long.
    return int_list(s.strides(), [](std::int64_t v) { return PyLong_FromLongLong(v); });
  });
}

PyObject* get_dtype(PyObject* self, void*) noexcept {
  return getter(self, [](const CpuStorage& s, const Tensor&) {
    const std::string_view name = dtype_info(s.dtype()).python_name;
    return py::checked(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
  });
}

PyObject* get_device(PyObject* self, void*) noexcept {
  // Every tensor reports "cpu"; neither the storage nor the tensor is read.
  return getter(self, [](const CpuStorage&, const Tensor&) { return py::checked(PyUnicode_FromString("cpu")); });
}

PyObject* get_requires_grad(PyObject* self, void*) noexcept {
  return getter(self, [](const CpuStorage&, const Tensor& t) {
    // A getter returns a new reference, so the shared True/False singleton gets an extra
    // reference.
    return py::PyRef::borrow(t.requires_grad ? Py_True : Py_False);
  });
}

}  // namespace pexal::tensor::api
