// NodeId: a recorded operation's index on the tape that recorded it, with that
// tape's generation.
#pragma once

#include <cstdint>

namespace pexal {

// A node id together with the generation of the tape that recorded it: a tape
// takes a fresh process-wide generation when it is created and on every clear,
// so an id from before a clear, or from another thread, is never mistaken for
// one of the calling thread's current nodes.
struct NodeId {
  std::uint64_t index = 0;
  std::uint64_t generation = 0;
};

}  // namespace pexal
