// Where the running interpreter finds the Python package that ships the BLAS
// library, worked out as the module is imported, on a thread attached to the
// interpreter; the library itself loads at the first product that needs it.
#pragma once

#include "base/result.h"

namespace pexal::tensor::api {

// Names the library inside the package that `import` would find, however the
// package and the extension are laid out on sys.path. Finds nothing, and so
// leaves the first product to report the package missing, when no package of
// that name is installed; fails only when the search itself raises.
Status locate_blas_library();

}  // namespace pexal::tensor::api
