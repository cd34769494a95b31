// AutogradContext: the gradient slots of one backward pass, indexed by node id,
// into which the nodes add their inputs' gradients.
#pragma once

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "tensor/storage/storage.h"

namespace pexal::autograd {

class AutogradContext {
 public:
  explicit AutogradContext(std::uint64_t slot_count) : grads_(slot_count) {}

  // Adds `grad` into slot `index`: an empty slot takes it, a full one holds
  // the broadcasting sum (held + grad) afterwards. On failure the slot keeps
  // what it held.
  Status accumulate(std::uint64_t index, CpuStorage grad);
  // The same for a gradient that another slot may share (storages are
  // immutable): an empty slot shares it, a full one holds the new sum.
  Status accumulate(std::uint64_t index, Storage grad);

  // Replaces what slot `index` holds.
  void set_grad(std::uint64_t index, Storage grad);

  // Moves the gradient out of slot `index`, leaving it empty.
  Storage take(std::uint64_t index) noexcept {
    return index < grads_.size() ? std::move(grads_[index]) : Storage{};
  }

  std::uint64_t size() const noexcept { return grads_.size(); }

 private:
  void reserve_slot(std::uint64_t index) {
    if (index >= grads_.size()) grads_.resize(index + 1);
  }

  std::vector<Storage> grads_;
};

}  // namespace pexal::autograd
