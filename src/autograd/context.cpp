// Summing gradients that meet at one node.
#include "autograd/context.h"

namespace pexal::autograd {

Status AutogradContext::accumulate(std::uint64_t index, CpuStorage grad) {
  return accumulate(index, make_storage(std::move(grad)));
}

Status AutogradContext::accumulate(std::uint64_t index, Storage grad) {
  reserve_slot(index);
  Storage& slot = grads_[index];
  if (!slot) {
    slot = std::move(grad);
    return Ok{};
  }
  // `slot` stays valid: nothing below grows the list.
  TRY_ASSIGN(CpuStorage sum, slot->add(*grad));
  slot = make_storage(std::move(sum));
  return Ok{};
}

void AutogradContext::set_grad(std::uint64_t index, Storage grad) {
  reserve_slot(index);
  grads_[index] = std::move(grad);
}

}  // namespace pexal::autograd
