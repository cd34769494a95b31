// The recorders: one node allocation per recorded operation, no element data
// copied (nodes that need operand values share the operands' storages).
#include "autograd/ops.h"

#include <memory>

#include "autograd/engine.h"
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

template <typename Node>
std::unique_ptr<const BackwardOp> binary_node(Tape& tape, const Tensor& lhs, const Tensor& rhs) {
  const std::uint64_t lhs_id = tape.input_index(lhs);
  const std::uint64_t rhs_id = tape.input_index(rhs);
  if constexpr (std::is_constructible_v<Node, Storage, Storage, std::uint64_t, std::uint64_t>) {
    return std::make_unique<const Node>(lhs.storage, rhs.storage, lhs_id, rhs_id);
  } else {
    return std::make_unique<const Node>(lhs_id, rhs_id);
  }
}

template <typename Node>
std::unique_ptr<const BackwardOp> scalar_node(Tape& tape, const Tensor& input, float scalar) {
  return std::make_unique<const Node>(tape.input_index(input), scalar);
}

}  // namespace

Result<NodeId> push_leaf() {
  return record([](Tape&) { return std::unique_ptr<const BackwardOp>(); });
}

Result<NodeId> record_relu(const Tensor& input) {
  return record([&](Tape& tape) -> std::unique_ptr<const BackwardOp> {
    const std::uint64_t id = tape.input_index(input);
    return std::make_unique<const ReluNode>(input.storage, id);
  });
}

Result<NodeId> record_binary(BinaryOp op, const Tensor& lhs, const Tensor& rhs) {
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

Result<NodeId> record_scalar(ScalarOp op, const Tensor& input, float scalar) {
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

Result<NodeId> record_reshape(const Tensor& input, Shape original_shape) {
  return record([&](Tape& tape) -> std::unique_ptr<const BackwardOp> {
    const std::uint64_t id = tape.input_index(input);
    return std::make_unique<const ReshapeNode>(std::move(original_shape), id);
  });
}

Result<NodeId> record_transpose(const Tensor& input, std::uint64_t dim0, std::uint64_t dim1) {
  return record([&](Tape& tape) -> std::unique_ptr<const BackwardOp> {
    const std::uint64_t id = tape.input_index(input);
    return std::make_unique<const TransposeNode>(id, dim0, dim1, input.storage->ndim());
  });
}

}  // namespace pexal::autograd
