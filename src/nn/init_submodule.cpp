// The submodules nn and nn.functional. They are reached as attributes only:
// neither is entered in the interpreter's table of imported modules.
#include "nn/init_submodule.h"

#include "nn/functional/relu.h"
#include "python/errors.h"
#include "python/module_add.h"

namespace pexal::nn {

Status init_submodule(PyObject* parent) {
  TRY_ASSIGN(py::PyRef nn, py::new_submodule("nn"));
  TRY_ASSIGN(py::PyRef functional, py::new_submodule("functional"));
  py::PyRef module_name = py::PyRef::steal(PyModule_GetNameObject(functional.get()));
  if (!module_name) return py::fetch_error();
  py::PyRef relu = py::PyRef::steal(PyCMethod_New(functional::relu_definition(), functional.get(),
                                                 module_name.get(), nullptr));
  if (!relu) return py::fetch_error();
  TRY(py::module_add_function(functional.get(), relu.get()));
  TRY(py::module_add_module(nn.get(), functional.get()));
  return py::module_add_module(parent, nn.get());
}

}  // namespace pexal::nn
