// A fork while another thread loads the BLAS library, under a model of the C
// libraries that hold the lock of their fork-handler list while the prepare
// handlers run (glibc 2.28 to 2.35): registering a handler, which the
// library's constructor does as it loads, waits for a fork under way. There
// the fork must not wait for the load (it would wait for good); the child is
// told that the load was cut short. Where registering does not wait, the fork
// waits for the load and the child has the library.
//
// The model lives in this test program: it exports its own
// __register_atfork (which the library's pthread_atfork reaches) and
// gnu_get_libc_version, and forks through fork_under_the_handler_lock.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <pthread.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "engine/cpu/numeric/ops/blas.h"
#include "testing/gtest_flags.h"

namespace {

// Whether the model is on, and the hold on the first registration: while
// g_hold is set, the first call of __register_atfork sets g_held and waits,
// before it takes the model's lock, until g_hold is cleared. Read with the
// compiler's own atomics, and the functions below left out of
// ThreadSanitizer's instrumentation: its runtime registers fork handlers as
// it starts, before instrumented code may run.
bool g_old_lock = false;
bool g_hold = false;
bool g_held = false;
pthread_mutex_t g_handlers = PTHREAD_MUTEX_INITIALIZER;

[[gnu::no_sanitize_thread]] bool old_lock() { return __atomic_load_n(&g_old_lock, __ATOMIC_SEQ_CST); }

[[gnu::no_sanitize_thread]] void wait_while_held() {
  bool expected = false;
  if (!__atomic_load_n(&g_hold, __ATOMIC_SEQ_CST) ||
      !__atomic_compare_exchange_n(&g_held, &expected, true, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST))
    return;
  const timespec pause = {0, 1000000};
  while (__atomic_load_n(&g_hold, __ATOMIC_SEQ_CST)) nanosleep(&pause, nullptr);
}

pid_t fork_under_the_handler_lock() {
  const bool old = old_lock();
  if (old) pthread_mutex_lock(&g_handlers);
  const pid_t pid = fork();
  if (old) {
    if (pid == 0)
      pthread_mutex_init(&g_handlers, nullptr);
    else
      pthread_mutex_unlock(&g_handlers);
  }
  return pid;
}

}  // namespace

extern "C" [[gnu::no_sanitize_thread]] int __register_atfork(void (*prepare)(), void (*parent)(), void (*child)(),
                                                             void* dso) {
  using Real = int (*)(void (*)(), void (*)(), void (*)(), void*);
  const Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "__register_atfork"));
  wait_while_held();
  const bool old = old_lock();
  if (old) pthread_mutex_lock(&g_handlers);
  const int rc = real(prepare, parent, child, dso);
  if (old) pthread_mutex_unlock(&g_handlers);
  return rc;
}

extern "C" [[gnu::no_sanitize_thread]] const char* gnu_get_libc_version() { return old_lock() ? "2.35" : "2.36"; }

