// The exit gate's per-thread passes, their registry, the exit hook and the
// parking of threads that must not attach any more (see exit_gate.h).
#include "python/exit_gate.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <type_traits>

namespace pexal::py::exit_gate {

namespace {

// A thread's pass: how many of our entry frames the thread is inside while it
// holds the pass, 0 when it does not hold it. Only the thread itself writes
// it; the exit hook reads it. Each thread's own slot keeps entries on
// different threads from contending for one shared counter.
struct Slot {
  std::atomic<std::uint32_t> depth{0};
  Slot* prev = nullptr;
  Slot* next = nullptr;

  Slot() noexcept;
  ~Slot();
};

// The registry of slots. Threads that CPython ends late in shutdown release
// their slot while the process may already run its static destructors, so
// nothing here has a destructor to run.
static_assert(std::is_trivially_destructible_v<std::mutex>);
constinit std::mutex g_mutex;
constinit Slot* g_head = nullptr;

// The calling thread's slot once it has one: trivially constructed and in the
// initial thread-local block, so that every entry reads it with one load
// instead of a call into the loader and a first-use check.
[[gnu::tls_model("initial-exec")]] thread_local Slot* t_slot = nullptr;

Slot::Slot() noexcept {
  std::lock_guard lock(g_mutex);
  next = g_head;
  if (g_head != nullptr) g_head->prev = this;
  g_head = this;
}

Slot::~Slot() {
  t_slot = nullptr;
  std::lock_guard lock(g_mutex);
  if (prev != nullptr) prev->next = next;
  else g_head = next;
  if (next != nullptr) next->prev = prev;
}

// Owns the thread's slot: registers it when first reached, unregisters it when
// the thread ends.
thread_local Slot t_owned_slot;

// The calling thread's slot, registered on the thread's first use.
Slot& own_slot() noexcept {
  Slot* slot = t_slot;
  if (slot == nullptr) [[unlikely]] t_slot = slot = &t_owned_slot;
  return *slot;
}

// Set on the thread that runs the exit hook: it shuts the interpreter down
// and must go on using the module meanwhile (later exit functions, finalizers).
thread_local bool t_exiting = false;
constinit std::atomic<bool> g_closing{false};

// A child of fork() has only the thread that forked. The registry lock must
// not be left held by a thread the child does not have (the child's next new
// thread would wait for it forever), and the passes of those threads must
// go, or the child's exit hook would wait for calls that can never finish.
// The lock is taken before the fork, so the registry is consistent in both
// processes; the child then keeps only the forking thread's slot.
void forget_other_threads() noexcept {
  g_mutex.unlock();
  Slot& own = own_slot();  // registers the slot if this thread had none yet
  std::lock_guard lock(g_mutex);
  own.prev = nullptr;
  own.next = nullptr;
  g_head = &own;
}

// Registered as the library loads, before any thread can hold the lock.
[[maybe_unused]] const int fork_handlers_registered =
    pthread_atfork([] { g_mutex.lock(); }, [] { g_mutex.unlock(); }, forget_other_threads);

// Sleeps until the process exits. The thread is detached and never attaches
// again; what its frames hold is never released (the process is ending).
[[noreturn]] void park() noexcept {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// Holds the pass at `depth`, or gives it up and returns false once the
// interpreter is shutting down. Store then load, both sequentially
// consistent: the mirror of the hook's store then loads.
bool take(Slot& slot, std::uint32_t depth) noexcept {
  slot.depth.store(depth, std::memory_order_seq_cst);
  if (!g_closing.load(std::memory_order_seq_cst) || t_exiting) return true;
  slot.depth.store(0, std::memory_order_release);
  return false;
}

bool others_hold_the_pass() noexcept {
  const Slot* own = t_slot;
  std::lock_guard lock(g_mutex);
  for (const Slot* s = g_head; s != nullptr; s = s->next)
    if (s != own && s->depth.load(std::memory_order_seq_cst) != 0) return true;
  return false;
}

// The exit hook. It runs among the `atexit` functions, before the runtime is
// marked as finalizing. It waits detached, so that threads holding the pass
// can attach, finish their calls and leave our frames.
PyObject* close_gate(PyObject*, PyObject*) noexcept {
  t_exiting = true;
  g_closing.store(true, std::memory_order_seq_cst);
  PyThreadState* state = PyEval_SaveThread();
  while (others_hold_the_pass()) std::this_thread::sleep_for(std::chrono::microseconds(200));
  PyEval_RestoreThread(state);
  Py_RETURN_NONE;
}

PyMethodDef g_hook = {"pexal_exit_gate", close_gate, METH_NOARGS, nullptr};
constinit std::atomic<bool> g_installed{false};

}  // namespace

void enter() noexcept {
  Slot& slot = own_slot();
  const std::uint32_t depth = slot.depth.load(std::memory_order_relaxed);
  if (depth != 0) {
    // A nested entry (Python code that an outer frame called came back into
    // the module): the hook waits for the outer frame, so this one goes on.
    slot.depth.store(depth + 1, std::memory_order_relaxed);
    return;
  }
  if (take(slot, 1)) return;
  PyEval_SaveThread();  // detaching never ends the thread; the state is not used again
  park();
}

void leave() noexcept {
  Slot& slot = own_slot();
  slot.depth.store(slot.depth.load(std::memory_order_relaxed) - 1, std::memory_order_release);
}

std::uint32_t detach() noexcept {
  Slot& slot = own_slot();
  const std::uint32_t depth = slot.depth.load(std::memory_order_relaxed);
  slot.depth.store(0, std::memory_order_release);
  return depth;
}

void reattach(std::uint32_t depth, PyThreadState* state) noexcept {
  Slot& slot = own_slot();
  // A detached section outside every entry frame still needs the pass for
  // the attach itself.
  if (!take(slot, depth == 0 ? 1 : depth)) park();
  PyEval_RestoreThread(state);
  if (depth == 0) slot.depth.store(0, std::memory_order_release);
}

int install_hook() noexcept {
  bool installed = false;
  if (!g_installed.compare_exchange_strong(installed, true)) return 0;
  PyRef atexit = PyRef::steal(PyImport_ImportModule("atexit"));
  PyRef hook = atexit ? PyRef::steal(PyCFunction_New(&g_hook, nullptr)) : PyRef();
  PyRef done = hook ? PyRef::steal(PyObject_CallMethod(atexit.get(), "register", "O", hook.get())) : PyRef();
  if (done) return 0;
  g_installed.store(false);
  return -1;
}

}  // namespace pexal::py::exit_gate
