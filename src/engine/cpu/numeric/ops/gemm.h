// The single-precision matrix product C = A·B for matrices with arbitrary
// element strides, computed on the calling thread.
#pragma once

#include <cstdint>

#include "base/result.h"

namespace pexal {

// A matrix seen through its first element and two strides counted in
// elements (any values, 0 and negatives included).
struct ConstMatrixRef {
  const float* data;
  std::int64_t row_stride;
  std::int64_t col_stride;
};

struct MatrixRef {
  float* data;
  std::int64_t row_stride;
  std::int64_t col_stride;
};

// C (m×n) = A (m×k) · B (k×n), with binary32 products and sums. C's previous
// contents never enter the result and nothing outside its m·n elements is
// touched; A and B are only read. With m = 0 or n = 0 nothing happens; with k = 0 every element
// of C becomes +0.0. Fails with MemoryError when an operand must be packed
// into a scratch buffer that cannot be allocated, and with RuntimeError when
// a product large enough for the BLAS finds that its library cannot be loaded.
Status gemm_f32(std::uint64_t m, std::uint64_t k, std::uint64_t n, ConstMatrixRef a, ConstMatrixRef b,
                MatrixRef c);

// Whether gemm_f32 hands a product of these sizes to the BLAS library rather
// than summing it in its own loop (when the library is within reach).
bool gemm_uses_library(std::uint64_t m, std::uint64_t k, std::uint64_t n);

namespace detail {
// How gemm_f32 splits its work, exposed so tests can force each path on small
// matrices: products of at most `small_product_macs` multiply-adds are summed
// in a plain loop (a cblas call costs more than that in fixed overhead); the
// others go to cblas with every dimension cut into blocks of at most
// `max_block`, the largest block the BLAS integer type allows by default.
// `after_each_call`, null but in tests, runs on the calling thread after each
// cblas call the gate let through, once the call has left the gate (so that
// a test can close it between two calls of one product).
struct GemmTuning {
  std::uint64_t max_block;
  std::uint64_t small_product_macs;
  void (*after_each_call)() = nullptr;
};
extern const GemmTuning kDefaultGemmTuning;

Status gemm_f32_tuned(std::uint64_t m, std::uint64_t k, std::uint64_t n, ConstMatrixRef a, ConstMatrixRef b,
                      MatrixRef c, GemmTuning tuning);
}  // namespace detail

// The name of the kernel family the BLAS library chose for this processor
// ("unavailable" when the library cannot be loaded).
const char* gemm_kernel_name();

}  // namespace pexal
