// Element-wise comparisons: the ordering of each element type, the comparison
// loops over runs and strided rows, and the tensor-tensor and tensor-number
// kernels that build Bool arrays from them.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__AVX512F__) && defined(__AVX512BW__)
#include <immintrin.h>
#endif

#include "engine/cpu/numeric/ops/broadcast.h"
#include "engine/cpu/strided/map.h"
#include "engine/cpu/strided/walk.h"
#include "tensor/storage/dtype.h"

namespace pexal::compare {

// ---------------------------------------------------------------------------
// Operators. Each applies the built-in comparison to two ordered keys;
// `Mirror` is the operator that gives the same answer with the sides swapped
// (s < x is x > s), so a constant on either side shares one loop.

struct Eq;
struct Ge;
struct Gt;
struct Le;
struct Lt;

struct Eq {
  using Mirror = Eq;
  static constexpr const char* symbol = "==";
  template <typename K>
  static bool holds(K x, K y) noexcept { return x == y; }
};
struct Ge {
  using Mirror = Le;
  static constexpr const char* symbol = ">=";
  template <typename K>
  static bool holds(K x, K y) noexcept { return x >= y; }
};
struct Gt {
  using Mirror = Lt;
  static constexpr const char* symbol = ">";
  template <typename K>
  static bool holds(K x, K y) noexcept { return x > y; }
};
struct Le {
  using Mirror = Ge;
  static constexpr const char* symbol = "<=";
  template <typename K>
  static bool holds(K x, K y) noexcept { return x <= y; }
};
struct Lt {
  using Mirror = Gt;
  static constexpr const char* symbol = "<";
  template <typename K>
  static bool holds(K x, K y) noexcept { return x < y; }
};

// ---------------------------------------------------------------------------
// Orders. The loops read an element type's stored lanes; `key` maps a lane to
// a value whose built-in comparison is the element type's comparison whenever
// both lanes are `ordered` (not NaN). A comparison holds only when it holds on
// the keys and both lanes are ordered, so every operator, == included, is
// false next to a NaN. Everything is branch-free so that loops vectorise.

template <typename T>
struct Order;

template <>
struct Order<float> {
  using Lane = float;
  static float key(float x) noexcept { return x; }
  // IEEE comparisons are already false next to a NaN.
  static bool ordered(float) noexcept { return true; }
};

template <>
struct Order<bool> {
  using Lane = std::uint8_t;  // the bytes compare unsigned: false < true
  static std::uint8_t key(std::uint8_t x) noexcept { return x; }
  static bool ordered(std::uint8_t) noexcept { return true; }
};

// 16-bit floats compare on their patterns and are never widened. A pattern is
// sign and magnitude, and magnitudes order like their values; turning it into
// two's complement (-magnitude for a set sign) gives an integer key that orders
// like the values across both signs and maps +0 and -0 to the same key 0.
// Magnitudes above the pattern of +infinity are the NaNs.
template <std::uint16_t kInfinity>
struct Order16 {
  using Lane = std::uint16_t;
  static std::int16_t key(std::uint16_t x) noexcept {
    const auto magnitude = static_cast<std::int16_t>(x & 0x7FFF);
    const auto sign = static_cast<std::int16_t>(static_cast<std::int16_t>(x) >> 15);  // 0 or -1
    return static_cast<std::int16_t>((magnitude ^ sign) - sign);
  }
  static bool ordered(std::uint16_t x) noexcept { return (x & 0x7FFF) <= kInfinity; }
};
template <>
struct Order<F16> : Order16<0x7C00> {};
template <>
struct Order<BF16> : Order16<0x7F80> {};

template <typename T>
using Lane = typename Order<T>::Lane;

// The stored lanes of an element array. F16 and BF16 are standard-layout
// wrappers of their pattern; bool and the byte lane are both one byte.
template <typename T>
const Lane<T>* lanes(const T* p) noexcept {
  return reinterpret_cast<const Lane<T>*>(p);
}
template <typename T>
Lane<T> lane(const T& x) noexcept {
  Lane<T> v;
  std::memcpy(&v, &x, sizeof v);
  return v;
}
inline std::uint8_t* bytes(bool* p) noexcept { return reinterpret_cast<std::uint8_t*>(p); }

// x OP y for two lanes of T.
template <typename Op, typename T>
inline bool holds(Lane<T> x, Lane<T> y) noexcept {
  using O = Order<T>;
  return Op::holds(O::key(x), O::key(y)) & O::ordered(x) & O::ordered(y);
}

// ---------------------------------------------------------------------------
// Blocks. Unit-stride rows go block by block, then one element at a time. The
// portable block is eight 16-byte vectors of input (32 float32, 64 sixteen-bit
// or 128 bool elements) as a fixed-length loop, which the compiler turns into
// straight-line vector code.

inline constexpr std::size_t kBlockBytes = 128;

template <typename Op, typename T>
struct PortableBlock {
  static constexpr std::size_t size = kBlockBytes / sizeof(Lane<T>);

