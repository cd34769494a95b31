// Loading the BLAS library at the first product: which file, with which
// symbol names, and the one-CPU window that keeps OpenBLAS from starting its
// worker pool; and the gate that keeps calls out of the library at exit.
#include <dlfcn.h>
#ifdef __GLIBC__
#include <gnu/libc-version.h>
#endif
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <thread>

#include "engine/cpu/numeric/ops/blas.h"

// Set by cmake/blas.cmake: PEXAL_BLAS_PREFIX, the prefix of the library's
// symbols; and either PEXAL_BLAS_PACKAGE, the module of the Python package
// that ships the library, with PEXAL_BLAS_DISTRIBUTION, the name pip installs
// it by, and PEXAL_BLAS_PACKAGE_LIBRARY, the library's path inside the
// package's directory; or PEXAL_BLAS_SONAME, the name under which the
// system's loader finds the library.
#ifndef PEXAL_BLAS_PREFIX
#define PEXAL_BLAS_PREFIX ""
#endif
#if defined(PEXAL_BLAS_PACKAGE) == defined(PEXAL_BLAS_SONAME)
#error "name either the Python package that ships the BLAS library or its soname"
#endif

namespace pexal::blas {

namespace {

// OpenBLAS sizes its worker pool, as it loads, by the CPUs that the loading
// thread may run on, and starts the pool at once; a pool of one is the
// calling thread alone and starts nothing. For its lifetime this guard
// narrows the calling thread (and only it) to the first of its CPUs, and then
// gives the thread back the CPUs it had. Should the narrowing fail, the
// library loads as it would have anyway, pool and all.
class OneCpuWhileLoading {
 public:
  OneCpuWhileLoading() noexcept {
    // The kernel refuses a mask shorter than its own CPU count.
    for (int cpus = CPU_SETSIZE; cpus <= (1 << 16); cpus *= 2) {
      cpu_set_t* set = CPU_ALLOC(cpus);
      if (set == nullptr) return;
      const std::size_t size = CPU_ALLOC_SIZE(cpus);
      const int rc = pthread_getaffinity_np(pthread_self(), size, set);
      if (rc == 0) {
        saved_ = set, cpus_ = cpus, size_bytes_ = size;
        break;
      }
      CPU_FREE(set);
      if (rc != EINVAL) return;
    }
    if (saved_ == nullptr) return;
    cpu_set_t* one = CPU_ALLOC(cpus_);
    if (one == nullptr) return;
    CPU_ZERO_S(size_bytes_, one);
    for (int cpu = 0; cpu < cpus_; ++cpu) {
      if (CPU_ISSET_S(cpu, size_bytes_, saved_)) {
        CPU_SET_S(cpu, size_bytes_, one);
        break;
      }
    }
    narrowed_ = pthread_setaffinity_np(pthread_self(), size_bytes_, one) == 0;
    CPU_FREE(one);
  }

  ~OneCpuWhileLoading() {
    if (narrowed_ && pthread_setaffinity_np(pthread_self(), size_bytes_, saved_) != 0) {
      // The CPUs the thread had are no longer all allowed (its cpuset shrank
      // meanwhile): every CPU, which the kernel cuts down to those allowed.
      for (int cpu = 0; cpu < cpus_; ++cpu) CPU_SET_S(cpu, size_bytes_, saved_);
      pthread_setaffinity_np(pthread_self(), size_bytes_, saved_);
    }
    if (saved_ != nullptr) CPU_FREE(saved_);
  }

  OneCpuWhileLoading(const OneCpuWhileLoading&) = delete;
  OneCpuWhileLoading& operator=(const OneCpuWhileLoading&) = delete;

