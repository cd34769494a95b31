// The constructor's shortcut for the commonest data: lists and tuples of
// Python numbers, read straight into a float32 storage instead of through a
// NumPy array made only to be copied.
#pragma once

#include <optional>

#include "engine/cpu/storage/cpu_storage.h"
#include "python/py_ref.h"

namespace pexal::tensor::api {

// What numpy.array(data, dtype=float32) makes of `data`, when `data` is a
// list or tuple, nested to equal lengths (at most 32 deep, no level empty),
// of exact Python floats and ints: NumPy converts each number to a double,
// as float() does, and rounds that to binary32, and so does this. Anything
// else, a number that float() or binary32 cannot hold (NumPy raises or
// warns), or a storage that cannot be allocated, gives nullopt: the data are
// then NumPy's to convert, and its errors are the ones raised. Runs no Python
// code and leaves no exception set.
std::optional<CpuStorage> numbers_as_float32(PyObject* data);

}  // namespace pexal::tensor::api
