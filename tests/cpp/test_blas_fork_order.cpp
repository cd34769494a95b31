// Forks while another thread multiplies operands that must be packed into
// scratch buffers large enough to come from the buffer pool, whose lock a
// fork holds too. Both the pool and the library's gate wait in the C
// library's prepare handlers, which run in the reverse of the order in which
// they were registered, that is of the order in which the objects' static
// initialisers ran, which depends on the link. This program links the gate's
// object ahead of the pool's (see cmake/matmul.cmake), so the pool's handler
// takes its lock first and the gate's then waits for the calls inside it:
// no call may need the pool's lock while inside the gate.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "engine/cpu/numeric/ops/blas.h"
#include "engine/cpu/numeric/ops/gemm.h"
#include "testing/gtest_flags.h"

namespace pexal {
namespace {

// Runs in a process of its own, with a time limit far above what it takes:
// a fork that waits for good ends it with SIGALRM.
[[noreturn]] void fork_while_large_operands_are_packed() {
  alarm(120);
  // A is m×k with both strides 2, so the adapter copies it densely: 36 MiB of
  // scratch, taken from the pool and given back to it around each call.
  constexpr std::int64_t m = 3072, k = 3072, n = 8;
  std::vector<float> a(std::size_t(2 * m * k), 1.0f), b(std::size_t(k * n), 1.0f);
  std::atomic<bool> stop{false};
  std::atomic<int> products{0};
  std::thread multiplying([&] {
    std::vector<float> c(std::size_t(m * n));
    while (!stop.load()) {
      if (!gemm_f32(m, k, n, {a.data(), 2 * k, 2}, {b.data(), n, 1}, {c.data(), n, 1}).ok()) std::_Exit(2);
      for (const float x : c)
        if (x != static_cast<float>(k)) std::_Exit(3);
      products.fetch_add(1);
    }
  });
  while (products.load() == 0) std::this_thread::yield();
  for (int fork_count = 0; fork_count < 20; ++fork_count) {
    const pid_t child = fork();
    if (child < 0) std::_Exit(4);
    if (child == 0) std::_Exit(0);
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::_Exit(5);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  stop.store(true);
  multiplying.join();
  std::fprintf(stderr, "forked 20 times\n");
  std::exit(0);
}

TEST(BlasForkOrderDeathTest, ForksBesideProductsThatPackLargeOperandsEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fork_while_large_operands_are_packed(), testing::ExitedWithCode(0), "^forked 20 times\n$");
}

}  // namespace
}  // namespace pexal
