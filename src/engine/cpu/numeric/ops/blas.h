// The OpenBLAS entry points the GEMM adapter uses, reached through the
// library that blas_library.cpp loads at the first call rather than when the
// process loads pexal: OpenBLAS starts its worker pool as it loads, and
// pexal promises that loading it starts no thread. Also the gate that every
// call into the library passes, which keeps calls out of it while the
// process exits.
#pragma once

#include <string_view>

#include "base/result.h"

// The few names of the C interface that the calls use, with the values that
// interface fixes, declared here (at the top level, where the C header would
// put them) so that building pexal needs nothing of the library: it is found
// only when the process runs. Both builds that pexal loads, PyPI's
// scipy-openblas32 and Debian's libopenblas0, take 32-bit integers.
enum CBLAS_ORDER { CblasRowMajor = 101, CblasColMajor = 102 };
enum CBLAS_TRANSPOSE { CblasNoTrans = 111, CblasTrans = 112, CblasConjTrans = 113 };
using blasint = int;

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

// Names the file of the library to load: where the running interpreter finds
// the Python package that ships it (the extension works it out as it is
// imported, and again before products while it has found none), or where
// the build found it (programs run from the build tree). The first name
// given is kept for the rest of the process; later ones change nothing. Safe
// to call from any thread, at any time.
void locate_library(std::string_view path) noexcept;

// Whether the library comes from a Python package and no file has been named
// for it yet: a product that needs it would report the package missing. One
// atomic load; false for a library that the system's loader finds by name.
bool library_unnamed() noexcept;

// The Python package that ships the library the build chose, for the
// extension to look for as it is imported; null when the build chose a
// library that the system's loader finds by its name.
struct PythonPackage {
  const char* module;   // what `import` names: "scipy_openblas32"
  const char* library;  // the library's path inside the package's directory
};
const PythonPackage* python_package() noexcept;

// The library the build chose, loaded by the first call from whichever
// thread makes it (the others wait for it); every later call returns the same
// functions, or the same RuntimeError when it could not be loaded. While
// nothing names the file of a Python package's library, each call returns
// the RuntimeError that names the package and settles nothing: the first
// call after a name is given loads the library. Null, with
// nothing loaded, while the library is out of reach: the process has begun to
// exit (see Call), or a fork has been announced (see announce_fork). The
// caller then computes without the library.
Result<const Functions*> functions() noexcept;

// Held around the calls into the library's functions, and nothing else: a
// fork waits for every call inside the gate, so nothing in the scope may
// wait long, allocate or free (the buffer pool's lock is held across a fork
// as well), or compute without the library. Converts to false when the gate
// turned the call away for good; the caller must then not call the library,
// and computes without it.
//
// At exit the process runs the library's own destructor, which frees and
// unmaps its buffers, while other threads may still be inside a product (a
// Python daemon thread runs products detached from the interpreter, so
// interpreter shutdown does not stop it). So when the library loads, an exit
// function is registered (std::atexit, which runs before the shared
// objects' destructors): it closes the gate and waits until the calls in
// flight have left it. From then on the gate turns other threads away; none
// of them ever waits there, since the interpreter may still need them (a
// program that finalizes Python from a C exit function joins its threads).
//
// An exit function registered before the library loaded runs after ours, on
// the exiting thread, which passes the gate it closed: a product made from
// one runs in the library (a program that embeds Python may finalize it from
// such a function, and so run Python's own exit functions there), as do
// products made from C exit functions registered later.
//
// A fork waits until no call is inside the library and holds new ones back
// until it is over, so that the child inherits none of the library's locks
// held. It also waits for a load under way, where the C library allows it
// (see blas_library.cpp); where it does not, a child forked during a load
// gets a RuntimeError from its first product instead of a half-made library.
// A child forked after the gate closed keeps it closed.
class Call {
 public:
  Call() noexcept;
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  explicit operator bool() const noexcept { return entered_; }

 private:
  bool entered_ = false;
};

// For hooks that run around a fork outside the C library's own fork
// handling (Python's os.register_at_fork), which runs its before-fork hooks
// ahead of that handling. announce_fork counts a fork as coming from the
// calling thread: until that thread forks (the C library's parent handler
// ends its announcements, and the child starts with none) or calls
// fork_over_in_parent, no load of the library begins, and a product that
// would begin one computes without the library instead of waiting. The hook
// then waits until no load is under way, which the fork's own handler cannot
// always do; so the child finds the library either loaded or not begun.
void announce_fork() noexcept;
void fork_over_in_parent() noexcept;
bool load_under_way() noexcept;
void finish_load_before_fork() noexcept;

namespace detail {
// For tests: `hook` (or null, for none) runs on a thread that has just taken
// the load's bit, before it looks for an announced fork.
void after_taking_the_load_bit(void (*hook)()) noexcept;

// What the exit function does, for tests: closes the gate for good and
// returns once no call is inside it. Only threads in flight are waited for;
// threads that reach the gate later are turned away.
void close_for_exit() noexcept;

// Loads the library at `path` and looks its functions up (once per call, for
// tests of the failure paths); the library stays loaded when it succeeds.
Result<Functions> load(const char* path) noexcept;
}  // namespace detail

}  // namespace pexal::blas
