// StridedArray: an owned n-dimensional array of one element type.
#pragma once

#include <cstdint>

#include "base/buffer.h"
#include "base/result.h"
#include "engine/cpu/strided/shape.h"

namespace pexal {

template <typename T>
struct StridedArray {
  Shape shape;
  Strides strides;      // in elements
  std::int64_t offset = 0;  // position of element (0, ..., 0) in buffer
  Buffer<T> buffer;

  std::size_t ndim() const noexcept { return shape.size(); }
  std::uint64_t size() const noexcept { return buffer.size(); }
  const T* first() const noexcept { return buffer.data() + offset; }

  // An uninitialised array of `shape` laid out with `strides` (a dense layout
  // of that shape). Fails with MemoryError when the element count overflows or
  // the buffer cannot be allocated.
  static Result<StridedArray> with_layout(Shape shape, Strides strides) {
    auto count = checked_nonzero_product(shape);
    if (!count) return out_of_memory();
    const std::uint64_t n = element_count(shape);
    TRY_ASSIGN(Buffer<T> buffer, Buffer<T>::uninitialized(n));
    return StridedArray{std::move(shape), std::move(strides), 0, std::move(buffer)};
  }

  static Result<StridedArray> row_major(Shape shape) {
    Strides strides = row_major_strides(shape);
    return with_layout(std::move(shape), std::move(strides));
  }

  static Result<StridedArray> filled(Shape shape, T value) {
    TRY_ASSIGN(StridedArray a, row_major(std::move(shape)));
    for (auto& x : a.buffer) x = value;
    return a;
  }

  // A whole copy: same shape, strides and offset, the buffer duplicated in
  // memory order.
  Result<StridedArray> clone() const {
    TRY_ASSIGN(Buffer<T> copy, buffer.clone());
    return StridedArray{shape, strides, offset, std::move(copy)};
  }
};

}  // namespace pexal
