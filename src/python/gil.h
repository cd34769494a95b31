// Detaching the calling thread from the interpreter around long pure C++
// work, so that other Python threads run meanwhile (on builds with a global
// lock) and stop-the-world pauses need not wait for us (free-threaded builds).
// Nothing run while detached may touch a Python object.
#pragma once

#include <cstdint>
#include <utility>

#include "python/callout.h"
#include "python/py_ref.h"

namespace pexal::py {

// Below this many elements an operation is over before the detach and
// re-attach would pay for themselves.
inline constexpr std::uint64_t kDetachMinElements = std::uint64_t{1} << 15;

// Attaching again is a point at which the interpreter may end the thread, if
// it has begun shutting down meanwhile (see callout.h).
class Detached {
 public:
  explicit Detached(bool detach = true) noexcept {
    if (detach) state_ = PyEval_SaveThread();
  }
  Detached(const Detached&) = delete;
  Detached& operator=(const Detached&) = delete;
  ~Detached() {
    if (state_ != nullptr) callout::attach(state_);
  }

 private:
  PyThreadState* state_ = nullptr;
};

// Runs `work` detached when `detach` is true; the result is handed back after
// the thread is attached again.
template <typename Work>
decltype(auto) run_detached(bool detach, Work&& work) {
  Detached guard(detach);
  return std::forward<Work>(work)();
}

}  // namespace pexal::py
