// Calls from our frames into the interpreter, written so that a thread the
// interpreter ends at shutdown cannot take the process down with it.
//
// Once CPython has begun finalizing, a thread other than the exiting one that
// tries to attach again never returns: CPython 3.14 and later leave it hanging
// there, and 3.13 ends it with pthread_exit. That forced unwind would run
// through our frames: every entry frame is noexcept, so it would end in
// std::terminate (SIGABRT instead of the interpreter's exit status), and on
// the way it would run our destructors, which release Python objects, on a
// thread that holds no thread state any more.
//
// So every point at which a thread can attach while inside our frames goes
// through `interpreter_call`: our own attach after a detached section, and
// every call into Python or NumPy that may run Python code or let go of the
// thread state and take it back (calls of Python functions, conversions that
// consult `__float__` or `__index__`, releases that may run a finalizer, the
// waits of a lock that detaches). The handler sits directly around the call,
// with none of our destructors in between, and parks the thread instead: it
// sleeps, holding no thread state, until the process ends, as 3.14 does
// itself. Nothing of ours runs on that thread again; what its frames hold is
// never released, which is what the interpreter does for such a thread too.
//
// The body passed in must be the call alone (plus plain arguments): whatever
// it constructs would be skipped by the handler, not destroyed.
#pragma once

#include <utility>

namespace pexal::py {

// Sleeps until the process ends.
[[noreturn]] void park_ended_thread() noexcept;

template <typename Call>
[[gnu::always_inline]] inline decltype(auto) interpreter_call(Call&& call) {
  try {
    return std::forward<Call>(call)();
  } catch (...) {
    // The body is a call into C code, which throws no C++ exception: what
    // arrives here is the thread's forced unwind (abi::__forced_unwind). It is
    // a foreign exception object, so it is caught without binding it to a
    // typed handler (the runtime has no object to bind). The handler never
    // returns: the unwind is neither finished nor resumed, so no frame above
    // this one is unwound and the thread stays put.
    park_ended_thread();
  }
}

}  // namespace pexal::py
