// The Tensor operations other than the comparisons. Differentiable ones record
// their node on the calling thread's tape before computing, so a failing
// computation leaves its node behind; fills and logical operations never record.
#include "tensor/core/tensor.h"

#include "autograd/ops.h"

namespace pexal {

namespace {

using autograd::BinaryOp;
using autograd::ScalarOp;

// What the recorders read of an operand.
autograd::Operand operand(const Tensor& t) { return {t.node_id, t.storage}; }

Tensor make_result(std::optional<NodeId> id, CpuStorage storage, bool requires_grad) {
  return Tensor{id, make_storage(std::move(storage)), requires_grad};
}

// Records when either operand requires gradients, then computes.
template <typename Compute>
Result<Tensor> binary(BinaryOp op, const Tensor& a, const Tensor& b, Compute compute) {
  const bool rg = a.requires_grad || b.requires_grad;
  std::optional<NodeId> id;
  if (rg) {
    TRY_ASSIGN(id, autograd::record_binary(op, operand(a), operand(b)));
  }
  TRY_ASSIGN(CpuStorage out, compute(*a.storage, *b.storage));
  return make_result(id, std::move(out), rg);
}

// Records with `record()` when t requires gradients, then computes.
template <typename Record, typename Compute>
Result<Tensor> unary(const Tensor& t, Record record, Compute compute) {
  std::optional<NodeId> id;
  if (t.requires_grad) {
    TRY_ASSIGN(id, record());
  }
  TRY_ASSIGN(CpuStorage out, compute(*t.storage));
  return make_result(id, std::move(out), t.requires_grad);
}

template <typename Compute>
Result<Tensor> scalar(ScalarOp op, const Tensor& t, float recorded, Compute compute) {
  return unary(t, [&] { return autograd::record_scalar(op, operand(t), recorded); }, compute);
}

// Results outside differentiation.
Result<Tensor> untracked(Result<CpuStorage> r) {
  if (!r.ok()) return std::move(r).error();
  return Tensor::constant(make_storage(std::move(r).value()));
}

}  // namespace

Result<Tensor> Tensor::add(const Tensor& a, const Tensor& b) {
  return binary(BinaryOp::Add, a, b, [](const CpuStorage& x, const CpuStorage& y) { return x.add(y); });
}

Result<Tensor> Tensor::sub(const Tensor& a, const Tensor& b) {
  return binary(BinaryOp::Sub, a, b, [](const CpuStorage& x, const CpuStorage& y) { return x.sub(y); });
}

Result<Tensor> Tensor::mul(const Tensor& a, const Tensor& b) {
  return binary(BinaryOp::Mul, a, b, [](const CpuStorage& x, const CpuStorage& y) { return x.mul(y); });
}

Result<Tensor> Tensor::div(const Tensor& a, const Tensor& b) {
  return binary(BinaryOp::Div, a, b, [](const CpuStorage& x, const CpuStorage& y) { return x.div(y); });
}

Result<Tensor> Tensor::matmul(const Tensor& a, const Tensor& b) {
  return binary(BinaryOp::Matmul, a, b, [](const CpuStorage& x, const CpuStorage& y) { return x.matmul(y); });
}

Result<Tensor> Tensor::scalar_add(float x) const {
  return scalar(ScalarOp::Add, *this, x, [x](const CpuStorage& s) { return s.scalar_add(x); });
}

Result<Tensor> Tensor::scalar_sub(float x) const {
  return scalar(ScalarOp::Sub, *this, x, [x](const CpuStorage& s) { return s.scalar_sub(x); });
}

Result<Tensor> Tensor::scalar_mul(float x) const {
  return scalar(ScalarOp::Mul, *this, x, [x](const CpuStorage& s) { return s.scalar_mul(x); });
}

// Division by a number multiplies by its binary32 reciprocal, computed once;
// the node keeps the same reciprocal for the gradient.
Result<Tensor> Tensor::scalar_div(float x) const {
  const float r = 1.0f / x;
  return scalar(ScalarOp::Div, *this, r, [r](const CpuStorage& s) { return s.scalar_mul(r); });
}

Result<Tensor> Tensor::relu() const {
  return unary(*this, [this] { return autograd::record_relu(operand(*this)); },
               [](const CpuStorage& s) { return s.relu(); });
}

Result<Tensor> Tensor::reshape(const Shape& shape) const {
  return unary(*this, [this] { return autograd::record_reshape(operand(*this), storage->shape()); },
               [&shape](const CpuStorage& s) { return s.reshape(shape); });
}

Result<Tensor> Tensor::transpose(std::uint64_t dim0, std::uint64_t dim1) const {
  return unary(*this, [=, this] { return autograd::record_transpose(operand(*this), dim0, dim1); },
               [=](const CpuStorage& s) { return s.transpose(dim0, dim1); });
}

Result<Tensor> Tensor::zeros_like() const { return untracked(storage->zeros_like()); }

Result<Tensor> Tensor::ones_like() const { return untracked(storage->ones_like()); }

Result<Tensor> Tensor::logical_and(const Tensor& a, const Tensor& b) {
  return untracked(a.storage->logical_and(*b.storage));
}

Result<Tensor> Tensor::logical_or(const Tensor& a, const Tensor& b) {
  return untracked(a.storage->logical_or(*b.storage));
}

Result<Tensor> Tensor::logical_xor(const Tensor& a, const Tensor& b) {
  return untracked(a.storage->logical_xor(*b.storage));
}

// The storage refuses a non-Bool operand itself.
Result<Tensor> Tensor::logical_not() const { return untracked(storage->logical_not()); }

}  // namespace pexal
