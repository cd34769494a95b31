// CpuStorage::from_numpy: a new row-major storage copied from a NumPy array.
#include <cstring>
#include <string>

#include "engine/cpu/storage/cpu_storage.h"
#include "python/dtype_text.h"
#include "python/errors.h"
#include "python/gil.h"
#include "python/numpy_api.h"

namespace pexal {

namespace {

namespace np = py::numpy;

[[gnu::cold, gnu::noinline]] ErrorValue unsupported_dtype_text(const char* dtype_text) {
  std::string m = "Unsupported data type '";
  m.append(dtype_text).append("'. Only float32, float16, bfloat16, and bool are supported.");
  return ErrorValue::type_error(std::move(m));
}

[[gnu::cold, gnu::noinline]] ErrorValue shape_overflow() {
  return ErrorValue::value_error("Shape mismatch: ShapeError/Overflow: arithmetic overflow");
}

// Element bits are copied unchanged, except that bool keeps only 0 and 1:
// NumPy can hold other bytes in a bool array, and every bool storage holds
// exactly 0 or 1.
template <typename T>
inline T load_element(const char* p) noexcept {
  if constexpr (std::is_same_v<T, bool>) {
    return *reinterpret_cast<const unsigned char*>(p) != 0;
  } else {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return v;
  }
}

template <typename T>
void copy_flat(const char* src, T* dst, std::uint64_t n) noexcept {
  if constexpr (std::is_same_v<T, bool>) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(src);
    for (std::uint64_t i = 0; i < n; ++i) dst[i] = bytes[i] != 0;
  } else {
    std::memcpy(dst, src, n * sizeof(T));
  }
}

// Walks the array in logical row-major order (last axis fastest) through its
// byte strides, negative ones included, so a reversed view comes out in its
// own logical order.
template <typename T>
void copy_strided(const char* src, int nd, const np::npy_intp* dims, const np::npy_intp* strides_bytes,
                  T* dst) noexcept {
  const np::npy_intp inner_len = dims[nd - 1];
  const np::npy_intp inner_stride = strides_bytes[nd - 1];
  SmallVec<np::npy_intp> index(static_cast<std::size_t>(nd - 1), 0);
  std::ptrdiff_t offset = 0;
  for (;;) {
    const char* p = src + offset;
    for (np::npy_intp i = 0; i < inner_len; ++i, p += inner_stride) *dst++ = load_element<T>(p);
    int axis = nd - 2;
    for (; axis >= 0; --axis) {
      offset += strides_bytes[axis];
      if (++index[axis] < dims[axis]) break;
      offset -= strides_bytes[axis] * dims[axis];
      index[axis] = 0;
    }
    if (axis < 0) return;
  }
}

// An array that only the calling thread can reach: it owns its memory, no
// other array views it, and the caller holds the only reference (as with an
// array NumPy has just made from a list, or converted). One that others may
// hold, the caller's own array passed through numpy.array unchanged among
// them, is not.
[[maybe_unused]] bool private_to_caller(PyObject* obj, const np::ArrayFields& a) noexcept {
  return (a.flags & np::kOwnData) != 0 && a.base == nullptr && Py_REFCNT(obj) == 1;
}

template <typename T>
Result<StridedArray<T>> import_array([[maybe_unused]] PyObject* obj, const np::ArrayFields& a, Shape shape) {
  TRY_ASSIGN(StridedArray<T> out, StridedArray<T>::row_major(std::move(shape)));
  const std::uint64_t n = out.size();
  if (n == 0) return out;
  // Element bits are read with memcpy, so a misaligned block (a view NumPy
  // hands back unchanged) is copied like any other.
  const bool c_contiguous = (a.flags & np::kCContiguous) != 0;
  // A long copy runs detached from the interpreter when that cannot let
  // another thread change the elements under it: when the array is private
  // to the caller. An array others may hold is copied attached, so that with
  // a global lock no other Python thread writes it midway and the storage is
  // one consistent snapshot. Without a global lock attachment excludes no
  // one, and the copy detaches as NumPy's own copies do.
#ifdef Py_GIL_DISABLED
  const bool may_detach = true;
#else
  const bool may_detach = private_to_caller(obj, a);
#endif
  py::Detached detached(may_detach && n >= py::kDetachMinElements);
  if (c_contiguous)
    copy_flat(a.data, out.buffer.data(), n);
  else
    copy_strided(a.data, a.nd, a.dimensions, a.strides, out.buffer.data());
  return out;
}

}  // namespace

Result<CpuStorage> CpuStorage::from_numpy(PyObject* obj, const char* dtype_text) {
  TRY_ASSIGN(const np::Api* api, np::api());
  if (!PyObject_TypeCheck(obj, api->array_type))
    return py::not_an_instance(obj, py::type_qualname(api->array_type).c_str());
  const np::ArrayFields& a = *np::fields(obj);
  Shape shape(a.dimensions, a.dimensions + a.nd);

  const auto dtype = dtype_from_text(dtype_text);
  if (!dtype) return unsupported_dtype_text(dtype_text);
  TRY_ASSIGN(py::PyRef expected, np::descr_for(*api, *dtype));
  if (a.descr != expected.get() && !api->equiv_types(a.descr, expected.get())) {
    // The array's own type, then NumPy's array type ("'ndarray' ... 'ndarray'").
    return py::not_an_instance(obj, py::type_qualname(api->array_type).c_str());
  }
  // NumPy allows a zero-length axis beside lengths whose product no index
  // could reach.
  if (!checked_nonzero_product(shape)) return shape_overflow();

  return visit_dtype(*dtype, [&](auto tag) -> Result<CpuStorage> {
    using T = typename decltype(tag)::type;
    return to_storage(import_array<T>(obj, a, std::move(shape)));
  });
}

}  // namespace pexal
