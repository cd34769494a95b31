// Element types: the DType tag, the two 16-bit float element types, one table
// of per-type facts, and the only place that switches on a DType.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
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

// Everything about each element type, one entry per DType in enum order. The
// dtype texts that name a type when a tensor is made are its Python name (so
// that a tensor's `dtype` names its own type) and its NumPy name (what a NumPy
// type object given as the dtype turns into); no type has other texts.
struct DTypeInfo {
  DType dtype;
  std::string_view debug_name;   // as messages print it
  std::string_view python_name;  // as Python shows it
  std::string_view numpy_name;   // the NumPy type the elements are stored as
  std::size_t width_bytes;
  bool is_float;
};
inline constexpr DTypeInfo kDTypeInfo[] = {
    {DType::F16, "F16", "f16", "float16", 2, true},
    {DType::BF16, "BF16", "bf16", "bfloat16", 2, true},
    {DType::F32, "F32", "f32", "float32", 4, true},
    {DType::Bool, "Bool", "bool", "bool", 1, false},
};
static_assert(static_cast<std::size_t>(DType::Bool) + 1 == kDTypeCount, "kDTypeCount counts every DType");
static_assert(std::size(kDTypeInfo) == kDTypeCount, "one entry per DType");
static_assert(
    [] {
      for (std::size_t i = 0; i < kDTypeCount; ++i)
        if (static_cast<std::size_t>(kDTypeInfo[i].dtype) != i) return false;
      return true;
    }(),
    "entry i of kDTypeInfo describes DType i");

constexpr const DTypeInfo& dtype_info(DType d) { return kDTypeInfo[static_cast<std::size_t>(d)]; }
constexpr std::string_view debug_name(DType d) { return dtype_info(d).debug_name; }
constexpr std::string_view numpy_type_name(DType d) { return dtype_info(d).numpy_name; }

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

// The table's size and kind of each type agree with the element types.
template <typename T>
constexpr bool facts_match_element() {
  const DTypeInfo& info = dtype_info(dtype_of_v<T>);
  return info.width_bytes == sizeof(T) && info.is_float == is_float_element_v<T>;
}
static_assert(facts_match_element<F16>() && facts_match_element<BF16>() && facts_match_element<float>() &&
                  facts_match_element<bool>(),
              "kDTypeInfo agrees with the element types");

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
