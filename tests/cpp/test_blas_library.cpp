// Loading the BLAS library: loading it and multiplying start no thread, a
// library that cannot be opened or that lacks the functions becomes a
// RuntimeError naming the cause, and the library the build chose computes.
// The gate around its calls: the process exits normally while other threads
// multiply, closing waits for the calls in flight and turns later ones on
// other threads away (their products are summed without the library) while
// the closing thread passes, a product of many calls whose gate closes
// before or between them is summed whole, a child forked after the gate
// closed multiplies
// and keeps the gate closed, an announced fork keeps a load from beginning
// until it ends, a child forked while another thread is inside a call
// exits, and a call made while a fork is under way enters only once it is
// over.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "engine/cpu/numeric/ops/blas.h"
#include "engine/cpu/numeric/ops/gemm.h"
#include "testing/gtest_flags.h"

namespace pexal {
namespace {

// A limit for each program a death test runs, far above what it takes under
// ThreadSanitizer on a busy machine: one that waits for good is killed by
// SIGALRM instead of holding the test up until ctest's own limit.
constexpr unsigned kChildSeconds = 120;

// ones(n, n) @ ones(n, n) through the adapter, on the calling thread: whether
// every element is n.
bool ones_product_is_right(int n) {
  std::vector<float> a(std::size_t(n) * n, 1.0f), c(std::size_t(n) * n, -1.0f);
  const auto un = static_cast<std::uint64_t>(n);
  if (!gemm_f32(un, un, un, {a.data(), n, 1}, {a.data(), n, 1}, {c.data(), n, 1}).ok()) return false;
  for (const float x : c)
    if (x != static_cast<float>(n)) return false;
  return true;
}

// The path of a library every process has loaded and that is no BLAS.
std::string path_of_libm() {
  Dl_info info{};
  double (*cosine)(double) = std::cos;
  if (dladdr(reinterpret_cast<void*>(cosine), &info) == 0 || info.dli_fname == nullptr) return {};
  return info.dli_fname;
}

int thread_count() {
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  int n = 0;
  while (const dirent* e = readdir(dir))
    if (e->d_name[0] != '.') ++n;
  closedir(dir);
  return n;
}

// Runs in a process of its own, in which nothing has loaded the BLAS yet.
[[noreturn]] void load_multiply_and_count() {
  const int before = thread_count();
  const Result<const blas::Functions*> lib = blas::functions();
  if (!lib.ok()) {
    std::fprintf(stderr, "%s\n", lib.error().message.c_str());
    std::_Exit(2);
  }
  const int loaded = thread_count();
  // Large enough that OpenBLAS would share it among its workers.
  constexpr int n = 512;
  std::vector<float> a(n * n, 1.0f), b(n * n, 2.0f), c(n * n);
  (*lib)->set_num_threads(1);
  (*lib)->sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, n, n, n, 1.0f, a.data(), n, b.data(), n, 0.0f, c.data(), n);
  const int multiplied = thread_count();
  std::fprintf(stderr, "threads: %d before, %d loaded, %d multiplied\n", before, loaded, multiplied);
  std::_Exit(before > 0 && loaded == before && multiplied == before && c[0] == 2.0f * n ? 0 : 1);
}

TEST(BlasLibraryDeathTest, LoadingAndMultiplyingStartNoThread) {
  // "threadsafe" runs the child as a fresh execution of this program.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(load_multiply_and_count(), testing::ExitedWithCode(0), "threads: ");
}

TEST(BlasLibrary, MissingFileIsARuntimeErrorNamingIt) {
  const Result<blas::Functions> r = blas::detail::load("/nonexistent/pexal/libopenblas.so");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::RuntimeError);
  EXPECT_NE(r.error().message.find("cannot load the BLAS library"), std::string::npos) << r.error().message;
  EXPECT_NE(r.error().message.find("/nonexistent/pexal/libopenblas.so"), std::string::npos) << r.error().message;
}

