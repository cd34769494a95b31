// Element buffers: alignment, reuse of freed large blocks, and no sharing
// between live buffers.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace pexal
