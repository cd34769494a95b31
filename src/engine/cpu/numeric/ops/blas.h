// The OpenBLAS entry points the GEMM adapter uses, under one set of names
// whichever OpenBLAS the build links: the PyPI build prefixes its symbols with
// "scipy_" so that it never collides with another BLAS in the same process.
#pragma once

#include <cblas.h>

#ifdef PEXAL_SCIPY_OPENBLAS
#define PEXAL_BLAS_SYMBOL(name) scipy_##name
#else
#define PEXAL_BLAS_SYMBOL(name) name
#endif

namespace pexal::blas {

inline void sgemm(CBLAS_ORDER order, CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, blasint m, blasint n, blasint k,
                  float alpha, const float* a, blasint lda, const float* b, blasint ldb, float beta, float* c,
                  blasint ldc) {
  PEXAL_BLAS_SYMBOL(cblas_sgemm)(order, ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}

inline int num_threads() { return PEXAL_BLAS_SYMBOL(openblas_get_num_threads)(); }
inline void set_num_threads(int n) { PEXAL_BLAS_SYMBOL(openblas_set_num_threads)(n); }

inline const char* corename() { return PEXAL_BLAS_SYMBOL(openblas_get_corename)(); }

}  // namespace pexal::blas
