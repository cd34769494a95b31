// nn.functional.relu: every element not greater than zero becomes +0; records
// its node first when the input requires gradients.
#include "nn/functional/relu.h"

#include "python/args.h"
#include "python/errors.h"
#include "python/frame.h"
#include "python/gil.h"
#include "tensor/api/detach_sizes.h"
#include "tensor/api/py_tensor.h"

namespace pexal::nn::functional {

namespace {

using py::PyRef;
using tensor::api::TensorBorrow;

constexpr const char* kNames[] = {"py_tensor"};
constexpr py::Signature kSignature{"relu()", kNames, 1, 1};

PyObject* relu(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return py::object_frame([&]() -> Result<PyRef> {
    PyObject* bound[1];
    TRY(py::bind_fastcall(kSignature, args, nargs, kwnames, bound));
    PyObject* input = bound[0];
    if (!tensor::api::is_tensor(input))
      return py::with_note(py::not_an_instance(input, "Tensor"), "py_tensor");
    TensorBorrow t(input);
    if (!t.held()) return ErrorValue::abort("relu: the tensor is exclusively borrowed");
    return tensor::api::wrap(
        py::run_detached(tensor::api::long_elementwise(*t->storage), [&] { return t->relu(); }));
  });
}

// Not METH_STATIC: the interpreter hides the self of a static function, and
// `relu.__self__` is the module "functional".
PyMethodDef g_relu = {
    "relu",
    reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(relu)),
    METH_FASTCALL | METH_KEYWORDS,
    "relu(py_tensor)\n--\n\n",
};

}  // namespace

PyMethodDef* relu_definition() noexcept { return &g_relu; }

}  // namespace pexal::nn::functional
