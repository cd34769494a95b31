// PyTensor: the instance layout of the Python class `Tensor`, the class
// object, wrapping a Tensor value in a new instance, the instance check and
// the shared borrow that every entry holds on the instances it works on.
#pragma once

#include "python/borrow.h"
#include "python/py_ref.h"
#include "tensor/core/tensor.h"

namespace pexal::tensor::api {

struct PyTensor {
  PyObject_HEAD
  Tensor value;
  py::BorrowFlag borrow;
};

// The class object, made on the first call in the process; the same object
// for every later call (borrowed).
Result<PyTypeObject*> tensor_type_object() noexcept;

// Whether `obj` is an instance of the class (or of a subtype). Before the
// class exists no instance can, so this never makes the class.
bool is_tensor(PyObject* obj) noexcept;

// A new instance of the class (or of `cls`, the constructor's class) holding
// `value`.
Result<py::PyRef> wrap_tensor(Tensor value);
Result<py::PyRef> wrap_tensor_as(PyTypeObject* cls, Tensor value);
Result<py::PyRef> wrap(Result<Tensor> result);

// A shared borrow of a tensor object for the length of a scope. `obj` must
// pass is_tensor.
class TensorBorrow {
 public:
  explicit TensorBorrow(PyObject* obj) noexcept
      : obj_(reinterpret_cast<PyTensor*>(obj)), held_(obj_->borrow.acquire_shared()) {}
  TensorBorrow(const TensorBorrow&) = delete;
  TensorBorrow& operator=(const TensorBorrow&) = delete;
  ~TensorBorrow() {
    if (held_) obj_->borrow.release_shared();
  }
  bool held() const noexcept { return held_; }
  const Tensor& value() const noexcept { return obj_->value; }
  const Tensor* operator->() const noexcept { return &obj_->value; }

 private:
  PyTensor* obj_;
  bool held_;
};

// The error of a failed borrow of the instance an entry is called on.
[[gnu::cold, gnu::noinline]] ErrorValue already_borrowed();

}  // namespace pexal::tensor::api
