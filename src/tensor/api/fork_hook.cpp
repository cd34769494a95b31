// Around os.fork (and what calls it, such as multiprocessing), Python runs
// the hooks registered with os.register_at_fork: the before-fork hooks ahead
// of the C library's own fork handling, the after-fork hooks once the fork is
// over. Ours announce the fork to the BLAS loader and wait for a load that
// another thread has under way. The fork's own handler cannot always wait for
// it: on older C libraries a load registers fork handlers while the fork
// holds the lock they need (see blas_library.cpp), and a child forked during
// the load could then never use the library.
#include "tensor/api/fork_hook.h"

#include <atomic>

#include "engine/cpu/numeric/ops/blas.h"
#include "python/callout.h"
#include "python/errors.h"
#include "python/frame.h"
#include "python/gil.h"

namespace pexal::tensor::api {

namespace {

// From the announcement on, no load begins (a product that would begin one
// computes without the library), so the load waited for here is the last
// one before the fork: none can begin between this hook and the fork.
PyObject* blas_before_fork(PyObject*, PyObject*) noexcept {
  return py::object_frame([]() -> Result<py::PyRef> {
    blas::announce_fork();
    // The loading thread needs nothing of the interpreter, but other threads
    // may (a stop-the-world pause), so the wait, milliseconds at most, is
    // made detached.
    if (blas::load_under_way()) py::run_detached(true, [] { blas::finish_load_before_fork(); });
    return py::none();
  });
}

// The fork's own parent handler has already ended the announcement, on the
// forking thread: this hook ends it should the fork itself not have run its
// handlers. The child has no hook of ours: the C library's fork handler
// clears every announcement there.
PyObject* blas_after_fork_in_parent(PyObject*, PyObject*) noexcept {
  return py::object_frame([]() -> Result<py::PyRef> {
    blas::fork_over_in_parent();
    return py::none();
  });
}

PyMethodDef g_before_fork = {
    /* ml_name */ "blas_before_fork",
    /* ml_meth */ blas_before_fork,
    /* ml_flags */ METH_NOARGS,
    /* ml_doc */ nullptr,
};

PyMethodDef g_after_fork_in_parent = {
    /* ml_name */ "blas_after_fork_in_parent",
    /* ml_meth */ blas_after_fork_in_parent,
    /* ml_flags */ METH_NOARGS,
    /* ml_doc */ nullptr,
};

// Whether the hooks are registered (or being registered) with the
// interpreter.
constinit std::atomic<bool> g_registered{false};

// Both hooks in one call. The interpreter appends them one after the other,
// so a failure may leave the first without the second: nothing depends on
// the hook after the fork (see blas_after_fork_in_parent).
Status register_with_os() {
  py::PyRef os = py::PyRef::steal(py::callout::import("os"));
  if (!os) return py::fetch_error();
  py::PyRef register_at_fork = py::PyRef::steal(py::callout::get_attr(os.get(), "register_at_fork"));
  if (!register_at_fork) return py::fetch_error();
  py::PyRef before = py::PyRef::steal(PyCFunction_New(&g_before_fork, nullptr));
  if (!before) return py::fetch_error();
  py::PyRef after_in_parent = py::PyRef::steal(PyCFunction_New(&g_after_fork_in_parent, nullptr));
  if (!after_in_parent) return py::fetch_error();
  py::PyRef keywords = py::PyRef::steal(Py_BuildValue("(ss)", "before", "after_in_parent"));
  if (!keywords) return py::fetch_error();
  PyObject* const args[] = {before.get(), after_in_parent.get()};
  py::PyRef done = py::PyRef::steal(py::callout::call(register_at_fork.get(), args, 0, keywords.get()));
  if (!done) return py::fetch_error();
  return Ok{};
}

}  // namespace

Status register_fork_hook() {
  // The hooks are made once per process, however often the module is
  // executed (each import after the module was dropped from sys.modules
  // executes it again): the interpreter would run every copy around every
  // fork. A registration that fails lets a later execution try again.
  if (g_registered.exchange(true, std::memory_order_acq_rel)) return Ok{};
  Status status = register_with_os();
  if (!status.ok()) g_registered.store(false, std::memory_order_release);
  return status;
}

}  // namespace pexal::tensor::api
