// Storage: one immutable CpuStorage shared by tensors and tape nodes through an
// atomic reference count (std::shared_ptr's count: relaxed increments,
// release decrements, an acquire fence before the data is freed).
#pragma once

#include <memory>

#include "engine/cpu/storage/cpu_storage.h"

namespace pexal {

using Storage = std::shared_ptr<const CpuStorage>;

inline Storage make_storage(CpuStorage s) { return std::make_shared<const CpuStorage>(std::move(s)); }

}  // namespace pexal
