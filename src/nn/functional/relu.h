// nn.functional.relu(py_tensor): the function definition.
#pragma once

#include "python/py_ref.h"

namespace pexal::nn::functional {

// The definition of `relu`, alive for the whole process.
PyMethodDef* relu_definition() noexcept;

}  // namespace pexal::nn::functional