TEST(BlasLibrary, LibraryWithoutTheFunctionsIsARuntimeErrorNamingOne) {
  const std::string libm = path_of_libm();
  ASSERT_FALSE(libm.empty());
  const Result<blas::Functions> r = blas::detail::load(libm.c_str());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::RuntimeError);
  EXPECT_NE(r.error().message.find("has no function"), std::string::npos) << r.error().message;
  EXPECT_NE(r.error().message.find("cblas_sgemm"), std::string::npos) << r.error().message;
}

TEST(BlasLibrary, ChosenLibraryLoadsOnceAndMultiplies) {
  const Result<const blas::Functions*> first = blas::functions();
  ASSERT_TRUE(first.ok()) << first.error().message;
  const Result<const blas::Functions*> second = blas::functions();
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*first, *second);
  const blas::Functions& lib = **first;
  lib.set_num_threads(1);
  EXPECT_EQ(lib.num_threads(), 1);
  EXPECT_NE(std::string(lib.corename()), "");
  // [[1, 2], [3, 4]] · [[5, 6], [7, 8]]
  const float a[] = {1, 2, 3, 4}, b[] = {5, 6, 7, 8};
  float c[4] = {};
  lib.sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, 2, 2, 2, 1.0f, a, 2, b, 2, 0.0f, c, 2);
  EXPECT_EQ(c[0], 19.0f);
  EXPECT_EQ(c[1], 22.0f);
  EXPECT_EQ(c[2], 43.0f);
  EXPECT_EQ(c[3], 50.0f);
}

// Runs in a process of its own: threads multiply through the adapter without
// end while the main thread exits. The library's destructor runs at exit and
// frees the buffers the products work in, so it must wait for them.
[[noreturn]] void exit_while_threads_multiply(int threads, int n) {
  alarm(kChildSeconds);
  std::atomic<int> multiplied{0};
  for (int t = 0; t < threads; ++t) {
    std::thread([&multiplied, n] {
      std::vector<float> a(std::size_t(n) * n, 1.0f), c(std::size_t(n) * n);
      const auto un = static_cast<std::uint64_t>(n);
      for (;;) {
        if (!gemm_f32(un, un, un, {a.data(), n, 1}, {a.data(), n, 1}, {c.data(), n, 1}).ok()) std::_Exit(2);
        multiplied.fetch_add(1);
      }
    }).detach();
  }
  // Every thread is past its first product and in its next one.
  while (multiplied.load() < 2 * threads) std::this_thread::yield();
  std::fprintf(stderr, "exiting\n");
  std::exit(0);
}

TEST(BlasLibraryDeathTest, ProcessExitsWhileThreadsMultiply) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int run = 0; run < 3; ++run) {
    EXPECT_EXIT(exit_while_threads_multiply(2, 1024), testing::ExitedWithCode(0), "exiting");
    EXPECT_EXIT(exit_while_threads_multiply(4, 512), testing::ExitedWithCode(0), "exiting");
  }
}

// What a call on a new thread finds at the gate: 1 when it gets through, 0
// when it is turned away, and -1 when it has not come back within 50 ms (it
// waits at the gate). The flags outlive a thread that waits for good.
int another_thread_at_the_gate() {
  static std::atomic<int> outcome{-1};
  std::thread([] {
    const blas::Call call;
    outcome.store(call ? 1 : 0);
  }).detach();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  while (outcome.load() < 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  return outcome.load();
}

// Runs in a process of its own: closing waits for the call in flight to
// leave, a thread that reaches the closed gate is turned away at once, and
// the exit, which closes the gate once more, ends.
[[noreturn]] void close_with_a_call_in_flight() {
  alarm(kChildSeconds);
  if (!blas::functions().ok()) std::_Exit(2);  // registers the exit function
  std::atomic<bool> entered{false}, may_leave{false}, leaving{false};
  std::thread inside([&] {
    const blas::Call call;
    if (!call) std::_Exit(6);
    entered.store(true);
    while (!may_leave.load()) std::this_thread::yield();
    leaving.store(true);
  });
  while (!entered.load()) std::this_thread::yield();
  std::atomic<bool> closed{false}, left_first{false};
  std::thread closer([&] {
    blas::detail::close_for_exit();
    left_first.store(leaving.load());
    closed.store(true);
  });
  // A closer that does not wait has returned long before this.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (closed.load()) std::_Exit(3);
  may_leave.store(true);
  inside.join();
  closer.join();
  if (!left_first.load()) std::_Exit(4);

  if (const int at_gate = another_thread_at_the_gate(); at_gate != 0) std::_Exit(at_gate > 0 ? 5 : 7);
  std::fprintf(stderr, "exiting\n");
  std::exit(0);
}

TEST(BlasLibraryDeathTest, ClosingWaitsForCallsInFlightAndTurnsLaterOnesAway) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(close_with_a_call_in_flight(), testing::ExitedWithCode(0), "exiting");
}

