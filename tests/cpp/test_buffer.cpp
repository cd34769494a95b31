// Element buffers: alignment, reuse of freed large blocks, no sharing between
// live buffers, the return of kept blocks left unused, and fork while another
// thread holds the pool's lock.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "base/buffer.h"

namespace pexal {
namespace {

TEST(Buffer, AlignedAndEmptyWhenZero) {
  for (std::uint64_t n : {1u, 3u, 1000u, 100000u}) {
    auto b = Buffer<float>::uninitialized(n);
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b->data()) % 64, 0u);
    EXPECT_EQ(b->size(), n);
  }
  auto empty = Buffer<float>::uninitialized(0);
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->data(), nullptr);
}

TEST(Buffer, OverflowingSizeIsMemoryError) {
  auto b = Buffer<float>::uninitialized(std::uint64_t{1} << 62);
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().kind, ErrorKind::MemoryError);
}

TEST(Buffer, FreedLargeBlockServesTheNextRequestOfItsSize) {
  const std::uint64_t n = 256 * 1024;  // 1 MiB of floats
  const float* first;
  {
    auto b = Buffer<float>::filled(n, 1.0f);
    ASSERT_TRUE(b.ok());
    first = b->data();
  }
  auto again = Buffer<float>::uninitialized(n);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->data(), first);
  // A live block is never handed out twice.
  auto other = Buffer<float>::uninitialized(n);
  ASSERT_TRUE(other.ok());
  EXPECT_NE(other->data(), again->data());
}

TEST(Buffer, BlocksMoveBetweenThreadsSafely) {
  // Blocks allocated on one thread and freed on others land in those threads'
  // caches, which are released when the threads end.
  std::vector<Buffer<float>> made;
  for (int i = 0; i < 32; ++i) made.push_back(std::move(Buffer<float>::filled(70000 + i, 2.0f).value()));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    std::vector<Buffer<float>> share;
    for (int i = t; i < 32; i += 4) share.push_back(std::move(made[i]));
    threads.emplace_back([s = std::move(share)]() mutable {
      for (auto& b : s)
        for (float x : b) ASSERT_EQ(x, 2.0f);
      s.clear();
      auto fresh = Buffer<float>::filled(70000, 3.0f);
      ASSERT_TRUE(fresh.ok());
    });
  }
  for (auto& th : threads) th.join();
}

TEST(Buffer, VeryLargeBlocksAreSharedByTheProcess) {
  // Above the per-thread range (32 MiB) a freed block goes to one pool for
  // every thread, aligned to a huge page; a live block is never handed out.
  const std::uint64_t n = (std::uint64_t{40} << 20) / sizeof(float);
  const float* first;
  {
    auto b = Buffer<float>::uninitialized(n);
    ASSERT_TRUE(b.ok());
    first = b->data();
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(first) % (std::uintptr_t{2} << 20), 0u);
    (*b)[n - 1] = 1.0f;
  }
  const float* on_other_thread = nullptr;
  std::thread([&] {
    auto b = Buffer<float>::uninitialized(n - 100);  // same size once rounded to huge pages
    ASSERT_TRUE(b.ok());
    on_other_thread = b->data();
    auto other = Buffer<float>::uninitialized(n);
    ASSERT_TRUE(other.ok());
    EXPECT_NE(other->data(), b->data());
  }).join();
  EXPECT_EQ(on_other_thread, first);
}

TEST(Buffer, KeptBlocksGoBackAfterASecondUnused) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // Fresh blocks stay through allocations of other sizes. That holds only
  // while they are younger than a second, so a round that a busy machine
  // stalled for half of one proves nothing and is made again.
  bool checked = false;
  for (int round = 0; round < 20 && !checked; ++round) {
    std::chrono::steady_clock::time_point freed;
    {
      auto in_thread_cache = Buffer<float>::filled(kMiB / sizeof(float), 1.0f);
      auto in_pool = Buffer<float>::filled(40 * kMiB / sizeof(float), 1.0f);
      ASSERT_TRUE(in_thread_cache.ok() && in_pool.ok());
      freed = std::chrono::steady_clock::now();
    }
    ASSERT_TRUE(Buffer<float>::uninitialized(1).ok());
    const std::size_t kept = detail::cached_bytes();
    if (std::chrono::steady_clock::now() - freed < std::chrono::milliseconds(500)) {
      EXPECT_GE(kept, 41 * kMiB);
      checked = true;
    }
  }
  if (!checked) GTEST_SKIP() << "every round took half a second or more: the machine is too busy to time a second";

  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  // The pool is checked by any thread: one small allocation elsewhere empties
  // it. That thread has no cache of its own, so what it sees is the pool.
  std::size_t seen_by_other_thread = 0;
  std::thread([&] {
    ASSERT_TRUE(Buffer<float>::uninitialized(1).ok());
    seen_by_other_thread = detail::cached_bytes();
  }).join();
  EXPECT_EQ(seen_by_other_thread, 0u);
  // A thread's own cache is checked by that thread alone, at its next
  // allocation or release of any size.
  EXPECT_GE(detail::cached_bytes(), kMiB);
  { Buffer<float> small = std::move(Buffer<float>::uninitialized(1).value()); }
  EXPECT_EQ(detail::cached_bytes(), 0u);
}

// Waits for a child for up to two minutes, far more than a child takes under
// ThreadSanitizer on a busy machine; a child still running then is killed, so
// that a fault shows as a failure instead of a hung suite.
bool child_exits_cleanly(pid_t pid) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  int status = 0;
  for (;;) {
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (done < 0) return false;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}

TEST(Buffer, ForkWhileAnotherThreadUsesThePoolLeavesTheChildWorking) {
  // Another thread takes and returns a pooled block as fast as it can, so the
  // pool's lock is held at many of the forks. Each child makes a block of that
  // size, which would wait for ever on a lock left held; and it reuses the
  // block the forking thread kept just before the fork, which must be intact.
  const std::uint64_t pooled = (std::uint64_t{40} << 20) / sizeof(float);
  const std::uint64_t cached = (std::uint64_t{1} << 20) / sizeof(float);
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop.load(std::memory_order_relaxed)) {
      auto b = Buffer<float>::uninitialized(pooled);
      if (b.ok()) (*b)[0] = 1.0f;
    }
  });
  bool all_clean = true;
  for (int i = 0; i < 200 && all_clean; ++i) {
    const float* kept;
    {
      auto b = Buffer<float>::filled(cached, 2.0f);
      ASSERT_TRUE(b.ok());
      kept = b->data();
    }
    const pid_t pid = fork();
    if (pid == 0) {
      auto b = Buffer<float>::uninitialized(pooled);
      auto reused = Buffer<float>::uninitialized(cached);
      if (!b.ok() || !reused.ok()) _exit(1);
      (*b)[pooled - 1] = 1.0f;
      for (float& x : *reused) x = 3.0f;
      _exit(reused->data() == kept ? 0 : 2);
    }
    if (pid < 0) break;
    all_clean = child_exits_cleanly(pid);
  }
  stop = true;
  churn.join();
  EXPECT_TRUE(all_clean);
}

}  // namespace
}  // namespace pexal
