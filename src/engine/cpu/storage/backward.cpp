// Gradient entry points of CpuStorage: element-type checks, then the gradient
// kernel of the element type. `*this` is the left operand (or relu's input).
#include "engine/cpu/numeric/backward/binary.h"
#include "engine/cpu/numeric/backward/functional.h"
#include "engine/cpu/numeric/backward/matmul.h"
#include "engine/cpu/storage/cpu_storage.h"

namespace pexal {

namespace {

[[gnu::cold, gnu::noinline]] ErrorValue operands_mismatch() {
  return ErrorValue::type_error("DType mismatch between gradient and operands during backward pass.");
}

[[gnu::cold, gnu::noinline]] ErrorValue input_mismatch() {
  return ErrorValue::type_error("DType mismatch between gradient and input during unary backward pass.");
}

// The gradient's element type decides; both operands must share it, whichever
// sides are asked for. The kernel tests a side it does not compute.
template <typename Kernel>
Result<SidedPair> operands_backward(const CpuStorage& a, const CpuStorage& grad, const CpuStorage& b,
                                    GradSides sides, Kernel kernel) {
  // The gradient's type is the reference, so a mismatch on either operand fails here before any
  // kernel or shape test runs.
  const DType d = grad.dtype();
  if (a.dtype() != d || b.dtype() != d) return operands_mismatch();
  // With all three types equal, only a Bool gradient reaches the fallback, which returns the same
  // mismatch error as the test above.
  return visit_float(
      d,
      [&](auto tag) -> Result<SidedPair> {
        using T = typename decltype(tag)::type;
        // The kernel receives both flags and returns a pair of optional arrays, filling only the
        // sides asked for; an error from its own shape tests passes straight through TRY_ASSIGN.
        TRY_ASSIGN(auto grads, kernel(grad.array<T>(), a.array<T>(), b.array<T>(), wants_left(sides),
                                      wants_right(sides)));
        SidedPair out;
        // Each present array becomes a CpuStorage through the implicit constructor; an absent side
        // stays an empty optional.
        if (grads.first) out.first.emplace(std::move(*grads.first));
        if (grads.second) out.second.emplace(std::move(*grads.second));
        return out;
      },
      []() -> Result<SidedPair> { return operands_mismatch(); });
}

// Both sides are dereferenced without a test; the only callers below pass GradSides::Both, so both
// kernel results are filled.
Result<StoragePair> both(Result<SidedPair> r) {
  if (!r.ok()) return std::move(r).error();
  SidedPair& p = r.value();
  return StoragePair(std::move(*p.first), std::move(*p.second));
}

}  // namespace

// The generic lambda defers the choice of element type to the call inside visit_float, since a
// function template cannot be passed as a value.
Result<SidedPair> CpuStorage::backward_mul(const CpuStorage& grad, const CpuStorage& rhs, GradSides sides) const {
  return operands_backward(*this, grad, rhs, sides,
                           [](const auto& g, const auto& a, const auto& b, bool left, bool right) {
                             return backward::mul_backward(g, a, b, left, right);
                           });
}

Result<SidedPair> CpuStorage::backward_div(const CpuStorage& grad, const CpuStorage& rhs, GradSides sides) const {
  return operands_backward(*this, grad, rhs, sides,
                           [](const auto& g, const auto& a, const auto& b, bool left, bool right) {
                             return backward::div_backward(g, a, b, left, right);
                           });
}

Result<SidedPair> CpuStorage::backward_matmul(const CpuStorage& grad, const CpuStorage& rhs, GradSides sides) const {
  return operands_backward(*this, grad, rhs, sides,
                           [](const auto& g, const auto& a, const auto& b, bool left, bool right) {
                             return backward::matmul_backward(g, a, b, left, right);
                           });
}

Result<StoragePair> CpuStorage::backward_mul(const CpuStorage& grad, const CpuStorage& rhs) const {
  return both(backward_mul(grad, rhs, GradSides::Both));
}

Result<StoragePair> CpuStorage::backward_div(const CpuStorage& grad, const CpuStorage& rhs) const {
  return both(backward_div(grad, rhs, GradSides::Both));
}

Result<StoragePair> CpuStorage::backward_matmul(const CpuStorage& grad, const CpuStorage& rhs) const {
  return both(backward_matmul(grad, rhs, GradSides::Both));
}

// Bool is refused even when both types match, because relu's gradient exists only for float types;
// the shape test runs only after the type test passes.
Status CpuStorage::backward_relu_check(const CpuStorage& grad) const {
  const DType d = grad.dtype();
  if (dtype() != d || d == DType::Bool) return input_mismatch();
  return backward::relu_backward_check(grad.shape(), shape());
}

// backward_relu runs the same check first, so its errors and their order match backward_relu_check
// exactly.
Result<CpuStorage> CpuStorage::backward_relu(const CpuStorage& grad) const {
  TRY(backward_relu_check(grad));
  // After the check, grad's type is a float type, and the fallback returns the same error the
  // check would.
  return visit_float(
      grad.dtype(),
      [&](auto tag) -> Result<CpuStorage> {
        using T = typename decltype(tag)::type;
        return to_storage(backward::relu_backward(grad.array<T>(), array<T>()));
      },
      []() -> Result<CpuStorage> { return input_mismatch(); });
}

}  // namespace pexal
