// Before os.fork (and what calls it, such as multiprocessing) forks, Python
// runs the hooks registered with os.register_at_fork, ahead of the C
// library's own fork handling. This one waits there for a load of the BLAS
// library that another thread has under way. The fork's own handler cannot
// always wait for it: on older C libraries a load registers fork handlers
// while the fork holds the lock they need (see blas_library.cpp), and a child
// forked during the load could then never use the library.
#include "tensor/api/fork_hook.h"

#include <atomic>

#include "engine/cpu/numeric/ops/blas.h"
#include "python/callout.h"
#include "python/errors.h"
#include "python/frame.h"
#include "python/gil.h"

namespace pexal::tensor::api {

namespace {

PyObject* finish_blas_load(PyObject*, PyObject*) noexcept {
  return py::object_frame([]() -> Result<py::PyRef> {
    // The loading thread needs nothing of the interpreter, but other threads
    // may (a stop-the-world pause), so the wait, milliseconds at most, is
    // made detached.
    if (blas::load_under_way()) py::run_detached(true, [] { blas::finish_load_before_fork(); });
    return py::none();
  });
}

PyMethodDef g_finish_blas_load = {
    /* ml_name */ "finish_blas_load",
    /* ml_meth */ finish_blas_load,
    /* ml_flags */ METH_NOARGS,
    /* ml_doc */ nullptr,
};

// Whether the hook is registered (or being registered) with the interpreter.
constinit std::atomic<bool> g_registered{false};

Status register_with_os() {
  py::PyRef os = py::PyRef::steal(py::callout::import("os"));
  if (!os) return py::fetch_error();
  py::PyRef register_at_fork = py::PyRef::steal(py::callout::get_attr(os.get(), "register_at_fork"));
  if (!register_at_fork) return py::fetch_error();
  py::PyRef hook = py::PyRef::steal(PyCFunction_New(&g_finish_blas_load, nullptr));
  if (!hook) return py::fetch_error();
  py::PyRef keywords = py::PyRef::steal(Py_BuildValue("(s)", "before"));
  if (!keywords) return py::fetch_error();
  PyObject* const args[] = {hook.get()};
  py::PyRef done = py::PyRef::steal(py::callout::call(register_at_fork.get(), args, 0, keywords.get()));
  if (!done) return py::fetch_error();
  return Ok{};
}

}  // namespace

Status register_fork_hook() {
  // The hook is made once per process, however often the module is
  // executed (each import after the module was dropped from sys.modules
  // executes it again): the interpreter would run every copy before every
  // fork. A registration that fails lets a later execution try again.
  if (g_registered.exchange(true, std::memory_order_acq_rel)) return Ok{};
  Status status = register_with_os();
  if (!status.ok()) g_registered.store(false, std::memory_order_release);
  return status;
}

}  // namespace pexal::tensor::api
