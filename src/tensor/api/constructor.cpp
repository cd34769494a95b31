// Tensor(data, dtype=None, device="cpu", requires_grad=False): the data go
// through numpy.array(data, dtype=<NumPy type name>), then are copied into a
// new storage; where NumPy's own numpy.array would make an array only to have
// it copied, the copy is spared.
#include <string>
#include <string_view>

#include "autograd/ops.h"
#include "python/args.h"
#include "python/callout.h"
#include "python/dtype_text.h"
#include "python/errors.h"
#include "python/frame.h"
#include "python/numpy_api.h"
#include "python/once.h"
#include "tensor/api/entries.h"
#include "tensor/api/number_list.h"
#include "tensor/api/py_tensor.h"

namespace pexal::tensor::api {

namespace {

using py::PyRef;

constexpr const char* kNames[] = {"data", "dtype", "device", "requires_grad"};
constexpr py::Signature kSignature{"Tensor.__new__()", kNames, 4, 1};

// The UTF-8 text of a str (the interpreter's encoding error for a lone
// surrogate); the view lives as long as the str.
Result<std::string_view> utf8_of(PyObject* str) {
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(str, &size);
  if (text == nullptr) return py::fetch_error();
  return std::string_view(text, static_cast<std::size_t>(size));
}

Result<std::string_view> device_text(PyObject* device) {
  if (!PyUnicode_Check(device)) return py::not_an_instance(device, "str");
  return utf8_of(device);
}

// A NumPy bool scalar: its type's module is "numpy" and its name "bool_" or
// "bool" (the name changed with NumPy 2). A lookup that fails counts as no;
// an interrupt or exit meanwhile is raised.
Result<bool> is_numpy_bool(PyObject* obj) {
  PyTypeObject* type = Py_TYPE(obj);
  PyRef module = PyRef::steal(py::callout::get_attr(reinterpret_cast<PyObject*>(type), "__module__"));
  if (!module) {
    TRY(py::discard_error());
    return false;
  }
  if (!PyUnicode_Check(module.get()) || PyUnicode_CompareWithASCIIString(module.get(), "numpy") != 0) return false;
  PyRef name = PyRef::steal(PyType_GetName(type));
  if (!name) {
    TRY(py::discard_error());
    return false;
  }
  return PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
         PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0;
}

Result<bool> requires_grad_value(PyObject* flag) {
  if (PyBool_Check(flag)) return flag == Py_True;
  TRY_ASSIGN(const bool numpy_bool, is_numpy_bool(flag));
  if (!numpy_bool) return py::not_an_instance(flag, "bool");
  const int truth = py::callout::is_true(flag);
  if (truth < 0) return py::fetch_error();
  return truth != 0;
}

// The device, lower-cased by the Unicode mapping, must be exactly "cpu".
Result<bool> is_cpu(PyObject* device, std::string_view text) {
  bool ascii = true;
  for (unsigned char c : text) ascii = ascii && c < 0x80;
  if (ascii) {
    if (text.size() != 3) return false;
    constexpr std::string_view kCpu = "cpu";
    for (std::size_t i = 0; i < 3; ++i) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
      if (c != static_cast<unsigned char>(kCpu[i])) return false;
    }
    return true;
  }
  // str.lower itself, not a method that a subclass of str may override.
  PyRef method = PyRef::steal(PyUnicode_FromString("lower"));
  if (!method) return py::fetch_error();
  PyObject* args[] = {reinterpret_cast<PyObject*>(&PyUnicode_Type), device};
  PyRef lower = PyRef::steal(py::callout::call_method(method.get(), args, 2));
  if (!lower) return py::fetch_error();
  return PyUnicode_CompareWithASCIIString(lower.get(), "cpu") == 0;
}

// Strings the constructor passes to NumPy on every call, made once per
// process: slot i < kDTypeCount is the NumPy type name of DType i; then the
// module and function names and the keyword names of the two calls of
// numpy.array, ("dtype",) and ("dtype", "copy").
enum Interned : Py_ssize_t { kNumpy = kDTypeCount, kArray, kDtypeKeyword, kDtypeCopyKeywords, kInternedCount };

Result<PyObject*> interned() {
  static py::OnceObject cell;
  PyObject* strings = cell.get_or_make([]() -> PyObject* {
    PyRef tuple = PyRef::steal(PyTuple_New(kInternedCount));
    if (!tuple) return nullptr;
    for (std::size_t d = 0; d < kDTypeCount; ++d) {
      const std::string_view name = numpy_type_name(static_cast<DType>(d));
      PyObject* s = PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size()));
      if (s == nullptr) return nullptr;
      PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(d), s);
    }
    PyObject* numpy = PyUnicode_InternFromString("numpy");
    if (numpy == nullptr) return nullptr;
    PyTuple_SET_ITEM(tuple.get(), kNumpy, numpy);
    PyObject* array = PyUnicode_InternFromString("array");
    if (array == nullptr) return nullptr;
    PyTuple_SET_ITEM(tuple.get(), kArray, array);
    PyRef keyword = PyRef::steal(PyUnicode_InternFromString("dtype"));
    PyRef copy = PyRef::steal(PyUnicode_InternFromString("copy"));
    if (!keyword || !copy) return nullptr;
    PyObject* dtype_only = PyTuple_Pack(1, keyword.get());
    if (dtype_only == nullptr) return nullptr;
    PyTuple_SET_ITEM(tuple.get(), kDtypeKeyword, dtype_only);
    PyObject* dtype_copy = PyTuple_Pack(2, keyword.get(), copy.get());
    if (dtype_copy == nullptr) return nullptr;
    PyTuple_SET_ITEM(tuple.get(), kDtypeCopyKeywords, dtype_copy);
    return tuple.release();
  });
  if (strings == nullptr) return py::fetch_error();
  return strings;
}

