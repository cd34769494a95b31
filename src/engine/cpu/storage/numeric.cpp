// Tensor-tensor and tensor-scalar arithmetic of CpuStorage: element-type checks
// and dispatch to the float kernels.
#include <functional>
#include <string>

#include "engine/cpu/numeric/ops/binary.h"
#include "engine/cpu/numeric/ops/scalar.h"
#include "engine/cpu/storage/cpu_storage.h"
#include "engine/cpu/storage/operand_errors.h"

namespace pexal {

namespace {

[[gnu::cold, gnu::noinline]] ErrorValue scalar_dtype_invalid(const char* word, DType dtype) {
  return ErrorValue::value_error(std::string("Tensor DType invalid during scalar ") + word +
                                 ". Cannot operate between " + std::string(debug_name(dtype)) + " and scalar.");
}

// Element types are tested before shapes: a dtype mismatch is reported even
// when the shapes would not broadcast either.
template <typename Kernel>
Result<CpuStorage> arithmetic(const CpuStorage& a, const CpuStorage& b, Kernel kernel) {
  if (a.dtype() != b.dtype()) return arithmetic_dtype_mismatch(a.dtype(), b.dtype());
  return visit_float(
      a.dtype(),
      [&](auto tag) -> Result<CpuStorage> {
        using T = typename decltype(tag)::type;
        return to_storage(kernel(a.array<T>(), b.array<T>()));
      },
      []() -> Result<CpuStorage> { return bool_arithmetic(); });
}

// The number is rounded to the element type once, here, before any element.
template <typename Kernel>
Result<CpuStorage> with_scalar(const CpuStorage& a, float s, const char* word, Kernel kernel) {
  return visit_float(
      a.dtype(),
      [&](auto tag) -> Result<CpuStorage> {
        using T = typename decltype(tag)::type;
        return to_storage(kernel(a.array<T>(), ElementTraits<T>::narrow(s)));
      },
      [&]() -> Result<CpuStorage> { return scalar_dtype_invalid(word, a.dtype()); });
}

}  // namespace

Result<CpuStorage> CpuStorage::add(const CpuStorage& other) const {
  return arithmetic(*this, other, [](const auto& a, const auto& b) { return binary::add(a, b); });
}

Result<CpuStorage> CpuStorage::sub(const CpuStorage& other) const {
  return arithmetic(*this, other, [](const auto& a, const auto& b) { return binary::sub(a, b); });
}

Result<CpuStorage> CpuStorage::mul(const CpuStorage& other) const {
  return arithmetic(*this, other, [](const auto& a, const auto& b) { return binary::mul(a, b); });
}

Result<CpuStorage> CpuStorage::div(const CpuStorage& other) const {
  return arithmetic(*this, other, [](const auto& a, const auto& b) { return binary::div(a, b); });
}

Result<CpuStorage> CpuStorage::scalar_add(float s) const {
  return with_scalar(*this, s, "add", [](const auto& a, auto v) { return scalar::scalar_add(a, v); });
}

Result<CpuStorage> CpuStorage::scalar_sub(float s) const {
  return with_scalar(*this, s, "sub", [](const auto& a, auto v) { return scalar::scalar_sub(a, v); });
}

Result<CpuStorage> CpuStorage::scalar_mul(float s) const {
  return with_scalar(*this, s, "product", [](const auto& a, auto v) { return scalar::scalar_mul(a, v); });
}

// The divided value is what the product of a one with s gives (a NaN comes out
// quieted), the element the filled array of the three-step form would hold.
Result<CpuStorage> CpuStorage::scalar_rdiv(float s) const {
  return with_scalar(*this, s, "product", [](const auto& a, auto v) {
    using T = decltype(v);
    const T filled = scalar::WithScalar<T, std::multiplies<float>>(v)(ElementTraits<T>::one());
    return binary::number_over(filled, a);
  });
}

}  // namespace pexal
