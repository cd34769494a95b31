// The per-thread tape: the recorded backward nodes with their gradient slots,
// the node interface, and the exclusive or shared access to the calling
// thread's tape.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "autograd/node_id.h"
#include "base/result.h"
#include "tensor/storage/storage.h"

namespace pexal::autograd {

class AutogradContext;

// A recorded operation. `backward` receives the gradient of the operation's
// result and adds its inputs' gradients into the context; it never touches
// the tape. The gradient comes as the shared storage the context holds, so a
// node whose input's gradient equals it bit for bit can share it. Nodes are
// immutable once pushed.
class BackwardOp {
 public:
  virtual ~BackwardOp() = default;
  virtual Status backward(AutogradContext& ctx, const Storage& grad) const = 0;
};

// A tensor without recorded history. Its gradient is whatever the pass
// accumulated into its slot.
class LeafNode final : public BackwardOp {
 public:
  Status backward(AutogradContext&, const Storage&) const override { return Ok{}; }
};

// One recorded node and its gradient slot. A leaf is held as a null node:
// pushing one allocates nothing. An empty slot is a null Storage.
struct TapeEntry {
  std::unique_ptr<const BackwardOp> node;
  Storage grad;
};

// The calling thread's record. Node ids index `entries`, so nodes and their
// gradient slots always grow in lock step. `generation` is process-unique and
// renewed by every clear: an id stamped with another generation was recorded
// before a clear or on another thread and is not held by this tape.
class Tape {
 public:
  explicit Tape(std::uint64_t generation) noexcept : generation_(generation) {}
  Tape(const Tape&) = delete;
  Tape& operator=(const Tape&) = delete;
  ~Tape() { release_contents(); }

  std::uint64_t generation() const noexcept { return generation_; }
  std::uint64_t size() const noexcept { return entries_.size(); }
  bool holds(const NodeId& id) const noexcept { return id.generation == generation_ && id.index < entries_.size(); }

  // An operand, given by the node id it holds if any, as a node input: that
  // id when this tape holds it, else a fresh leaf pushed for it. Such a leaf
  // stands for a constant, or for a tensor recorded before a clear or on
  // another thread; no tensor ever holds its id (ids are handed out only by
  // push_leaf and the recorders' results), so no caller can read its
  // gradient: the node only tests it, as computing it would, and fails where
  // computing it would fail.
  struct Input {
    std::uint64_t index;
    bool needs_grad;
  };
  Input input(const std::optional<NodeId>& id);

  // Appends a node (null for a leaf) with an empty slot; returns its id.
  NodeId push(std::unique_ptr<const BackwardOp> node);

  const BackwardOp& node(std::uint64_t index) const noexcept;
  // The node's backward step, or null for a leaf, whose step does nothing.
  const BackwardOp* op(std::uint64_t index) const noexcept { return entries_[index].node.get(); }
  const Storage& grad(std::uint64_t index) const noexcept { return entries_[index].grad; }
  // Replaces the gradient held at `index`, a node of this tape.
  void set_grad(std::uint64_t index, Storage grad);

  // Releases every node, then every gradient, in index order; keeps the
  // list's capacity and takes a new generation.
  void clear(std::uint64_t new_generation) noexcept;

 private:
  void release_contents() noexcept;

  std::vector<TapeEntry> entries_;
  std::uint64_t generation_;
};

// A fresh process-wide tape generation (never 0, so a default NodeId is never held).
std::uint64_t next_tape_generation() noexcept;

// Access to the calling thread's tape for the length of one operation; the
// borrow is given back when the access ends. Reaching the tape creates it on
// the thread's first use; after the thread's tape was released at thread
// exit, reaching it fails with an Abort error and touches nothing.
class TapeAccess {
 public:
  static Result<TapeAccess> exclusive();
  static Result<TapeAccess> shared();

  TapeAccess(TapeAccess&& other) noexcept : tape_(other.tape_), exclusive_(other.exclusive_) { other.tape_ = nullptr; }
  TapeAccess(const TapeAccess&) = delete;
  TapeAccess& operator=(const TapeAccess&) = delete;
  TapeAccess& operator=(TapeAccess&&) = delete;
  ~TapeAccess();

  Tape& tape() const noexcept { return *tape_; }

 private:
  TapeAccess(Tape* tape, bool exclusive) noexcept : tape_(tape), exclusive_(exclusive) {}
  Tape* tape_;
  bool exclusive_;
};

}  // namespace pexal::autograd
