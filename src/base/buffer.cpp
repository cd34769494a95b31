// Element buffers come from the C heap with cache-line alignment; large ones
// get transparent-huge-page advice on their 2 MiB-aligned interior.
//
// Both halves matter for speed. Plain heap blocks let the allocator hand a
// freed result's memory to the next result of similar size without new page
// faults (a block aligned to 2 MiB would be mapped afresh every time). Blocks
// too large for reuse are mapped afresh anyway, and there huge pages cut the
// cost of the first-touch faults by an order of magnitude.
#include "base/buffer.h"

#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>

namespace pexal::detail {

namespace {
constexpr std::size_t kCacheLine = 64;
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
// Below this size huge pages are not worth asking for.
constexpr std::size_t kHugeThreshold = std::size_t{4} << 20;

std::size_t round_up(std::size_t n, std::size_t to) noexcept { return (n + to - 1) / to * to; }
}  // namespace

void* allocate_bytes(std::size_t size_bytes) noexcept {
  if (size_bytes > SIZE_MAX - kCacheLine) return nullptr;
  void* p = std::aligned_alloc(kCacheLine, round_up(size_bytes, kCacheLine));
#ifdef MADV_HUGEPAGE
  if (p != nullptr && size_bytes >= kHugeThreshold) {
    const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + size_bytes) & ~(kHugePage - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
#endif
  return p;
}

void free_bytes(void* p) noexcept { std::free(p); }

}  // namespace pexal::detail
