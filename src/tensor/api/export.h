// storage_to_numpy: a new NumPy array holding a copy of a storage's elements.
#pragma once

#include "engine/cpu/storage/cpu_storage.h"
#include "python/py_ref.h"

namespace pexal::tensor::api {

// Same shape and element type; row-major and column-major storages keep
// their memory order (one block copy), any other layout comes out row-major.
Result<py::PyRef> storage_to_numpy(const CpuStorage& storage);

}  // namespace pexal::tensor::api
