// ScalarOrTensor: an operand of an operator or a comparison, either a Python
// Tensor object or a number held as a 64-bit float; and the sizes that decide
// whether an operation is long enough to run detached from the interpreter.
#pragma once

#include <optional>

#include "python/py_ref.h"
#include "tensor/core/tensor.h"

namespace pexal::tensor::api {

struct ScalarOrTensor {
  enum class Kind : unsigned char { Tensor, Float };
  Kind kind;
  // Kind::Tensor: the operand object, kept alive by the interpreter for the
  // length of the slot call.
  PyObject* tensor = nullptr;
  // Kind::Float: the number.
  double value = 0.0;

  // The operand as a tensor or a number; nothing when it is neither (the
  // conversion's exception is discarded: the caller answers NotImplemented).
  static std::optional<ScalarOrTensor> convert(PyObject* obj) noexcept;
};

// A number operand alone (the reflected forms); nothing when it is none.
std::optional<double> number_operand(PyObject* obj) noexcept;

// Whether an element-wise operation of two storages (broadcasting) or of one
// is long enough to run detached from the interpreter.
bool long_elementwise(const CpuStorage& a, const CpuStorage& b);
bool long_elementwise(const CpuStorage& a) noexcept;

// The same for a batched matrix product.
bool long_matmul(const CpuStorage& a, const CpuStorage& b);

}  // namespace pexal::tensor::api
