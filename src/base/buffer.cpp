// Element buffers: cache-line aligned heap blocks, a small per-thread cache of
// freed large blocks, and transparent-huge-page advice for very large ones.
//
// A fresh large block costs one page fault per 4 KiB on its first write, which
// for a result that is written once costs more than computing it. Two things
// avoid that cost: a freed large block is kept by the freeing thread and handed
// to the next request of the same size (a training step allocates the same
// sizes over and over, and the C allocator would otherwise return them to the
// system at each clear of the tape); and blocks too large to keep get huge-page
// advice, which cuts the cost of their faults by an order of magnitude.
#include "base/buffer.h"

#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>

namespace pexal::detail {

namespace {
constexpr std::size_t kCacheLine = 64;
constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;
constexpr std::size_t kHugeThreshold = std::size_t{4} << 20;

// Blocks from 64 KiB to 32 MiB are cached, rounded up to 4 KiB so that sizes
// that differ by a few elements share blocks; a thread keeps at most 64 blocks
// and 64 MiB.
constexpr std::size_t kCacheMinBytes = std::size_t{64} << 10;
constexpr std::size_t kCacheMaxBytes = std::size_t{32} << 20;
constexpr std::size_t kCacheGranule = std::size_t{4} << 10;
constexpr std::size_t kCacheSlots = 64;
constexpr std::size_t kCacheBudgetBytes = std::size_t{64} << 20;

std::size_t round_up(std::size_t n, std::size_t to) noexcept { return (n + to - 1) / to * to; }

std::size_t block_bytes(std::size_t size_bytes) noexcept {
  return size_bytes >= kCacheMinBytes ? round_up(size_bytes, kCacheGranule) : round_up(size_bytes, kCacheLine);
}

void* fresh_block(std::size_t bytes) noexcept {
  void* p = std::aligned_alloc(kCacheLine, bytes);
#ifdef MADV_HUGEPAGE
  if (p != nullptr && bytes >= kHugeThreshold) {
    const auto begin = (reinterpret_cast<std::uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHugePage - 1);
    if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
#endif
  return p;
}

struct BlockCache {
  struct Slot {
    void* p;
    std::size_t bytes;
  };
  Slot slots[kCacheSlots] = {};
  std::size_t count = 0;
  std::size_t held_bytes = 0;

  void* take(std::size_t bytes) noexcept {
    for (std::size_t i = count; i-- > 0;) {
      if (slots[i].bytes == bytes) {
        void* p = slots[i].p;
        slots[i] = slots[--count];
        held_bytes -= bytes;
        return p;
      }
    }
    return nullptr;
  }

  bool keep(void* p, std::size_t bytes) noexcept {
    if (bytes > kCacheBudgetBytes - held_bytes) return false;
    if (count == kCacheSlots) {  // make room: drop the oldest block
      std::free(slots[0].p);
      held_bytes -= slots[0].bytes;
      slots[0] = slots[--count];
    }
    slots[count++] = {p, bytes};
    held_bytes += bytes;
    return true;
  }

  ~BlockCache() {
    for (std::size_t i = 0; i < count; ++i) std::free(slots[i].p);
    count = 0;
  }
};

// The cache is destroyed at thread exit; frees that happen after that (from
// other thread-local destructors) bypass it. The flag is trivially
// destructible, so reading it is valid at any point of the thread's life.
thread_local bool cache_alive = false;
thread_local bool cache_gone = false;

BlockCache* thread_cache() noexcept {
  if (cache_gone) return nullptr;
  struct Holder {
    BlockCache cache;
    Holder() noexcept { cache_alive = true; }
    ~Holder() {
      cache_alive = false;
      cache_gone = true;
    }
  };
  thread_local Holder holder;
  return cache_alive ? &holder.cache : nullptr;
}

bool cacheable(std::size_t bytes) noexcept { return bytes >= kCacheMinBytes && bytes <= kCacheMaxBytes; }
}  // namespace

void* allocate_bytes(std::size_t size_bytes) noexcept {
  if (size_bytes > SIZE_MAX - kCacheGranule) return nullptr;
  const std::size_t bytes = block_bytes(size_bytes);
  if (cacheable(bytes)) {
    if (BlockCache* cache = thread_cache()) {
      if (void* p = cache->take(bytes)) return p;
    }
  }
  return fresh_block(bytes);
}

void free_bytes(void* p, std::size_t size_bytes) noexcept {
  if (p == nullptr) return;
  const std::size_t bytes = block_bytes(size_bytes);
  if (cacheable(bytes)) {
    if (BlockCache* cache = thread_cache(); cache != nullptr && cache->keep(p, bytes)) return;
  }
  std::free(p);
}

}  // namespace pexal::detail
