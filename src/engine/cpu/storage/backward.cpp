// Gradient entry points of CpuStorage: element-type checks, then the gradient
// kernel of the element type. `*this` is the left operand (or relu's input).
#include "engine/cpu/numeric/backward/binary.h"
#include "engine/cpu/numeric/backward/functional.h"
#include "engine/cpu/numeric/backward/matmul.h"
#include "engine/cpu/storage/cpu_storage.h"

namespace pexal {

namespace {

constexpr const char* kOperandsMismatch = "DType mismatch between gradient and operands during backward pass.";
constexpr const char* kInputMismatch = "DType mismatch between gradient and input during unary backward pass.";

// The gradient's element type decides; both operands must share it.
template <typename Kernel>
Result<StoragePair> operands_backward(const CpuStorage& a, const CpuStorage& grad, const CpuStorage& b,
                                      Kernel kernel) {
  const DType d = grad.dtype();
  if (a.dtype() != d || b.dtype() != d) return ErrorValue::type_error(kOperandsMismatch);
  return visit_float(
      d,
      [&](auto tag) -> Result<StoragePair> {
        using T = typename decltype(tag)::type;
        TRY_ASSIGN(auto grads, kernel(grad.array<T>(), a.array<T>(), b.array<T>()));
        return StoragePair(CpuStorage(std::move(grads.first)), CpuStorage(std::move(grads.second)));
      },
      []() -> Result<StoragePair> { return ErrorValue::type_error(kOperandsMismatch); });
}

}  // namespace

Result<StoragePair> CpuStorage::backward_mul(const CpuStorage& grad, const CpuStorage& rhs) const {
  return operands_backward(*this, grad, rhs,
                           []<typename T>(const StridedArray<T>& g, const StridedArray<T>& a,
                                          const StridedArray<T>& b) { return backward::mul_backward(g, a, b); });
}

Result<StoragePair> CpuStorage::backward_div(const CpuStorage& grad, const CpuStorage& rhs) const {
  return operands_backward(*this, grad, rhs,
                           []<typename T>(const StridedArray<T>& g, const StridedArray<T>& a,
                                          const StridedArray<T>& b) { return backward::div_backward(g, a, b); });
}

Result<StoragePair> CpuStorage::backward_matmul(const CpuStorage& grad, const CpuStorage& rhs) const {
  return operands_backward(*this, grad, rhs,
                           []<typename T>(const StridedArray<T>& g, const StridedArray<T>& a,
                                          const StridedArray<T>& b) { return backward::matmul_backward(g, a, b); });
}

Result<CpuStorage> CpuStorage::backward_relu(const CpuStorage& grad) const {
  const DType d = grad.dtype();
  if (dtype() != d) return ErrorValue::type_error(kInputMismatch);
  return visit_float(
      d,
      [&](auto tag) -> Result<CpuStorage> {
        using T = typename decltype(tag)::type;
        return to_storage(backward::relu_backward(grad.array<T>(), array<T>()));
      },
      []() -> Result<CpuStorage> { return ErrorValue::type_error(kInputMismatch); });
}

}  // namespace pexal