  // out[j] = a[j] OP b[j].
  static void pair(std::uint8_t* __restrict out, const Lane<T>* __restrict a,
                   const Lane<T>* __restrict b) noexcept {
    for (std::size_t j = 0; j < size; ++j) out[j] = holds<Op, T>(a[j], b[j]);
  }
  // out[j] = a[j] OP s for an ordered s.
  static void with(std::uint8_t* __restrict out, const Lane<T>* __restrict a, Lane<T> s) noexcept {
    using O = Order<T>;
    const auto ks = O::key(s);
    for (std::size_t j = 0; j < size; ++j) out[j] = Op::holds(O::key(a[j]), ks) & O::ordered(a[j]);
  }
};

template <typename Op, typename T>
struct Block : PortableBlock<Op, T> {};

#if defined(__AVX512F__) && defined(__AVX512BW__)
// float32 on mask registers: 64 comparisons make one 64-bit mask, which selects
// the bytes set to 1. The portable block leaves the compiler to narrow 32-bit
// comparison lanes to bytes with shuffles, at twice the cost. The ordered
// quiet predicates are false next to a NaN, as IEEE comparisons are.
template <typename Op>
inline constexpr int kAvx512Predicate = 0;
template <>
inline constexpr int kAvx512Predicate<Eq> = _CMP_EQ_OQ;
template <>
inline constexpr int kAvx512Predicate<Ge> = _CMP_GE_OQ;
template <>
inline constexpr int kAvx512Predicate<Gt> = _CMP_GT_OQ;
template <>
inline constexpr int kAvx512Predicate<Le> = _CMP_LE_OQ;
template <>
inline constexpr int kAvx512Predicate<Lt> = _CMP_LT_OQ;

template <typename Op>
struct Block<Op, float> {
  static constexpr std::size_t size = 64;

  static void pair(std::uint8_t* out, const float* a, const float* b) noexcept {
    store(out, mask(a, _mm512_loadu_ps(b), _mm512_loadu_ps(b + 16), _mm512_loadu_ps(b + 32),
                    _mm512_loadu_ps(b + 48)));
  }
  static void with(std::uint8_t* out, const float* a, float s) noexcept {
    const __m512 vs = _mm512_set1_ps(s);
    store(out, mask(a, vs, vs, vs, vs));
  }

