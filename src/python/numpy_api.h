// The few entries of NumPy's C interface that the module uses, reached through
// the `_ARRAY_API` capsule and loaded once per process on first need. The
// table positions and the array layout below are the same in NumPy 1.x and 2.x.
#pragma once

#include "base/result.h"
#include "python/py_ref.h"
#include "tensor/storage/dtype.h"

namespace pexal::py::numpy {

using npy_intp = Py_ssize_t;

// The leading fields of every NumPy array object.
struct ArrayFields {
  PyObject_HEAD
  char* data;
  int nd;
  npy_intp* dimensions;
  npy_intp* strides;  // in bytes
  PyObject* base;
  PyObject* descr;
  int flags;
};

inline constexpr int kCContiguous = 0x0001;
inline constexpr int kOwnData = 0x0004;
inline constexpr int kMaxExportAxes = 32;

enum TypeNumber : int { kBool = 0, kFloat = 11, kHalf = 23 };

struct Api {
  PyTypeObject* array_type;
  PyObject* (*descr_from_type)(int type_number);
  // Steals `descr`.
  PyObject* (*new_from_descr)(PyTypeObject* subtype, PyObject* descr, int nd, const npy_intp* dims,
                              const npy_intp* strides_bytes, void* data, int flags, PyObject* obj);
  int (*descr_converter2)(PyObject* obj, PyObject** descr);
  unsigned char (*equiv_types)(PyObject* a, PyObject* b);
  // The major version of `numpy.__version__`.
  long major_version;
  // NumPy's own `array` function (the one `numpy.array` names unless it has
  // been replaced), or null if NumPy's module offers no built-in one.
  PyObject* array_function;
};

// The interface, loaded on the first call in the process (importing NumPy if
// needed); the loading error otherwise. Later calls are one acquire load.
Result<const Api*> api();

// The interface if an earlier call of api() has loaded it, else null. Loads
// nothing and runs no Python code.
const Api* loaded_api() noexcept;

// The array element descriptor of `dtype` (a new reference). "bfloat16" is
// resolved by name once per process; it needs a package that registers it.
Result<PyRef> descr_for(const Api& api, DType dtype);

inline ArrayFields* fields(PyObject* array) { return reinterpret_cast<ArrayFields*>(array); }

}  // namespace pexal::py::numpy
