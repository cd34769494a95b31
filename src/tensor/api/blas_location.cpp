// Finding the BLAS library's package as `import` would, without importing it
// or anything else: the package's own code never runs (nor does the library
// load, whose worker pool would start as it loads), and importing pexal_core
// adds no module to sys.modules but itself. The search is the one that
// importlib.util.find_spec makes for a top-level name: the module already
// imported, else the first finder of sys.meta_path that finds it.
#include "tensor/api/blas_location.h"

#include <string>
#include <string_view>
#include <utility>

#include "engine/cpu/numeric/ops/blas.h"
#include "engine/cpu/numeric/ops/gemm.h"
#include "python/callout.h"
#include "python/errors.h"
#include "python/py_ref.h"

namespace pexal::tensor::api {

namespace {

// `function(args...)`, a new reference or null with the error set.
template <typename... Args>
py::PyRef call(PyObject* function, Args... arguments) {
  PyObject* const args[] = {arguments...};
  return py::PyRef::steal(py::callout::call(function, args, sizeof...(Args), nullptr));
}

// Whether `name` is in sys.modules, and if so its spec, or None (for an entry
// of None too, which makes `import` refuse the name).
struct Imported {
  bool present = false;
  py::PyRef spec;
};

Result<Imported> imported_spec(PyObject* sys, PyObject* name) {
  py::PyRef modules = py::PyRef::steal(py::callout::get_attr(sys, "modules"));
  if (!modules) return py::fetch_error();
  py::PyRef contains = py::PyRef::steal(py::callout::call_method_one_arg(modules.get(), "__contains__", name));
  if (!contains) return py::fetch_error();
  const int present = py::callout::is_true(contains.get());
  if (present < 0) return py::fetch_error();
  if (present == 0) return Imported{};
  py::PyRef module = py::PyRef::steal(py::callout::call_method_one_arg(modules.get(), "get", name));
  if (!module) return py::fetch_error();
  if (module.get() == Py_None) return Imported{true, std::move(module)};
  py::PyRef spec = py::PyRef::steal(py::callout::get_attr(module.get(), "__spec__"));
  if (!spec) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return py::fetch_error();
    py::callout::clear_error();
    spec = py::PyRef::borrow(Py_None);
  }
  return Imported{true, std::move(spec)};
}

// The spec that the first finder of sys.meta_path able to find `name` gives,
// or None. A finder without find_spec is passed over, as the import system
// does.
Result<py::PyRef> found_spec(PyObject* sys, PyObject* name) {
  py::PyRef meta_path = py::PyRef::steal(py::callout::get_attr(sys, "meta_path"));
  if (!meta_path) return py::fetch_error();
  py::PyRef finders = py::PyRef::steal(py::callout::get_iter(meta_path.get()));
  if (!finders) return py::fetch_error();
  for (;;) {
    py::PyRef finder = py::PyRef::steal(py::callout::iter_next(finders.get()));
    if (!finder) {
      if (PyErr_Occurred()) return py::fetch_error();
      return py::PyRef::borrow(Py_None);
    }
    py::PyRef find_spec = py::PyRef::steal(py::callout::get_attr(finder.get(), "find_spec"));
    if (!find_spec) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return py::fetch_error();
      py::callout::clear_error();
      continue;
    }
    py::PyRef spec = call(find_spec.get(), name, Py_None);
    if (!spec) return py::fetch_error();
    if (spec.get() != Py_None) return spec;
  }
}

// `object.name`, a new reference or null with the error set.
py::PyRef attribute(PyObject* object, const char* name) {
  return py::PyRef::steal(py::callout::get_attr(object, name));
}