namespace pexal {
namespace {

constexpr const char* kCut = "cannot load the BLAS library: the process was forked while another thread was loading it";

// Runs in a process of its own, in which nothing has loaded the library yet:
// another thread makes the first load, and the main thread forks while it is
// under way. Under the model of the old lock, the loading thread is held as
// the library registers its first fork handler, so the fork surely meets the
// load unfinished (and may not wait for it: the registration would wait for
// the fork); otherwise the fork follows as soon as the load has begun. Prints
// what the child's first call of functions() gave, and exits with 0 once the
// parent, too, has the library.
//
// The child holds only the forking thread, so it never touches the loader's
// std::thread: joining, detaching or destroying a thread the process does
// not have is undefined (a newer glibc's pthread_detach waits for good on a
// thread that was ending as the parent forked). It ends with _Exit, which
// destroys nothing. The loader itself stays alive until the fork is over in
// the parent, so no thread is ending as the process forks (one that is can
// leave a sanitizer runtime's thread registry locked in the child).
[[noreturn]] void fork_during_the_first_load(bool model_old_lock) {
  alarm(60);  // a deadlock ends the process instead of the test run
  __atomic_store_n(&g_old_lock, model_old_lock, __ATOMIC_SEQ_CST);
  __atomic_store_n(&g_hold, model_old_lock, __ATOMIC_SEQ_CST);
  std::atomic<bool> loaded{false}, forked{false};
  std::thread loader([&] {
    if (!blas::functions().ok()) std::_Exit(2);
    loaded.store(true);
    while (!forked.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  });
  if (model_old_lock) {
    while (!__atomic_load_n(&g_held, __ATOMIC_SEQ_CST) && !loaded.load())
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    if (!__atomic_load_n(&g_held, __ATOMIC_SEQ_CST)) {
      forked.store(true);  // no fork to wait for
      loader.join();
      std::fprintf(stderr, "the library registered no fork handler as it loaded\n");
      std::exit(0);
    }
  } else {
    while (!blas::load_under_way() && !loaded.load()) {
    }
  }
  const pid_t child = fork_under_the_handler_lock();
  if (child < 0) std::_Exit(3);
  if (child == 0) {
    alarm(60);  // not inherited: a child that waits for good ends too
    const Result<const blas::Functions*> lib = blas::functions();
    const char* got = !lib.ok()                 ? lib.error().message.c_str()
                      : lib.value() != nullptr ? "has the library"
                                               : "computes without the library";
    if (lib.ok() && lib.value() != nullptr) {
      // The fork that held the gate in the parent is over in the child too.
      const blas::Call call;
      if (!call) got = "is turned away at the gate";
    }
    std::fprintf(stderr, "child: %s\n", got);
    std::_Exit(0);
  }
  __atomic_store_n(&g_hold, false, __ATOMIC_SEQ_CST);  // the load goes on in the parent
  forked.store(true);
  int status = 0;
  if (waitpid(child, &status, 0) != child) std::_Exit(4);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) std::_Exit(5);
  loader.join();
  // The parent has the library whatever the child was told.
  if (!blas::functions().ok()) std::_Exit(6);
  std::exit(0);
}

TEST(BlasForkLockDeathTest, UnderTheOldLockTheForkGoesAheadAndTheChildIsToldTheLoadWasCut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int run = 0; run < 4; ++run)
    ASSERT_EXIT(fork_during_the_first_load(true), testing::ExitedWithCode(0),
                std::string("^child: ") + kCut + "\n$");
}

// Runs in a process of its own, in which nothing has loaded the library yet,
// under the model of the old lock (so the fork does not wait for the load's
// bit): a fork is announced on this thread, and another thread's first
// product takes the load's bit, and would find the announcement and let go
// of the bit again without loading. The main thread forks while that thread
// is held between the two. Nothing was being loaded, so the child loads the
// library itself. In the parent the fork ended the announcement, so the
// held product, once let go, finds none and loads the library. Prints what
// the child's first call of functions() gave.
[[noreturn]] void fork_while_a_product_backs_off_the_load() {
  alarm(60);
  __atomic_store_n(&g_old_lock, true, __ATOMIC_SEQ_CST);
  static std::atomic<bool> in_window{false}, may_go_on{false};
  blas::detail::after_taking_the_load_bit([] {
    in_window.store(true);
    while (!may_go_on.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  });
  blas::announce_fork();
  std::atomic<int> thread_got{-1};
  std::thread backing_off([&] {
    const Result<const blas::Functions*> lib = blas::functions();
    thread_got.store(!lib.ok() ? 2 : lib.value() != nullptr ? 1 : 0);
  });
  while (!in_window.load()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  const pid_t child = fork_under_the_handler_lock();
  if (child < 0) std::_Exit(3);
  if (child == 0) {
    // The held thread does not exist here: the child leaves its std::thread
    // alone and ends with _Exit (see fork_during_the_first_load).
    alarm(60);
    blas::detail::after_taking_the_load_bit(nullptr);
    const Result<const blas::Functions*> lib = blas::functions();
    std::fprintf(stderr, "child: %s\n",
                 !lib.ok()                 ? lib.error().message.c_str()
                 : lib.value() != nullptr ? "has the library"
                                          : "computes without the library");
    std::_Exit(0);
  }
  may_go_on.store(true);
  backing_off.join();
  blas::detail::after_taking_the_load_bit(nullptr);
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::_Exit(4);
  // The fork ended the announcement while the product was held, so the
  // product, let go, found none and loaded the library.
  if (thread_got.load() != 1) std::_Exit(5);
  std::exit(0);
}

TEST(BlasForkLockDeathTest, UnderTheOldLockAForkWhileAProductBacksOffTheLoadGivesAChildThatLoads) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(fork_while_a_product_backs_off_the_load(), testing::ExitedWithCode(0), "^child: has the library\n$");
}

// The C library this program runs on, as it reports itself (confstr does
// not go through the gnu_get_libc_version above).
bool real_glibc_at_least_2_36() {
  char text[64] = {};
  if (confstr(_CS_GNU_LIBC_VERSION, text, sizeof text) == 0) return false;
  unsigned major = 0, minor = 0;
  return std::sscanf(text, "glibc %u.%u", &major, &minor) == 2 && (major > 2 || (major == 2 && minor >= 36));
}

TEST(BlasForkLockDeathTest, WhereRegisteringDoesNotWaitTheForkWaitsForTheLoad) {
  if (!real_glibc_at_least_2_36()) GTEST_SKIP() << "this C library holds its fork-handler lock during a fork";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int run = 0; run < 8; ++run)
    ASSERT_EXIT(fork_during_the_first_load(false), testing::ExitedWithCode(0), "^child: has the library\n$");
}

}  // namespace
}  // namespace pexal
