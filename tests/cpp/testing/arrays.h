// Test helpers: arrays and storages of any element type built from values or
// bit patterns in logical row-major order, laid out with any strides, and
// read back the same way. Values go in and come out through the library's
// own conversions (library_narrow, library_value): they build inputs and read
// exact results; tests that check those conversions use testing/reference.h.
#pragma once

#include <cstdint>
#include <numeric>
#include <optional>
#include <vector>

#include "engine/cpu/storage/cpu_storage.h"
#include "engine/cpu/strided/view.h"
#include "tensor/storage/dtype.h"
#include "testing/odometer.h"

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

// A value rounded to the element type by the library's narrowing (once, from
// binary32, for 16-bit types).
template <typename T>
T library_narrow(double v) {
  if constexpr (std::is_same_v<T, bool>) return v != 0;
  else return ElementTraits<T>::narrow(static_cast<float>(v));
}

// The exact value of an element, through the library's widening.
template <typename T>
double library_value(T x) {
  if constexpr (std::is_same_v<T, bool>) return x ? 1.0 : 0.0;
  else return static_cast<double>(ElementTraits<T>::widen(x));
}

// The same two conversions for a runtime element type, on bit patterns.
inline std::uint32_t library_narrow_bits(DType d, double v) {
  return visit_dtype(d, [&](auto tag) {
    using T = typename decltype(tag)::type;
    return bits_of(library_narrow<T>(v));
  });
}
inline double library_value_of_bits(DType d, std::uint32_t b) {
  return visit_dtype(d, [&](auto tag) {
    using T = typename decltype(tag)::type;
    return library_value(from_bits<T>(b));
  });
}

// Dense strides of `shape` with its axes in memory in `memory_order`
// (outermost first).
inline Strides strides_in_order(const Shape& shape, const std::vector<std::size_t>& memory_order) {
  Strides strides(shape.size(), 0);
  std::int64_t step = 1;
  for (std::size_t i = memory_order.size(); i-- > 0;) {
    strides[memory_order[i]] = step;
    step *= static_cast<std::int64_t>(shape[memory_order[i]]);
  }
  return strides;
}

// An array whose element at logical row-major index k is elements[k], laid
// out with `strides` (a dense layout of `shape`; row-major when omitted). An
// empty array holds nothing, so any strides are dense for it.
template <typename T>
StridedArray<T> make_array(const Shape& shape, const std::vector<T>& elements,
                           std::optional<Strides> strides = std::nullopt) {
  CHECK(elements.size() == element_count(shape));
  Strides st = strides ? *strides : row_major_strides(shape);
  CHECK(st.size() == shape.size() && (elements.empty() || is_contiguous_in_some_order(shape, st)));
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
  for (double v : values) e.push_back(library_narrow<T>(v));
  return make_array<T>(shape, e, std::move(strides));
}

template <typename T>
StridedArray<T> array_of_bits(const Shape& shape, const std::vector<std::uint32_t>& bits,
                              std::optional<Strides> strides = std::nullopt) {
  std::vector<T> e;
  for (std::uint32_t b : bits) e.push_back(from_bits<T>(b));
  return make_array<T>(shape, e, std::move(strides));
}

// An array over a copy of the buffer `memory` with any shape, strides and
// offset (gaps, negative strides and stride 0 included).
template <typename T>
StridedArray<T> array_over(Shape shape, Strides strides, std::int64_t offset, const std::vector<T>& memory) {
  auto buf = Buffer<T>::uninitialized(memory.size());
  CHECK(buf.ok());
  Buffer<T> b = std::move(buf).value();
  for (std::size_t i = 0; i < memory.size(); ++i) b[i] = memory[i];
  return StridedArray<T>{std::move(shape), std::move(strides), offset, std::move(b)};
}

// The array with axes d0 and d1 exchanged (same buffer order, swapped strides).
template <typename T>
StridedArray<T> swapped(StridedArray<T> a, std::size_t d0, std::size_t d1) {
  std::swap(a.shape[d0], a.shape[d1]);
  std::swap(a.strides[d0], a.strides[d1]);
  return a;
}

// Elements in logical row-major order, read by the test odometer rather than
// the library's walks.
template <typename T>
std::vector<T> elements_of(const Shape& shape, const Strides& strides, const T* first) {
  std::vector<T> out(element_count(shape));
  for_each_position(shape, strides, 0, [&](std::uint64_t k, std::int64_t pos) { out[k] = first[pos]; });
  return out;
}
template <typename T>
std::vector<T> elements_of(const StridedArray<T>& a) {
  return elements_of(a.shape, a.strides, a.buffer.data() + a.offset);
}
template <typename T>
std::vector<T> elements_of(const StridedView<T>& v) {
  return elements_of(v.shape, v.strides, v.data);
}

template <typename T>
std::vector<std::uint32_t> bits_of(const StridedArray<T>& a) {
  std::vector<std::uint32_t> out;
  for (T x : elements_of(a)) out.push_back(bits_of(x));
  return out;
}

// Values in logical row-major order, of an array or a view.
template <typename T>
std::vector<double> library_values(const std::vector<T>& elements) {
  std::vector<double> out;
  for (T x : elements) out.push_back(library_value(x));
  return out;
}
template <typename T>
std::vector<double> values_of(const StridedArray<T>& a) {
  return library_values(elements_of(a));
}
template <typename T>
std::vector<double> values_of(const StridedView<T>& v) {
  return library_values(elements_of(v));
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

// A storage of zeros, row-major.
inline CpuStorage zeros_storage(DType d, const Shape& shape) {
  return storage_of_values(d, shape, std::vector<double>(element_count(shape), 0.0));
}

inline std::vector<std::uint32_t> bits_of(const CpuStorage& s) {
  return std::visit([](const auto& a) { return bits_of(a); }, s.variant());
}

inline std::vector<double> values_of(const CpuStorage& s) {
  return std::visit([](const auto& a) { return values_of(a); }, s.variant());
}

}  // namespace pexal::testing
