// Building a new array element by element from one array (map) or from two
// or three views of one common shape (zip). The layout of the result follows
// the two memory-order rules; the contiguous cases are flat loops.
#pragma once

#include <array>

#include "engine/cpu/strided/strided_array.h"
#include "engine/cpu/strided/view.h"
#include "engine/cpu/strided/walk.h"

namespace pexal {

// One-operand result: an input dense in some axis order (every stored array)
// gives a result with its shape and strides, computed in one pass over the
// buffer in memory order; anything else gives a row-major result.
template <typename U, typename T, typename F>
Result<StridedArray<U>> map_array(const StridedArray<T>& in, F&& f) {
  if (in.offset == 0 && in.buffer.size() == element_count(in.shape) &&
      is_contiguous_in_some_order(in.shape, in.strides)) {
    TRY_ASSIGN(StridedArray<U> out, StridedArray<U>::with_layout(in.shape, in.strides));
    const T* src = in.buffer.data();
    U* dst = out.buffer.data();
    const std::size_t n = out.buffer.size();
    for (std::size_t i = 0; i < n; ++i) dst[i] = f(src[i]);
    return out;
  }
  TRY_ASSIGN(StridedArray<U> out, StridedArray<U>::row_major(in.shape));
  const auto plan = plan_walk<2>(in.shape, {&out.strides, &in.strides});
  U* dst = out.buffer.data();
  const T* src = in.first();
  for_each_row(plan, [&](const std::array<std::int64_t, 2>& off, std::uint64_t n,
                         const std::array<std::int64_t, 2>& st) {
    U* o = dst + off[0];
    const T* a = src + off[1];
    for (std::uint64_t i = 0; i < n; ++i) o[i * st[0]] = f(a[i * st[1]]);
  });
  return out;
}

// One inner row of a two-input zip. The stride patterns that broadcasting and
// dense operands produce get loops of their own so that they vectorise.
template <typename U, typename A, typename B, typename F>
inline void zip_row(U* __restrict o, const A* __restrict a, const B* __restrict b, std::uint64_t n,
                    std::int64_t so, std::int64_t sa, std::int64_t sb, F& f) {
  if (so == 1 && sa == 1 && sb == 1) {
    for (std::uint64_t i = 0; i < n; ++i) o[i] = f(a[i], b[i]);
  } else if (so == 1 && sa == 1 && sb == 0) {
    const B bv = *b;
    for (std::uint64_t i = 0; i < n; ++i) o[i] = f(a[i], bv);
  } else if (so == 1 && sa == 0 && sb == 1) {
    const A av = *a;
    for (std::uint64_t i = 0; i < n; ++i) o[i] = f(av, b[i]);
  } else {
    for (std::uint64_t i = 0; i < n; ++i)
      o[i * so] = f(a[static_cast<std::int64_t>(i) * sa], b[static_cast<std::int64_t>(i) * sb]);
  }
}

// Walks out, a and b (all of out's shape) and writes out[i] = f(a[i], b[i]).
template <typename U, typename A, typename B, typename F>
void zip_into(StridedArray<U>& out, const StridedView<A>& a, const StridedView<B>& b, F&& f) {
  const auto plan = plan_walk<3>(out.shape, {&out.strides, &a.strides, &b.strides});
  U* dst = out.buffer.data() + out.offset;
  for_each_row(plan, [&](const std::array<std::int64_t, 3>& off, std::uint64_t n,
                         const std::array<std::int64_t, 3>& st) {
    zip_row(dst + off[0], a.data + off[1], b.data + off[2], n, st[0], st[1], st[2], f);
  });
}

// Two-operand result: a new array of the views' common shape in the memory
// order the two views favour together.
template <typename U, typename A, typename B, typename F>
Result<StridedArray<U>> zip_views(const StridedView<A>& a, const StridedView<B>& b, F&& f) {
  TRY_ASSIGN(StridedArray<U> out,
             StridedArray<U>::with_layout(a.shape, two_operand_result_strides(a.shape, a.strides, b.strides)));
  zip_into(out, a, b, f);
  return out;
}

// Three inputs of one shape into a new array laid out with `strides`.
template <typename U, typename A, typename B, typename C, typename F>
Result<StridedArray<U>> zip3_views(const StridedView<A>& a, const StridedView<B>& b, const StridedView<C>& c,
                                   Strides strides, F&& f) {
  TRY_ASSIGN(StridedArray<U> out, StridedArray<U>::with_layout(a.shape, std::move(strides)));
  const auto plan = plan_walk<4>(out.shape, {&out.strides, &a.strides, &b.strides, &c.strides});
  U* dst = out.buffer.data();
  for_each_row(plan, [&](const std::array<std::int64_t, 4>& off, std::uint64_t n,
                         const std::array<std::int64_t, 4>& st) {
    U* o = dst + off[0];
    const A* pa = a.data + off[1];
    const B* pb = b.data + off[2];
    const C* pc = c.data + off[3];
    if (st[0] == 1 && st[1] == 1 && st[2] == 1 && st[3] == 1) {
      for (std::uint64_t i = 0; i < n; ++i) o[i] = f(pa[i], pb[i], pc[i]);
    } else {
      for (std::uint64_t i = 0; i < n; ++i) {
        const auto j = static_cast<std::int64_t>(i);
        o[j * st[0]] = f(pa[j * st[1]], pb[j * st[2]], pc[j * st[3]]);
      }
    }
  });
  return out;
}

}  // namespace pexal
