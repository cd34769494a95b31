// The guarded calls into the interpreter (see callout.h).
#include "python/callout.h"

#include <unistd.h>

#include <cstdarg>

namespace pexal::py::callout {

void park_ended_thread() noexcept {
  // pause() returns after a signal handler ran on this thread; the thread
  // goes straight back to sleep.
  for (;;) pause();
}

// release calls this when the count may reach zero; the guard covers the finalizers that the last
// decrement runs.
void release_guarded(PyObject* object) { guarded([object] { Py_DECREF(object); }); }

PyObject* call(PyObject* callable, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
  // Each lambda here captures only pointers and scalars, so nothing with a destructor lives inside
  // guarded, whose handler would skip it.
  return guarded([=] { return PyObject_Vectorcall(callable, args, nargsf, kwnames); });
}

PyObject* call_method(PyObject* name, PyObject* const* args, std::size_t nargsf) {
  return guarded([=] { return PyObject_VectorcallMethod(name, args, nargsf, nullptr); });
}

PyObject* call_method_one_arg(PyObject* object, const char* name, PyObject* arg) {
  return guarded([=] { return PyObject_CallMethod(object, name, "O", arg); });
}

PyObject* import(PyObject* name) {
  return guarded([name] { return PyImport_Import(name); });
}

PyObject* import(const char* name) {
  return guarded([name] { return PyImport_ImportModule(name); });
}

PyObject* imported_module(PyObject* name) {
  // Not PyImport_GetModule, which also waits for a module being initialised
  // and reads the module's `__spec__` to know, at a cost of its own.
  return guarded([name] {
    PyObject* entry = nullptr;
    // A found entry comes back as a new reference. Absence returns 0 with entry left null and no
    // error set, and -1 leaves the error set.
    return PyDict_GetItemRef(PyImport_GetModuleDict(), name, &entry) < 0 ? nullptr : entry;
  });
}

PyObject* import_without_hook(PyObject* name) {
  // Level 0 makes the import absolute; no globals, locals or fromlist are passed.
  return guarded([name] { return PyImport_ImportModuleLevelObject(name, nullptr, nullptr, nullptr, 0); });
}

PyObject* get_attr(PyObject* object, PyObject* name) {
  return guarded([=] { return PyObject_GetAttr(object, name); });
}

PyObject* get_attr(PyObject* object, const char* name) {
  return guarded([=] { return PyObject_GetAttrString(object, name); });
}

int set_attr(PyObject* object, PyObject* name, PyObject* value) {
  return guarded([=] { return PyObject_SetAttr(object, name, value); });
}

int set_attr(PyObject* object, const char* name, PyObject* value) {
  return guarded([=] { return PyObject_SetAttrString(object, name, value); });
}

int is_true(PyObject* object) {
  // Returns -1 with the error set when the object's __bool__ or __len__ fails.
  return guarded([object] { return PyObject_IsTrue(object); });
}

double as_double(PyObject* object) {
  return guarded([object] { return PyFloat_AsDouble(object); });
}

PyObject* index(PyObject* object) {
  return guarded([object] { return PyNumber_Index(object); });
}

PyObject* rich_compare(PyObject* a, PyObject* b, int op) {
  return guarded([=] { return PyObject_RichCompare(a, b, op); });
}

PyObject* str(PyObject* object) {
  return guarded([object] { return PyObject_Str(object); });
}

Py_ssize_t sequence_size(PyObject* object) {
  return guarded([object] { return PySequence_Size(object); });
}

PyObject* get_iter(PyObject* object) {
  return guarded([object] { return PyObject_GetIter(object); });
}

PyObject* iter_next(PyObject* iterator) {
  // Null with no error set marks an exhausted iterator.
  return guarded([iterator] { return PyIter_Next(iterator); });
}

PyObject* take_error() {
  // Clears the error indicator; returns null when none was set.
  return guarded([] { return PyErr_GetRaisedException(); });
}

void set_error(PyObject* exception) {
  guarded([exception] { PyErr_SetRaisedException(exception); });
}

void clear_error() {
  guarded([] { PyErr_Clear(); });
}

void write_unraisable(PyObject* context) {
  guarded([context] { PyErr_WriteUnraisable(context); });
}

void set_error_object(PyObject* type, PyObject* value) {
  guarded([=] { PyErr_SetObject(type, value); });
}

void set_error_string(PyObject* type, const char* message) {
  guarded([=] { PyErr_SetString(type, message); });
}

PyObject* format_error(PyObject* type, const char* format, ...) {
  std::va_list args;
  va_start(args, format);
  // The va_list is captured by reference so that PyErr_FormatV reads the one va_start prepared;
  // va_end waits until guarded has returned.
  PyObject* result = guarded([&] { return PyErr_FormatV(type, format, args); });
  va_end(args);
  return result;
}

PyObject* no_memory() {
  return guarded([] { return PyErr_NoMemory(); });
}

void attach(PyThreadState* state) {
  // Re-taking the thread state after a detached section is where a thread is ended once
  // finalization has begun.
  guarded([state] { PyEval_RestoreThread(state); });
}

PyGILState_STATE ensure_attached() {
  // Creates a thread state when the calling thread has none.
  return guarded([] { return PyGILState_Ensure(); });
}

void release_attached(PyGILState_STATE state) {
  guarded([state] { PyGILState_Release(state); });
}

}  // namespace pexal::py::callout