 private:
  static __mmask64 mask(const float* a, __m512 b0, __m512 b1, __m512 b2, __m512 b3) noexcept {
    constexpr int p = kAvx512Predicate<Op>;
    const __mmask64 m0 = _mm512_cmp_ps_mask(_mm512_loadu_ps(a), b0, p);
    const __mmask64 m1 = _mm512_cmp_ps_mask(_mm512_loadu_ps(a + 16), b1, p);
    const __mmask64 m2 = _mm512_cmp_ps_mask(_mm512_loadu_ps(a + 32), b2, p);
    const __mmask64 m3 = _mm512_cmp_ps_mask(_mm512_loadu_ps(a + 48), b3, p);
    return m0 | (m1 << 16) | (m2 << 32) | (m3 << 48);
  }
  static void store(std::uint8_t* out, __mmask64 m) noexcept {
    _mm512_storeu_si512(out, _mm512_maskz_mov_epi8(m, _mm512_set1_epi8(1)));
  }
};
#endif

// out[i] = a[i] OP b[i].
template <typename Op, typename T>
void compare_runs(std::uint8_t* out, const Lane<T>* a, const Lane<T>* b, std::uint64_t n) noexcept {
  using B = Block<Op, T>;
  std::uint64_t i = 0;
  for (; i + B::size <= n; i += B::size) B::pair(out + i, a + i, b + i);
  for (; i < n; ++i) out[i] = holds<Op, T>(a[i], b[i]);
}

// out[i] = a[i] OP s for an ordered s.
template <typename Op, typename T>
void compare_run_with(std::uint8_t* out, const Lane<T>* a, Lane<T> s, std::uint64_t n) noexcept {
  using B = Block<Op, T>;
  using O = Order<T>;
  std::uint64_t i = 0;
  for (; i + B::size <= n; i += B::size) B::with(out + i, a + i, s);
  const auto ks = O::key(s);
  for (; i < n; ++i) out[i] = Op::holds(O::key(a[i]), ks) & O::ordered(a[i]);
}

// out[i * so] = a[i * sa] OP s for an ordered s.
template <typename Op, typename T>
void compare_strided_with(std::uint8_t* out, const Lane<T>* a, Lane<T> s, std::uint64_t n, std::int64_t so,
                          std::int64_t sa) noexcept {
  using O = Order<T>;
  const auto ks = O::key(s);
  for (std::int64_t i = 0; i < static_cast<std::int64_t>(n); ++i)
    out[i * so] = Op::holds(O::key(a[i * sa]), ks) & O::ordered(a[i * sa]);
}

// a OP s over a run, or zeros without reading it when s is a NaN.
template <typename Op, typename T>
void compare_run_with_any(std::uint8_t* out, const Lane<T>* a, Lane<T> s, std::uint64_t n) noexcept {
  if (!Order<T>::ordered(s)) {
    if (n != 0) std::memset(out, 0, n);
    return;
  }
  compare_run_with<Op, T>(out, a, s, n);
}

// One row of a tensor-tensor walk: n >= 1 elements, each array advancing by its
// own stride. The patterns that dense and broadcast operands produce get loops
// of their own; a constant left side uses the mirrored operator.
template <typename Op, typename T>
void compare_row(std::uint8_t* out, const Lane<T>* a, const Lane<T>* b, std::uint64_t n, std::int64_t so,
                 std::int64_t sa, std::int64_t sb) noexcept {
  if (so == 1 && sa == 1 && sb == 1) {
    compare_runs<Op, T>(out, a, b, n);
  } else if (so == 1 && sa == 1 && sb == 0) {
    compare_run_with_any<Op, T>(out, a, *b, n);
  } else if (so == 1 && sa == 0 && sb == 1) {
    compare_run_with_any<typename Op::Mirror, T>(out, b, *a, n);
  } else {
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(n); ++i) out[i * so] = holds<Op, T>(a[i * sa], b[i * sb]);
  }
}

// ---------------------------------------------------------------------------
// Tensor-tensor comparison.

// out[p] = a[p] OP b[p] at every position p of out's shape, which a and b share.
// The walk follows out's memory order and merges the axes along which all three
// arrays stay dense: operands contiguous in out's order become one flat run,
// anything else an index walk whose rows run along out's contiguous axis.
template <typename Op, typename T>
void compare_views(StridedArray<bool>& out, const StridedView<T>& a, const StridedView<T>& b) {
  const auto plan = plan_walk<3>(out.shape, {&out.strides, &a.strides, &b.strides});
  std::uint8_t* dst = bytes(out.buffer.data()) + out.offset;
  const Lane<T>* pa = lanes(a.data);
  const Lane<T>* pb = lanes(b.data);
  if (walk_needs_tiles(plan)) {  // a transposed operand: walk in cache-sized tiles
    auto element = [](Lane<T> x, Lane<T> y) -> std::uint8_t { return holds<Op, T>(x, y); };
    zip_tiled(plan, dst, pa, pb, element);
    return;
  }
  for_each_row(plan, [&](const std::array<std::int64_t, 3>& off, std::uint64_t n,
                         const std::array<std::int64_t, 3>& st) {
    compare_row<Op, T>(dst + off[0], pa + off[1], pb + off[2], n, st[0], st[1], st[2]);
  });
}

