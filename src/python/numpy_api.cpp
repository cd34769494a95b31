// Loading NumPy's C interface from its capsule, and the element descriptors.
#include "python/numpy_api.h"

#include <atomic>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <string>

#include "python/callout.h"
#include "python/errors.h"

namespace pexal::py::numpy {

namespace {

// Positions in the `_ARRAY_API` table.
enum ApiSlot : int {
  kSlotNDArrayCVersion = 0,
  kSlotArrayType = 2,
  kSlotDescrFromType = 45,
  kSlotNewFromDescr = 94,
  kSlotDescrConverter2 = 175,
  kSlotEquivTypes = 182,
};
// The oldest ABI whose table holds every slot above (NumPy 1.x).
constexpr unsigned kMinAbiVersion = 0x01000009;

// Both are published once and kept for the rest of the process. No lock of
// ours is held while they are made: making them runs Python code (imports,
// and whatever import hooks or finalizers run meanwhile), which may wait on
// other threads, be stopped by the interpreter's exit, or be cut off by a
// fork. Threads that race each make their own; the first one published is
// the one every thread uses, and the others are dropped.
std::atomic<const Api*> g_loaded{nullptr};
std::atomic<PyObject*> g_bfloat16{nullptr};

// The major version of the installed NumPy.
Result<long> numpy_major_version() {
  PyRef numpy = PyRef::steal(callout::import("numpy"));
  if (!numpy) return fetch_error();
  PyRef version = PyRef::steal(callout::get_attr(numpy.get(), "__version__"));
  if (!version) return fetch_error();
  const char* text = PyUnicode_AsUTF8(version.get());
  if (text == nullptr) return fetch_error();
  return std::strtol(text, nullptr, 10);
}

// The interface as one thread finds it; its references are its own until it
// is published.
struct Loaded {
  Api api{};
  PyRef capsule;
  PyRef array;
};

Result<std::unique_ptr<Loaded>> load() {
  TRY_ASSIGN(const long major, numpy_major_version());
  // NumPy 2 moved its internals from numpy.core to numpy._core.
  const char* module_name = major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray";
  PyRef module = PyRef::steal(callout::import(module_name));
  if (!module) return fetch_error();
  PyRef capsule = PyRef::steal(callout::get_attr(module.get(), "_ARRAY_API"));
  if (!capsule) return fetch_error();
  if (!PyCapsule_CheckExact(capsule.get()))
    return ErrorValue::runtime_error(std::string(module_name) + "._ARRAY_API is not a capsule");
  auto** table = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
  if (table == nullptr) return fetch_error();
  const auto abi_version = reinterpret_cast<unsigned (*)()>(table[kSlotNDArrayCVersion])();
  if (abi_version < kMinAbiVersion)
    return ErrorValue::runtime_error("the installed NumPy's C interface is too old (ABI version " +
                                     std::to_string(abi_version) + ")");
  auto loaded = std::make_unique<Loaded>();
  Api& api = loaded->api;
  api.array_type = static_cast<PyTypeObject*>(table[kSlotArrayType]);
  api.descr_from_type = reinterpret_cast<decltype(api.descr_from_type)>(table[kSlotDescrFromType]);
  api.new_from_descr = reinterpret_cast<decltype(api.new_from_descr)>(table[kSlotNewFromDescr]);
  api.descr_converter2 = reinterpret_cast<decltype(api.descr_converter2)>(table[kSlotDescrConverter2]);
  api.equiv_types = reinterpret_cast<decltype(api.equiv_types)>(table[kSlotEquivTypes]);
  api.major_version = major;
  PyRef array = PyRef::steal(callout::get_attr(module.get(), "array"));
  if (!array) return fetch_error();
  if (PyCFunction_Check(array.get())) {
    api.array_function = array.get();
    loaded->array = std::move(array);
  }
  // The table lives inside NumPy's extension, which stays loaded while the
  // capsule does.
  loaded->capsule = std::move(capsule);
  return loaded;
}

Result<PyRef> bfloat16_descr(const Api& api) {
  if (PyObject* d = g_bfloat16.load(std::memory_order_acquire)) return PyRef::borrow(d);
  PyRef name = PyRef::steal(PyUnicode_FromString("bfloat16"));
  if (!name) return fetch_error();
  PyObject* descr = nullptr;
  const int converted = callout::numpy_call(api.descr_converter2, name.get(), &descr);
  if (!converted || descr == nullptr) {
    // A failed lookup stores nothing, so a later call tries again. A missing
    // type fails with an Exception; an interrupt or exit while the lookup ran
    // Python code (a hook, a key of NumPy's table of type names) is not a
    // missing type and is raised unchanged.
    if (PyErr_Occurred() && !error_is_exception()) return fetch_error();
    PyRef exc = PyRef::steal(callout::take_error());
    PyRef text = exc ? PyRef::steal(callout::str(exc.get())) : PyRef();
    const char* reason = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    // Without its text the reason is left out; an interrupt or exit raised
    // while getting the text is not.
    if (reason == nullptr && PyErr_Occurred()) TRY(discard_error());
    return ErrorValue::abort(
        std::string("exporting a bfloat16 tensor needs a package that provides a \"bfloat16\" data type for "
                    "NumPy (such as ml_dtypes, imported first): ") +
        (reason != nullptr ? reason : "the lookup failed"));
  }
  PyRef made = PyRef::steal(descr);
  PyObject* expected = nullptr;
  if (g_bfloat16.compare_exchange_strong(expected, made.get(), std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
    (void)made.release();  // kept for the process
    return PyRef::borrow(descr);
  }
  return PyRef::borrow(expected);  // another thread's, published first
}

}  // namespace

Result<const Api*> api() {
  if (const Api* a = g_loaded.load(std::memory_order_acquire)) return a;
  TRY_ASSIGN(std::unique_ptr<Loaded> loaded, load());
  const Api* expected = nullptr;
  if (g_loaded.compare_exchange_strong(expected, &loaded->api, std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
    // Published: kept, with its references, for the rest of the process.
    return &loaded.release()->api;
  }
  return expected;  // another thread's, published first; ours is dropped
}

const Api* loaded_api() noexcept { return g_loaded.load(std::memory_order_acquire); }

// NumPy's built-in type number of each element type, by DType; bfloat16 has
// none and is looked up by name.
constexpr int kNoTypeNumber = -1;
constexpr int kTypeNumber[] = {kHalf, kNoTypeNumber, kFloat, kBool};
static_assert(std::size(kTypeNumber) == kDTypeCount, "one entry per DType");

Result<PyRef> descr_for(const Api& api, DType dtype) {
  const int number = kTypeNumber[static_cast<std::size_t>(dtype)];
  if (number == kNoTypeNumber) return bfloat16_descr(api);
  PyObject* descr = api.descr_from_type(number);
  if (descr == nullptr) return fetch_error();
  return PyRef::steal(descr);
}

}  // namespace pexal::py::numpy
