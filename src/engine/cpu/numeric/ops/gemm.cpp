// The matrix product over OpenBLAS's cblas_sgemm: which operands cblas can
// read in place and with which transposition flag, the packing of those it
// cannot, and the cutting of dimensions to the range of the BLAS integer.
#include "engine/cpu/numeric/ops/gemm.h"

#include "engine/cpu/numeric/ops/blas.h"

#include <algorithm>
#include <climits>
#include <type_traits>

#include "base/buffer.h"

namespace pexal {

namespace {

// OpenBLAS hands large products to its own worker pool by default. One
// thread makes every call run to its end on the caller's thread, so products
// issued from many threads at once never queue for (or race on) the pool.
// The count is process-wide and other code in the process (a thread-pool
// limiter restoring what it found, say) may change it at any time, so it is
// checked before every call rather than set once.
void run_on_calling_thread(const blas::Functions& lib) {
  if (lib.num_threads() != 1) lib.set_num_threads(1);
}

// One cblas call inside the library's gate, which holds nothing but the call:
// a fork waits for what is inside the gate, so neither the operands' packing
// nor a buffer's allocation or release (which may take the buffer pool's
// lock, itself held across a fork) happens there. False when the gate turned
// the call away (the process has begun to exit): nothing was computed.
[[nodiscard]] bool call_sgemm(const blas::Functions& lib, CBLAS_ORDER order, CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb,
                              blasint m, blasint n, blasint k, const float* a, blasint lda, const float* b,
                              blasint ldb, float beta, float* c, blasint ldc) {
  const blas::Call in_library;
  if (!in_library) [[unlikely]]
    return false;
  run_on_calling_thread(lib);
  lib.sgemm(order, ta, tb, m, n, k, 1.0f, a, lda, b, ldb, beta, c, ldc);
  return true;
}

constexpr std::uint64_t kMaxBlasInt = INT_MAX;

std::uint64_t magnitude(std::int64_t s) {
  return s < 0 ? std::uint64_t{0} - static_cast<std::uint64_t>(s) : static_cast<std::uint64_t>(s);
}

// How a rows×cols operand reaches a row-major cblas call without a copy: as
// stored (element (i, j) at i·ld + j) or transposed (at j·ld + i). The stride
// of an axis of length 0 or 1 never reaches a second element, so it is free
// and takes whatever value fits; cblas also insists on ld >= max(1, extent).
struct BlasLayout {
  bool fits = false;
  CBLAS_TRANSPOSE trans = CblasNoTrans;
  blasint ld = 0;
};

BlasLayout blas_layout(std::uint64_t rows, std::uint64_t cols, std::int64_t row_stride, std::int64_t col_stride) {
  const bool row_free = rows <= 1;
  const bool col_free = cols <= 1;
  const auto usable = [](std::int64_t ld, std::uint64_t extent) {
    return ld >= 1 && static_cast<std::uint64_t>(ld) >= extent && static_cast<std::uint64_t>(ld) <= kMaxBlasInt;
  };
  if (col_free || col_stride == 1) {
    const std::int64_t ld = row_free ? static_cast<std::int64_t>(std::max<std::uint64_t>(1, cols)) : row_stride;
    if (usable(ld, cols)) return {true, CblasNoTrans, static_cast<blasint>(ld)};
  }
  if (row_free || row_stride == 1) {
    const std::int64_t ld = col_free ? static_cast<std::int64_t>(std::max<std::uint64_t>(1, rows)) : col_stride;
    if (usable(ld, rows)) return {true, CblasTrans, static_cast<blasint>(ld)};
  }
  return {};
}

CBLAS_TRANSPOSE flipped(CBLAS_TRANSPOSE t) { return t == CblasNoTrans ? CblasTrans : CblasNoTrans; }

// An input operand as cblas takes it: in place, or a dense copy in `scratch`.
struct BlasOperand {
  const float* data = nullptr;
  CBLAS_TRANSPOSE trans = CblasNoTrans;
  blasint ld = 0;
  Buffer<float> scratch;
};

Result<BlasOperand> prepare_operand(std::uint64_t rows, std::uint64_t cols, ConstMatrixRef x) {
  const BlasLayout layout = blas_layout(rows, cols, x.row_stride, x.col_stride);
  if (layout.fits) return BlasOperand{x.data, layout.trans, layout.ld, {}};

  // Neither stride is 1 (or the rows overlap): copy densely, reading along
  // the smaller stride so the gather walks memory as closely as it can.
  TRY_ASSIGN(Buffer<float> scratch, Buffer<float>::uninitialized(rows * cols));
  float* dst = scratch.data();
  const auto rows_i = static_cast<std::int64_t>(rows);
  const auto cols_i = static_cast<std::int64_t>(cols);
  if (magnitude(x.col_stride) <= magnitude(x.row_stride)) {
    for (std::int64_t i = 0; i < rows_i; ++i)
      for (std::int64_t j = 0; j < cols_i; ++j) *dst++ = x.data[i * x.row_stride + j * x.col_stride];
    const float* data = scratch.data();
    return BlasOperand{data, CblasNoTrans, static_cast<blasint>(cols), std::move(scratch)};
  }
  for (std::int64_t j = 0; j < cols_i; ++j)
    for (std::int64_t i = 0; i < rows_i; ++i) *dst++ = x.data[i * x.row_stride + j * x.col_stride];
  const float* data = scratch.data();
  return BlasOperand{data, CblasTrans, static_cast<blasint>(rows), std::move(scratch)};
}

// One block of C, at most max_block on each side, summed over k in blocks of
// at most max_block (the first block overwrites C, the later ones add to it).
// False when the gate turned a call away, which leaves the block unfinished.
Result<bool> gemm_block(const blas::Functions& lib, std::uint64_t m, std::uint64_t k, std::uint64_t n,
                        ConstMatrixRef a, ConstMatrixRef b, MatrixRef c, std::uint64_t max_block,
                        void (*after_each_call)()) {
  // C row-major is a row-major call; C column-major is a column-major call,
  // in which the stored layouts of A and B read with the opposite flags.
  // Any other C is computed into a dense scratch block and scattered.
  const BlasLayout c_layout = blas_layout(m, n, c.row_stride, c.col_stride);
  Buffer<float> c_scratch;
  float* c_data = c.data;
  CBLAS_ORDER order = CblasRowMajor;
  blasint ldc = c_layout.ld;
  if (!c_layout.fits) {
    TRY_ASSIGN(c_scratch, Buffer<float>::uninitialized(m * n));
    c_data = c_scratch.data();
    ldc = static_cast<blasint>(n);
  } else if (c_layout.trans == CblasTrans) {
    order = CblasColMajor;
  }

  for (std::uint64_t p0 = 0; p0 < k; p0 += max_block) {
    const std::uint64_t kb = std::min(max_block, k - p0);
    const auto p = static_cast<std::int64_t>(p0);
    TRY_ASSIGN(BlasOperand pa, prepare_operand(m, kb, {a.data + p * a.col_stride, a.row_stride, a.col_stride}));
    TRY_ASSIGN(BlasOperand pb, prepare_operand(kb, n, {b.data + p * b.row_stride, b.row_stride, b.col_stride}));
    const CBLAS_TRANSPOSE ta = order == CblasRowMajor ? pa.trans : flipped(pa.trans);
    const CBLAS_TRANSPOSE tb = order == CblasRowMajor ? pb.trans : flipped(pb.trans);
    const float beta = p0 == 0 ? 0.0f : 1.0f;
    if (!call_sgemm(lib, order, ta, tb, static_cast<blasint>(m), static_cast<blasint>(n), static_cast<blasint>(kb),
                    pa.data, pa.ld, pb.data, pb.ld, beta, c_data, ldc))
      return false;
    if (after_each_call != nullptr) [[unlikely]]
      after_each_call();
  }

  if (!c_layout.fits) {
    const float* src = c_scratch.data();
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(m); ++i)
      for (std::int64_t j = 0; j < static_cast<std::int64_t>(n); ++j) c.data[i * c.row_stride + j * c.col_stride] = *src++;
  }
  return true;
}

// Vectors of 16, 8 and 4 floats for the small products, each with a twin of
// float alignment that may alias floats, through which rows of B and C are
// loaded and stored wherever they lie. Fixed types, because GCC drops a vector_size that depends on a
// template parameter.
typedef float Lanes16 __attribute__((vector_size(64)));
typedef float Lanes8 __attribute__((vector_size(32)));
typedef float Lanes4 __attribute__((vector_size(16)));
typedef float UnalignedLanes16 __attribute__((vector_size(64), aligned(alignof(float)), may_alias));
typedef float UnalignedLanes8 __attribute__((vector_size(32), aligned(alignof(float)), may_alias));
typedef float UnalignedLanes4 __attribute__((vector_size(16), aligned(alignof(float)), may_alias));
template <int width>
struct LanesOf;
template <>
struct LanesOf<16> {
  using type = Lanes16;
  using unaligned = UnalignedLanes16;
};
template <>
struct LanesOf<8> {
  using type = Lanes8;
  using unaligned = UnalignedLanes8;
};
template <>
struct LanesOf<4> {
  using type = Lanes4;
  using unaligned = UnalignedLanes4;
};

// `width` adjacent elements of one row of C, each summed over p in order in
// binary32. The accumulators stay in one vector register; B's row segment is
// contiguous.
template <int width>
inline void small_row_segment(std::int64_t k, const float* a_row, std::int64_t a_col_stride, const float* b,
                              std::int64_t b_row_stride, float* c, std::int64_t c_col_stride) {
  if constexpr (width == 1) {
    float sum = 0.0f;
    for (std::int64_t p = 0; p < k; ++p) sum += a_row[p * a_col_stride] * b[p * b_row_stride];
    *c = sum;
  } else {
    using Lanes = typename LanesOf<width>::type;
    using Unaligned = typename LanesOf<width>::unaligned;
    Lanes acc = {};
    for (std::int64_t p = 0; p < k; ++p) acc += a_row[p * a_col_stride] * *reinterpret_cast<const Unaligned*>(b + p * b_row_stride);
    if (c_col_stride == 1) {
      *reinterpret_cast<Unaligned*>(c) = acc;
    } else {
      for (int j = 0; j < width; ++j) c[j * c_col_stride] = acc[j];
    }
  }
}

// A product too small to repay a cblas call. Every element is the sum over p
// in order, whichever loop computes it, so the result does not depend on the
// layouts.
void small_product(std::uint64_t m, std::uint64_t k, std::uint64_t n, ConstMatrixRef a, ConstMatrixRef b,
                   MatrixRef c) {
  const auto mi = static_cast<std::int64_t>(m), ki = static_cast<std::int64_t>(k), ni = static_cast<std::int64_t>(n);
  for (std::int64_t i = 0; i < mi; ++i) {
    const float* a_row = a.data + i * a.row_stride;
    float* c_row = c.data + i * c.row_stride;
    if (b.col_stride != 1 && n > 1) {
      for (std::int64_t j = 0; j < ni; ++j) {
        float sum = 0.0f;
        for (std::int64_t p = 0; p < ki; ++p)
          sum += a_row[p * a.col_stride] * b.data[p * b.row_stride + j * b.col_stride];
        c_row[j * c.col_stride] = sum;
      }
      continue;
    }
    const auto segment = [&](auto width, std::int64_t j) {
      small_row_segment<decltype(width)::value>(ki, a_row, a.col_stride, b.data + j, b.row_stride,
                                                c_row + j * c.col_stride, c.col_stride);
    };
    std::int64_t j = 0;
    for (; j + 16 <= ni; j += 16) segment(std::integral_constant<int, 16>{}, j);
    if (j + 8 <= ni) segment(std::integral_constant<int, 8>{}, j), j += 8;
    if (j + 4 <= ni) segment(std::integral_constant<int, 4>{}, j), j += 4;
    for (; j < ni; ++j) segment(std::integral_constant<int, 1>{}, j);
  }
}

}  // namespace

