// CpuStorage: the tagged union of one StridedArray per element type, and every
// storage operation. The methods are implemented by role in the files beside
// this one (api, shape, numeric, boolean, functional, matmul, compare,
// backward); each dispatches on the DType tag through visit_dtype/visit_float.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

#include "base/result.h"
#include "engine/cpu/strided/strided_array.h"
#include "tensor/storage/dtype.h"

// The NumPy import is the one storage operation that sees a Python object.
struct _object;
typedef struct _object PyObject;

namespace pexal {

class CpuStorage;
using StoragePair = std::pair<CpuStorage, CpuStorage>;
// The gradients of a two-operand rule that computes only the sides asked for:
// a side not asked for stays empty.
using SidedPair = std::pair<std::optional<CpuStorage>, std::optional<CpuStorage>>;

// Which operand gradients a two-operand gradient rule computes.
enum class GradSides : unsigned char { None = 0, Left = 1, Right = 2, Both = 3 };
constexpr bool wants_left(GradSides s) noexcept { return (static_cast<unsigned>(s) & 1u) != 0; }
constexpr bool wants_right(GradSides s) noexcept { return (static_cast<unsigned>(s) & 2u) != 0; }

class CpuStorage {
 public:
  // The alternatives are in DType order, so the variant index is the tag.
  using Variant = std::variant<StridedArray<F16>, StridedArray<BF16>, StridedArray<float>, StridedArray<bool>>;

  template <typename T>
  CpuStorage(StridedArray<T> array) : v_(std::move(array)) {}  // NOLINT: implicit by design
  CpuStorage(CpuStorage&&) noexcept = default;
  CpuStorage& operator=(CpuStorage&&) noexcept = default;
  CpuStorage(const CpuStorage&) = delete;
  CpuStorage& operator=(const CpuStorage&) = delete;

  // --- api ------------------------------------------------------------------
  DType dtype() const noexcept { return static_cast<DType>(v_.index()); }
  Shape shape() const;
  Strides strides() const;
  std::size_t ndim() const noexcept;
  std::uint64_t element_count() const noexcept;

  template <typename T>
  const StridedArray<T>& array() const { return std::get<StridedArray<T>>(v_); }
  template <typename T>
  const StridedArray<T>* array_if() const noexcept { return std::get_if<StridedArray<T>>(&v_); }
  const Variant& variant() const noexcept { return v_; }

  // A whole copy (same shape, strides, element bits).
  Result<CpuStorage> clone() const;

  // --- NumPy import (dtype text: "f32"/"float32", "f16"/"float16",
  // "bf16"/"bfloat16", "bool") -------------------------------------------------
  static Result<CpuStorage> from_numpy(PyObject* array, const char* dtype_text);

  // --- shape ----------------------------------------------------------------
  Result<CpuStorage> zeros_like() const;
  Result<CpuStorage> ones_like() const;
  Result<CpuStorage> reshape(const Shape& shape) const;
  Result<CpuStorage> transpose(std::uint64_t dim0, std::uint64_t dim1) const;

  // --- numeric: tensor-tensor and tensor-scalar arithmetic -------------------
  Result<CpuStorage> add(const CpuStorage& other) const;
  Result<CpuStorage> sub(const CpuStorage& other) const;
  Result<CpuStorage> mul(const CpuStorage& other) const;
  Result<CpuStorage> div(const CpuStorage& other) const;
  Result<CpuStorage> scalar_add(float s) const;
  Result<CpuStorage> scalar_sub(float s) const;
  Result<CpuStorage> scalar_mul(float s) const;
  // s divided by each element: the elements and layout of
  // div(ones_like().scalar_mul(s)), in one pass. Bool fails as scalar_mul does.
  Result<CpuStorage> scalar_rdiv(float s) const;

  // --- functional -----------------------------------------------------------
  Result<CpuStorage> relu() const;

  // --- boolean --------------------------------------------------------------
  Result<CpuStorage> logical_or(const CpuStorage& other) const;
  Result<CpuStorage> logical_and(const CpuStorage& other) const;
  Result<CpuStorage> logical_xor(const CpuStorage& other) const;
  Result<CpuStorage> logical_not() const;

  // --- matmul ---------------------------------------------------------------
  Result<CpuStorage> matmul(const CpuStorage& other) const;

  // --- compare --------------------------------------------------------------
  Result<CpuStorage> eq(const CpuStorage& other) const;
  Result<CpuStorage> ge(const CpuStorage& other) const;
  Result<CpuStorage> gt(const CpuStorage& other) const;
  Result<CpuStorage> le(const CpuStorage& other) const;
  Result<CpuStorage> lt(const CpuStorage& other) const;
  Result<CpuStorage> scalar_eq(float s) const;
  Result<CpuStorage> scalar_ge(float s) const;
  Result<CpuStorage> scalar_gt(float s) const;
  Result<CpuStorage> scalar_le(float s) const;
  Result<CpuStorage> scalar_lt(float s) const;

  // --- backward (self is the left operand, or relu's input) ------------------
  // The sided forms compute only the gradients `sides` names, each bit for bit
  // as the two-sided form computes it, and fail exactly where the two-sided
  // form fails: the element-type and shape tests of both sides run, in the
  // two-sided order, whatever is asked for.
  Result<StoragePair> backward_mul(const CpuStorage& grad, const CpuStorage& rhs) const;
  Result<StoragePair> backward_div(const CpuStorage& grad, const CpuStorage& rhs) const;
  Result<StoragePair> backward_matmul(const CpuStorage& grad, const CpuStorage& rhs) const;
  Result<SidedPair> backward_mul(const CpuStorage& grad, const CpuStorage& rhs, GradSides sides) const;
  Result<SidedPair> backward_div(const CpuStorage& grad, const CpuStorage& rhs, GradSides sides) const;
  Result<SidedPair> backward_matmul(const CpuStorage& grad, const CpuStorage& rhs, GradSides sides) const;
  Result<CpuStorage> backward_relu(const CpuStorage& grad) const;
  // Whether backward_relu(grad) would succeed, with the error it would
  // return; nothing is computed.
  Status backward_relu_check(const CpuStorage& grad) const;

 private:
  Variant v_;
};

// Wraps a kernel's Result<StridedArray<T>> into a Result<CpuStorage>.
template <typename T>
Result<CpuStorage> to_storage(Result<StridedArray<T>> r) {
  if (!r.ok()) return std::move(r).error();
  return CpuStorage(std::move(r).value());
}

}  // namespace pexal