// The first directory the package's modules are searched in, as an absolute
// path (a relative one would be read against whatever the working directory
// is at the first product); null with no error set for a module that is not
// a package or has no directory, and for a namespace package: the import
// system makes one (a spec with a search location and no origin, the file
// that would run) only when no regular package of the name lies anywhere on
// the path, so a directory that happens to hold the library is no package.
Result<py::PyRef> package_directory(PyObject* spec) {
  py::PyRef locations = attribute(spec, "submodule_search_locations");
  if (!locations) return py::fetch_error();
  if (locations.get() == Py_None) return py::PyRef();
  py::PyRef origin = attribute(spec, "origin");
  if (!origin) return py::fetch_error();
  if (origin.get() == Py_None) return py::PyRef();
  py::PyRef iterator = py::PyRef::steal(py::callout::get_iter(locations.get()));
  if (!iterator) return py::fetch_error();
  py::PyRef first = py::PyRef::steal(py::callout::iter_next(iterator.get()));
  if (!first) {
    if (PyErr_Occurred()) return py::fetch_error();
    return py::PyRef();
  }
  if (!PyUnicode_Check(first.get())) return py::PyRef();
  // A relative location is joined to the working directory as the import
  // system joins it, and never normalised: `link/..` is the parent of the
  // link's target, which the kernel finds and removing it from the text
  // would not.
  py::PyRef os = py::PyRef::steal(py::callout::import("os"));
  if (!os) return py::fetch_error();
  py::PyRef path = attribute(os.get(), "path");
  if (!path) return py::fetch_error();
  py::PyRef isabs = attribute(path.get(), "isabs");
  if (!isabs) return py::fetch_error();
  py::PyRef is_absolute = call(isabs.get(), first.get());
  if (!is_absolute) return py::fetch_error();
  const int absolute = py::callout::is_true(is_absolute.get());
  if (absolute < 0) return py::fetch_error();
  if (absolute != 0) return first;
  py::PyRef getcwd = attribute(os.get(), "getcwd");
  if (!getcwd) return py::fetch_error();
  py::PyRef cwd = py::PyRef::steal(py::callout::call(getcwd.get(), nullptr, 0, nullptr));
  if (!cwd) return py::fetch_error();
  py::PyRef join = attribute(path.get(), "join");
  if (!join) return py::fetch_error();
  py::PyRef joined = call(join.get(), cwd.get(), first.get());
  if (!joined) return py::fetch_error();
  if (!PyUnicode_Check(joined.get())) return py::PyRef();
  return joined;
}

}  // namespace

Status locate_blas_library() {
  const blas::PythonPackage* package = blas::python_package();
  if (package == nullptr) return Ok{};  // the system's loader finds the library by name
  py::PyRef sys = py::PyRef::steal(py::callout::import("sys"));
  if (!sys) return py::fetch_error();
  py::PyRef name = py::PyRef::steal(PyUnicode_FromString(package->module));
  if (!name) return py::fetch_error();
  TRY_ASSIGN(Imported imported, imported_spec(sys.get(), name.get()));
  py::PyRef spec = std::move(imported.spec);
  if (!imported.present) {
    TRY_ASSIGN(spec, found_spec(sys.get(), name.get()));
  }
  if (spec.get() == Py_None) return Ok{};
  TRY_ASSIGN(py::PyRef directory, package_directory(spec.get()));
  if (!directory) return Ok{};
  // The file system's own encoding, as os.fsencode gives it; a path that
  // cannot be handed to the C library whole (a NUL inside) names nothing.
  py::PyRef encoded = py::PyRef::steal(PyUnicode_EncodeFSDefault(directory.get()));
  if (!encoded) return py::fetch_error();
  char* bytes = nullptr;
  Py_ssize_t size = 0;
  if (PyBytes_AsStringAndSize(encoded.get(), &bytes, &size) != 0) return py::fetch_error();
  const std::string_view text(bytes, static_cast<std::size_t>(size));
  if (text.find('\0') != std::string_view::npos) return Ok{};
  try {
    blas::locate_library(std::string(text) + "/" + package->library);
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
  return Ok{};
}

Status locate_blas_library_before_matmul(const Tensor& a, const Tensor& b) {
  if (!blas::library_unnamed()) [[likely]] return Ok{};
  const CpuStorage& sa = *a.storage;
  const CpuStorage& sb = *b.storage;
  if (sa.ndim() < 2 || sb.ndim() < 2) return Ok{};
  const Shape shape_a = sa.shape();
  const Shape shape_b = sb.shape();
  const std::size_t rank_a = shape_a.size();
  if (!gemm_uses_library(shape_a[rank_a - 2], shape_a[rank_a - 1], shape_b[shape_b.size() - 1])) return Ok{};
  if (Status found = locate_blas_library(); !found.ok()) {
    py::raise(std::move(found).error());
    return py::discard_error();
  }
  return Ok{};
}

}  // namespace pexal::tensor::api
