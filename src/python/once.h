// OnceObject: a process-wide Python object made on first need and kept for
// the life of the process, published without a lock.
#pragma once

#include <atomic>

#include "python/py_ref.h"

namespace pexal::py {

class OnceObject {
 public:
  // The stored object (borrowed), or the result of `make` (a new reference or
  // null with the Python error set) stored if no other thread stored one
  // first. Threads that race each build an object; the first stored stays and
  // the others release theirs, so every caller sees the same object.
  template <typename Make>
  PyObject* get_or_make(Make&& make) noexcept {
    PyObject* stored = cell_.load(std::memory_order_acquire);
    if (stored != nullptr) return stored;
    PyObject* fresh = make();
    if (fresh == nullptr) return nullptr;
    if (cell_.compare_exchange_strong(stored, fresh, std::memory_order_acq_rel, std::memory_order_acquire))
      return fresh;
    callout::release(fresh);
    return stored;
  }

  // The stored object or null; never makes one.
  PyObject* peek() const noexcept { return cell_.load(std::memory_order_acquire); }

 private:
  std::atomic<PyObject*> cell_{nullptr};
};

}  // namespace pexal::py