// Runs in a process of its own: the thread that closed the gate goes on to
// multiply in the library (as an exit function registered before the gate's
// own would, on the exiting thread), while another thread that arrives later
// is turned away.
[[noreturn]] void close_then_multiply_on_the_closing_thread() {
  alarm(kChildSeconds);
  const Result<const blas::Functions*> lib = blas::functions();
  if (!lib.ok()) std::_Exit(2);
  blas::detail::close_for_exit();
  float a[4] = {1, 2, 3, 4}, b[4] = {5, 6, 7, 8}, c[4] = {};
  {
    const blas::Call call;
    if (!call) std::_Exit(6);
    (*lib)->sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, 2, 2, 2, 1.0f, a, 2, b, 2, 0.0f, c, 2);
  }
  if (another_thread_at_the_gate() != 0) std::_Exit(5);
  std::fprintf(stderr, "product %g %g %g %g\n", c[0], c[1], c[2], c[3]);
  std::exit(0);
}

TEST(BlasLibraryDeathTest, ClosingThreadPassesTheGateItClosed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(close_then_multiply_on_the_closing_thread(), testing::ExitedWithCode(0), "product 19 22 43 50\n");
}

// Runs in a process of its own: once the gate has closed, products on other
// threads still end with the right values, whether the library was loaded
// before (`load_first`) or not (then it never loads on them: no load begins
// at a closed gate).
[[noreturn]] void multiply_on_other_threads_after_closing(bool load_first) {
  alarm(kChildSeconds);
  if (load_first && !blas::functions().ok()) std::_Exit(2);
  std::thread closer([] { blas::detail::close_for_exit(); });
  closer.join();
  if (!load_first) {
    const Result<const blas::Functions*> lib = blas::functions();
    if (!lib.ok() || *lib != nullptr) std::_Exit(3);
  }
  if (!ones_product_is_right(64) || !ones_product_is_right(300)) std::_Exit(4);
  std::fprintf(stderr, "multiplied\n");
  std::_Exit(0);
}

TEST(BlasLibraryDeathTest, ProductsOnOtherThreadsEndOnceTheGateHasClosed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(multiply_on_other_threads_after_closing(true), testing::ExitedWithCode(0), "multiplied");
  EXPECT_EXIT(multiply_on_other_threads_after_closing(false), testing::ExitedWithCode(0), "multiplied");
}

// Closes the gate as the exiting thread would: from another thread, since
// the thread that closed it passes it.
void close_the_gate_from_another_thread() {
  std::thread([] { blas::detail::close_for_exit(); }).join();
}

// The cblas calls that the product under test has made, and after how many of
// them the gate closes (0: before the product).
int g_calls_made = 0;
int g_close_after = 0;

void count_the_call_and_close_on_cue() {
  if (++g_calls_made == g_close_after) close_the_gate_from_another_thread();
}

