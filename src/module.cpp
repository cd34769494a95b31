// The extension module pexal_core: its definition for multi-phase
// initialisation and the module body that adds Tensor and nn.
#include "nn/init_submodule.h"
#include "python/callout.h"
#include "python/errors.h"
#include "python/frame.h"
#include "python/module_add.h"
#include "tensor/api/blas_location.h"
#include "tensor/api/fork_hook.h"
#include "tensor/api/py_tensor.h"

namespace pexal {

namespace {

Status pexal_core(PyObject* module) {
  TRY_ASSIGN(PyTypeObject* type, tensor::api::tensor_type_object());
  py::PyRef name = py::PyRef::steal(PyUnicode_InternFromString("Tensor"));
  if (!name) return py::fetch_error();
  TRY(py::module_add(module, name.get(), reinterpret_cast<PyObject*>(type)));
  TRY(tensor::api::register_fork_hook());
  TRY(tensor::api::locate_blas_library());
  return nn::init_submodule(module);
}

// The class objects, the NumPy interface and the exit hook are made once per
// process and belong to the main interpreter. Isolated sub-interpreters are
// refused by the interpreter itself (the slot below); legacy ones would run
// this function and share the class, so they are refused here, before
// anything is made.
Status main_interpreter_only() {
  if (PyInterpreterState_Get() == PyInterpreterState_Main()) return Ok{};
  py::callout::set_error_string(PyExc_ImportError,
                                "module pexal_core can only be imported in the main interpreter, not in subinterpreters");
  return py::fetch_error();
}

int module_exec(PyObject* module) noexcept {
  return py::status_frame([&]() -> Status {
    TRY(main_interpreter_only());
    if (!PyModule_Check(module)) return py::not_an_instance(module, "module");
    return pexal_core(module);
  });
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(module_exec)},
    // The class object exists once per process, so it must not be handed to
    // a second interpreter: importing there fails cleanly instead (legacy
    // sub-interpreters are refused by module_exec).
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
    {0, nullptr},
};

PyModuleDef g_definition = {
    PyModuleDef_HEAD_INIT,
    /* m_name */ "pexal_core",
    /* m_doc */ "",
    /* m_size */ 0,
    /* m_methods */ nullptr,
    /* m_slots */ g_slots,
    /* m_traverse */ nullptr,
    /* m_clear */ nullptr,
    /* m_free */ nullptr,
};

}  // namespace

}  // namespace pexal

PyMODINIT_FUNC PyInit_pexal_core(void) { return PyModuleDef_Init(&pexal::g_definition); }
