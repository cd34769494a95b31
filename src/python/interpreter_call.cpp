// The parking of a thread that the interpreter ended at shutdown (see
// interpreter_call.h).
#include "python/interpreter_call.h"

#include <unistd.h>

namespace pexal::py {

void park_ended_thread() noexcept {
  // pause() returns after a signal handler ran on this thread; the thread
  // goes straight back to sleep.
  for (;;) pause();
}

}  // namespace pexal::py
