// The owned element buffer of an array: uninitialised and cache-line aligned;
// large blocks are recycled (per thread, the very large ones per process, each
// given back after a second unused) and get huge-page advice (buffer.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#include "base/result.h"

namespace pexal {

namespace detail {
// Raw aligned allocation; nullptr when memory is exhausted. Never throws.
// free_bytes takes the size that was asked for.
void* allocate_bytes(std::size_t size_bytes) noexcept;
void free_bytes(void* p, std::size_t size_bytes) noexcept;
// Bytes of freed blocks kept for reuse by the calling thread's cache and by the
// process pool together (what idle memory costs right now).
std::size_t cached_bytes() noexcept;
}  // namespace detail

template <typename T>
class Buffer {
  static_assert(std::is_trivially_copyable_v<T>, "buffers hold plain element values");

 public:
  Buffer() noexcept = default;
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;
  Buffer(Buffer&& other) noexcept : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  Buffer& operator=(Buffer&& other) noexcept {
    if (this != &other) {
      detail::free_bytes(data_, size_ * sizeof(T));
      data_ = std::exchange(other.data_, nullptr);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~Buffer() { detail::free_bytes(data_, size_ * sizeof(T)); }

  // A buffer of `count` uninitialised elements, or MemoryError.
  static Result<Buffer> uninitialized(std::uint64_t count) {
    Buffer b;
    if (count == 0) return b;
    if (count > std::numeric_limits<std::size_t>::max() / sizeof(T)) return out_of_memory();
    void* p = detail::allocate_bytes(static_cast<std::size_t>(count) * sizeof(T));
    if (p == nullptr) return out_of_memory();
    b.data_ = static_cast<T*>(p);
    b.size_ = static_cast<std::size_t>(count);
    return b;
  }

  static Result<Buffer> filled(std::uint64_t count, T value) {
    TRY_ASSIGN(Buffer b, uninitialized(count));
    for (std::size_t i = 0; i < b.size_; ++i) b.data_[i] = value;
    return b;
  }

  static Result<Buffer> copy_of(const T* src, std::uint64_t count) {
    TRY_ASSIGN(Buffer b, uninitialized(count));
    if (count != 0) std::memcpy(b.data_, src, b.size_ * sizeof(T));
    return b;
  }

  Result<Buffer> clone() const { return copy_of(data_, size_); }

  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T& operator[](std::size_t i) noexcept { return data_[i]; }
  const T& operator[](std::size_t i) const noexcept { return data_[i]; }
  T* begin() noexcept { return data_; }
  T* end() noexcept { return data_ + size_; }
  const T* begin() const noexcept { return data_; }
  const T* end() const noexcept { return data_ + size_; }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace pexal
