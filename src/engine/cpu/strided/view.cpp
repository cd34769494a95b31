// Broadcasting views and the layout vote for two-operand results.
#include "engine/cpu/strided/view.h"

namespace pexal {

// The shape is aligned to the right of the target. Added leading axes and stretched length-1 axes
// get stride 0: shape [3, 1] with strides [1, 1] at target [2, 3, 4] gives [0, 1, 0].
std::optional<Strides> broadcast_strides(const Shape& shape, const Strides& strides, const Shape& target) {
  if (!checked_nonzero_product(target) || shape.size() > target.size()) return std::nullopt;
  const std::size_t lead = target.size() - shape.size();
  Strides out(target.size(), 0);
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == target[lead + i]) {
      out[lead + i] = strides[i];
    } else if (shape[i] != 1) {
      return std::nullopt;
    }
  }
  return out;
}

namespace {

struct LayoutFlags {
  bool row = false, column = false, row_preferred = false, column_preferred = false;
  // Positive favours row-major order and negative favours column-major order; each flag counts
  // one.
  int tendency() const { return row + row_preferred - column - column_preferred; }
};

LayoutFlags layout_flags(const Shape& shape, const Strides& strides) {
  const std::size_t n = shape.size();
  if (is_row_major_contiguous(shape, strides)) {
    std::size_t long_axes = 0;
    for (auto len : shape) long_axes += len > 1;
    // With at most one axis longer than 1, both orders describe the layout, so every flag is set.
    if (long_axes <= 1) return {true, true, true, true};
    return {true, false, true, false};
  }
  if (n < 2) return {};
  if (is_col_major_contiguous(shape, strides)) return {false, true, false, true};
  // A dense first axis only hints at column-major order, and a dense last axis only hints at
  // row-major order.
  if (shape[0] > 1 && strides[0] == 1) return {false, false, false, true};
  if (shape[n - 1] > 1 && strides[n - 1] == 1) return {false, false, true, false};
  return {};
}

}  // namespace

Strides two_operand_result_strides(const Shape& shape, const Strides& a, const Strides& b) {
  const LayoutFlags fa = layout_flags(shape, a);
  const LayoutFlags fb = layout_flags(shape, b);
  const bool both_row = fa.row && fb.row;
  const bool both_column = fa.column && fb.column;
  const int tendency = fa.tendency() + fb.tendency();
  // Row-major wins when both operands are row-contiguous, and on a tie. One column-major and one
  // row-major operand give tendency 0, so the result is row-major.
  if (!both_row && (both_column || tendency < 0)) return col_major_strides(shape);
  return row_major_strides(shape);
}

}  // namespace pexal
