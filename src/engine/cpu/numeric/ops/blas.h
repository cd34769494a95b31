// The OpenBLAS entry points the GEMM adapter uses, reached through the
// library that blas_library.cpp loads at the first call rather than when the
// process loads pexal: OpenBLAS starts its worker pool as it loads, and
// pexal promises that loading it starts no thread.
#pragma once

#include <cblas.h>

#include "base/result.h"

namespace pexal::blas {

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

namespace detail {
// Loads the library at `path` and looks its functions up (once per call, for
// tests of the failure paths); the library stays loaded when it succeeds.
Result<Functions> load(const char* path) noexcept;
}  // namespace detail

}  // namespace pexal::blas
