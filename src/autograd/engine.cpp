// The backward pass, gradient lookup and clearing of the calling thread's tape.
#include "autograd/engine.h"

#include "autograd/context.h"
#include "autograd/graph.h"

namespace pexal::autograd {

Status run_backward(NodeId root, Storage seed) {
  CHECK(seed != nullptr);
  TRY_ASSIGN(TapeAccess access, TapeAccess::exclusive());
  Tape& tape = access.tape();
  if (!tape.holds(root))
    return ErrorValue::abort("backward: node " + std::to_string(root.index) +
                             " is not recorded on the calling thread's tape");

  // Every input id lies below the id of the node that uses it, so nothing
  // above the root is ever reached and one descending sweep visits each node
  // after all of its users.
  AutogradContext ctx(root.index + 1);
  ctx.set_grad(root.index, std::move(seed));
  for (std::uint64_t i = root.index + 1; i-- > 0;) {
    Storage g = ctx.take(i);
    if (!g) continue;
    if (const BackwardOp* op = tape.op(i)) TRY(op->backward(ctx, g));
    ctx.set_grad(i, std::move(g));
  }

  // Input ids are always held by this tape, so the context never outgrows it.
  CHECK(ctx.size() <= tape.size());
  for (std::uint64_t j = 0; j < ctx.size(); ++j) {
    Storage g = ctx.take(j);
    if (g) tape.set_grad(j, std::move(g));
  }
  return Ok{};
}

Result<Storage> lookup_grad(NodeId id) {
  TRY_ASSIGN(TapeAccess access, TapeAccess::shared());
  const Tape& tape = access.tape();
  if (!tape.holds(id)) return Storage{};
  return tape.grad(id.index);
}

Status clear_tape() {
  TRY_ASSIGN(TapeAccess access, TapeAccess::exclusive());
  access.tape().clear(next_tape_generation());
  return Ok{};
}

}  // namespace pexal::autograd
