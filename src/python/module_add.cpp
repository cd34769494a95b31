// Module members and their __all__ lists; submodule creation.
#include "python/module_add.h"

#include "python/callout.h"
#include "python/errors.h"

namespace pexal::py {

namespace {

// Reads the module's __all__. Only an AttributeError counts as absent, and then an empty list is
// made and stored. Any other failure is passed on, and an __all__ that is not a list (a tuple,
// say) is rejected.
Result<PyRef> all_list(PyObject* module) {
  PyRef all = PyRef::steal(callout::get_attr(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return fetch_error();
    callout::clear_error();
    all = PyRef::steal(PyList_New(0));
    if (!all) return fetch_error();
    if (callout::set_attr(module, "__all__", all.get()) < 0) return fetch_error();
  }
  if (!PyList_Check(all.get())) return not_an_instance(all.get(), "list");
  return all;
}

}  // namespace

Status module_add(PyObject* module, PyObject* name, PyObject* value) {
  TRY_ASSIGN(PyRef all, all_list(module));
  // The name goes into __all__ before the attribute is set on the module.
  if (PyList_Append(all.get(), name) < 0) {
    callout::clear_error();
    return ErrorValue::abort("could not append __name__ to __all__");
  }
  if (callout::set_attr(module, name, value) < 0) return fetch_error();
  return Ok{};
}

Status module_add_function(PyObject* module, PyObject* function) {
  PyRef name = PyRef::steal(callout::get_attr(function, "__name__"));
  if (!name) return fetch_error();
  if (!PyUnicode_Check(name.get())) return not_an_instance(name.get(), "str");
  return module_add(module, name.get(), function);
}

Status module_add_module(PyObject* module, PyObject* submodule) {
  PyRef full = PyRef::steal(PyModule_GetNameObject(submodule));
  if (!full) return fetch_error();
  PyRef dot = PyRef::steal(PyUnicode_FromString("."));
  if (!dot) return fetch_error();
  const Py_ssize_t length = PyUnicode_GetLength(full.get());
  // Searches backwards for the last "."; -1 means none was found and -2 means an error was raised.
  const Py_ssize_t last_dot = PyUnicode_Find(full.get(), dot.get(), 0, length, -1);
  if (last_dot == -2) return fetch_error();
  // For "pexal.core", last_dot is 5, so the substring from index 6 gives "core". A name with no
  // dot is used whole.
  PyRef name = last_dot < 0 ? std::move(full) : PyRef::steal(PyUnicode_Substring(full.get(), last_dot + 1, length));
  if (!name) return fetch_error();
  return module_add(module, name.get(), submodule);
}

Result<PyRef> new_submodule(const char* name) {
  PyRef name_str = PyRef::steal(PyUnicode_FromString(name));
  if (!name_str) return fetch_error();
  PyRef module = PyRef::steal(PyModule_NewObject(name_str.get()));
  if (!module) return fetch_error();
#ifdef Py_GIL_DISABLED
  // Only on free-threaded builds: declares that the new module does not need the global lock.
  if (PyUnstable_Module_SetGIL(module.get(), Py_MOD_GIL_NOT_USED) < 0) return fetch_error();
#endif
  return module;
}

}  // namespace pexal::py
