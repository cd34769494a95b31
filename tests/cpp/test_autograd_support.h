// Test helpers for differentiation: tensors on the calling thread's tape, the
// tape's contents, and a double-precision reference of the differentiable
// operations (with broadcasting) for finite-difference checks.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "autograd/engine.h"
#include "autograd/graph.h"
#include "tensor/core/tensor.h"
#include "testing/arrays.h"

namespace pexal::testing {

// The value of a Result, or a test failure carrying the error's message.
template <typename T>
T ok(Result<T> r) {
  if (!r.ok()) throw std::runtime_error("unexpected error: " + r.error().message);
  return std::move(r).value();
}
inline void ok(Status s) {
  if (!s.ok()) throw std::runtime_error("unexpected error: " + s.error().message);
}

inline Storage storage_of(DType d, const Shape& shape, const std::vector<double>& values,
                          std::optional<Strides> strides = std::nullopt) {
  return make_storage(storage_of_values(d, shape, values, std::move(strides)));
}

// A tensor created with requires_grad set: a leaf on the calling thread's tape.
inline Tensor leaf(DType d, const Shape& shape, const std::vector<double>& values,
                   std::optional<Strides> strides = std::nullopt) {
  const NodeId id = ok(autograd::push_leaf());
  return Tensor{id, storage_of(d, shape, values, std::move(strides)), true};
}
inline Tensor leaf(const Shape& shape, const std::vector<double>& values) { return leaf(DType::F32, shape, values); }

inline Tensor constant(DType d, const Shape& shape, const std::vector<double>& values) {
  return Tensor::constant(storage_of(d, shape, values));
}
inline Tensor constant(const Shape& shape, const std::vector<double>& values) {
  return constant(DType::F32, shape, values);
}

inline std::vector<double> filled(const Shape& shape, double v) { return std::vector<double>(element_count(shape), v); }

// backward() as the Python layer runs it: a seed of ones of the root's shape.
inline Status backward(const Tensor& root) {
  return autograd::run_backward(*root.node_id, make_storage(ok(root.storage->ones_like())));
}

inline Storage grad_of(const Tensor& t) { return ok(autograd::lookup_grad(*t.node_id)); }

inline std::uint64_t tape_size() {
  auto access = ok(autograd::TapeAccess::shared());
  return access.tape().size();
}

// The node recorded at `index`, as type Node, or null when it is another type.
template <typename Node>
const Node* node_at(std::uint64_t index) {
  auto access = ok(autograd::TapeAccess::shared());
  if (index >= access.tape().size()) return nullptr;
  return dynamic_cast<const Node*>(&access.tape().node(index));
}

// Each test starts on an empty tape.
class TapeTest : public ::testing::Test {
 protected:
  void SetUp() override { ok(autograd::clear_tape()); }
};

// ---------------------------------------------------------------------------
// Double-precision reference: row-major values with a shape.

struct Ref {
  Shape shape;
  std::vector<double> v;
};

inline Shape shape_of(std::initializer_list<std::uint64_t> s) { return Shape(s); }

// The row-major index of `to`-shaped position for an out-shaped multi-index,
// aligning the shapes at their right ends (length-1 axes repeat).
inline std::uint64_t broadcast_index(const std::vector<std::uint64_t>& out_index, const Shape& to) {
  const std::size_t lead = out_index.size() - to.size();
  std::uint64_t flat = 0;
  for (std::size_t d = 0; d < to.size(); ++d) flat = flat * to[d] + (to[d] == 1 ? 0 : out_index[lead + d]);
  return flat;
}

template <typename F>
void for_each_index(const Shape& shape, F&& f) {
  std::vector<std::uint64_t> index(shape.size(), 0);
  const std::uint64_t n = element_count(shape);
  for (std::uint64_t k = 0; k < n; ++k) {
    f(k, index);
    for (std::size_t d = shape.size(); d-- > 0;) {
      if (++index[d] < shape[d]) break;
      index[d] = 0;
    }
  }
}

inline Shape ref_broadcast_shape(const Shape& a, const Shape& b) {
  const std::size_t n = std::max(a.size(), b.size());
  Shape out(n, 1);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t x = i < n - a.size() ? 1 : a[i - (n - a.size())];
    const std::uint64_t y = i < n - b.size() ? 1 : b[i - (n - b.size())];
    out[i] = x == 1 ? y : x;
  }
  return out;
}

inline Ref ref_zip(const Ref& a, const Ref& b, const std::function<double(double, double)>& f) {
  Ref out{ref_broadcast_shape(a.shape, b.shape), {}};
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

// Batched product with broadcast batch axes.
inline Ref ref_matmul(const Ref& a, const Ref& b) {
  const std::size_t na = a.shape.size(), nb = b.shape.size();
  const std::uint64_t m = a.shape[na - 2], k = a.shape[na - 1], n = b.shape[nb - 1];
  const Shape batch_a(a.shape.begin(), a.shape.end() - 2), batch_b(b.shape.begin(), b.shape.end() - 2);
  const Shape batch = ref_broadcast_shape(batch_a, batch_b);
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
