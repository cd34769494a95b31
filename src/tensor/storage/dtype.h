// Element types: the DType tag, the two 16-bit float element types, one table
// of per-type facts, and the only place that switches on a DType.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

#include "tensor/storage/half.h"

namespace pexal {

enum class DType : std::uint8_t { F16 = 0, BF16 = 1, F32 = 2, Bool = 3 };
inline constexpr std::size_t kDTypeCount = 4;

// 16-bit floats are stored as their bit patterns, in types of their own so that
// templates and overloads can tell them from each other and from integers.
struct F16 {
  std::uint16_t bits;
};
struct BF16 {
  std::uint16_t bits;
};
static_assert(sizeof(F16) == 2 && sizeof(BF16) == 2);
static_assert(sizeof(bool) == 1, "bool elements are single bytes");

// Facts of each element type, indexed by DType.
struct DTypeInfo {
  DType dtype;
  std::string_view debug_name;  // as messages print it
  std::string_view python_name; // as Python shows it
  std::size_t width_bytes;
};
inline constexpr DTypeInfo kDTypeInfo[] = {
    {DType::F16, "F16", "f16", 2},
    {DType::BF16, "BF16", "bf16", 2},
    {DType::F32, "F32", "f32", 4},
    {DType::Bool, "Bool", "bool", 1},
};
static_assert(std::size(kDTypeInfo) == kDTypeCount, "one entry per DType");

constexpr const DTypeInfo& dtype_info(DType d) { return kDTypeInfo[static_cast<std::size_t>(d)]; }
constexpr std::string_view debug_name(DType d) { return dtype_info(d).debug_name; }

// Element traits: the C++ element type and, for float types, the exact widening
// to binary32 and the rounding back.
template <typename T>
struct ElementTraits;

template <>
struct ElementTraits<float> {
  static constexpr DType dtype = DType::F32;
  static float widen(float x) noexcept { return x; }
  static float narrow(float x) noexcept { return x; }
  static constexpr float zero() noexcept { return 0.0f; }
  static constexpr float one() noexcept { return 1.0f; }
};
template <>
struct ElementTraits<F16> {
  static constexpr DType dtype = DType::F16;
  [[gnu::always_inline]] static float widen(F16 x) noexcept { return widen_f16(x.bits); }
  [[gnu::always_inline]] static F16 narrow(float x) noexcept { return F16{narrow_f16(x)}; }
  static constexpr F16 zero() noexcept { return F16{0x0000}; }
  static constexpr F16 one() noexcept { return F16{0x3C00}; }
};
template <>
struct ElementTraits<BF16> {
  static constexpr DType dtype = DType::BF16;
  [[gnu::always_inline]] static float widen(BF16 x) noexcept { return widen_bf16(x.bits); }
  [[gnu::always_inline]] static BF16 narrow(float x) noexcept { return BF16{narrow_bf16(x)}; }
  static constexpr BF16 zero() noexcept { return BF16{0x0000}; }
  static constexpr BF16 one() noexcept { return BF16{0x3F80}; }
};
template <>
struct ElementTraits<bool> {
  static constexpr DType dtype = DType::Bool;
  static constexpr bool zero() noexcept { return false; }
  static constexpr bool one() noexcept { return true; }
};

template <typename T>
inline constexpr bool is_float_element_v =
    std::is_same_v<T, float> || std::is_same_v<T, F16> || std::is_same_v<T, BF16>;

template <typename T>
inline constexpr DType dtype_of_v = ElementTraits<T>::dtype;

// Passed to the visitors so the lambda can name the element type.
template <typename T>
struct TypeTag {
  using type = T;
};

// Calls f(TypeTag<T>{}) with the element type named by `d`.
template <typename F>
decltype(auto) visit_dtype(DType d, F&& f) {
  switch (d) {
    case DType::F16: return f(TypeTag<F16>{});
    case DType::BF16: return f(TypeTag<BF16>{});
    case DType::F32: return f(TypeTag<float>{});
    case DType::Bool: break;
  }
  return f(TypeTag<bool>{});
}

// Calls f(TypeTag<T>) for the three float types, and on_bool() for Bool.
template <typename F, typename B>
decltype(auto) visit_float(DType d, F&& f, B&& on_bool) {
  switch (d) {
    case DType::F16: return f(TypeTag<F16>{});
    case DType::BF16: return f(TypeTag<BF16>{});
    case DType::F32: return f(TypeTag<float>{});
    case DType::Bool: break;
  }
  return on_bool();
}

}  // namespace pexal
