// Test helpers for differentiation: tensors on the calling thread's tape and
// the tape's contents. The double-precision reference of the differentiable
// operations comes with it from testing/reference_ops.h.
#pragma once

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "autograd/engine.h"
#include "autograd/graph.h"
#include "autograd/ops.h"
#include "tensor/core/tensor.h"
#include "testing/arrays.h"
#include "testing/reference_ops.h"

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

}  // namespace pexal::testing
