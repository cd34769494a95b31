// Export of storages to new NumPy arrays.
#include "tensor/api/export.h"

#include <cstring>
#include <string>

#include "python/callout.h"
#include "python/errors.h"
#include "python/gil.h"
#include "python/numpy_api.h"

namespace pexal::tensor::api {

namespace {

namespace np = py::numpy;

// The elements of `a` in logical row-major order (last axis fastest).
template <typename T>
void copy_logical(const StridedArray<T>& a, T* dst) noexcept {
  const std::size_t nd = a.ndim();
  const T* src = a.first();
  // A zero-axis array holds exactly one element, at first().
  if (nd == 0) {
    *dst = *src;
    return;
  }
  // The last axis is copied in a tight loop, and the outer axes advance like an odometer on
  // `index`, with `offset` tracking the element where the next row starts.
  const std::uint64_t inner_len = a.shape[nd - 1];
  const std::int64_t inner_stride = a.strides[nd - 1];
  SmallVec<std::uint64_t> index(nd - 1, 0);
  std::int64_t offset = 0;
  for (;;) {
    const T* p = src + offset;
    for (std::uint64_t i = 0; i < inner_len; ++i, p += inner_stride) *dst++ = *p;
    std::size_t axis = nd - 1;
    // Carries from the innermost outer axis outward. When a counter reaches its length, it is
    // reset and its whole stride span is taken back off `offset`. For shape {2,3} and strides
    // {3,1}: rows start at offsets 0 and 3; the next carry takes offset to 6, resets it to 0 and
    // leaves axis 0.
    while (axis-- > 0) {
      offset += a.strides[axis];
      if (++index[axis] < a.shape[axis]) break;
      offset -= a.strides[axis] * static_cast<std::int64_t>(a.shape[axis]);
      index[axis] = 0;
    }
    // `axis` wraps to size_t(-1) only when every outer counter has wrapped, meaning every row has
    // been copied; a one-axis array ends after its single row.
    if (axis == static_cast<std::size_t>(-1)) return;
  }
}

[[gnu::cold, gnu::noinline]] ErrorValue too_many_axes(std::size_t nd) {
  return ErrorValue::abort("cannot export a tensor of " + std::to_string(nd) + " axes to NumPy: at most " +
                           std::to_string(np::kMaxExportAxes) + " are supported");
}

// NumPy refusing to make the array ends the call as aborted; running out of
// memory stays a MemoryError. An interrupt or exit raised while NumPy ran
// Python code is no refusal and is raised unchanged, as is one raised while
// getting the refusal's text.
[[gnu::cold, gnu::noinline]] ErrorValue creation_failed() {
  if (!py::error_is_exception() || PyErr_ExceptionMatches(PyExc_MemoryError)) return py::fetch_error();
  py::PyRef exc = py::PyRef::steal(py::callout::take_error());
  py::PyRef text = exc ? py::PyRef::steal(py::callout::str(exc.get())) : py::PyRef();
  const char* reason = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
  if (reason == nullptr && PyErr_Occurred()) {
    if (Status discarded = py::discard_error(); !discarded.ok()) return std::move(discarded).error();
  }
  return ErrorValue::abort(std::string("NumPy could not create the array: ") + (reason ? reason : "unknown error"));
}

template <typename T>
Result<py::PyRef> export_array(const np::Api& api, py::PyRef descr, const StridedArray<T>& a) {
  const std::size_t nd = a.ndim();
  // A one-axis contiguous layout is already row-major, so the column-major test is only made for
  // two or more axes.
  const bool block = is_row_major_contiguous(a.shape, a.strides) ||
                     (nd >= 2 && is_col_major_contiguous(a.shape, a.strides));
  SmallVec<np::npy_intp> dims(nd);
  for (std::size_t i = 0; i < nd; ++i) dims[i] = static_cast<np::npy_intp>(a.shape[i]);
  const std::uint64_t n = element_count(a.shape);

  if (block) {
    if (nd > np::kMaxExportAxes) return too_many_axes(nd);
    SmallVec<np::npy_intp> strides_bytes(nd);
    for (std::size_t i = 0; i < nd; ++i)
      strides_bytes[i] = static_cast<np::npy_intp>(a.strides[i] * static_cast<std::int64_t>(sizeof(T)));
    // release() hands the descriptor reference to NumPy's constructor, so `descr` owns nothing
    // afterwards, whether or not the call succeeds.
    PyObject* array = py::callout::numpy_call(api.new_from_descr, api.array_type, descr.release(),
                                              static_cast<int>(nd), dims.data(), strides_bytes.data(), nullptr, 0,
                                              nullptr);
    if (array == nullptr) return creation_failed();
    // With no elements there is nothing to copy, and the storage's memory is never read;
    // copy_logical below relies on this guard as well.
    if (n != 0) {
      char* data = np::fields(array)->data;
      py::Detached detached(n >= py::kDetachMinElements);
      // In a block layout the n elements lie contiguously from first(), and the byte strides
      // passed above make NumPy read them in that same order.
      std::memcpy(data, a.first(), n * sizeof(T));
    }
    return py::PyRef::steal(array);
  }

  // Without strides, NumPy lays out a row-major array, which copy_logical fills in logical order.
  PyObject* array = py::callout::numpy_call(api.new_from_descr, api.array_type, descr.release(),
                                            static_cast<int>(nd), dims.data(), nullptr, nullptr, 0, nullptr);
  if (array == nullptr) return creation_failed();
  if (n != 0) {
    T* data = reinterpret_cast<T*>(np::fields(array)->data);
    py::Detached detached(n >= py::kDetachMinElements);
    copy_logical(a, data);
  }
  return py::PyRef::steal(array);
}

}  // namespace

Result<py::PyRef> storage_to_numpy(const CpuStorage& storage) {
  TRY_ASSIGN(const np::Api* api, np::api());
  TRY_ASSIGN(py::PyRef descr, np::descr_for(*api, storage.dtype()));
  // visit_dtype picks the element type T from the storage's dtype. The descriptor was made
  // beforehand from the same dtype, so it matches T.
  return visit_dtype(storage.dtype(), [&](auto tag) -> Result<py::PyRef> {
    using T = typename decltype(tag)::type;
    return export_array<T>(*api, std::move(descr), storage.array<T>());
  });
}

}  // namespace pexal::tensor::api
