// nn.init_submodule: builds the submodules "nn" and "functional" with `relu`.
#pragma once

#include "base/result.h"
#include "python/py_ref.h"

namespace pexal::nn {

// Adds "nn" (holding "functional", holding `relu`) to `parent`.
Status init_submodule(PyObject* parent);

}  // namespace pexal::nn