// The module numpy that the import machinery once handed back, kept for the
// process (see import_numpy); null until then.
py::OnceObject& initialised_numpy() noexcept {
  static py::OnceObject initialised;
  return initialised;
}

// import_numpy's path for anything but the module it has once handed back:
// the table's entry `found` (null when there is none) is absent, None, or not
// that module. Out of line, so that the usual path stays short.
[[gnu::noinline]] Result<PyRef> import_numpy_anew(PyRef found, PyObject* name) {
  if (!found && PyErr_Occurred()) return py::fetch_error();
  // Absent, or a None entry that blocks the import: the first import of the
  // process, as an import statement makes it (and reports the block).
  const bool present = found && found.get() != Py_None;
  PyRef numpy = PyRef::steal(present ? py::callout::import_without_hook(name) : py::callout::import(name));
  if (!numpy) return py::fetch_error();
  if (PyModule_CheckExact(numpy.get())) initialised_numpy().get_or_make([&] { return Py_NewRef(numpy.get()); });
  return numpy;
}

// The module numpy, through the interpreter's import machinery: until NumPy
// is in the table of imported modules, through `__import__` as an import
// statement would; from then on through the statement's own machinery, which
// hands the module back and waits while another thread is still initialising
// it (a partly initialised module has no `array` yet). Knowing whether to
// wait takes a look at the module's `__spec__`, which costs as much as the rest of
// a small constructor call, while a module that the machinery has once handed
// back is initialised for good: that one is taken from the table as it
// stands.
inline Result<PyRef> import_numpy(PyObject* strings) {
  PyObject* name = PyTuple_GET_ITEM(strings, kNumpy);
  PyRef found = PyRef::steal(py::callout::imported_module(name));
  if (found && found.get() == initialised_numpy().peek()) return found;
  return import_numpy_anew(std::move(found), name);
}

// The text of a given dtype, as the caller wrote it or as its type object
// names it. The returned str keeps the text alive.
Result<PyRef> dtype_text(PyObject* dtype, PyObject* strings) {
  if (PyUnicode_Check(dtype)) return PyRef::borrow(dtype);
  PyRef name = PyRef::steal(py::callout::get_attr(dtype, "__name__"));
  if (name) {
    if (!PyUnicode_Check(name.get())) return py::not_an_instance(name.get(), "str");
    return name;
  }
  TRY(py::discard_error());
  // Objects without a __name__ (a numpy.dtype instance, for one) are named by
  // the dtype NumPy makes of them.
  TRY_ASSIGN(PyRef numpy, import_numpy(strings));
  PyRef made = PyRef::steal(py::callout::call_method_one_arg(numpy.get(), "dtype", dtype));
  if (!made) return py::fetch_error();
  PyRef numpy_name = PyRef::steal(py::callout::get_attr(made.get(), "name"));
  if (!numpy_name) return py::fetch_error();
  if (!PyUnicode_Check(numpy_name.get())) return py::not_an_instance(numpy_name.get(), "str");
  return numpy_name;
}

// numpy.array, looked up on the module on every call.
Result<PyRef> numpy_array_function(PyObject* strings) {
  TRY_ASSIGN(PyRef numpy, import_numpy(strings));
  return py::checked(py::callout::get_attr(numpy.get(), PyTuple_GET_ITEM(strings, kArray)));
}

// How numpy.array is asked for the array.
enum class ArrayCall {
  // numpy.array(data, dtype=<name>), every other argument at NumPy's default:
  // the call that a replaced function, and the data's own conversion
  // (__array__ and the like), see.
  kPlain,
  // numpy.array(data, dtype=<name>, copy=None): only for NumPy's own function
  // and an ndarray or a subclass of it. NumPy reads such an array itself,
  // consulting none of its methods or hooks with either copy, and converts
  // it the same way; copy=None only spares the copy that the import makes
  // anyway, by handing back the array (or a base-class view of it) when it
  // already holds the element type.
  kCopyIfNeeded,
};

