// Element buffers: cache-line aligned heap blocks, a small per-thread cache of
// freed large blocks, a process-wide pool of a few very large ones, the return
// of kept blocks that wait unused, and transparent-huge-page advice for blocks
// of 4 MiB and more.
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
// what is held idle stays bounded however many threads run.
//
// Reuse pays only while the sizes come back soon, and a kept block is memory
// no tensor uses. So a block that has waited a second without being reused
// goes back to the system at the next allocation or release of any size: the
// pool's on any thread, a thread cache's on its own thread, and a thread's
// whole cache when the thread ends. While nothing is kept that check costs two
// loads; otherwise one read of the coarse clock (a vDSO call, no system call).
#include "base/buffer.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <mutex>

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
// and aligned to one, so that huge pages cover all of them. The pool keeps at
// most four blocks and 256 MiB.
constexpr std::size_t kPoolMaxBytes = std::size_t{256} << 20;
constexpr std::size_t kPoolSlots = 4;
constexpr std::size_t kPoolBudgetBytes = std::size_t{256} << 20;

// Times are nanoseconds of the coarse monotonic clock, which ticks every few
// milliseconds: plenty for a limit of a second, and cheap enough to read on
// every allocation.
using Nanos = std::int64_t;
constexpr Nanos kNever = INT64_MAX;
constexpr Nanos kIdleLimit = 1'000'000'000;

