// Every call from our code into the interpreter that can run Python code, run
// a finalizer or let go of the thread state and take it back. Nothing else in
// the module makes such a call: scripts/check_callouts.py fails on one made
// anywhere but here.
//
// Why they are gathered: once CPython has begun finalizing, a thread other
// than the exiting one that tries to attach again never returns. CPython 3.14
// and later leave it hanging there; 3.13 ends it with pthread_exit, whose
// forced unwind (abi::__forced_unwind) would run through our frames. Every
// entry frame is noexcept, so the unwind would end in std::terminate (SIGABRT
// instead of the interpreter's exit status), and on the way it would run our
// destructors, which release Python objects, on a thread that holds no
// thread state any more. Python code (a call, a conversion through
// `__float__` or `__index__`, a finalizer run by the last release of an
// object, by clearing an error or by replacing one) can itself wait on
// something that lets go of the thread state, so each of them is such a
// point, as are our own attach after a detached section and the attach of a
// thread that has no thread state.
//
// Each function here makes its call inside `guarded`, whose handler catches
// the forced unwind by type, directly around the call with none of our
// destructors in between, and parks the thread: it sleeps, holding no thread
// state, until the process ends, as 3.14 does itself. Nothing of ours runs on
// that thread again; what its frames hold is never released, which is what
// the interpreter does for such a thread too. Any other exception (a real C++
// exception from a foreign extension) is not the interpreter ending the
// thread: it goes on to the entry frame, which reports it.
//
// The functions keep the C API's own conventions (new references, -1 or null
// with the error set); ownership is taken by the caller (PyRef::steal). They
// are not noexcept, so that a foreign C++ exception reaches the entry frame.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cxxabi.h>

#include <cstddef>
#include <utility>

namespace pexal::py::callout {

// Sleeps until the process ends.
[[noreturn]] void park_ended_thread() noexcept;

// Runs `call`, a call into the interpreter or NumPy and nothing more:
// whatever the body constructs would be skipped by the handler, not destroyed.
// The handler never returns: the unwind is neither finished nor resumed, so no
// frame above this one is unwound and the thread stays put.
//
// Out of line and exempt from the null-reference check: libstdc++ hands the
// handler of a forced unwind no exception object, so binding its reference
// type is what UBSan reports as a null reference, although nothing reads it.
// The attribute holds for this function's own body only, hence noinline.
template <typename Call>
[[gnu::noinline, gnu::no_sanitize("null")]] decltype(auto) guarded(Call&& call) {
  try {
    return std::forward<Call>(call)();
  } catch (abi::__forced_unwind&) {
    park_ended_thread();
  }
}

// References. The last release of an object runs its finalizer and the
// releases of what it holds, so it is made guarded (out of line).
void release_guarded(PyObject* object);

inline void release(PyObject* object) {
#ifndef Py_GIL_DISABLED
  // Under a global lock no other thread changes the count while this one is
  // attached: a count above one cannot reach zero here, so no finalizer runs
  // and the release needs no guard. (Without that lock another thread may
  // release its own reference between the look and the release.)
  if (Py_REFCNT(object) > 1) {
    Py_DECREF(object);
    return;
  }
#endif
  release_guarded(object);
}

// Calls.
PyObject* call(PyObject* callable, PyObject* const* args, std::size_t nargsf, PyObject* kwnames);
// `args[0]` is the object whose method `name` is called.
PyObject* call_method(PyObject* name, PyObject* const* args, std::size_t nargsf);
PyObject* call_method_one_arg(PyObject* object, const char* name, PyObject* arg);

// Imports through the interpreter's import machinery.
// PyImport_Import: the current `__import__`, then the module from the table.
PyObject* import(PyObject* name);
PyObject* import(const char* name);
// The entry of that name in the interpreter's table of imported modules, as
// it stands (a module still being initialised, or None, included), or null
// (with no error set when there is none).
PyObject* imported_module(PyObject* name);
// The import statement's own machinery without the `__import__` hook: a
// module that another thread is still initialising is waited for.
PyObject* import_without_hook(PyObject* name);

// Attributes.
PyObject* get_attr(PyObject* object, PyObject* name);
PyObject* get_attr(PyObject* object, const char* name);
int set_attr(PyObject* object, PyObject* name, PyObject* value);
int set_attr(PyObject* object, const char* name, PyObject* value);

// Truth, conversion, comparison, text.
int is_true(PyObject* object);
double as_double(PyObject* object);
PyObject* index(PyObject* object);
PyObject* rich_compare(PyObject* a, PyObject* b, int op);
PyObject* str(PyObject* object);

// Length and iteration.
Py_ssize_t sequence_size(PyObject* object);
PyObject* get_iter(PyObject* object);
PyObject* iter_next(PyObject* iterator);

// The current error. Fetching it hands its reference to the caller; clearing
// or replacing it releases the one held before.
PyObject* take_error();
void set_error(PyObject* exception);
void clear_error();
void write_unraisable(PyObject* context);

// Raising: each replaces the current error, if one is set, and so releases
// it, whatever the new error's class.
//
// Sets an instance of the class `type` made from `value` as the current
// error: making it calls the class, whose `__new__` and `__init__` a heap
// class (the aborted-call class among them) lets anyone replace.
void set_error_object(PyObject* type, PyObject* value);
// PyErr_SetString.
void set_error_string(PyObject* type, const char* message);
// PyErr_Format, with the interpreter's own conversions (%U, %R, ...); null.
PyObject* format_error(PyObject* type, const char* format, ...);
// PyErr_NoMemory; null.
PyObject* no_memory();

// Attaching: after a detached section, and from a thread that may have no
// thread state.
void attach(PyThreadState* state);
PyGILState_STATE ensure_attached();
// Undoes ensure_attached: detaches, or ends the thread state it made, which
// releases what that state holds.
void release_attached(PyGILState_STATE state);

// A function of NumPy's C interface that may run Python code (a dtype looked
// up by name, NumPy's own MemoryError class made for an array it cannot
// allocate): `fn(args...)`.
template <typename Fn, typename... Args>
auto numpy_call(Fn fn, Args... args) {
  return guarded([&] { return fn(args...); });
}

}  // namespace pexal::py::callout
