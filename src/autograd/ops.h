// Leaves and the recording of the differentiable tensor operations on the
// calling thread's tape. Each recorder takes its operands' ids (the left operand's first),
// pushing a fresh leaf for an operand whose id the tape does not hold, then
// pushes its node; the operands themselves are never changed.
#pragma once

#include <cstdint>

#include "autograd/nodes.h"
#include "base/result.h"
#include "tensor/core/tensor.h"

namespace pexal::autograd {

// Pushes a leaf for a tensor created with requires_grad set; its id is the
// tensor's node id: Tensor{id, storage, true}.
Result<NodeId> push_leaf();

// Records relu of `input` (a fresh leaf stands in for an input whose node id
// this tape does not hold); call before computing the relu.
Result<NodeId> record_relu(const Tensor& input);

enum class BinaryOp : unsigned char { Add, Sub, Mul, Div, Matmul };

Result<NodeId> record_binary(BinaryOp op, const Tensor& lhs, const Tensor& rhs);
// For ScalarOp::Div `scalar` is the reciprocal that the forward multiplies by.
Result<NodeId> record_scalar(ScalarOp op, const Tensor& input, float scalar);
Result<NodeId> record_reshape(const Tensor& input, Shape original_shape);
Result<NodeId> record_transpose(const Tensor& input, std::uint64_t dim0, std::uint64_t dim1);

}  // namespace pexal::autograd
