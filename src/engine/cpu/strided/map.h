// Building a new array element by element from one array (map) or from two
// or three views of one common shape (zip). The layout of the result follows
// the two memory-order rules; the contiguous cases are flat loops.
#pragma once

#include <array>
#include <optional>

#include "engine/cpu/strided/flat.h"
#include "engine/cpu/strided/strided_array.h"
#include "engine/cpu/strided/tiled.h"
#include "engine/cpu/strided/view.h"
#include "engine/cpu/strided/walk.h"
#include "engine/cpu/strided/widened_rows.h"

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
    write_flat(out.buffer.data(), out.buffer.size(), [&](U* __restrict o, std::size_t first, std::size_t count) {
      const T* __restrict s = src + first;
      if constexpr (kRowConverted<T> && std::is_same_v<U, T> && UnaryCore<std::remove_cvref_t<F>>) {
        map_row_widened(o, s, count, f);
      } else {
        for (std::size_t i = 0; i < count; ++i) o[i] = f(s[i]);
      }
    });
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

// Walks out, a and b (all of out's shape) and writes out[i] = f(a[i], b[i]).
template <typename U, typename A, typename B, typename F>
void zip_into(StridedArray<U>& out, const StridedView<A>& a, const StridedView<B>& b, F&& f) {
  const auto plan = plan_walk<3>(out.shape, {&out.strides, &a.strides, &b.strides});
  U* dst = out.buffer.data() + out.offset;
  if (walk_needs_tiles(plan)) {
    zip_tiled(plan, dst, a.data, b.data, f);
    return;
  }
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

// The result layout when two stored arrays of one shape are both row-major or
// both column-major: the result takes that layout too (the two-operand rule
// agrees), so the three buffers line up position by position and one flat
// pass computes it. Nothing when the operands need broadcasting or a walk.
// The rule for two layouts of one shape whose buffers start at offset 0.
inline std::optional<Strides> aligned_layout(const Shape& shape, const Strides& a, const Strides& b) {
  if (is_row_major_contiguous(shape, a) && is_row_major_contiguous(shape, b)) return row_major_strides(shape);
  if (is_col_major_contiguous(shape, a) && is_col_major_contiguous(shape, b)) return col_major_strides(shape);
  return std::nullopt;
}

template <typename A, typename B>
std::optional<Strides> aligned_layout(const StridedArray<A>& a, const StridedArray<B>& b) {
  if (a.shape != b.shape || a.offset != 0 || b.offset != 0) return std::nullopt;
  return aligned_layout(a.shape, a.strides, b.strides);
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
