// module_add: adds a named member to a module and appends its name to the
// module's __all__ (made on first use).
#pragma once

#include "base/result.h"
#include "python/py_ref.h"

namespace pexal::py {

Status module_add(PyObject* module, PyObject* name, PyObject* value);
// The name taken from a function's __name__ (which must be a str).
Status module_add_function(PyObject* module, PyObject* function);
// The name of a submodule, cut after its last ".".
Status module_add_module(PyObject* module, PyObject* submodule);

// A new module of the given bare name, declared as not needing the global
// interpreter lock.
Result<PyRef> new_submodule(const char* name);

}  // namespace pexal::py