// Runs in a process of its own: a 20×20×20 product cut into blocks of at most
// `max_block` on each side, one cblas call each, whose gate closes after
// `close_after` calls. Every later call is turned away, and the product,
// begun in the library, must still come out whole. The operands are small
// integers, so every sum is exact in any order. Prints how many calls reached
// the library and how many elements differ from the exact product.
[[noreturn]] void close_the_gate_part_way_through_a_product(std::uint64_t max_block, int close_after) {
  alarm(kChildSeconds);
  if (!blas::functions().ok()) std::_Exit(2);  // loaded while the gate is open
  constexpr int m = 20, k = 20, n = 20;
  std::vector<float> a(m * k), b(k * n), c(m * n, std::nanf(""));
  for (int i = 0; i < m; ++i)
    for (int p = 0; p < k; ++p) a[i * k + p] = static_cast<float>((i * 5 + p * 3) % 7 - 3);
  for (int p = 0; p < k; ++p)
    for (int j = 0; j < n; ++j) b[p * n + j] = static_cast<float>((p * 2 + j * 5) % 9 - 4);
  g_close_after = close_after;
  if (close_after == 0) close_the_gate_from_another_thread();
  const detail::GemmTuning tuning{max_block, 0, count_the_call_and_close_on_cue};
  if (!detail::gemm_f32_tuned(m, k, n, {a.data(), k, 1}, {b.data(), n, 1}, {c.data(), n, 1}, tuning).ok())
    std::_Exit(3);
  int wrong = 0;
  for (int i = 0; i < m; ++i)
    for (int j = 0; j < n; ++j) {
      double sum = 0.0;
      for (int p = 0; p < k; ++p) sum += double(a[i * k + p]) * double(b[p * n + j]);
      if (c[i * n + j] != static_cast<float>(sum)) ++wrong;
    }
  std::fprintf(stderr, "%d calls in the library, %d elements wrong\n", g_calls_made, wrong);
  std::_Exit(0);
}

TEST(BlasLibraryDeathTest, ProductRefusedPartWayIsSummedWhole) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // With blocks of 7, the first block of C takes three calls over k: the gate
  // closes before the product, between two of those calls, and between two
  // blocks of C.
  struct Case {
    std::uint64_t max_block;
    int close_after;
  };
  for (const Case cs : {Case{1, 1}, Case{2, 1}, Case{7, 0}, Case{7, 1}, Case{7, 3}}) {
    SCOPED_TRACE("blocks of " + std::to_string(cs.max_block) + ", closed after " + std::to_string(cs.close_after));
    EXPECT_EXIT(close_the_gate_part_way_through_a_product(cs.max_block, cs.close_after), testing::ExitedWithCode(0),
                "^" + std::to_string(cs.close_after) + " calls in the library, 0 elements wrong\n$");
  }
}

// Runs in a process of its own: another thread closes the gate (as the
// exiting thread would), then this one forks; the child, whose forking thread
// never closed the gate, multiplies.
[[noreturn]] void fork_after_the_gate_closed() {
  alarm(kChildSeconds);
  if (!blas::functions().ok()) std::_Exit(2);
  std::thread closer([] { blas::detail::close_for_exit(); });
  closer.join();
  const pid_t child = fork();
  if (child < 0) std::_Exit(3);
  if (child == 0) {
    alarm(kChildSeconds);
    std::_Exit(ones_product_is_right(64) ? 0 : 5);
  }
  int status = 0;
  if (waitpid(child, &status, 0) != child) std::_Exit(4);
  std::fprintf(stderr, "child %s %d\n", WIFEXITED(status) ? "status" : "signal",
               WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
  std::_Exit(0);
}

TEST(BlasLibraryDeathTest, ChildForkedAfterTheGateClosedMultiplies) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fork_after_the_gate_closed(), testing::ExitedWithCode(0), "child status 0\n");
}