namespace detail {

namespace {

// Whether a product of m·k·n multiply-adds (none of them 0) is summed in the
// plain loop.
bool summed_in_loop(std::uint64_t m, std::uint64_t k, std::uint64_t n, const GemmTuning& tuning) {
  const std::uint64_t macs = tuning.small_product_macs;
  return m <= macs && n <= macs && k <= macs && m * n * k <= macs;
}

}  // namespace

// A cblas call spends a fixed 100-200 ns on argument checks and buffer
// set-up, about what the plain loop needs for 8×8×8 multiply-adds.
const GemmTuning kDefaultGemmTuning{kMaxBlasInt, 512};

Status gemm_f32_tuned(std::uint64_t m, std::uint64_t k, std::uint64_t n, ConstMatrixRef a, ConstMatrixRef b,
                      MatrixRef c, GemmTuning tuning) {
  CHECK(tuning.max_block >= 1 && tuning.max_block <= kMaxBlasInt);
  if (m == 0 || n == 0) return Ok{};
  if (k == 0) {
    // An empty sum; BLAS libraries disagree on whether k = 0 touches C at all.
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(m); ++i)
      for (std::int64_t j = 0; j < static_cast<std::int64_t>(n); ++j) c.data[i * c.row_stride + j * c.col_stride] = 0.0f;
    return Ok{};
  }
  if (summed_in_loop(m, k, n, tuning)) {
    small_product(m, k, n, a, b, c);
    return Ok{};
  }
  // Out of the library's reach (the process has begun to exit, or no load may
  // begin while a fork is announced), a product is summed on the plain loop:
  // slower, but it never waits. So is a product whose call the gate turned
  // away as the process began to exit, from its start, so that each product
  // is computed whole by one of the two. The gate's cost, a locked add and
  // subtract, is paid once per cblas call: once per product, but for
  // matrices beyond the range of the BLAS integer.
  TRY_ASSIGN(const blas::Functions* lib, blas::functions());
  if (lib == nullptr) [[unlikely]] {
    small_product(m, k, n, a, b, c);
    return Ok{};
  }
  const std::uint64_t max_block = tuning.max_block;
  for (std::uint64_t i0 = 0; i0 < m; i0 += max_block) {
    const std::uint64_t mb = std::min(max_block, m - i0);
    const auto i = static_cast<std::int64_t>(i0);
    for (std::uint64_t j0 = 0; j0 < n; j0 += max_block) {
      const std::uint64_t nb = std::min(max_block, n - j0);
      const auto j = static_cast<std::int64_t>(j0);
      TRY_ASSIGN(const bool in_library,
                 gemm_block(*lib, mb, k, nb, {a.data + i * a.row_stride, a.row_stride, a.col_stride},
                            {b.data + j * b.col_stride, b.row_stride, b.col_stride},
                            {c.data + i * c.row_stride + j * c.col_stride, c.row_stride, c.col_stride}, max_block,
                            tuning.after_each_call));
      if (!in_library) [[unlikely]] {
        small_product(m, k, n, a, b, c);
        return Ok{};
      }
    }
  }
  return Ok{};
}

}  // namespace detail

bool gemm_uses_library(std::uint64_t m, std::uint64_t k, std::uint64_t n) {
  return m != 0 && k != 0 && n != 0 && !detail::summed_in_loop(m, k, n, detail::kDefaultGemmTuning);
}

Status gemm_f32(std::uint64_t m, std::uint64_t k, std::uint64_t n, ConstMatrixRef a, ConstMatrixRef b, MatrixRef c) {
  return detail::gemm_f32_tuned(m, k, n, a, b, c, detail::kDefaultGemmTuning);
}

const char* gemm_kernel_name() {
  const Result<const blas::Functions*> lib = blas::functions();
  if (!lib.ok() || *lib == nullptr) return "unavailable";
  const blas::Call in_library;
  if (!in_library) return "unavailable";
  return (*lib)->corename();
}

}  // namespace pexal
