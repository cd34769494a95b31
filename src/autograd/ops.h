// Leaves and the recording of the differentiable tensor operations on the
// calling thread's tape. Each recorder takes its operands' ids (the left
// operand's first), pushing a fresh leaf for an operand whose id the tape does
// not hold, then pushes its node; the operands themselves are never changed.
#pragma once

#include <cstdint>
#include <optional>

#include "autograd/node_id.h"
#include "autograd/nodes.h"
#include "base/result.h"

namespace pexal::autograd {

// What a recorder reads of an operand (a Tensor, to its callers): the node id
// it holds, if any, and its storage, which nodes that need operand values
// share. Borrowed for the length of the call.
struct Operand {
  const std::optional<NodeId>& node_id;
  const Storage& storage;
};

// Pushes a leaf for a tensor created with requires_grad set; its id is the
// tensor's node id: Tensor{id, storage, true}.
Result<NodeId> push_leaf();

// Records relu of `input` (a fresh leaf stands in for an input whose node id
// this tape does not hold); call before computing the relu.
Result<NodeId> record_relu(Operand input);

enum class BinaryOp : unsigned char { Add, Sub, Mul, Div, Matmul };

Result<NodeId> record_binary(BinaryOp op, Operand lhs, Operand rhs);
// For ScalarOp::Div `scalar` is the reciprocal that the forward multiplies by.
Result<NodeId> record_scalar(ScalarOp op, Operand input, float scalar);
Result<NodeId> record_reshape(Operand input, Shape original_shape);
Result<NodeId> record_transpose(Operand input, std::uint64_t dim0, std::uint64_t dim1);

}  // namespace pexal::autograd