Nanos coarse_now() noexcept {
  timespec ts{};
#ifdef CLOCK_MONOTONIC_COARSE
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
#else
  clock_gettime(CLOCK_MONOTONIC, &ts);
#endif
  return Nanos{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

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

// Returns a block that waited unused. The C allocator serves blocks below its
// mapping threshold (which grows with the blocks it has unmapped) from its
// heap, where a free only marks them reusable and they stay resident; so the
// block's whole pages are dropped first. They read as zeros should the
// allocator hand them out again, which is all a fresh block promises.
void give_back(void* p, std::size_t bytes) noexcept {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<std::uintptr_t>(p) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(page - 1);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
  std::free(p);
}

// When the calling thread's oldest kept block is due to go back (kNever while
// its cache is empty; possibly earlier than that, never later). Trivially
// constructed and destroyed, so that the check on every allocation reads it
// without touching the cache itself. It keeps the default thread-local model:
// this code is loaded with dlopen as part of a Python extension, and the
// initial-exec model would take room from the loader's small static reserve,
// which other extensions loaded into the same process need (the import fails
// for whichever comes last).
thread_local Nanos cache_release_at = kNever;

struct BlockCache {
  struct Slot {
    void* p;
    std::size_t bytes;
    Nanos freed;
  };
  Slot slots[kCacheSlots] = {};
  std::size_t count = 0;
  std::size_t held_bytes = 0;

  void* take(std::size_t bytes) noexcept {
    for (std::size_t i = count; i-- > 0;) {
      if (slots[i].bytes == bytes) {
        void* p = slots[i].p;
        remove(i);
        if (count == 0) cache_release_at = kNever;
        return p;
      }
    }
    return nullptr;
  }

  bool keep(void* p, std::size_t bytes, Nanos now) noexcept {
    if (bytes > kCacheBudgetBytes - held_bytes) return false;
    if (count == kCacheSlots) {  // make room: drop the block freed longest ago
      std::size_t oldest = 0;
      for (std::size_t i = 1; i < count; ++i)
        if (slots[i].freed < slots[oldest].freed) oldest = i;
      std::free(slots[oldest].p);
      remove(oldest);
    }
    slots[count++] = {p, bytes, now};
    held_bytes += bytes;
    cache_release_at = std::min(cache_release_at, now + kIdleLimit);
    return true;
  }

  [[gnu::noinline]] void release_idle(Nanos now) noexcept {
    Nanos oldest = kNever;
    for (std::size_t i = count; i-- > 0;) {  // remove() moves an already seen slot into i
      if (now - slots[i].freed >= kIdleLimit) {
        give_back(slots[i].p, slots[i].bytes);
        remove(i);
      } else {
        oldest = std::min(oldest, slots[i].freed);
      }
    }
    cache_release_at = oldest == kNever ? kNever : oldest + kIdleLimit;
  }

  void remove(std::size_t i) noexcept {
    held_bytes -= slots[i].bytes;
    slots[i] = slots[--count];
  }

  ~BlockCache() {
    for (std::size_t i = 0; i < count; ++i) give_back(slots[i].p, slots[i].bytes);
    count = 0;
    held_bytes = 0;
    cache_release_at = kNever;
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

// When the pool's oldest block is due to go back, kNever while it is empty.
// Written under the pool's lock, read without it: a stale value only moves
// the release to the next allocation or release.
constinit std::atomic<Nanos> pool_release_at{kNever};

class BlockPool {
 public:
  constexpr BlockPool() noexcept = default;

  void* take(std::size_t bytes) noexcept {
    std::lock_guard lock(mutex_);
    for (std::size_t i = count_; i-- > 0;) {
      if (slots_[i].bytes == bytes) {
        void* p = slots_[i].p;
        remove(i);
        publish();
        return p;
      }
    }
    return nullptr;
  }

  // Keeps the block, giving back the oldest ones when that is needed to stay
  // within the limits.
  void keep(void* p, std::size_t bytes, Nanos now) noexcept {
    Released released;
    {
      std::lock_guard lock(mutex_);
      while (count_ > 0 && (count_ == kPoolSlots || bytes > kPoolBudgetBytes - held_)) {
        released.add(slots_[0]);
        remove(0);
      }
      slots_[count_++] = {p, bytes, now};
      held_ += bytes;
      publish();
    }
    released.free_all();
  }

  [[gnu::noinline]] void release_idle(Nanos now) noexcept {
    Released released;
    {
      std::lock_guard lock(mutex_);
      while (count_ > 0 && now - slots_[0].freed >= kIdleLimit) {
        released.add(slots_[0]);
        remove(0);
      }
      publish();
    }
    released.give_back_all();
  }

  std::size_t held_bytes() noexcept {
    std::lock_guard lock(mutex_);
    return held_;
  }

  // A child of fork() has only the thread that forked: a lock held by any
  // other thread at that moment would stay held in the child for good. So the
  // forking thread takes the lock before the fork (the pool is consistent
  // then) and both processes let go of it after.
  void lock_for_fork() noexcept { mutex_.lock(); }
  void unlock_after_fork() noexcept { mutex_.unlock(); }

 private:
  struct Slot {
    void* p;
    std::size_t bytes;
    Nanos freed;
  };
  // Blocks leave the pool under the lock and go back to the system after it,
  // so that other threads do not wait on the unmapping.
  struct Released {
    Slot slots[kPoolSlots] = {};
    std::size_t n = 0;
    void add(const Slot& s) noexcept { slots[n++] = s; }
    void free_all() noexcept {
      for (std::size_t i = 0; i < n; ++i) std::free(slots[i].p);
    }
    void give_back_all() noexcept {
      for (std::size_t i = 0; i < n; ++i) give_back(slots[i].p, slots[i].bytes);
    }
  };

  // Slots stay in the order the blocks were freed, oldest first.
  void remove(std::size_t i) noexcept {
    held_ -= slots_[i].bytes;
    for (std::size_t j = i + 1; j < count_; ++j) slots_[j - 1] = slots_[j];
    --count_;
  }

  void publish() noexcept {
    pool_release_at.store(count_ == 0 ? kNever : slots_[0].freed + kIdleLimit, std::memory_order_relaxed);
  }

  std::mutex mutex_;
  Slot slots_[kPoolSlots] = {};
  std::size_t count_ = 0;
  std::size_t held_ = 0;
};

// Built at compile time and never destroyed: there is no first-use guard that
// a fork could catch half set, and frees from static destructors may still
// arrive after every other destructor has run.
union PoolStorage {
  BlockPool pool;
  constexpr PoolStorage() noexcept : pool() {}
  ~PoolStorage() {}
};
constinit PoolStorage pool_storage;

BlockPool& block_pool() noexcept { return pool_storage.pool; }

// Registered once, when the library is loaded: before any thread can use the
// pool, so no fork can find its lock held without the handlers in place.
// Handlers are inherited by children, so a child that forks in turn is
// covered too.
[[maybe_unused]] const int fork_handlers_registered =
    pthread_atfork([] { block_pool().lock_for_fork(); }, [] { block_pool().unlock_after_fork(); },
                   [] { block_pool().unlock_after_fork(); });

bool poolable(std::size_t bytes) noexcept { return bytes > kCacheMaxBytes && bytes <= kPoolMaxBytes; }

// Gives back what has waited too long in the calling thread's cache and in the
// pool. Out of line, so that the check below stays a few instructions.
[[gnu::noinline]] void release_due_blocks(Nanos cache_due, Nanos pool_due) noexcept {
  const Nanos now = coarse_now();
  if (now >= cache_due) {
    if (BlockCache* cache = thread_cache()) cache->release_idle(now);
  }
  if (now >= pool_due) block_pool().release_idle(now);
}

inline void release_idle_blocks() noexcept {
  const Nanos cache_due = cache_release_at;
  const Nanos pool_due = pool_release_at.load(std::memory_order_relaxed);
  if (std::min(cache_due, pool_due) != kNever) release_due_blocks(cache_due, pool_due);
}
}  // namespace

void* allocate_bytes(std::size_t size_bytes) noexcept {
  if (size_bytes > SIZE_MAX - kHugePage) return nullptr;
  const std::size_t bytes = block_bytes(size_bytes);
  void* p = nullptr;
  if (cacheable(bytes)) {
    if (BlockCache* cache = thread_cache()) p = cache->take(bytes);
  } else if (poolable(bytes)) {
    p = block_pool().take(bytes);
  }
  // After the take: a block reused now is not one that waited unused.
  release_idle_blocks();
  return p != nullptr ? p : fresh_block(bytes);
}

void free_bytes(void* p, std::size_t size_bytes) noexcept {
  if (p == nullptr) return;
  const std::size_t bytes = block_bytes(size_bytes);
  if (cacheable(bytes)) {
    BlockCache* cache = thread_cache();
    if (cache == nullptr || !cache->keep(p, bytes, coarse_now())) std::free(p);
  } else if (poolable(bytes)) {
    block_pool().keep(p, bytes, coarse_now());
  } else {
    std::free(p);
  }
  release_idle_blocks();
}

std::size_t cached_bytes() noexcept {
  std::size_t held = block_pool().held_bytes();
  if (!cache_gone && cache_alive) held += thread_cache()->held_bytes;
  return held;
}

}  // namespace pexal::detail
