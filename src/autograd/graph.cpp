// The tape's lists, the process-wide tape generations, and the life of each
// thread's tape.
#include "autograd/graph.h"

#include <atomic>
#include <type_traits>
#include <utility>

namespace pexal::autograd {

namespace {

const LeafNode kLeaf;

enum class TapeLife : unsigned char { NotCreated, Alive, Released };

// The tape's life and borrow state live in a trivially destructible
// thread_local: it stays readable while the thread's destructors run, so an
// access after the tape was freed sees `Released` instead of freed memory.
struct ThreadTape {
  TapeLife life = TapeLife::NotCreated;
  int borrow = 0;  // 0 free, -1 held exclusively, n > 0 held by n readers
  Tape* tape = nullptr;
};
static_assert(std::is_trivially_destructible_v<ThreadTape>);
thread_local ThreadTape t_state;

// Frees the thread's tape when the thread ends, after marking it released,
// because a thread_local destroyed later may still call into the library.
struct TapeReleaser {
  ~TapeReleaser() {
    ThreadTape& s = t_state;
    s.life = TapeLife::Released;
    delete std::exchange(s.tape, nullptr);
  }
};

Tape* create_tape(ThreadTape& s) {
  // Constructed here, on the thread's first use, so that its destructor is
  // registered exactly for threads that own a tape.
  static thread_local TapeReleaser releaser;
  (void)releaser;
  s.tape = new Tape(next_tape_generation());
  s.life = TapeLife::Alive;
  return s.tape;
}

Result<ThreadTape*> reach_tape() {
  ThreadTape& s = t_state;
  if (s.life == TapeLife::Alive) [[likely]]
    return &s;
  if (s.life == TapeLife::Released)
    return ErrorValue::abort("the calling thread's tape was already released at thread exit");
  create_tape(s);
  return &s;
}

}  // namespace

std::uint64_t next_tape_generation() noexcept {
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

Tape::Input Tape::input(const std::optional<NodeId>& id) {
  if (id && holds(*id)) return {id->index, true};
  return {push(nullptr).index, false};
}

NodeId Tape::push(std::unique_ptr<const BackwardOp> node) {
  entries_.push_back(TapeEntry{std::move(node), nullptr});
  return NodeId{entries_.size() - 1, generation_};
}

const BackwardOp& Tape::node(std::uint64_t index) const noexcept {
  const BackwardOp* op = entries_[index].node.get();
  return op != nullptr ? *op : kLeaf;
}

void Tape::set_grad(std::uint64_t index, Storage grad) {
  CHECK(index < entries_.size());
  entries_[index].grad = std::move(grad);
}

void Tape::release_contents() noexcept {
  for (auto& e : entries_) e.node.reset();
  for (auto& e : entries_) e.grad.reset();
  entries_.clear();
}

void Tape::clear(std::uint64_t new_generation) noexcept {
  release_contents();
  generation_ = new_generation;
}

Result<TapeAccess> TapeAccess::exclusive() {
  TRY_ASSIGN(ThreadTape * s, reach_tape());
  if (s->borrow != 0) return ErrorValue::abort("the calling thread's tape is already in use");
  s->borrow = -1;
  return TapeAccess(s->tape, true);
}

Result<TapeAccess> TapeAccess::shared() {
  TRY_ASSIGN(ThreadTape * s, reach_tape());
  if (s->borrow < 0) return ErrorValue::abort("the calling thread's tape is already in use");
  ++s->borrow;
  return TapeAccess(s->tape, false);
}

TapeAccess::~TapeAccess() {
  if (tape_ == nullptr) return;
  ThreadTape& s = t_state;
  if (exclusive_) {
    s.borrow = 0;
  } else {
    --s.borrow;
  }
}

}  // namespace pexal::autograd
