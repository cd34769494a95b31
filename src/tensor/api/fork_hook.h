// The hooks that Python runs around each fork it makes (os.register_at_fork),
// which let a load of the BLAS library under way in another thread finish
// before the fork, and keep another from beginning until it is over.
#pragma once

#include "base/result.h"

namespace pexal::tensor::api {

// Registers the hooks with the interpreter's os module, once per process: a
// later call (the module executed again) registers nothing.
Status register_fork_hook();

}  // namespace pexal::tensor::api
