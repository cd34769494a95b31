// CpuStorage's shape operations (fills, reshape, transpose): the element-type
// dispatch to the shape kernels of numeric/ops/shape.h.
#include "engine/cpu/numeric/ops/shape.h"

#include <string>

#include "engine/cpu/storage/cpu_storage.h"

namespace pexal {

namespace {

// Reported as an abort error naming both requested axes and the axis count, e.g. axes (0, 3) on a
// 3-axis storage, because 3 is not below 3.
[[gnu::cold, gnu::noinline]] ErrorValue transpose_out_of_range(std::uint64_t dim0, std::uint64_t dim1, std::size_t n) {
  return ErrorValue::abort("transpose: axes (" + std::to_string(dim0) + ", " + std::to_string(dim1) +
                           ") out of range for a tensor with " + std::to_string(n) + " axes");
}

}  // namespace

// std::visit dispatches on whichever typed array v_ holds, so fills and reshape accept every
// element type with no dtype check, bool included.
Result<CpuStorage> CpuStorage::zeros_like() const {
  return std::visit([](const auto& a) { return to_storage(shape::zeros_like(a)); }, v_);
}

Result<CpuStorage> CpuStorage::ones_like() const {
  return std::visit([](const auto& a) { return to_storage(shape::ones_like(a)); }, v_);
}

Result<CpuStorage> CpuStorage::reshape(const Shape& new_shape) const {
  return std::visit([&](const auto& a) { return to_storage(shape::reshape(a, new_shape)); }, v_);
}

Result<CpuStorage> CpuStorage::transpose(std::uint64_t dim0, std::uint64_t dim1) const {
  const std::size_t n = ndim();
  // Both axes are checked against ndim() before dispatch, so the shape kernel only sees axes in 0
  // .. n - 1; on a 0-axis storage every pair fails here.
  if (dim0 >= n || dim1 >= n) return transpose_out_of_range(dim0, dim1, n);
  return std::visit([&](const auto& a) { return to_storage(shape::transpose(a, dim0, dim1)); }, v_);
}

}  // namespace pexal