// Forks; the child makes a product through the library (loading it, if it
// is not loaded yet) and exits. Whether it did.
bool child_multiplies_in_the_library() {
  const pid_t child = fork();
  if (child < 0) return false;
  if (child == 0) {
    alarm(kChildSeconds);
    const Result<const blas::Functions*> lib = blas::functions();
    std::_Exit(lib.ok() && *lib != nullptr && ones_product_is_right(64) ? 0 : 1);
  }
  int status = 0;
  return waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs in a process of its own, in which nothing has loaded the BLAS yet:
// while a fork is announced no load begins and products are summed without
// the library, and a fork on another thread leaves the announcement in
// place. The announcing thread's own fork ends it (`by_fork`): in the child,
// which loads the library, and in the parent with no hook after the fork;
// fork_over_in_parent ends it without a fork. An end without an
// announcement (as Python makes for a fork whose before-fork hooks ran
// before the hook was registered) keeps nothing out.
[[noreturn]] void announce_a_fork_before_the_first_product(bool by_fork) {
  alarm(kChildSeconds);
  blas::fork_over_in_parent();
  blas::announce_fork();
  const Result<const blas::Functions*> during = blas::functions();
  if (!during.ok() || *during != nullptr) std::_Exit(2);
  if (!ones_product_is_right(64)) std::_Exit(3);
  std::thread([] {
    if (!child_multiplies_in_the_library()) std::_Exit(6);
  }).join();
  if (*blas::functions() != nullptr) std::_Exit(7);
  if (by_fork) {
    if (!child_multiplies_in_the_library()) std::_Exit(8);
  } else {
    blas::fork_over_in_parent();
  }
  const Result<const blas::Functions*> after = blas::functions();
  if (!after.ok() || *after == nullptr) std::_Exit(4);
  if (!ones_product_is_right(64)) std::_Exit(5);
  std::fprintf(stderr, "loaded after the announcement ended\n");
  std::_Exit(0);
}

TEST(BlasLibraryDeathTest, NoLoadBeginsWhileAForkIsAnnounced) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool by_fork : {true, false})
    EXPECT_EXIT(announce_a_fork_before_the_first_product(by_fork), testing::ExitedWithCode(0),
                "loaded after the announcement ended");
}

// Runs in a process of its own: an exit function that runs once the gate has
// closed (it was registered before the library loaded) forks. The exit
// functions that closed the gate ran in the parent alone, so nothing would
// close it at the child's own exit: the child keeps it closed. There threads
// multiply over and over while the child exits, which unloads the library;
// they must not be inside it then. (The exiting thread forks: since glibc
// 2.41 a child forked by another thread while the process exits waits for
// good in its own exit, for the lock that exit takes.)
[[noreturn]] void exit_a_child_forked_at_exit_while_its_threads_multiply() {
  alarm(kChildSeconds);
  std::atexit([] {
    const pid_t child = fork();
    if (child < 0) std::_Exit(3);
    if (child == 0) {
      alarm(kChildSeconds);
      for (int t = 0; t < 4; ++t)
        std::thread([] {
          for (;;)
            if (!ones_product_is_right(512)) std::_Exit(5);
        }).detach();
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      std::exit(0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child) std::_Exit(4);
    std::fprintf(stderr, "child %s %d\n", WIFEXITED(status) ? "status" : "signal",
                 WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
  });
  if (!blas::functions().ok()) std::_Exit(2);  // registers the gate's exit function
  std::exit(0);
}

TEST(BlasLibraryDeathTest, ChildForkedAfterTheGateClosedExitsWhileItsThreadsMultiply) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "ThreadSanitizer starts no thread in the child of a process that had several";
#endif
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int run = 0; run < 3; ++run)
    ASSERT_EXIT(exit_a_child_forked_at_exit_while_its_threads_multiply(), testing::ExitedWithCode(0),
                "^child status 0\n$");
}

