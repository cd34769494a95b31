// The calling frame around every entry the interpreter calls: a body returns a
// Result; its error becomes the Python exception, and nothing thrown inside
// (memory exhaustion in a container) crosses into the interpreter.
//
// The interpreter's own end of a thread (the forced unwind of CPython 3.13 at
// shutdown) is caught where the call-out meets it (callout.h); should one
// reach a frame all the same, the frame parks the thread as the call-out
// would have, rather than raise an exception on a thread that holds no
// thread state.
#pragma once

#include <cxxabi.h>

#include <new>

#include "python/errors.h"

namespace pexal::py {

// Runs a body returning Result<PyRef>; gives the interpreter a new reference,
// or null with the exception set.
// (Exempt from the null-reference check for the handler of the forced
// unwind: see callout.h.)
template <typename Body>
[[gnu::no_sanitize("null")]] PyObject* object_frame(Body&& body) noexcept {
  try {
    Result<PyRef> result = body();
    if (result.ok()) return std::move(result).value().release();
    raise(std::move(result).error());
  } catch (abi::__forced_unwind&) {
    callout::park_ended_thread();
  } catch (const std::bad_alloc&) {
    callout::no_memory();
  } catch (...) {
    raise(ErrorValue::abort("unexpected internal exception"));
  }
  return nullptr;
}

// Runs a body returning Status; gives 0, or -1 with the exception set.
template <typename Body>
[[gnu::no_sanitize("null")]] int status_frame(Body&& body) noexcept {
  try {
    Status status = body();
    if (status.ok()) return 0;
    raise(std::move(status).error());
  } catch (abi::__forced_unwind&) {
    callout::park_ended_thread();
  } catch (const std::bad_alloc&) {
    callout::no_memory();
  } catch (...) {
    raise(ErrorValue::abort("unexpected internal exception"));
  }
  return -1;
}

// Result helpers for bodies.
inline Result<PyRef> none() { return PyRef::borrow(Py_None); }
inline Result<PyRef> not_implemented() { return PyRef::borrow(Py_NotImplemented); }
// A C-API result: the new reference, or the exception it set.
inline Result<PyRef> checked(PyObject* p) {
  if (p == nullptr) return fetch_error();
  return PyRef::steal(p);
}

}  // namespace pexal::py
