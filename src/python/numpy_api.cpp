// Loading NumPy's C interface from its capsule, and the element descriptors.
#include "python/numpy_api.h"

#include <atomic>
#include <cstdlib>
#include <iterator>
#include <string>

#include "python/errors.h"
#include "python/interpreter_call.h"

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

Api g_api;
std::atomic<const Api*> g_loaded{nullptr};
PyMutex g_load_lock{};

std::atomic<PyObject*> g_bfloat16{nullptr};
PyMutex g_bfloat16_lock{};

// The major version of the installed NumPy.
Result<long> numpy_major_version() {
  PyRef numpy = PyRef::steal(interpreter_call([] { return PyImport_ImportModule("numpy"); }));
  if (!numpy) return fetch_error();
  PyRef version =
      PyRef::steal(interpreter_call([&numpy] { return PyObject_GetAttrString(numpy.get(), "__version__"); }));
  if (!version) return fetch_error();
  const char* text = PyUnicode_AsUTF8(version.get());
  if (text == nullptr) return fetch_error();
  return std::strtol(text, nullptr, 10);
}

Result<const Api*> load() {
  TRY_ASSIGN(const long major, numpy_major_version());
  // NumPy 2 moved its internals from numpy.core to numpy._core.
  const char* module_name = major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray";
  PyRef module = PyRef::steal(interpreter_call([=] { return PyImport_ImportModule(module_name); }));
  if (!module) return fetch_error();
  PyRef capsule =
      PyRef::steal(interpreter_call([&module] { return PyObject_GetAttrString(module.get(), "_ARRAY_API"); }));
  if (!capsule) return fetch_error();
  if (!PyCapsule_CheckExact(capsule.get()))
    return ErrorValue::runtime_error(std::string(module_name) + "._ARRAY_API is not a capsule");
  auto** table = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
  if (table == nullptr) return fetch_error();
  const auto abi_version = reinterpret_cast<unsigned (*)()>(table[kSlotNDArrayCVersion])();
  if (abi_version < kMinAbiVersion)
    return ErrorValue::runtime_error("the installed NumPy's C interface is too old (ABI version " +
                                     std::to_string(abi_version) + ")");
  g_api.array_type = static_cast<PyTypeObject*>(table[kSlotArrayType]);
  g_api.descr_from_type = reinterpret_cast<decltype(g_api.descr_from_type)>(table[kSlotDescrFromType]);
  g_api.new_from_descr = reinterpret_cast<decltype(g_api.new_from_descr)>(table[kSlotNewFromDescr]);
  g_api.descr_converter2 = reinterpret_cast<decltype(g_api.descr_converter2)>(table[kSlotDescrConverter2]);
  g_api.equiv_types = reinterpret_cast<decltype(g_api.equiv_types)>(table[kSlotEquivTypes]);
  g_api.major_version = major;
  PyRef array = PyRef::steal(interpreter_call([&module] { return PyObject_GetAttrString(module.get(), "array"); }));
  if (!array) return fetch_error();
  // Kept for the rest of the process, as NumPy's module is.
  g_api.array_function = PyCFunction_Check(array.get()) ? array.release() : nullptr;
  // The table lives inside NumPy's extension, which stays loaded for the
  // rest of the process; the capsule reference is kept with it.
  (void)capsule.release();
  return &g_api;
}

// Releases the lock on every path (PyMutex_Lock detaches while it waits, so
// a waiting thread never holds up the thread that is loading, and attaches
// again when it has the lock).
class Locked {
 public:
  explicit Locked(PyMutex& m) noexcept : m_(m) {
    interpreter_call([&m] { PyMutex_Lock(&m); });
  }
  ~Locked() { PyMutex_Unlock(&m_); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  PyMutex& m_;
};

Result<PyRef> bfloat16_descr(const Api& api) {
  if (PyObject* d = g_bfloat16.load(std::memory_order_acquire)) return PyRef::borrow(d);
  Locked lock(g_bfloat16_lock);
  if (PyObject* d = g_bfloat16.load(std::memory_order_acquire)) return PyRef::borrow(d);
  PyRef name = PyRef::steal(PyUnicode_FromString("bfloat16"));
  if (!name) return fetch_error();
  PyObject* descr = nullptr;
  const int converted = interpreter_call([&] { return api.descr_converter2(name.get(), &descr); });
  if (!converted || descr == nullptr) {
    // A failed lookup stores nothing, so a later call tries again.
    PyRef exc = PyRef::steal(PyErr_GetRaisedException());
    PyRef text = exc ? PyRef::steal(interpreter_call([&exc] { return PyObject_Str(exc.get()); })) : PyRef();
    const char* reason = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    if (reason == nullptr) PyErr_Clear();
    return ErrorValue::abort(
        std::string("exporting a bfloat16 tensor needs a package that provides a \"bfloat16\" data type for "
                    "NumPy (such as ml_dtypes, imported first): ") +
        (reason != nullptr ? reason : "the lookup failed"));
  }
  g_bfloat16.store(descr, std::memory_order_release);  // kept for the process
  return PyRef::borrow(descr);
}

}  // namespace

Result<const Api*> api() {
  if (const Api* a = g_loaded.load(std::memory_order_acquire)) return a;
  Locked lock(g_load_lock);
  if (const Api* a = g_loaded.load(std::memory_order_acquire)) return a;
  TRY_ASSIGN(const Api* a, load());
  g_loaded.store(a, std::memory_order_release);
  return a;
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
