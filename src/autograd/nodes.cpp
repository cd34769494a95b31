// The backward steps of the recorded operations. Each computes the gradients
// of the inputs that take one with one storage operation and adds them into
// the context; a gradient computed but not accumulated is dropped with the
// failing step.
#include "autograd/nodes.h"

#include "autograd/context.h"
#include "engine/cpu/numeric/backward/shape.h"

namespace pexal::autograd {

namespace {

// Adds an operand pair's gradients that were computed, the left operand's first.
Status accumulate_pair(AutogradContext& ctx, std::uint64_t lhs_id, std::uint64_t rhs_id, SidedPair grads) {
  if (grads.first) TRY(ctx.accumulate(lhs_id, std::move(*grads.first)));
  if (grads.second) return ctx.accumulate(rhs_id, std::move(*grads.second));
  return Ok{};
}

Status accumulate_scaled(AutogradContext& ctx, std::uint64_t id, const CpuStorage& grad, float factor) {
  TRY_ASSIGN(CpuStorage g, grad.scalar_mul(factor));
  return ctx.accumulate(id, std::move(g));
}

}  // namespace

Status AddNode::backward(AutogradContext& ctx, const CpuStorage& grad) const {
  if (wants_left(sides)) TRY(accumulate_scaled(ctx, lhs_id, grad, 1.0f));
  if (wants_right(sides)) return accumulate_scaled(ctx, rhs_id, grad, 1.0f);
  return Ok{};
}

Status SubNode::backward(AutogradContext& ctx, const CpuStorage& grad) const {
  if (wants_left(sides)) TRY(accumulate_scaled(ctx, lhs_id, grad, 1.0f));
  if (wants_right(sides)) return accumulate_scaled(ctx, rhs_id, grad, -1.0f);
  return Ok{};
}

template <PairRule Rule>
Status SavedOperandsNode<Rule>::backward(AutogradContext& ctx, const CpuStorage& grad) const {
  if (sides == GradSides::None) return Ok{};
  TRY_ASSIGN(SidedPair grads, ((*lhs).*Rule)(grad, *rhs, sides));
  return accumulate_pair(ctx, lhs_id, rhs_id, std::move(grads));
}

template struct SavedOperandsNode<&CpuStorage::backward_mul>;
template struct SavedOperandsNode<&CpuStorage::backward_div>;
template struct SavedOperandsNode<&CpuStorage::backward_matmul>;

template <ScalarOp kOp>
Status ScalarNode<kOp>::backward(AutogradContext& ctx, const CpuStorage& grad) const {
  constexpr bool kScales = kOp == ScalarOp::Mul || kOp == ScalarOp::Div;
  if (!input_needed) return Ok{};
  return accumulate_scaled(ctx, input_id, grad, kScales ? scalar : 1.0f);
}

template struct ScalarNode<ScalarOp::Add>;
template struct ScalarNode<ScalarOp::Sub>;
template struct ScalarNode<ScalarOp::Mul>;
template struct ScalarNode<ScalarOp::Div>;

Status ReluNode::backward(AutogradContext& ctx, const CpuStorage& grad) const {
  if (!input_needed) return Ok{};
  TRY_ASSIGN(CpuStorage g, input->backward_relu(grad));
  return ctx.accumulate(input_id, std::move(g));
}

Status ReshapeNode::backward(AutogradContext& ctx, const CpuStorage& grad) const {
  if (!input_needed) return Ok{};
  TRY_ASSIGN(CpuStorage g, visit_dtype(grad.dtype(), [&](auto tag) {
               using T = typename decltype(tag)::type;
               return to_storage(backward::reshape_backward(grad.array<T>(), original_shape));
             }));
  return ctx.accumulate(input_id, std::move(g));
}

Status TransposeNode::backward(AutogradContext& ctx, const CpuStorage& grad) const {
  if (!input_needed) return Ok{};
  TRY_ASSIGN(CpuStorage g, visit_dtype(grad.dtype(), [&](auto tag) {
               using T = typename decltype(tag)::type;
               return to_storage(backward::transpose_backward(grad.array<T>(), dim0, dim1, input_ndim));
             }));
  return ctx.accumulate(input_id, std::move(g));
}

}  // namespace pexal::autograd
