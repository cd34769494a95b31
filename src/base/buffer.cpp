// Aligned allocation with huge-page advice for large element buffers.
#include "base/buffer.h"

#include <cstdlib>
#include <sys/mman.h>

namespace pexal::detail {

namespace {
constexpr std::size_t kCacheLine = 64;
constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Below this size the advice is not worth a 2 MiB-aligned block.
constexpr std::size_t kHugeThreshold = std::size_t{4} << 20;

std::size_t round_up(std::size_t n, std::size_t to) noexcept { return (n + to - 1) / to * to; }
}  // namespace

void* allocate_bytes(std::size_t size_bytes) noexcept {
  const bool huge = size_bytes >= kHugeThreshold;
  const std::size_t align = huge ? kHugePage : kCacheLine;
  if (size_bytes > SIZE_MAX - align) return nullptr;
  void* p = std::aligned_alloc(align, round_up(size_bytes, align));
#ifdef MADV_HUGEPAGE
  if (p != nullptr && huge) madvise(p, round_up(size_bytes, kHugePage), MADV_HUGEPAGE);
#endif
  return p;
}

void free_bytes(void* p) noexcept { std::free(p); }

}  // namespace pexal::detail