// The one call into numpy.array.
Result<PyRef> call_numpy_array(PyObject* array_function, PyObject* data, DType dtype, ArrayCall how,
                               PyObject* strings) {
  PyObject* call_args[] = {data, PyTuple_GET_ITEM(strings, static_cast<Py_ssize_t>(dtype)), Py_None};
  PyObject* kwnames = PyTuple_GET_ITEM(strings, how == ArrayCall::kPlain ? kDtypeKeyword : kDtypeCopyKeywords);
  return py::checked(py::callout::call(array_function, call_args, 1, kwnames));
}

// NumPy's own numpy.array, as NumPy 2 defines it, when `array_function` is
// that function; null otherwise, and also while NumPy's C interface is not
// loaded yet (the first constructor call of a process), so that the function
// found is called before anything needs that interface.
const py::numpy::Api* numpys_own(PyObject* array_function) noexcept {
  const py::numpy::Api* api = py::numpy::loaded_api();
  if (api == nullptr || api->major_version < 2 || array_function != api->array_function) return nullptr;
  return api;
}

// The new tensor's storage, from the array that numpy.array makes of the
// data. With NumPy's own function, an ndarray is passed to be copied only if
// it must be converted, and lists and tuples of plain numbers are read
// straight into a float32 storage (the direct read repeats NumPy 2's
// conversion; NumPy's array would only be copied and dropped).
Result<CpuStorage> storage_of(PyObject* data, DType dtype, const char* text, PyObject* strings) {
  TRY_ASSIGN(PyRef array_function, numpy_array_function(strings));
  ArrayCall how = ArrayCall::kPlain;
  if (const py::numpy::Api* api = numpys_own(array_function.get())) {
    if (PyObject_TypeCheck(data, api->array_type)) {
      how = ArrayCall::kCopyIfNeeded;
    } else if (dtype == DType::F32) {
      if (std::optional<CpuStorage> direct = numbers_as_float32(data)) return std::move(*direct);
    }
  }
  TRY_ASSIGN(PyRef array, call_numpy_array(array_function.get(), data, dtype, how, strings));
  return CpuStorage::from_numpy(array.get(), text);
}

// The dtype text when none is given.
constexpr char kDefaultDtypeText[] = "float32";
static_assert(numpy_type_name(DType::F32) == kDefaultDtypeText);

[[gnu::cold, gnu::noinline]] ErrorValue invalid_device() {
  return ErrorValue::value_error("The device string is invalid or not supported.");
}

[[gnu::cold, gnu::noinline]] ErrorValue invalid_dtype_text(std::string_view text) {
  return ErrorValue::value_error("Unsupported or invalid data type: '" + std::string(text) + "'");
}

Result<PyRef> construct(PyTypeObject* cls, PyObject* args, PyObject* kwargs) {
  PyObject* bound[4];
  TRY(py::bind_tuple(kSignature, args, kwargs, bound));
  PyObject* data = bound[0];
  PyObject* dtype = bound[1] == Py_None ? nullptr : bound[1];
  PyObject* device = bound[2];

  std::string_view device_utf8 = "cpu";
  if (device != nullptr) {
    TRY_ASSIGN(device_utf8, py::noted(device_text(device), "device"));
  }
  bool requires_grad = false;
  if (bound[3] != nullptr) {
    TRY_ASSIGN(requires_grad, py::noted(requires_grad_value(bound[3]), "requires_grad"));
  }
  if (device != nullptr) {
    TRY_ASSIGN(const bool cpu, is_cpu(device, device_utf8));
    if (!cpu) return invalid_device();
  }

  TRY_ASSIGN(PyObject* strings, interned());
  // Without a dtype the elements are float32, named by NumPy's name for it.
  DType element_type = DType::F32;
  const char* text = kDefaultDtypeText;
  PyRef text_str;  // a given dtype's text, kept alive to the end
  if (dtype != nullptr) {
    TRY_ASSIGN(text_str, dtype_text(dtype, strings));
    TRY_ASSIGN(const std::string_view given, utf8_of(text_str.get()));
    const auto named = dtype_from_text(given);
    if (!named) return invalid_dtype_text(given);
    element_type = *named;
    // The str's own NUL-terminated UTF-8 buffer.
    text = given.data();
  }

  // Kept in its Result until it is stored: each move of a storage is a visit
  // of its variant.
  Result<CpuStorage> storage = storage_of(data, element_type, text, strings);
  if (!storage.ok()) return std::move(storage).error();

  std::optional<NodeId> node_id;
  if (requires_grad) {
    TRY_ASSIGN(node_id, autograd::push_leaf());
  }
  return wrap_tensor_as(cls, Tensor{node_id, make_storage(std::move(storage).value()), requires_grad});
}

}  // namespace

PyObject* tensor_new(PyTypeObject* cls, PyObject* args, PyObject* kwargs) noexcept {
  return py::object_frame([&] { return construct(cls, args, kwargs); });
}

}  // namespace pexal::tensor::api
