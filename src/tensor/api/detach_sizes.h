// The sizes that decide whether an operation is long enough to run detached
// from the interpreter (py::run_detached): element-wise work of one operand or
// two broadcast ones, and batched matrix products.
#pragma once

#include <algorithm>
#include <cstdint>

#include "python/gil.h"
#include "tensor/core/tensor.h"

namespace pexal::tensor::api {

namespace detach_detail {

// Elements of the broadcast result (an estimate: the shapes are not checked
// against each other here).
inline double broadcast_elements(const CpuStorage& a, const CpuStorage& b) {
  const Shape sa = a.shape();
  const Shape sb = b.shape();
  const std::size_t n = std::max(sa.size(), sb.size());
  double count = 1.0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t la = i < sa.size() ? sa[sa.size() - 1 - i] : 1;
    const std::uint64_t lb = i < sb.size() ? sb[sb.size() - 1 - i] : 1;
    count *= static_cast<double>(std::max(la, lb));
  }
  return count;
}

inline constexpr double kDetachWork = static_cast<double>(py::kDetachMinElements);

}  // namespace detach_detail

// Whether an element-wise operation of one storage, or of two broadcast
// against each other, is long enough to run detached.
inline bool long_elementwise(const CpuStorage& a) noexcept { return a.element_count() >= py::kDetachMinElements; }

inline bool long_elementwise(const CpuStorage& a, const CpuStorage& b) {
  const std::uint64_t na = a.element_count();
  const std::uint64_t nb = b.element_count();
  if (na >= py::kDetachMinElements || nb >= py::kDetachMinElements) return true;
  // A broadcast result has at most the product of the two counts (both are
  // below 2^15 here, so the product cannot overflow); only when that bound is
  // large are the shapes worth reading.
  if (na * nb < py::kDetachMinElements) return false;
  return detach_detail::broadcast_elements(a, b) >= detach_detail::kDetachWork;
}

// The same for a batched matrix product.
inline bool long_matmul(const CpuStorage& a, const CpuStorage& b) {
  if (a.ndim() < 2 || b.ndim() < 2) return false;
  // Multiply-adds: every element of a meets a whole row of b.
  const Shape sb = b.shape();
  return static_cast<double>(a.element_count()) * static_cast<double>(sb[sb.size() - 1]) >=
         detach_detail::kDetachWork;
}

// The element-wise rule for tensor operands.
inline bool large(const Tensor& t) noexcept { return long_elementwise(*t.storage); }
inline bool large(const Tensor& a, const Tensor& b) { return long_elementwise(*a.storage, *b.storage); }

}  // namespace pexal::tensor::api
