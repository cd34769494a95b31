// The backward nodes of the differentiable operations. Each holds what its
// gradient needs from the forward operation: input ids, a number, or shared
// references to operand storages (never copies of their elements), and which
// of its inputs take a gradient: for an input that is a fresh leaf
// (Tape::input) none is computed, since no caller can read it, but the node
// still makes the tests that computing it would make and fails as it would.
#pragma once

#include <cstdint>

#include "autograd/graph.h"
#include "engine/cpu/strided/shape.h"

namespace pexal::autograd {

// d(a + b) = (g, g)
struct AddNode final : BackwardOp {
  std::uint64_t lhs_id, rhs_id;
  GradSides sides;
  AddNode(std::uint64_t l, std::uint64_t r, GradSides s = GradSides::Both) : lhs_id(l), rhs_id(r), sides(s) {}
  Status backward(AutogradContext& ctx, const Storage& grad) const override;
};

// d(a - b) = (g, -g)
struct SubNode final : BackwardOp {
  std::uint64_t lhs_id, rhs_id;
  GradSides sides;
  SubNode(std::uint64_t l, std::uint64_t r, GradSides s = GradSides::Both) : lhs_id(l), rhs_id(r), sides(s) {}
  Status backward(AutogradContext& ctx, const Storage& grad) const override;
};

// A product, quotient or matrix product keeps both operand storages. Its
// gradient rule is the storage method `Rule`, called on the left operand's
// storage with the incoming gradient and the right operand's storage; it gives
// the pair (left gradient, right gradient), of which it computes only the
// sides the node asks for (and tests both).
using PairRule = Result<SidedPair> (CpuStorage::*)(const CpuStorage&, const CpuStorage&, GradSides) const;

template <PairRule Rule>
struct SavedOperandsNode final : BackwardOp {
  Storage lhs, rhs;
  std::uint64_t lhs_id, rhs_id;
  GradSides sides;
  SavedOperandsNode(Storage a, Storage b, std::uint64_t l, std::uint64_t r, GradSides s = GradSides::Both)
      : lhs(std::move(a)), rhs(std::move(b)), lhs_id(l), rhs_id(r), sides(s) {}
  Status backward(AutogradContext& ctx, const Storage& grad) const override;
};

// d(a * b) = (g * b, g * a)
using MulNode = SavedOperandsNode<&CpuStorage::backward_mul>;
// d(a / b) = (g / b, (-g * a) / (b * b))
using DivNode = SavedOperandsNode<&CpuStorage::backward_div>;
// d(a @ b) = (g @ b^T, a^T @ g), transposing the last two axes.
using MatmulNode = SavedOperandsNode<&CpuStorage::backward_matmul>;

// The operations of a tensor and a number: d(t + x) = d(t - x) = g and
// d(t * x) = g * x. A division by x is recorded as the multiplication by the
// binary32 reciprocal r that the forward computed, so its gradient is g * r.
// `scalar` holds x (r for a division); a sum or difference keeps it for
// inspection only.
enum class ScalarOp : unsigned char { Add, Sub, Mul, Div };

template <ScalarOp kOp>
struct ScalarNode final : BackwardOp {
  std::uint64_t input_id;
  float scalar;
  bool input_needed;
  ScalarNode(std::uint64_t id, float x, bool needed = true) : input_id(id), scalar(x), input_needed(needed) {}
  Status backward(AutogradContext& ctx, const Storage& grad) const override;
};

using ScalarAddNode = ScalarNode<ScalarOp::Add>;
using ScalarSubNode = ScalarNode<ScalarOp::Sub>;
using ScalarMulNode = ScalarNode<ScalarOp::Mul>;
using ScalarDivNode = ScalarNode<ScalarOp::Div>;

// d relu(x) = g where x > 0, else +0. Holds the relu's input, not its result.
struct ReluNode final : BackwardOp {
  Storage input;
  std::uint64_t input_id;
  bool input_needed;
  ReluNode(Storage x, std::uint64_t id, bool needed = true) : input(std::move(x)), input_id(id), input_needed(needed) {}
  Status backward(AutogradContext& ctx, const Storage& grad) const override;
};

// The gradient reshaped back to the input's shape, in row-major order. Like the
// forward reshape it needs row-major data: a gradient that a transpose after
// the reshape left in another order is refused, not reordered.
struct ReshapeNode final : BackwardOp {
  Shape original_shape;
  std::uint64_t input_id;
  bool input_needed;
  ReshapeNode(Shape shape, std::uint64_t id, bool needed = true)
      : original_shape(std::move(shape)), input_id(id), input_needed(needed) {}
  Status backward(AutogradContext& ctx, const Storage& grad) const override;
};

// The gradient with the two axes exchanged back. `input_ndim` locates the
// axes in a gradient that broadcasting gave extra leading axes.
struct TransposeNode final : BackwardOp {
  std::uint64_t input_id;
  std::uint64_t dim0, dim1;
  std::uint64_t input_ndim;
  bool input_needed;
  TransposeNode(std::uint64_t id, std::uint64_t d0, std::uint64_t d1, std::uint64_t ndim, bool needed = true)
      : input_id(id), dim0(d0), dim1(d1), input_ndim(ndim), input_needed(needed) {}
  Status backward(AutogradContext& ctx, const Storage& grad) const override;
};

}  // namespace pexal::autograd
