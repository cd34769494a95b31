// A vector of trivially copyable values with inline room for a few entries, so
// that the shapes and strides of typical tensors need no heap allocation.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <type_traits>

namespace pexal {

// Holds up to N entries in inline_; once more room is needed they move to heap_, which is kept
// even after shrinking or clear().
template <typename T, std::size_t N = 6>
class SmallVec {
  static_assert(std::is_trivially_copyable_v<T>, "SmallVec holds plain values only");

 public:
  using value_type = T;
  using iterator = T*;
  using const_iterator = const T*;

  SmallVec() noexcept = default;
  explicit SmallVec(std::size_t n, T fill = T{}) { resize(n, fill); }
  SmallVec(std::initializer_list<T> init) { assign(init.begin(), init.end()); }
  template <typename It, typename = decltype(*std::declval<It>())>
  SmallVec(It first, It last) { assign(first, last); }

  SmallVec(const SmallVec& other) { assign(other.begin(), other.end()); }
  SmallVec(SmallVec&& other) noexcept { steal(other); }
  SmallVec& operator=(const SmallVec& other) {
    if (this != &other) assign(other.begin(), other.end());
    return *this;
  }
  // Resetting heap_ and capacity_ first makes data() point at inline_ again, so steal() starts
  // from an empty inline vector exactly as the move constructor does.
  SmallVec& operator=(SmallVec&& other) noexcept {
    if (this != &other) {
      heap_.reset();
      size_ = 0;
      capacity_ = N;
      steal(other);
    }
    return *this;
  }
  ~SmallVec() = default;

  template <typename It>
  void assign(It first, It last) {
    const auto n = static_cast<std::size_t>(std::distance(first, last));
    // Zeroing size_ before reserve() means a growing reserve copies nothing from the old contents
    // that are about to be overwritten.
    size_ = 0;
    reserve(n);
    T* out = data();
    for (; first != last; ++first) *out++ = *first;
    size_ = n;
  }

  std::size_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  T* data() noexcept { return heap_ ? heap_.get() : inline_; }
  const T* data() const noexcept { return heap_ ? heap_.get() : inline_; }
  T* begin() noexcept { return data(); }
  T* end() noexcept { return data() + size_; }
  const T* begin() const noexcept { return data(); }
  const T* end() const noexcept { return data() + size_; }
  T& operator[](std::size_t i) noexcept { return data()[i]; }
  const T& operator[](std::size_t i) const noexcept { return data()[i]; }
  T& back() noexcept { return data()[size_ - 1]; }
  const T& back() const noexcept { return data()[size_ - 1]; }

  // Never shrinks; on growth only the first size_ entries are copied into the new heap block, so
  // switching storage keeps the live values.
  void reserve(std::size_t n) {
    if (n <= capacity_) return;
    std::unique_ptr<T[]> grown(new T[n]);
    std::memcpy(grown.get(), data(), size_ * sizeof(T));
    heap_ = std::move(grown);
    capacity_ = n;
  }
  void resize(std::size_t n, T fill = T{}) {
    reserve(n);
    // Only newly exposed entries are filled: from size 2, resize(5, 7) writes 7 at indices 2 to 4;
    // shrinking writes nothing, because the range is empty.
    std::fill(data() + size_, data() + std::max(n, size_), fill);
    size_ = n;
  }
  void push_back(T v) {
    // Capacity doubles, so with N = 6 the seventh push_back reserves 12.
    if (size_ == capacity_) reserve(capacity_ * 2);
    data()[size_++] = v;
  }
  // memmove handles the overlap when existing entries shift right: [3, 4] with insert_front(2, 1)
  // becomes [1, 1, 3, 4].
  void insert_front(std::size_t count, T fill) {
    reserve(size_ + count);
    T* d = data();
    std::memmove(d + count, d, size_ * sizeof(T));
    std::fill(d, d + count, fill);
    size_ += count;
  }
  void clear() noexcept { size_ = 0; }

  friend bool operator==(const SmallVec& a, const SmallVec& b) {
    return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
  }
  friend bool operator!=(const SmallVec& a, const SmallVec& b) { return !(a == b); }

 private:
  // A heap block changes owner by pointer; inline entries are copied. Either way, other is left
  // empty with capacity N and no heap block.
  void steal(SmallVec& other) noexcept {
    if (other.heap_) {
      heap_ = std::move(other.heap_);
      capacity_ = other.capacity_;
    } else {
      std::memcpy(inline_, other.inline_, other.size_ * sizeof(T));
    }
    size_ = other.size_;
    other.size_ = 0;
    other.capacity_ = N;
  }

  // Left uninitialised: only the first size_ entries are ever read, and
  // zeroing the room on every construction costs more than the copies.
  T inline_[N];
  std::unique_ptr<T[]> heap_;
  std::size_t size_ = 0;
  // Counts the room of the current storage, either inline_ or heap_; reserve() tests against it.
  std::size_t capacity_ = N;
};

}  // namespace pexal
