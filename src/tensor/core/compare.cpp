// Comparisons of tensors: Bool results outside differentiation. They never
// touch the tape, whatever their operands, and never require gradients.
#include "tensor/core/tensor.h"

namespace pexal {

namespace {

// A storage failure is passed through unchanged. A success becomes a constant, with no node id and
// requires_grad false, so the Bool result stays outside any graph even when an operand requires
// gradients.
Result<Tensor> constant_of(Result<CpuStorage> compared) {
  if (!compared.ok()) return std::move(compared).error();
  return Tensor::constant(make_storage(std::move(compared).value()));
}

}  // namespace

// The storage compares element by element and checks that the operands agree; its error, if any,
// comes back as the result.
Result<Tensor> Tensor::eq(const Tensor& a, const Tensor& b) { return constant_of(a.storage->eq(*b.storage)); }
Result<Tensor> Tensor::ge(const Tensor& a, const Tensor& b) { return constant_of(a.storage->ge(*b.storage)); }
Result<Tensor> Tensor::gt(const Tensor& a, const Tensor& b) { return constant_of(a.storage->gt(*b.storage)); }
Result<Tensor> Tensor::le(const Tensor& a, const Tensor& b) { return constant_of(a.storage->le(*b.storage)); }
Result<Tensor> Tensor::lt(const Tensor& a, const Tensor& b) { return constant_of(a.storage->lt(*b.storage)); }

// x arrives as binary32, so a number such as 0.1 is compared as its nearest binary32 value, not as
// the binary64 one.
Result<Tensor> Tensor::scalar_eq(float x) const { return constant_of(storage->scalar_eq(x)); }
Result<Tensor> Tensor::scalar_ge(float x) const { return constant_of(storage->scalar_ge(x)); }
Result<Tensor> Tensor::scalar_gt(float x) const { return constant_of(storage->scalar_gt(x)); }
Result<Tensor> Tensor::scalar_le(float x) const { return constant_of(storage->scalar_le(x)); }
Result<Tensor> Tensor::scalar_lt(float x) const { return constant_of(storage->scalar_lt(x)); }

}  // namespace pexal
