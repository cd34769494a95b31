// PyRef: the one owning reference type of the binding layer. Ownership is
// named where a reference enters: `steal` adopts a new reference that a C-API
// call returned, `borrow` takes one more on an object someone else owns.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <utility>

#include "python/callout.h"

namespace pexal::py {

// Releases a reference, if any. The last release of an object may run Python
// code (see callout.h).
inline void release_ref(PyObject* p) noexcept {
  if (p != nullptr) callout::release(p);
}

class PyRef {
 public:
  PyRef() noexcept = default;
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;
  PyRef(PyRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) release_ref(std::exchange(p_, std::exchange(other.p_, nullptr)));
    return *this;
  }
  ~PyRef() { release_ref(p_); }

  // Adopts a new reference (null stays null: the caller checks for an error).
  [[nodiscard]] static PyRef steal(PyObject* p) noexcept { return PyRef(p); }
  // Takes an extra reference on an object owned elsewhere.
  [[nodiscard]] static PyRef borrow(PyObject* p) noexcept {
    Py_XINCREF(p);
    return PyRef(p);
  }

  PyObject* get() const noexcept { return p_; }
  // Hands the reference to the caller (for returning to the interpreter).
  [[nodiscard]] PyObject* release() noexcept { return std::exchange(p_, nullptr); }
  explicit operator bool() const noexcept { return p_ != nullptr; }

 private:
  explicit PyRef(PyObject* p) noexcept : p_(p) {}
  PyObject* p_ = nullptr;
};

}  // namespace pexal::py
