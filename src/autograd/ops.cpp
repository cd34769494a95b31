// The recorders: one node allocation per recorded operation, no element data
// copied (nodes that need operand values share the operands' storages).
#include "autograd/ops.h"

#include <memory>

#include "autograd/graph.h"
#include "autograd/nodes.h"

namespace pexal::autograd {

namespace {

// Holds the tape exclusively while `build(tape)` takes the input ids and makes
// the node, then pushes the node.
template <typename Build>
Result<NodeId> record(Build build) {
  TRY_ASSIGN(TapeAccess access, TapeAccess::exclusive());
  Tape& tape = access.tape();
  std::unique_ptr<const BackwardOp> node = build(tape);
  return tape.push(std::move(node));
}

// The sides whose gradients a two-input node computes: those of inputs that
// are not fresh leaves (the other sides are only tested). An operand that
// requires gradients but whose id is not held here (recorded before a clear
// or on another thread) enters as a fresh leaf too, so with a constant beside
// it the node computes neither.
GradSides sides_of(const Tape::Input& lhs, const Tape::Input& rhs) {
  return static_cast<GradSides>((lhs.needs_grad ? 1u : 0u) | (rhs.needs_grad ? 2u : 0u));
}

template <typename Node>
std::unique_ptr<const BackwardOp> binary_node(Tape& tape, Operand lhs, Operand rhs) {
  const Tape::Input l = tape.input(lhs.node_id);
  const Tape::Input r = tape.input(rhs.node_id);
  if constexpr (std::is_constructible_v<Node, Storage, Storage, std::uint64_t, std::uint64_t, GradSides>) {
    return std::make_unique<const Node>(lhs.storage, rhs.storage, l.index, r.index, sides_of(l, r));
  } else {
    return std::make_unique<const Node>(l.index, r.index, sides_of(l, r));
  }
}

template <typename Node>
std::unique_ptr<const BackwardOp> scalar_node(Tape& tape, Operand input, float scalar) {
  const Tape::Input in = tape.input(input.node_id);
  return std::make_unique<const Node>(in.index, scalar, in.needs_grad);
}

}  // namespace

Result<NodeId> push_leaf() {
  return record([](Tape&) { return std::unique_ptr<const BackwardOp>(); });
}

Result<NodeId> record_relu(Operand input) {
  return record([&](Tape& tape) -> std::unique_ptr<const BackwardOp> {
    const Tape::Input in = tape.input(input.node_id);
    return std::make_unique<const ReluNode>(input.storage, in.index, in.needs_grad);
  });
}

Result<NodeId> record_binary(BinaryOp op, Operand lhs, Operand rhs) {
  return record([&](Tape& tape) {
    switch (op) {
      case BinaryOp::Add: return binary_node<AddNode>(tape, lhs, rhs);
      case BinaryOp::Sub: return binary_node<SubNode>(tape, lhs, rhs);
      case BinaryOp::Mul: return binary_node<MulNode>(tape, lhs, rhs);
      case BinaryOp::Div: return binary_node<DivNode>(tape, lhs, rhs);
      case BinaryOp::Matmul: break;
    }
    return binary_node<MatmulNode>(tape, lhs, rhs);
  });
}

Result<NodeId> record_scalar(ScalarOp op, Operand input, float scalar) {
  return record([&](Tape& tape) {
    switch (op) {
      case ScalarOp::Add: return scalar_node<ScalarAddNode>(tape, input, scalar);
      case ScalarOp::Sub: return scalar_node<ScalarSubNode>(tape, input, scalar);
      case ScalarOp::Mul: return scalar_node<ScalarMulNode>(tape, input, scalar);
      case ScalarOp::Div: break;
    }
    return scalar_node<ScalarDivNode>(tape, input, scalar);
  });
}

Result<NodeId> record_reshape(Operand input, Shape original_shape) {
  return record([&](Tape& tape) -> std::unique_ptr<const BackwardOp> {
    const Tape::Input in = tape.input(input.node_id);
    return std::make_unique<const ReshapeNode>(std::move(original_shape), in.index, in.needs_grad);
  });
}

Result<NodeId> record_transpose(Operand input, std::uint64_t dim0, std::uint64_t dim1) {
  return record([&](Tape& tape) -> std::unique_ptr<const BackwardOp> {
    const Tape::Input in = tape.input(input.node_id);
    return std::make_unique<const TransposeNode>(in.index, dim0, dim1, input.storage->ndim(), in.needs_grad);
  });
}

}  // namespace pexal::autograd
