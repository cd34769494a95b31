// The OpenBLAS entry points the GEMM adapter uses, reached through the
// library that blas_library.cpp loads at the first call rather than when the
// process loads pexal: OpenBLAS starts its worker pool as it loads, and
// pexal promises that loading it starts no thread. Also the gate that every
// call into the library passes, which keeps calls out of it while the
// process exits.
#pragma once

#include <cblas.h>

#include "base/result.h"

namespace pexal::blas {

// Call these only while holding a Call (below).
struct Functions {
  void (*sgemm)(CBLAS_ORDER order, CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, blasint m, blasint n, blasint k,
                float alpha, const float* a, blasint lda, const float* b, blasint ldb, float beta, float* c,
                blasint ldc);
  int (*num_threads)();
  void (*set_num_threads)(int n);
  const char* (*corename)();
};

// The library the build chose, loaded by the first call from whichever
// thread makes it (the others wait for it); every later call returns the same
// functions, or the same RuntimeError when it could not be loaded.
Result<const Functions*> functions() noexcept;

// Held around every call into the library's functions (a scope of its own,
// with nothing else in it that could wait long).
//
// At exit the process runs the library's own destructor, which frees and
// unmaps its buffers, while other threads may still be inside a product (a
// Python daemon thread runs products detached from the interpreter, so
// interpreter shutdown does not stop it). So when the library loads, an exit
// function is registered (std::atexit, which runs before the shared
// objects' destructors): it closes the gate and waits until the calls in
// flight have left it. A thread that reaches a closed gate never returns: it
// sleeps until the process ends, as CPython does with a daemon thread that
// meets its shutdown, holding whatever its frames hold.
//
// An exit function registered before the library loaded runs after ours, on
// the exiting thread, which passes the gate it closed: a product made from
// one runs normally (a program that embeds Python may finalize it from such
// a function, and so run Python's own exit functions there), as do products
// made from C exit functions registered later. Only other threads park.
//
// A fork waits until no call is inside the library and holds new ones back
// until it is over, so that the child inherits none of the library's locks
// held. It also waits for a load under way, where the C library allows it
// (see blas_library.cpp); where it does not, a child forked during a load
// gets a RuntimeError from its first product instead of a half-made library.
class Call {
 public:
  Call() noexcept;
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
};

// For a hook that runs before a fork, outside the C library's own fork
// handling (Python's os.register_at_fork): waits until no load of the
// library is under way, which a fork's own handler cannot always do.
bool load_under_way() noexcept;
void finish_load_before_fork() noexcept;

namespace detail {
// What the exit function does, for tests: closes the gate for good and
// returns once no call is inside it. Only threads in flight are waited for;
// threads that reach the gate later park.
void close_for_exit() noexcept;

// Loads the library at `path` and looks its functions up (once per call, for
// tests of the failure paths); the library stays loaded when it succeeds.
Result<Functions> load(const char* path) noexcept;
}  // namespace detail

}  // namespace pexal::blas