// left OP right with broadcasting: a Bool array of the common shape in the
// memory order the two operands favour. Errors are the broadcasting texts.
template <typename Op, typename T>
Result<StridedArray<bool>> compare_arrays(const StridedArray<T>& left, const StridedArray<T>& right) {
  if (auto strides = aligned_layout(left, right)) {
    TRY_ASSIGN(StridedArray<bool> out, StridedArray<bool>::with_layout(left.shape, std::move(*strides)));
    compare_row<Op, T>(bytes(out.buffer.data()), lanes(left.buffer.data()), lanes(right.buffer.data()), out.buffer.size(), 1,
                       1, 1);
    return out;
  }
  TRY_ASSIGN(BroadcastPair<T> views, broadcast_tensors(left, right));
  Strides order = two_operand_result_strides(views.a.shape, views.a.strides, views.b.strides);
  TRY_ASSIGN(StridedArray<bool> out, StridedArray<bool>::with_layout(views.a.shape, std::move(order)));
  compare_views<Op, T>(out, views.a, views.b);
  return out;
}

// ---------------------------------------------------------------------------
// Tensor-number comparison. The number arrives already rounded to T.

// Whether the elements fill one block of memory without gaps in some order of
// the axes, whatever the signs of the strides.
inline bool is_dense(const Shape& shape, const Strides& strides) { return is_contiguous_in_some_order(shape, strides); }

// How many elements the first logical element lies above the lowest address
// the array covers: the reach of the axes walked backwards.
inline std::int64_t negative_stride_extent(const Shape& shape, const Strides& strides) noexcept {
  std::int64_t extent = 0;
  for (std::size_t i = 0; i < shape.size(); ++i)
    if (strides[i] < 0 && shape[i] > 1) extent += -strides[i] * static_cast<std::int64_t>(shape[i] - 1);
  return extent;
}

// run[k] OP s for the n elements of a memory run.
template <typename Op, typename T>
Result<Buffer<bool>> scalar_compare_contiguous(const T* run, std::uint64_t n, const T& s) {
  TRY_ASSIGN(Buffer<bool> out, Buffer<bool>::uninitialized(n));
  compare_run_with_any<Op, T>(bytes(out.data()), lanes(run), lane(s), n);
  return out;
}

// x OP s for the elements of any array, in row-major logical order.
template <typename Op, typename T>
Result<Buffer<bool>> scalar_compare_strided(const StridedArray<T>& a, const T& s) {
  const std::uint64_t n = element_count(a.shape);
  TRY_ASSIGN(Buffer<bool> out, Buffer<bool>::uninitialized(n));
  if (n == 0) return out;
  std::uint8_t* dst = bytes(out.data());
  const Lane<T> sv = lane(s);
  if (!Order<T>::ordered(sv)) {
    std::memset(dst, 0, n);
    return out;
  }
  // Walking a row-major output keeps the logical order and merges the axes
  // along which the operand is row-major too.
  const Strides out_strides = row_major_strides(a.shape);
  const auto plan = plan_walk<2>(a.shape, {&out_strides, &a.strides});
  const Lane<T>* src = lanes(a.first());
  for_each_row(plan, [&](const std::array<std::int64_t, 2>& off, std::uint64_t len,
                         const std::array<std::int64_t, 2>& st) {
    if (st[0] == 1 && st[1] == 1) {
      compare_run_with<Op, T>(dst + off[0], src + off[1], sv, len);
    } else {
      compare_strided_with<Op, T>(dst + off[0], src + off[1], sv, len, st[0], st[1]);
    }
  });
  return out;
}

// a OP s element by element. A dense operand is compared in one pass over its
// memory run and the result takes its shape, strides and offset, so every
// result byte sits where its element sits; any other operand gives a
// row-major result.
template <typename Op, typename T>
Result<StridedArray<bool>> map_scalar_compare(const StridedArray<T>& a, const T& s) {
  const std::uint64_t n = element_count(a.shape);
  if (is_dense(a.shape, a.strides)) {
    const std::int64_t extent = n == 0 ? 0 : negative_stride_extent(a.shape, a.strides);
    const T* run = n == 0 ? nullptr : a.first() - extent;
    TRY_ASSIGN(Buffer<bool> out, (scalar_compare_contiguous<Op, T>(run, n, s)));
    return StridedArray<bool>{a.shape, a.strides, extent, std::move(out)};
  }
  TRY_ASSIGN(Buffer<bool> out, (scalar_compare_strided<Op, T>(a, s)));
  return StridedArray<bool>{a.shape, row_major_strides(a.shape), 0, std::move(out)};
}

}  // namespace pexal::compare
