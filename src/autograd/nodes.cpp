// The backward steps of the recorded operations. Each computes the gradients
// of the inputs that take one with one storage operation and adds them into
// the context; a gradient computed but not accumulated is dropped with the
// failing step. A gradient that is not computed is still tested, in its turn,
// as its computation would test it, so a pass fails exactly where it would
// if every gradient were computed.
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

// Whether g * 1 would give g's own layout: the product keeps the strides of an
// operand whose elements fill its buffer from offset 0 in some axis order,
// and lays any other out row-major.
bool unit_product_keeps_layout(const CpuStorage& g) {
  return visit_dtype(g.dtype(), [&](auto tag) {
    using T = typename decltype(tag)::type;
    const StridedArray<T>& a = g.array<T>();
    return a.offset == 0 && a.buffer.size() == element_count(a.shape) &&
           is_contiguous_in_some_order(a.shape, a.strides);
  });
}

// The gradient g * 1 of a sum, a difference's left operand, or a tensor plus
// or minus a number. The product equals g bit for bit (the product by 1 is
// exact and no gradient holds a signalling NaN: every gradient is the seed of
// ones, a copy of part of a gradient, or the result of arithmetic, which
// quiets NaNs), so a gradient that keeps its layout is shared, not copied. A
// Bool gradient goes to the product, which refuses it.
Status accumulate_unit(AutogradContext& ctx, std::uint64_t id, const Storage& grad) {
  if (grad->dtype() != DType::Bool && unit_product_keeps_layout(*grad)) return ctx.accumulate(id, grad);
  return accumulate_scaled(ctx, id, *grad, 1.0f);
}

// The one way the product g * factor fails: a Bool gradient, with the error
// the product gives. A gradient that is not computed still fails here.
Status scaled_check(const CpuStorage& grad, float factor) {
  if (grad.dtype() != DType::Bool) return Ok{};
  Result<CpuStorage> refused = grad.scalar_mul(factor);
  CHECK(!refused.ok());
  return std::move(refused).error();
}

// One input's share g * 1 (or g * factor): added into the input's slot when
// the input takes a gradient, else only the product's test.
Status unit_side(AutogradContext& ctx, bool wanted, std::uint64_t id, const Storage& grad) {
  return wanted ? accumulate_unit(ctx, id, grad) : scaled_check(*grad, 1.0f);
}

Status scaled_side(AutogradContext& ctx, bool wanted, std::uint64_t id, const Storage& grad, float factor) {
  return wanted ? accumulate_scaled(ctx, id, *grad, factor) : scaled_check(*grad, factor);
}

}  // namespace

Status AddNode::backward(AutogradContext& ctx, const Storage& grad) const {
  TRY(unit_side(ctx, wants_left(sides), lhs_id, grad));
  return unit_side(ctx, wants_right(sides), rhs_id, grad);
}

// The right side is multiplied by -1, not negated: a NaN keeps its sign
// through the product.
Status SubNode::backward(AutogradContext& ctx, const Storage& grad) const {
  TRY(unit_side(ctx, wants_left(sides), lhs_id, grad));
  return scaled_side(ctx, wants_right(sides), rhs_id, grad, -1.0f);
}

// The rule runs whatever sides are asked for: it tests both sides as
// computing them would, and computes only those asked for.
template <PairRule Rule>
Status SavedOperandsNode<Rule>::backward(AutogradContext& ctx, const Storage& grad) const {
  TRY_ASSIGN(SidedPair grads, ((*lhs).*Rule)(*grad, *rhs, sides));
  return accumulate_pair(ctx, lhs_id, rhs_id, std::move(grads));
}

template struct SavedOperandsNode<&CpuStorage::backward_mul>;
template struct SavedOperandsNode<&CpuStorage::backward_div>;
template struct SavedOperandsNode<&CpuStorage::backward_matmul>;

template <ScalarOp kOp>
Status ScalarNode<kOp>::backward(AutogradContext& ctx, const Storage& grad) const {
  if constexpr (kOp == ScalarOp::Mul || kOp == ScalarOp::Div) {
    return scaled_side(ctx, input_needed, input_id, grad, scalar);
  } else {
    return unit_side(ctx, input_needed, input_id, grad);
  }
}

template struct ScalarNode<ScalarOp::Add>;
template struct ScalarNode<ScalarOp::Sub>;
template struct ScalarNode<ScalarOp::Mul>;
template struct ScalarNode<ScalarOp::Div>;

Status ReluNode::backward(AutogradContext& ctx, const Storage& grad) const {
  if (!input_needed) return input->backward_relu_check(*grad);
  TRY_ASSIGN(CpuStorage g, input->backward_relu(*grad));
  return ctx.accumulate(input_id, std::move(g));
}

Status ReshapeNode::backward(AutogradContext& ctx, const Storage& grad) const {
  if (!input_needed) return backward::reshape_backward_check(grad->shape(), grad->strides(), original_shape);
  TRY_ASSIGN(CpuStorage g, visit_dtype(grad->dtype(), [&](auto tag) {
               using T = typename decltype(tag)::type;
               return to_storage(backward::reshape_backward(grad->array<T>(), original_shape));
             }));
  return ctx.accumulate(input_id, std::move(g));
}

Status TransposeNode::backward(AutogradContext& ctx, const Storage& grad) const {
  if (!input_needed) return backward::transpose_backward_check(grad->ndim(), dim0, dim1, input_ndim);
  TRY_ASSIGN(CpuStorage g, visit_dtype(grad->dtype(), [&](auto tag) {
               using T = typename decltype(tag)::type;
               return to_storage(backward::transpose_backward(grad->array<T>(), dim0, dim1, input_ndim));
             }));
  return ctx.accumulate(input_id, std::move(g));
}

}  // namespace pexal::autograd
