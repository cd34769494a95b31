// Element buffers: cache-line aligned heap blocks, a small per-thread cache of
// freed large blocks, a process-wide pool of a few very large ones, and
// transparent-huge-page advice for blocks of 4 MiB and more.
//
// A fresh large block costs one page fault per 4 KiB on its first write, which
// for a result that is written once costs more than computing it: a 64 MiB
// result takes longer to fault in than to compute. So freed blocks are handed
// to the next request of the same size (a training step allocates the same
// sizes over and over, and the C allocator would otherwise return them to the
// system at each clear of the tape), and blocks get huge-page advice, which
// cuts the cost of the faults that remain by an order of magnitude.
//
// Blocks of 64 KiB to 32 MiB are kept by the freeing thread, without locks.
// Larger ones, up to 256 MiB, go to one pool for the whole process, so that
// what is held idle stays bounded however many threads run: at most four
// blocks and 256 MiB, each given back to the system once it has waited a
// second (checked whenever a block of that range is made or freed).
#include "base/buffer.h"

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <mutex>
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

// Pooled blocks: above the per-thread range, rounded up to whole huge pages
// and aligned to one, so that huge pages cover all of them.
constexpr std::size_t kPoolMaxBytes = std::size_t{256} << 20;
constexpr std::size_t kPoolSlots = 4;
constexpr std::size_t kPoolBudgetBytes = std::size_t{256} << 20;
constexpr auto kPoolIdleLimit = std::chrono::seconds(1);

std::size_t block_bytes(std::size_t size_bytes) noexcept {
  if (size_bytes > kCacheMaxBytes) return round_up(size_bytes, kHugePage);
  return size_bytes >= kCacheMinBytes ? round_up(size_bytes, kCacheGranule) : round_up(size_bytes, kCacheLine);
}

void* fresh_block(std::size_t bytes) noexcept {
  const bool huge = bytes > kCacheMaxBytes;
  void* p = std::aligned_alloc(huge ? kHugePage : kCacheLine, bytes);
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

class BlockPool {
 public:
  void* take(std::size_t bytes) noexcept {
    Released released;
    void* found = nullptr;
    {
      std::lock_guard lock(mutex_);
      release_idle(Clock::now(), released);
      for (std::size_t i = count_; i-- > 0 && found == nullptr;) {
        if (slots_[i].bytes == bytes) {
          found = slots_[i].p;
          remove(i);
        }
      }
    }
    released.free_all();
    return found;
  }

  // Keeps the block, giving back the oldest ones when that is needed to stay
  // within the limits.
  void keep(void* p, std::size_t bytes) noexcept {
    Released released;
    {
      std::lock_guard lock(mutex_);
      const auto now = Clock::now();
      release_idle(now, released);
      while (count_ > 0 && (count_ == kPoolSlots || bytes > kPoolBudgetBytes - held_)) {
        released.add(slots_[0].p);
        remove(0);
      }
      slots_[count_++] = {p, bytes, now};
      held_ += bytes;
    }
    released.free_all();
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Slot {
    void* p;
    std::size_t bytes;
    Clock::time_point freed;
  };
  // Blocks leave the pool under the lock and go back to the system after it,
  // so that other threads do not wait on the unmapping.
  struct Released {
    void* p[kPoolSlots + 1];
    std::size_t n = 0;
    void add(void* q) noexcept { p[n++] = q; }
    void free_all() noexcept {
      for (std::size_t i = 0; i < n; ++i) std::free(p[i]);
    }
  };

  // Slots stay in the order the blocks were freed, oldest first.
  void remove(std::size_t i) noexcept {
    held_ -= slots_[i].bytes;
    for (std::size_t j = i + 1; j < count_; ++j) slots_[j - 1] = slots_[j];
    --count_;
  }

  void release_idle(Clock::time_point now, Released& released) noexcept {
    while (count_ > 0 && now - slots_[0].freed > kPoolIdleLimit) {
      released.add(slots_[0].p);
      remove(0);
    }
  }

  std::mutex mutex_;
  Slot slots_[kPoolSlots] = {};
  std::size_t count_ = 0;
  std::size_t held_ = 0;
};

// Never destroyed: frees from other static destructors may still arrive.
BlockPool& block_pool() noexcept {
  static BlockPool* pool = new BlockPool;
  return *pool;
}

bool poolable(std::size_t bytes) noexcept { return bytes > kCacheMaxBytes && bytes <= kPoolMaxBytes; }
}  // namespace

void* allocate_bytes(std::size_t size_bytes) noexcept {
  if (size_bytes > SIZE_MAX - kHugePage) return nullptr;
  const std::size_t bytes = block_bytes(size_bytes);
  if (cacheable(bytes)) {
    if (BlockCache* cache = thread_cache()) {
      if (void* p = cache->take(bytes)) return p;
    }
  } else if (poolable(bytes)) {
    if (void* p = block_pool().take(bytes)) return p;
  }
  return fresh_block(bytes);
}

void free_bytes(void* p, std::size_t size_bytes) noexcept {
  if (p == nullptr) return;
  const std::size_t bytes = block_bytes(size_bytes);
  if (cacheable(bytes)) {
    if (BlockCache* cache = thread_cache(); cache != nullptr && cache->keep(p, bytes)) return;
  } else if (poolable(bytes)) {
    block_pool().keep(p, bytes);
    return;
  }
  std::free(p);
}

}  // namespace pexal::detail
