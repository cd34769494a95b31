// BorrowFlag: the atomic borrow state of a Python Tensor object. 0 is free,
// n > 0 counts shared borrows, -1 marks an exclusive one (which nothing takes:
// a tensor never changes, so shared borrows always succeed).
#pragma once

#include <atomic>
#include <cstdint>

namespace pexal::py {

class BorrowFlag {
 public:
  bool acquire_shared() noexcept {
    std::intptr_t seen = flag_.load(std::memory_order_relaxed);
    for (;;) {
      if (seen == kExclusive) return false;
      if (flag_.compare_exchange_weak(seen, seen + 1, std::memory_order_acq_rel, std::memory_order_relaxed))
        return true;
    }
  }
  void release_shared() noexcept { flag_.fetch_sub(1, std::memory_order_release); }

 private:
  static constexpr std::intptr_t kExclusive = -1;
  std::atomic<std::intptr_t> flag_{0};
};

// A shared borrow held for a scope; check `held()` after construction.
class SharedBorrow {
 public:
  explicit SharedBorrow(BorrowFlag& flag) noexcept : flag_(flag.acquire_shared() ? &flag : nullptr) {}
  SharedBorrow(const SharedBorrow&) = delete;
  SharedBorrow& operator=(const SharedBorrow&) = delete;
  ~SharedBorrow() {
    if (flag_ != nullptr) flag_->release_shared();
  }
  bool held() const noexcept { return flag_ != nullptr; }

 private:
  BorrowFlag* flag_;
};

}  // namespace pexal::py
