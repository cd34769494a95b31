// Argument binding by position and keyword with the interpreter-style
// TypeError texts, and the conversions of bound arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "base/result.h"
#include "engine/cpu/strided/shape.h"
#include "python/py_ref.h"

namespace pexal::py {

// The parameters of an entry, all positional-or-keyword; the first
// `required` have no default.
struct Signature {
  const char* full_name;  // "Tensor.reshape()", "relu()"
  const char* const* names;
  std::size_t count;
  std::size_t required;
};

// Binds into `out` (Signature::count borrowed slots, null where absent).
// Positional arguments first (a surplus is reported at once), then keywords in
// the order passed (the first bad one is reported), missing ones last.
Status bind_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                     PyObject** out);
// The same for a tuple and an optional dict (the constructor's convention).
Status bind_tuple(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** out);

// An unsigned 64-bit value from an int or an object with __index__; the
// interpreter's TypeError or OverflowError otherwise.
Result<std::uint64_t> to_u64(PyObject* obj);

// A list of axis lengths from a sequence of integers (a str is refused).
Result<Shape> to_shape(PyObject* obj);

// A 64-bit float from anything the interpreter converts to one (float, int,
// bool, NumPy scalars, __float__ or __index__); the conversion's exception
// otherwise (an int beyond the double range raises OverflowError).
Result<double> to_number(PyObject* obj);

}  // namespace pexal::py