// Runs in a process of its own: another thread is inside a call when the
// main thread forks. The fork waits until the call has left the library (a
// child must not inherit the library's locks held by a call it will never
// finish), so the child sees the call over; the child's exit, which shuts
// the library down, then ends.
[[noreturn]] void fork_with_a_call_in_flight() {
  if (!blas::functions().ok()) std::_Exit(2);
  std::atomic<bool> entered{false}, leaving{false}, forked{false};
  std::thread inside([&] {
    {
      const blas::Call call;
      entered.store(true);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      leaving.store(true);
    }
    // The thread stays until the fork is over: one that is ending while the
    // process forks can leave the sanitizer runtime's thread registry locked
    // in the child, whose exit (the leak check) then waits on it for good.
    while (!forked.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  while (!entered.load()) std::this_thread::yield();
  const pid_t child = fork();
  forked.store(true);
  if (child < 0) std::_Exit(3);
  if (child == 0) {
    // The thread does not exist in the child, which leaves its std::thread
    // alone: joining, detaching or destroying a thread the process does not
    // have is undefined. std::exit destroys no local object.
    std::exit(leaving.load() ? 0 : 5);  // the exit functions run
  }
  int status = 0;
  // Far more than the child's exit takes under ThreadSanitizer on a busy
  // machine: a child still running then waits for good.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (waitpid(child, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
      std::fprintf(stderr, "the child did not exit\n");
      std::_Exit(4);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  inside.join();
  std::fprintf(stderr, "child status %d\n", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
  std::exit(0);
}

TEST(BlasLibraryDeathTest, ChildForkedDuringACallExits) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fork_with_a_call_in_flight(), testing::ExitedWithCode(0), "child status 0\n");
}

// A fork holds new calls out of the library until it is over, so that a
// child never inherits the library's locks held by a call it cannot finish.
// The probe's fork handlers are registered before any of the program's
// static objects are made (a constructor of the earliest priority), so
// before the gate's: its prepare handler runs after the gate's, with the fork
// under way, and its parent handler before the gate's, with the fork not yet
// over. They do nothing unless a test arms them.
std::atomic<bool> g_probe_armed{false};
std::atomic<bool> g_probe_in_fork{false};
std::atomic<bool> g_probe_call_waiting{false};

void probe_prepare() {
  if (!g_probe_armed.load()) return;
  g_probe_in_fork.store(true);
  // The other thread comes to the gate now; a call let in meanwhile enters
  // within microseconds of that.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kChildSeconds / 2);
  while (!g_probe_call_waiting.load() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

void probe_after_fork_in_parent() {
  if (g_probe_armed.load()) g_probe_in_fork.store(false);
}

[[gnu::constructor(101)]] void register_the_fork_probe() {
  if (pthread_atfork(probe_prepare, probe_after_fork_in_parent, nullptr) != 0) std::abort();
}

// Runs in a process of its own: another thread tries to enter the gate
// while the fork is under way (from within a fork handler that runs after
// the gate's). Prints whether its call entered while the fork was still
// under way, or only once it was over.
[[noreturn]] void call_the_library_while_a_fork_is_under_way() {
  alarm(kChildSeconds);
  g_probe_armed.store(true);
  std::atomic<int> entered{-1};  // -1 not yet, 0 turned away, 1 after the fork, 2 during it
  std::thread caller([&] {
    while (!g_probe_in_fork.load()) std::this_thread::sleep_for(std::chrono::microseconds(50));
    g_probe_call_waiting.store(true);
    const blas::Call call;
    entered.store(!call ? 0 : g_probe_in_fork.load() ? 2 : 1);
  });
  const pid_t child = fork();
  if (child < 0) std::_Exit(3);
  if (child == 0) std::_Exit(0);  // touches nothing of the caller, which the child does not have
  caller.join();
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::_Exit(4);
  const int got = entered.load();
  std::fprintf(stderr, "the call %s\n",
               got == 2   ? "entered while the fork was under way"
               : got == 1 ? "entered once the fork was over"
                          : "was turned away");
  std::_Exit(0);
}

TEST(BlasLibraryDeathTest, CallMadeDuringAForkEntersOnceTheForkIsOver) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(call_the_library_while_a_fork_is_under_way(), testing::ExitedWithCode(0),
              "^the call entered once the fork was over\n$");
}

}  // namespace
}  // namespace pexal
