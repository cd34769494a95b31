// Where the running interpreter finds the Python package that ships the BLAS
// library, worked out as the module is imported, and again before a product
// while none has been found, on a thread attached to the interpreter; the
// library itself loads at the first product that needs it.
#pragma once

#include "base/result.h"
#include "tensor/core/tensor.h"

namespace pexal::tensor::api {

// Names the library inside the package that `import` would find, however the
// package and the extension are laid out on sys.path. Finds nothing, and so
// leaves the first product to report the package missing, when no package of
// that name is installed (a namespace package of that name, which `import`
// makes of directories without an __init__.py, is none) or sys.modules holds
// None for the name; fails only when the search itself raises.
Status locate_blas_library();

// Before `a @ b`, while the thread is attached and outside the library's
// gate: when the product may reach the library and no file has been named
// yet, looks for the package once more, since it may have been installed
// after pexal was imported. One atomic load once a file is named. A search
// that fails with an `Exception` (a finder's) counts as finding nothing, so
// the product fails, if it needs the library, with the error that names the
// package, as it did before; an interrupt or exit is raised. Backward passes
// search nothing: their products have the sizes of the forward products
// made, through `@`, before them.
Status locate_blas_library_before_matmul(const Tensor& a, const Tensor& b);

}  // namespace pexal::tensor::api