 private:
  cpu_set_t* saved_ = nullptr;
  int cpus_ = 0;
  std::size_t size_bytes_ = 0;
  bool narrowed_ = false;
};

[[gnu::cold, gnu::noinline]] ErrorValue cannot_load(const char* why) {
  return ErrorValue::runtime_error(std::string("cannot load the BLAS library: ") + why);
}

[[gnu::cold, gnu::noinline]] ErrorValue missing_function(const char* path, const char* missing) {
  return ErrorValue::runtime_error(std::string("the BLAS library ") + path + " has no function " + missing);
}

// Looks `name` up into `f`; gives the name when the library lacks it.
template <typename F>
const char* look_up(void* library, const char* name, F& f) {
  f = reinterpret_cast<F>(dlsym(library, name));
  return f == nullptr ? name : nullptr;
}

#ifdef PEXAL_BLAS_PACKAGE
[[gnu::cold, gnu::noinline]] ErrorValue no_package() {
  return cannot_load("Python finds no package " PEXAL_BLAS_PACKAGE " (install it with: pip install " PEXAL_BLAS_DISTRIBUTION
                     ")");
}
#endif

// The file that locate_library named first, kept for the rest of the process
// (never freed: a load may read it on any thread at any time).
constinit std::atomic<const std::string*> g_located{nullptr};

// The library named by locate_library; else, for a library that a Python
// package ships, the error that names the package (the extension names the
// file as it finds the package, and finds none while none is installed for
// the running interpreter; take_the_load reports that case before anything
// is loaded); else the library the system's loader finds by its name. Only
// programs run from the build tree name the library where the build found
// it; the extension holds no path of the machine that built it.
Result<Functions> load_chosen() {
  if (const std::string* path = g_located.load(std::memory_order_acquire)) return detail::load(path->c_str());
#ifdef PEXAL_BLAS_PACKAGE
  return no_package();
#else
  return detail::load(PEXAL_BLAS_SONAME);
#endif
}

}  // namespace

void locate_library(std::string_view path) noexcept {
  if (g_located.load(std::memory_order_acquire) != nullptr) return;
  const std::string* mine = nullptr;
  try {
    mine = new std::string(path);
  } catch (const std::bad_alloc&) {
    return;  // nothing named: the first product reports the library missing
  }
  const std::string* expected = nullptr;
  if (!g_located.compare_exchange_strong(expected, mine, std::memory_order_acq_rel)) delete mine;
}

bool library_unnamed() noexcept {
#ifdef PEXAL_BLAS_PACKAGE
  return g_located.load(std::memory_order_acquire) == nullptr;
#else
  return false;
#endif
}

const PythonPackage* python_package() noexcept {
#ifdef PEXAL_BLAS_PACKAGE
  static constexpr PythonPackage kPackage{PEXAL_BLAS_PACKAGE, PEXAL_BLAS_PACKAGE_LIBRARY};
  return &kPackage;
#else
  return nullptr;
#endif
}

namespace detail {

Result<Functions> load(const char* path) noexcept {
  try {
    void* library = nullptr;
    {
      const OneCpuWhileLoading one_cpu;
      library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    }
    if (library == nullptr) {
      const char* why = dlerror();
      return cannot_load(why ? why : path);
    }
    Functions f{};
    const char* missing = look_up(library, PEXAL_BLAS_PREFIX "cblas_sgemm", f.sgemm);
    if (missing == nullptr) missing = look_up(library, PEXAL_BLAS_PREFIX "openblas_get_num_threads", f.num_threads);
    if (missing == nullptr) missing = look_up(library, PEXAL_BLAS_PREFIX "openblas_set_num_threads", f.set_num_threads);
    if (missing == nullptr) missing = look_up(library, PEXAL_BLAS_PREFIX "openblas_get_corename", f.corename);
    if (missing != nullptr) {
      dlclose(library);
      return missing_function(path, missing);
    }
    return f;
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

}  // namespace detail

namespace {

// The gate in one word: the number of calls inside it in the low bits, a bit
// for the load of the library while one is under way, a count of forks under
// way, and kClosed once the process has begun to exit (never cleared again).
//
// Every change to the word is a read-modify-write, so all of them fall in
// one modification order. A call whose increment comes before the closing
// fetch_or in that order is counted in every value the closer reads after
// it, until the call's own decrement; one whose increment comes after sees
// kClosed and never reaches the library. The closer returns only on reading
// a count of zero, which follows the decrement of each call it saw; that
// decrement is a release, the read an acquire, and the read-modify-writes
// between them continue the release sequence, so everything a call did in
// the library happens before whatever follows the closer (the library's
// destructor). The increment is an acquire, so nothing of the call moves
// ahead of it. On x86 each of these is one locked instruction whatever the
// order. The load follows the same argument with its bit in place of the
// count.
//
// Nothing waits at a closed gate: a call that finds it closed is turned
// away, and its product is summed on the built-in loop instead. A thread
// that waited there would wait for good while its interpreter may still
// need it (a program that embeds Python and finalizes it from a C exit
// function joins its threads there, and a thread waiting with the GIL held
// would stop the finalization itself).
//
// A fork holds the gate too: the library's own locks (its buffer table's,
// among them) are held by a thread inside a call, and a child forked then
// would find them held for good (its exit, which shuts the library down,
// would wait on them). So a forking thread counts itself in the bits of
// kForking, waits until no call is inside, and lets calls in again once the
// fork is over; a call or a load that arrives meanwhile waits outside, for
// the length of the fork.
//
// The exiting thread passes the gate it closed: it is the one that goes on
// to run the exit functions registered before ours (a program that embeds
// Python may finalize the interpreter from one, running Python's own exit
// functions there), and the library's destructor runs only after all of
// them, on this same thread.
constexpr std::uint32_t kClosed = std::uint32_t{1} << 31;
constexpr std::uint32_t kForkUnit = std::uint32_t{1} << 21;
constexpr std::uint32_t kForking = kClosed - kForkUnit;  // bits 21 to 30
constexpr std::uint32_t kLoading = std::uint32_t{1} << 20;
constexpr std::uint32_t kCalls = kLoading - 1;  // bits 0 to 19
constinit std::atomic<std::uint32_t> g_gate{0};

// Forks announced by a hook that runs ahead of the fork itself (see
// announce_fork); while any is, no load of the library begins. Each thread
// also counts its own, which its fork (or fork_over_in_parent) ends.
constinit std::atomic<std::uint32_t> g_forks_announced{0};
constinit thread_local std::uint32_t t_forks_announced = 0;

// Ends the forks that the calling thread announced. Whichever of the two
// ends comes first ends them (the C library's parent handler, or the hook
// that runs after the fork): an announcement must end even when the hook
// after the fork never runs (a failure as it was registered, or as the
// interpreter gathered the hooks to run), or every later first product
// would be summed without the library, silently and for good.
void end_forks_announced_by_this_thread() noexcept {
  const std::uint32_t mine = t_forks_announced;
  t_forks_announced = 0;
  if (mine != 0) g_forks_announced.fetch_sub(mine, std::memory_order_release);
}

// Set on the thread that closed the gate.
constinit thread_local bool t_closed_the_gate = false;

// Whether the gate in `word` is closed to the calling thread for good.
bool closed_to_this_thread(std::uint32_t word) noexcept { return (word & kClosed) != 0 && !t_closed_the_gate; }

// Waits, with short sleeps, until `done` holds of the gate's word.
template <typename Done>
void wait_for_gate(Done done) noexcept {
  while (!done(g_gate.load(std::memory_order_acquire))) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

// Called by a call that arrived while the gate kept it out, with the word it
// read as it arrived (counted in it): out of the count again, so that neither
// the closer nor the fork waits for this thread; then, unless the gate is
// closed to this thread for good, a wait until the fork that held it is over.
// Returns whether the call may try again.
[[gnu::cold, gnu::noinline]] bool back_out(std::uint32_t seen) noexcept {
  g_gate.fetch_sub(1, std::memory_order_relaxed);
  if (closed_to_this_thread(seen)) return false;
  wait_for_gate([](std::uint32_t word) { return (word & kForking) == 0 || closed_to_this_thread(word); });
  return true;
}

void close_at_exit() { detail::close_for_exit(); }

// The outcome of the one load, published once it is complete and kept for
// the rest of the process (never destroyed: a product may still run on a
// daemon thread while static destructors run at exit).
constinit std::atomic<const Result<Functions>*> g_loaded{nullptr};

// Set by the thread that holds the load's bit once it has found no fork
// announced and goes on to open the library, until it lets go of the bit. A
// thread that finds a fork announced lets go of the bit without setting it:
// a child forked while it held the bit has no load to miss.
constinit std::atomic<bool> g_load_begun{false};

// Set in a child forked while another thread of the parent was loading the
// library (where the fork could not wait for it, see below): the load can
// neither finish there nor start again over the half-made one.
constinit std::atomic<bool> g_load_cut_by_fork{false};

// For tests: run by a thread that has just taken the load's bit, before it
// looks for an announced fork.
constinit std::atomic<void (*)()> g_after_taking_the_load_bit{nullptr};

[[gnu::cold, gnu::noinline]] ErrorValue cut_by_fork() {
  return cannot_load("the process was forked while another thread was loading it");
}

// Whether a fork may wait, in its prepare handler, for a load under way.
// Loading the library runs its constructor, which registers fork handlers
// of its own (pthread_atfork). glibc before 2.36 holds the lock of its list
// of fork handlers while it runs them, and registering one takes that lock:
// a prepare handler that waited for the load there would wait for good.
// Elsewhere nothing is known of the C library's locks, so nothing is
// waited for either.
bool fork_may_wait_for_a_load() noexcept {
#ifdef __GLIBC__
  const std::string_view version = gnu_get_libc_version();
  unsigned major = 0, minor = 0;
  const char* end = version.data() + version.size();
  auto [dot, e1] = std::from_chars(version.data(), end, major);
  if (e1 != std::errc{} || dot == end || *dot != '.') return false;
  auto [rest, e2] = std::from_chars(dot + 1, end, minor);
  if (e2 != std::errc{}) return false;
  return major > 2 || (major == 2 && minor >= 36);
#else
  return false;
#endif
}

// Before a fork: no call inside the library (see kForking), and no load
// under way where the fork may wait for one. Where it may not, a load under
// way is left to go on in the parent, and the child learns of it as it
// starts (gate_after_fork_in_child).
void gate_before_fork() {
  g_gate.fetch_add(kForkUnit, std::memory_order_relaxed);
  const std::uint32_t busy = fork_may_wait_for_a_load() ? (kCalls | kLoading) : kCalls;
  wait_for_gate([busy](std::uint32_t word) { return (word & busy) == 0; });
}

// The forking thread ends the forks it announced here too, whatever becomes
// of the hook that would end them after the fork.
void gate_after_fork_in_parent() {
  g_gate.fetch_sub(kForkUnit, std::memory_order_release);
  end_forks_announced_by_this_thread();
}

// The child of a fork holds only the forking thread, which is inside no
// call (a call runs library code alone, which does not fork): the calls and
// the load that other threads had under way in the parent never leave the
// gate in the child, so the word starts again from nothing, or the child's
// exit would wait for them for good; so do the announcements, whose hooks
// run in the parent alone. A load is cut only if it had begun: a thread
// that held the load's bit only to let go of it again (it found a fork
// announced) opened nothing. A closed gate stays closed (the exit functions
// that ran in the parent, ours among them, do not run again in the child,
// so nothing would keep the child's calls out of the library while its own
// exit unloads it), and the child's products on other threads than the
// exiting one are summed on the built-in loop.
void gate_after_fork_in_child() {
  const std::uint32_t word = g_gate.load(std::memory_order_relaxed);
  if ((word & kLoading) != 0 && g_load_begun.load(std::memory_order_relaxed) &&
      g_loaded.load(std::memory_order_relaxed) == nullptr)
    g_load_cut_by_fork.store(true, std::memory_order_relaxed);
  g_load_begun.store(false, std::memory_order_relaxed);
  g_forks_announced.store(0, std::memory_order_relaxed);
  t_forks_announced = 0;
  g_gate.store(word & kClosed, std::memory_order_relaxed);
}

// Registered when the library is loaded, before any thread can load BLAS.
[[maybe_unused]] const int fork_handlers_registered =
    pthread_atfork(gate_before_fork, gate_after_fork_in_parent, gate_after_fork_in_child);

enum class LoadTurn {
  kTaken,       // this thread holds the load's bit
  kPublished,   // another thread has published the load meanwhile
  kOutOfReach,  // no load may begin now: the gate is closed, or a fork announced
#ifdef PEXAL_BLAS_PACKAGE
  kUnnamed,  // nothing names the package's library yet: nothing to load
#endif
};

// Takes the load's bit of the gate, which one thread at a time holds. A
// thread that waits here holds nothing (neither a count nor a lock), so a
// fork never waits for it; it waits only for another thread's load, or for
// a fork under way.
//
// The bit is taken with a sequentially consistent exchange and the
// announcements read after it the same way, as announce_fork does the
// reverse; so either the load sees the announcement and lets go of the bit,
// or the hook sees the bit and waits for the load to end.
//
// A thread that finds no file named for a package's library lets go of the
// bit too, having opened nothing, and publishes nothing: its product reports
// the package missing, and the first product after the extension finds the
// package (see tensor/api/blas_location.h) loads it. The bit is taken first
// all the same, so that such a product, like any other, is summed without
// the library while the library is out of reach.
LoadTurn take_the_load() noexcept {
  for (;;) {
    std::uint32_t word = g_gate.load(std::memory_order_acquire);
    if (closed_to_this_thread(word)) return LoadTurn::kOutOfReach;
    if (g_loaded.load(std::memory_order_acquire) != nullptr) return LoadTurn::kPublished;
    if ((word & (kLoading | kForking)) == 0) {
      if (!g_gate.compare_exchange_weak(word, word | kLoading, std::memory_order_seq_cst, std::memory_order_relaxed))
        continue;
      if (auto* hook = g_after_taking_the_load_bit.load(std::memory_order_acquire)) hook();
      if (g_forks_announced.load(std::memory_order_seq_cst) == 0) {
#ifdef PEXAL_BLAS_PACKAGE
        if (library_unnamed()) {
          g_gate.fetch_and(~kLoading, std::memory_order_release);
          return LoadTurn::kUnnamed;
        }
#endif
        g_load_begun.store(true, std::memory_order_seq_cst);
        return LoadTurn::kTaken;
      }
      g_gate.fetch_and(~kLoading, std::memory_order_release);
      return LoadTurn::kOutOfReach;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

// Loads the library while holding the load's bit, publishes the outcome and
// lets go of the bit. Null when there was no memory to keep the outcome.
[[gnu::noinline]] const Result<Functions>* load_holding_the_bit() noexcept {
  // Another thread may have loaded and let go of the bit between this
  // thread's look and its taking the bit; its release is what the taking
  // acquired.
  const Result<Functions>* loaded = g_loaded.load(std::memory_order_acquire);
  if (loaded == nullptr) {
    try {
      loaded = new Result<Functions>(load_chosen());
    } catch (const std::bad_alloc&) {
      // Nothing is published: a later call tries again.
    }
    // Registered after the library loaded, so it runs before the library's
    // destructor. Should the registration fail (no memory for it), the
    // library works as it did before the gate existed, without the wait at
    // exit; nothing else depends on it.
    if (loaded != nullptr) {
      if (loaded->ok()) std::atexit(close_at_exit);
      g_loaded.store(loaded, std::memory_order_release);
    }
  }
  g_load_begun.store(false, std::memory_order_relaxed);
  g_gate.fetch_and(~kLoading, std::memory_order_release);
  return loaded;
}

}  // namespace

Call::Call() noexcept {
  for (;;) {
    const std::uint32_t seen = g_gate.fetch_add(1, std::memory_order_acquire);
    if ((seen & (kClosed | kForking)) == 0 || ((seen & kForking) == 0 && !closed_to_this_thread(seen))) [[likely]] {
      entered_ = true;
      return;
    }
    if (!back_out(seen)) return;
  }
}

Call::~Call() {
  if (entered_) g_gate.fetch_sub(1, std::memory_order_release);
}

void announce_fork() noexcept {
  ++t_forks_announced;
  g_forks_announced.fetch_add(1, std::memory_order_seq_cst);
}

// Python runs the after-fork hooks even for a fork whose before-fork hooks
// ran before ours was registered (pexal imported from a before-fork hook),
// and the fork's own handler may already have ended the announcement: only
// what this thread still has announced is ended, so nothing wraps around.
void fork_over_in_parent() noexcept { end_forks_announced_by_this_thread(); }

bool load_under_way() noexcept { return (g_gate.load(std::memory_order_seq_cst) & kLoading) != 0; }

void finish_load_before_fork() noexcept {
  wait_for_gate([](std::uint32_t word) { return (word & kLoading) == 0; });
}

namespace detail {

void after_taking_the_load_bit(void (*hook)()) noexcept {
  g_after_taking_the_load_bit.store(hook, std::memory_order_release);
}

void close_for_exit() noexcept {
  // The exiting thread itself is inside no call (a call runs library code
  // alone, which does not exit), so it never waits for itself.
  t_closed_the_gate = true;
  g_gate.fetch_or(kClosed, std::memory_order_relaxed);
  // The calls in flight are single products; a short sleep between looks
  // costs the exit at most that much once they are done.
  wait_for_gate([](std::uint32_t word) { return (word & (kCalls | kLoading)) == 0; });
}

}  // namespace detail

Result<const Functions*> functions() noexcept {
  const Result<Functions>* loaded = g_loaded.load(std::memory_order_acquire);
  if (loaded == nullptr) [[unlikely]] {
    if (g_load_cut_by_fork.load(std::memory_order_relaxed)) return cut_by_fork();
    switch (take_the_load()) {
      case LoadTurn::kOutOfReach:
        return static_cast<const Functions*>(nullptr);
      case LoadTurn::kPublished:
        loaded = g_loaded.load(std::memory_order_acquire);
        break;
      case LoadTurn::kTaken:
        loaded = load_holding_the_bit();
        if (loaded == nullptr) return out_of_memory();
        break;
#ifdef PEXAL_BLAS_PACKAGE
      case LoadTurn::kUnnamed:
        try {
          return no_package();
        } catch (const std::bad_alloc&) {
          return out_of_memory();
        }
#endif
    }
  }
  if (loaded->ok()) return &loaded->value();
  try {
    return loaded->error();
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

}  // namespace pexal::blas
