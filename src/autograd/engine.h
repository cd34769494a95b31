// The tape services of the calling thread: the backward pass, gradient lookup
// and clearing. Every call reaches the calling thread's tape (creating it on
// first use) and fails with an Abort error, touching nothing, once the
// thread's tape has been released at thread exit.
#pragma once

#include "autograd/node_id.h"
#include "base/result.h"
#include "tensor/storage/storage.h"

namespace pexal::autograd {

// Propagates `seed` (the root's gradient, usually ones of its shape) from
// `root` down to id 0 and, when every node succeeds, stores each gradient
// reached in the tape, replacing what the slot held. A root that this tape
// does not hold (recorded before a clear or on another thread) fails with an
// Abort error before any node runs. A failing node ends the pass with its
// error and leaves the tape's gradients as they were.
Status run_backward(NodeId root, Storage seed);

// The gradient stored for `id`, or null when the slot is empty or the id is
// not held by this tape. Storages are immutable, so the shared reference
// serves as the caller's copy.
Result<Storage> lookup_grad(NodeId id);

// Releases every node and gradient; the next node recorded gets index 0, and
// ids given out before no longer refer to anything.
Status clear_tape();

}  // namespace pexal::autograd
