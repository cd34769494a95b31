// Tensor: a node id on the recording thread's tape, a shared immutable storage,
// and whether it takes part in differentiation. Every operation builds a new
// Tensor; differentiable ones record on the calling thread's tape first.
#pragma once

#include <cstdint>
#include <optional>

#include "autograd/node_id.h"
#include "base/result.h"
#include "tensor/storage/storage.h"

namespace pexal {

class Tensor {
 public:
  std::optional<NodeId> node_id;
  Storage storage;
  bool requires_grad = false;

  // A tensor that records nothing.
  static Tensor constant(Storage storage) { return Tensor{std::nullopt, std::move(storage), false}; }

  // Differentiable arithmetic (recorded when an operand requires gradients).
  static Result<Tensor> add(const Tensor& a, const Tensor& b);
  static Result<Tensor> sub(const Tensor& a, const Tensor& b);
  static Result<Tensor> mul(const Tensor& a, const Tensor& b);
  static Result<Tensor> div(const Tensor& a, const Tensor& b);
  static Result<Tensor> matmul(const Tensor& a, const Tensor& b);
  Result<Tensor> scalar_add(float x) const;
  Result<Tensor> scalar_sub(float x) const;
  Result<Tensor> scalar_mul(float x) const;
  Result<Tensor> scalar_div(float x) const;
  Result<Tensor> relu() const;

  // Shape operations (recorded) and fills (never recorded).
  Result<Tensor> reshape(const Shape& shape) const;
  Result<Tensor> transpose(std::uint64_t dim0, std::uint64_t dim1) const;
  Result<Tensor> zeros_like() const;
  Result<Tensor> ones_like() const;

  // Logical operations of Bool tensors (never recorded).
  static Result<Tensor> logical_and(const Tensor& a, const Tensor& b);
  static Result<Tensor> logical_or(const Tensor& a, const Tensor& b);
  static Result<Tensor> logical_xor(const Tensor& a, const Tensor& b);
  Result<Tensor> logical_not() const;

  // Comparisons (never recorded; Bool results).
  static Result<Tensor> eq(const Tensor& a, const Tensor& b);
  static Result<Tensor> ge(const Tensor& a, const Tensor& b);
  static Result<Tensor> gt(const Tensor& a, const Tensor& b);
  static Result<Tensor> le(const Tensor& a, const Tensor& b);
  static Result<Tensor> lt(const Tensor& a, const Tensor& b);
  Result<Tensor> scalar_eq(float x) const;
  Result<Tensor> scalar_ge(float x) const;
  Result<Tensor> scalar_gt(float x) const;
  Result<Tensor> scalar_le(float x) const;
  Result<Tensor> scalar_lt(float x) const;
};

}  // namespace pexal
