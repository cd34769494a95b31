// Double-precision reference of the tensor operations on row-major values:
// broadcasting element-wise operations, transposes and the batched matrix
// product, written with the test odometer and summed in double.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "testing/odometer.h"

namespace pexal::testing {

// Row-major values with a shape.
struct Ref {
  Shape shape;
  std::vector<double> v;
};

inline Shape shape_of(std::initializer_list<std::uint64_t> s) { return Shape(s); }

inline Ref ref_zip(const Ref& a, const Ref& b, const std::function<double(double, double)>& f) {
  Ref out{broadcast_shape_of(a.shape, b.shape), {}};
  out.v.resize(element_count(out.shape));
  for_each_index(out.shape, [&](std::uint64_t k, const std::vector<std::uint64_t>& idx) {
    out.v[k] = f(a.v[broadcast_index(idx, a.shape)], b.v[broadcast_index(idx, b.shape)]);
  });
  return out;
}

inline Ref ref_map(const Ref& a, const std::function<double(double)>& f) {
  Ref out = a;
  for (double& x : out.v) x = f(x);
  return out;
}

inline Ref ref_transpose(const Ref& a, std::size_t d0, std::size_t d1) {
  Shape s = a.shape;
  std::swap(s[d0], s[d1]);
  Ref out{s, std::vector<double>(a.v.size())};
  for_each_index(s, [&](std::uint64_t k, const std::vector<std::uint64_t>& idx) {
    std::vector<std::uint64_t> src = idx;
    std::swap(src[d0], src[d1]);
    std::uint64_t flat = 0;
    for (std::size_t d = 0; d < src.size(); ++d) flat = flat * a.shape[d] + src[d];
    out.v[k] = a.v[flat];
  });
  return out;
}

// Batched product written out in full: every output matrix from the operand
// matrices its batch index selects (a length-1 or missing axis selects 0),
// summed in double.
inline Ref ref_matmul(const Ref& a, const Ref& b) {
  const std::size_t na = a.shape.size(), nb = b.shape.size();
  const std::uint64_t m = a.shape[na - 2], k = a.shape[na - 1], n = b.shape[nb - 1];
  const Shape batch_a(a.shape.begin(), a.shape.end() - 2), batch_b(b.shape.begin(), b.shape.end() - 2);
  const Shape batch = broadcast_shape_of(batch_a, batch_b);
  Shape out_shape = batch;
  out_shape.push_back(m);
  out_shape.push_back(n);
  Ref out{out_shape, std::vector<double>(element_count(out_shape), 0.0)};
  for_each_index(batch, [&](std::uint64_t bk, const std::vector<std::uint64_t>& idx) {
    const double* pa = a.v.data() + broadcast_index(idx, batch_a) * m * k;
    const double* pb = b.v.data() + broadcast_index(idx, batch_b) * k * n;
    double* po = out.v.data() + bk * m * n;
    for (std::uint64_t i = 0; i < m; ++i)
      for (std::uint64_t j = 0; j < n; ++j) {
        double s = 0;
        for (std::uint64_t p = 0; p < k; ++p) s += pa[i * k + p] * pb[p * n + j];
        po[i * n + j] = s;
      }
  });
  return out;
}

// Sums a gradient of a broadcast shape back to the operand's own shape, for
// comparison with the derivative of the operand's elements.
inline std::vector<double> sum_to(const std::vector<double>& g, const Shape& from, const Shape& to) {
  std::vector<double> out(element_count(to), 0.0);
  for_each_index(from, [&](std::uint64_t k, const std::vector<std::uint64_t>& idx) {
    out[broadcast_index(idx, to)] += g[k];
  });
  return out;
}

}  // namespace pexal::testing
