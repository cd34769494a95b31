// The hook that Python runs before each fork it makes (os.register_at_fork),
// which lets a load of the BLAS library under way in another thread finish.
#pragma once

#include "base/result.h"

namespace pexal::tensor::api {

// Registers the hook with the interpreter's os module, once per process: a
// later call (the module executed again) registers nothing.
Status register_fork_hook();

}  // namespace pexal::tensor::api
