#include "tensor/api/number_list.h"

#include <cmath>
#include <cstddef>

#include "python/callout.h"

namespace pexal::tensor::api {

namespace {

using py::PyRef;

// NumPy allows 64 axes; deeper data, rare as they are, are left to it.
constexpr std::size_t kMaxDepth = 32;

bool is_sequence(PyObject* obj) noexcept { return PyList_CheckExact(obj) || PyTuple_CheckExact(obj); }

Py_ssize_t length_of(PyObject* seq) noexcept {
  return PyList_CheckExact(seq) ? PyList_GET_SIZE(seq) : PyTuple_GET_SIZE(seq);
}

// The binary32 value NumPy stores for `x`: float(x) rounded once more. False
// when `x` is not an exact float or int, when float(x) would raise (an int
// beyond a double's range) and when a finite value overflows binary32 (NumPy
// warns of that).
bool number_value(PyObject* x, float* out) noexcept {
  double d;
  if (PyFloat_CheckExact(x)) {
    d = PyFloat_AS_DOUBLE(x);
  } else if (PyLong_CheckExact(x)) {
    d = PyLong_AsDouble(x);
    if (d == -1.0 && PyErr_Occurred()) {
      py::callout::clear_error();  // an OverflowError of our own asking
      return false;
    }
  } else {
    return false;
  }
  const float f = static_cast<float>(d);
  if (std::isinf(f) && !std::isinf(d)) return false;
  *out = f;
  return true;
}

// The first item of a non-empty sequence, or null if a list was emptied
// meanwhile by another thread.
PyRef first_item(PyObject* seq) noexcept {
  if (PyTuple_CheckExact(seq)) return PyRef::borrow(PyTuple_GET_ITEM(seq, 0));
  PyRef item = PyRef::steal(PyList_GetItemRef(seq, 0));
  if (!item) py::callout::clear_error();  // the IndexError of an emptied list
  return item;
}

// The lengths met going down the first items, outermost first; nullopt when
// a level is empty or the nesting is deeper than kMaxDepth. Every other item
// is held to these lengths as it is read.
std::optional<Shape> shape_of(PyObject* data) {
  Shape shape;
  PyRef level = PyRef::borrow(data);
  while (is_sequence(level.get())) {
    const Py_ssize_t n = length_of(level.get());
    if (n == 0 || shape.size() == kMaxDepth) return std::nullopt;
    shape.push_back(static_cast<std::uint64_t>(n));
    level = first_item(level.get());
    if (!level) return std::nullopt;
  }
  return shape;
}

// Reads the numbers in row-major order into `out`, checking every level's
// length and every number's type on the way.
class Reader {
 public:
  Reader(const Shape& shape, float* out) noexcept : shape_(shape), out_(out) {}

  bool read(PyObject* seq, std::size_t depth) noexcept {
    if (PyTuple_CheckExact(seq)) return read_items(seq, depth);
    if (!PyList_CheckExact(seq)) return false;
    // Without a global lock another thread may change the list meanwhile:
    // its items are read under the list's own lock (no lock with one).
    bool ok = false;
    Py_BEGIN_CRITICAL_SECTION(seq);
    ok = read_items(seq, depth);
    Py_END_CRITICAL_SECTION();
    return ok;
  }

 private:
  bool read_items(PyObject* seq, std::size_t depth) noexcept {
    const auto n = static_cast<Py_ssize_t>(shape_[depth]);
    const bool innermost = depth + 1 == shape_.size();
    for (Py_ssize_t i = 0; i < n; ++i) {
      // Waiting for an inner list's lock lets go of the outer ones, so the
      // length is checked again for every item.
      if (length_of(seq) != n) return false;
      PyObject* item = PyList_CheckExact(seq) ? PyList_GET_ITEM(seq, i) : PyTuple_GET_ITEM(seq, i);
      if (innermost) {
        if (!number_value(item, out_++)) return false;
      } else {
        // Held, so that the item outlives its removal from a list meanwhile.
        const PyRef inner = PyRef::borrow(item);
        if (!is_sequence(inner.get()) || !read(inner.get(), depth + 1)) return false;
      }
    }
    return true;
  }

  const Shape& shape_;
  float* out_;
};

}  // namespace

std::optional<CpuStorage> numbers_as_float32(PyObject* data) {
  if (!is_sequence(data)) return std::nullopt;
  std::optional<Shape> shape = shape_of(data);
  if (!shape) return std::nullopt;
  auto made = StridedArray<float>::row_major(std::move(*shape));
  if (!made.ok()) return std::nullopt;
  StridedArray<float> out = std::move(made).value();
  Reader reader(out.shape, out.buffer.data());
  if (!reader.read(data, 0)) return std::nullopt;
  return CpuStorage(std::move(out));
}

}  // namespace pexal::tensor::api
