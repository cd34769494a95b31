// The exit gate: keeps every thread but the one shutting the interpreter down
// from attaching to it again, from inside our frames, once shutdown has begun.
//
// Why: CPython 3.13 ends a thread that attaches during finalization with
// pthread_exit. Its forced unwind runs through whatever frames are on the
// stack; ours are noexcept, so it ends in std::terminate and the process dies
// with SIGABRT instead of the interpreter's exit status. Any call into the
// interpreter from our frames may detach and attach internally (NumPy's large
// copies, finalizers run by the garbage collector, Python code run by an
// argument conversion), and so may our own detached sections. A thread that
// must not attach any more is parked instead: it sleeps, detached, until the
// process exits. (CPython 3.14 hangs such threads itself; the gate keeps one
// behaviour on every version.)
//
// How the window between "shutdown has not begun" and the attach is closed:
// a thread holds the pass while it is inside our frames and attached (entry
// frames take it, detached sections give it back and take it again before
// they attach). Taking it is a sequentially consistent store of the thread's
// depth followed by a load of the closing flag. The exit hook, which the
// `atexit` module runs on the exiting thread before CPython marks the runtime
// as finalizing, stores the flag and then waits, detached, until no other
// thread holds the pass. Either a thread sees the flag (and parks without
// attaching), or the hook sees the thread's pass (and waits for it to attach,
// finish its call and leave our frames). When the hook returns, no thread is
// inside our frames attached, and none can get there any more, so no
// finalizing attach ever starts below one of our frames.
#pragma once

#include <cstdint>

#include "python/py_ref.h"

namespace pexal::py::exit_gate {

// Takes the pass for an entry frame (the thread is attached). Once the
// interpreter is shutting down, a thread other than the exiting one detaches
// and is parked here for good instead.
void enter() noexcept;
// Gives back the pass an entry frame took.
void leave() noexcept;

// Gives back the pass before a detach; returns what to hand to `reattach`.
std::uint32_t detach() noexcept;
// Takes the pass again before an attach with the state PyEval_SaveThread
// gave; parks the thread for good instead if the interpreter is shutting down.
void reattach(std::uint32_t depth, PyThreadState* state) noexcept;

// Registers the exit hook with the `atexit` module, once per process.
// Returns -1 with the Python error set on failure.
int install_hook() noexcept;

// Holds the pass for the life of an entry frame.
class EntryPass {
 public:
  EntryPass() noexcept { enter(); }
  EntryPass(const EntryPass&) = delete;
  EntryPass& operator=(const EntryPass&) = delete;
  ~EntryPass() { leave(); }
};

}  // namespace pexal::py::exit_gate
