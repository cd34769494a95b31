// The methods of `Tensor`: grad, to_numpy, zeros_like, ones_like, reshape,
// transpose, backward and the static clear_graph.
#include "autograd/engine.h"
#include "python/args.h"
#include "python/errors.h"
#include "python/frame.h"
#include "python/gil.h"
#include "tensor/api/detach_sizes.h"
#include "tensor/api/entries.h"
#include "tensor/api/export.h"
#include "tensor/api/py_tensor.h"

namespace pexal::tensor::api {

namespace {

using py::PyRef;

// Runs `body(tensor)` under a shared borrow of self.
template <typename Body>
PyObject* with_self(PyObject* self, Body&& body) noexcept {
  return py::object_frame([&]() -> Result<PyRef> {
    // The borrow is held until the body returns. While a mutable borrow is active it fails, and
    // the call raises a RuntimeError instead of reading the tensor.
    TensorBorrow t(self);
    if (!t.held()) return already_borrowed();
    return body(t.value());
  });
}

constexpr const char* kReshapeNames[] = {"shape"};
// reshape binds exactly one argument, named shape, and transpose binds two, dim0 and dim1, each by
// position or by keyword.
constexpr py::Signature kReshapeSignature{"Tensor.reshape()", kReshapeNames, 1, 1};
constexpr const char* kTransposeNames[] = {"dim0", "dim1"};
constexpr py::Signature kTransposeSignature{"Tensor.transpose()", kTransposeNames, 2, 2};

[[gnu::cold, gnu::noinline]] ErrorValue backward_without_grad() {
  return ErrorValue::value_error("backward() called on tensor that does not require grad");
}

[[gnu::cold, gnu::noinline]] ErrorValue backward_without_node() {
  return ErrorValue::value_error("backward() called on a constant tensor with no node_id");
}

}  // namespace

PyObject* method_grad(PyObject* self, PyObject*) noexcept {
  return with_self(self, [](const Tensor& t) -> Result<PyRef> {
    // A tensor with no node has no gradient, so None is returned.
    if (!t.node_id) return py::none();
    // The stored gradient is immutable and shared, so holding a reference to
    // it is the copy; the tape is no longer borrowed when NumPy is called.
    TRY_ASSIGN(Storage grad, autograd::lookup_grad(*t.node_id));
    // A null storage means the node has no stored gradient yet, which also gives None.
    if (!grad) return py::none();
    return storage_to_numpy(*grad);
  });
}

PyObject* method_to_numpy(PyObject* self, PyObject*) noexcept {
  return with_self(self, [](const Tensor& t) { return storage_to_numpy(*t.storage); });
}

PyObject* method_zeros_like(PyObject* self, PyObject*) noexcept {
  return with_self(self, [](const Tensor& t) {
    // The work is detached only when the storage holds at least py::kDetachMinElements elements.
    return wrap(py::run_detached(large(t), [&] { return t.zeros_like(); }));
  });
}

PyObject* method_ones_like(PyObject* self, PyObject*) noexcept {
  return with_self(self, [](const Tensor& t) {
    return wrap(py::run_detached(large(t), [&] { return t.ones_like(); }));
  });
}

PyObject* method_reshape(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return py::object_frame([&]() -> Result<PyRef> {
    PyObject* bound[1];
    // Argument binding errors are raised before self is borrowed. The shape is converted while the
    // borrow is held, and `shape` is captured by reference in the detached lambda.
    TRY(py::bind_fastcall(kReshapeSignature, args, nargs, kwnames, bound));
    TensorBorrow t(self);
    if (!t.held()) return already_borrowed();
    TRY_ASSIGN(Shape shape, py::noted(py::to_shape(bound[0]), "shape"));
    return wrap(py::run_detached(large(t.value()), [&] { return t->reshape(shape); }));
  });
}

PyObject* method_transpose(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return py::object_frame([&]() -> Result<PyRef> {
    PyObject* bound[2];
    TRY(py::bind_fastcall(kTransposeSignature, args, nargs, kwnames, bound));
    TensorBorrow t(self);
    if (!t.held()) return already_borrowed();
    TRY_ASSIGN(const std::uint64_t dim0, py::noted(py::to_u64(bound[0]), "dim0"));
    TRY_ASSIGN(const std::uint64_t dim1, py::noted(py::to_u64(bound[1]), "dim1"));
    return wrap(py::run_detached(large(t.value()), [&] { return t->transpose(dim0, dim1); }));
  });
}

PyObject* method_backward(PyObject* self, PyObject*) noexcept {
  return with_self(self, [](const Tensor& t) -> Result<PyRef> {
    // requires_grad is checked first, so a tensor that does not require grad reports that even
    // when it also has no node.
    if (!t.requires_grad) return backward_without_grad();
    if (!t.node_id) return backward_without_node();
    // A pass runs every recorded node: always long enough to detach for.
    TRY(py::run_detached(true, [&]() -> Status {
      // The seed is a ones storage with the tensor's shape and dtype, built inside the detached
      // run together with the pass itself.
      TRY_ASSIGN(CpuStorage seed, t.storage->ones_like());
      return autograd::run_backward(*t.node_id, make_storage(std::move(seed)));
    }));
    return py::none();
  });
}

PyObject* method_clear_graph(PyObject*, PyObject*) noexcept {
  return py::object_frame([]() -> Result<PyRef> {
    // No tensor is involved, so nothing is borrowed before the tape is cleared.
    TRY(autograd::clear_tape());
    return py::none();
  });
}

}  // namespace pexal::tensor::api
