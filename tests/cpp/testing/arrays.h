// Test helpers: arrays and storages of any element type built from values or
// bit patterns in logical row-major order, laid out with any dense strides,
// and read back the same way.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "engine/cpu/storage/cpu_storage.h"
#include "tensor/storage/dtype.h"

namespace pexal::testing {

// Bit pattern of an element, widened to 32 bits.
inline std::uint32_t bits_of(float x) { return f32_bits(x); }
inline std::uint32_t bits_of(F16 x) { return x.bits; }
inline std::uint32_t bits_of(BF16 x) { return x.bits; }
inline std::uint32_t bits_of(bool x) { return x ? 1u : 0u; }

template <typename T>
T from_bits(std::uint32_t b) {
  if constexpr (std::is_same_v<T, float>) return f32_from_bits(b);
  else if constexpr (std::is_same_v<T, bool>) return b != 0;
  else return T{static_cast<std::uint16_t>(b)};
}

// A value rounded to the element type (once, from binary32 for 16-bit types).
template <typename T>
T from_value(double v) {
  if constexpr (std::is_same_v<T, bool>) return v != 0;
  else return ElementTraits<T>::narrow(static_cast<float>(v));
}

// The exact value of an element.
template <typename T>
double value_of(T x) {
  if constexpr (std::is_same_v<T, bool>) return x ? 1.0 : 0.0;
  else return static_cast<double>(ElementTraits<T>::widen(x));
}

// Calls f(k, position) for every element in logical row-major order, where k
// counts elements and position is the element's place in the buffer.
template <typename F>
void for_each_position(const Shape& shape, const Strides& strides, std::int64_t offset, F&& f) {
  const std::uint64_t n = element_count(shape);
  std::vector<std::uint64_t> index(shape.size(), 0);
  for (std::uint64_t k = 0; k < n; ++k) {
    std::int64_t pos = offset;
    for (std::size_t d = 0; d < shape.size(); ++d) pos += static_cast<std::int64_t>(index[d]) * strides[d];
    f(k, pos);
    for (std::size_t d = shape.size(); d-- > 0;) {
      if (++index[d] < shape[d]) break;
      index[d] = 0;
    }
  }
}

// An array whose element at logical row-major index k is elements[k], laid
// out with `strides` (a dense layout of `shape`; row-major when omitted).
template <typename T>
StridedArray<T> make_array(const Shape& shape, const std::vector<T>& elements,
                           std::optional<Strides> strides = std::nullopt) {
  CHECK(elements.size() == element_count(shape));
  Strides st = strides ? *strides : row_major_strides(shape);
  CHECK(st.size() == shape.size() && is_contiguous_in_some_order(shape, st));
  auto made = StridedArray<T>::with_layout(shape, st);
  CHECK(made.ok());
  StridedArray<T> a = std::move(made).value();
  for_each_position(a.shape, a.strides, a.offset, [&](std::uint64_t k, std::int64_t pos) {
    a.buffer[static_cast<std::size_t>(pos)] = elements[k];
  });
  return a;
}

template <typename T>
StridedArray<T> array_of_values(const Shape& shape, const std::vector<double>& values,
                                std::optional<Strides> strides = std::nullopt) {
  std::vector<T> e;
  for (double v : values) e.push_back(from_value<T>(v));
  return make_array<T>(shape, e, std::move(strides));
}

template <typename T>
StridedArray<T> array_of_bits(const Shape& shape, const std::vector<std::uint32_t>& bits,
                              std::optional<Strides> strides = std::nullopt) {
  std::vector<T> e;
  for (std::uint32_t b : bits) e.push_back(from_bits<T>(b));
  return make_array<T>(shape, e, std::move(strides));
}

// Elements in logical row-major order.
template <typename T>
std::vector<T> elements_of(const StridedArray<T>& a) {
  std::vector<T> out(element_count(a.shape));
  for_each_position(a.shape, a.strides, a.offset, [&](std::uint64_t k, std::int64_t pos) {
    out[k] = a.buffer[static_cast<std::size_t>(pos)];
  });
  return out;
}

template <typename T>
std::vector<std::uint32_t> bits_of(const StridedArray<T>& a) {
  std::vector<std::uint32_t> out;
  for (T x : elements_of(a)) out.push_back(bits_of(x));
  return out;
}

template <typename T>
std::vector<double> values_of(const StridedArray<T>& a) {
  std::vector<double> out;
  for (T x : elements_of(a)) out.push_back(value_of(x));
  return out;
}

// Storages of a runtime element type.
inline CpuStorage storage_of_values(DType d, const Shape& shape, const std::vector<double>& values,
                                    std::optional<Strides> strides = std::nullopt) {
  return visit_dtype(d, [&](auto tag) {
    using T = typename decltype(tag)::type;
    return CpuStorage(array_of_values<T>(shape, values, strides));
  });
}

inline CpuStorage storage_of_bits(DType d, const Shape& shape, const std::vector<std::uint32_t>& bits,
                                  std::optional<Strides> strides = std::nullopt) {
  return visit_dtype(d, [&](auto tag) {
    using T = typename decltype(tag)::type;
    return CpuStorage(array_of_bits<T>(shape, bits, strides));
  });
}

inline std::vector<std::uint32_t> bits_of(const CpuStorage& s) {
  return std::visit([](const auto& a) { return bits_of(a); }, s.variant());
}

inline std::vector<double> values_of(const CpuStorage& s) {
  return std::visit([](const auto& a) { return values_of(a); }, s.variant());
}

}  // namespace pexal::testing
