"""os.fork while another thread makes the process's first matrix product,
which loads the BLAS library: every child multiplies; and under a C library
that holds its fork-handler lock while the prepare handlers run (glibc 2.28
to 2.35), modelled here by a preloaded shim, no process hangs, and every
child either multiplies or is told that the load was cut short. (The fork's
own handler under that lock is tested in C++,
tests/cpp/test_blas_fork_lock.cpp.) The hook that pexal registers with
os.register_at_fork is what gives os.fork a working child there (a raw
fork(), which runs no hook, gives a child that is told the load was cut);
it is registered once per process. A child of os.fork that forks again still
loads the library at its first product."""

import ast
import os
import shutil
import subprocess
import textwrap

import pytest

from conftest import run_scripts

# The shim gives fork() and handler registration one mutex, held across the
# whole fork (the prepare handlers included), as glibc did before 2.36, and
# reports such a version, so that the library under test takes the path it
# takes there.
#
# It can also hold the load of the BLAS library, for the programs that must
# fork while one is surely under way (they drive it through ctypes):
# shim_hold_blas(fd) arms it, and the next dlopen of a path that names
# openblas then writes "h" to fd and waits until shim_release_blas() is
# called, and HOLD_AFTER_RELEASE_MS more, before it opens the library;
# shim_hold_blas(-1) disarms it. shim_blas_opened() counts the opens of such
# a path that succeeded in this process.
SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

static int hold_fd = -1;
static int released = 0;
static int blas_opened = 0;

int shim_blas_opened(void) { return __atomic_load_n(&blas_opened, __ATOMIC_SEQ_CST); }

void shim_hold_blas(int fd) { __atomic_store_n(&hold_fd, fd, __ATOMIC_SEQ_CST); }

void shim_release_blas(void) { __atomic_store_n(&released, 1, __ATOMIC_SEQ_CST); }

void *dlopen(const char *path, int flags) {
  void *(*real)(const char *, int) = (void *(*)(const char *, int))dlsym(RTLD_NEXT, "dlopen");
  int blas = path != NULL && strstr(path, "openblas") != NULL;
  if (blas) {
    int fd = __atomic_exchange_n(&hold_fd, -1, __ATOMIC_SEQ_CST);
    if (fd >= 0) {
      const struct timespec poll = {0, 1000000}, after = {0, HOLD_AFTER_RELEASE_MS * 1000000L};
      char held = 'h';
      ssize_t written = write(fd, &held, 1);
      (void)written;
      while (!__atomic_load_n(&released, __ATOMIC_SEQ_CST)) nanosleep(&poll, NULL);
      nanosleep(&after, NULL);
    }
  }
  void *library = real(path, flags);
  if (blas && library != NULL) __atomic_add_fetch(&blas_opened, 1, __ATOMIC_SEQ_CST);
  return library;
}

static pthread_mutex_t handlers = PTHREAD_MUTEX_INITIALIZER;

pid_t fork(void) {
  pid_t (*real)(void) = (pid_t (*)(void))dlsym(RTLD_NEXT, "fork");
  pthread_mutex_lock(&handlers);
  pid_t pid = real();
  if (pid == 0)
    pthread_mutex_init(&handlers, NULL);
  else
    pthread_mutex_unlock(&handlers);
  return pid;
}

int __register_atfork(void (*prepare)(void), void (*parent)(void), void (*child)(void), void *dso) {
  int (*real)(void (*)(void), void (*)(void), void (*)(void), void *) =
      (int (*)(void (*)(void), void (*)(void), void (*)(void), void *))dlsym(RTLD_NEXT, "__register_atfork");
  pthread_mutex_lock(&handlers);
  int rc = real(prepare, parent, child, dso);
  pthread_mutex_unlock(&handlers);
  return rc;
}

const char *gnu_get_libc_version(void) { return "2.35"; }
"""

CUT = "cannot load the BLAS library: the process was forked while another thread was loading it"

# How long a released load still waits before it opens the library: the time
# within which the fork that released it must reach the hook that waits for
# it (a few calls away), for a fork without that hook to meet the load
# unfinished. It delays only the programs that hold the load.
HOLD_AFTER_RELEASE_MS = 300

# The first product loads the BLAS library, which takes milliseconds; the
# main thread forks over and over while another thread makes that first
# product (for 50 ms, and at least once however slow the machine). Each
# child multiplies and exits with 0, or with 4 when told the load was cut; a
# child that has not ended after minutes waits for good: it is killed and
# counted as hung. The program prints the count of those and the set of exit
# codes.
PROGRAM = textwrap.dedent("""
    import os, threading, time, warnings
    warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
    import numpy as np
    import pexal_core as P

    CUT = %r
    x = P.Tensor(np.ones((64, 64), np.float32))
    go = threading.Event()
    def first_product():
        go.wait()
        x @ x
    t = threading.Thread(target=first_product)
    t.start()
    children = []
    go.set()
    end = time.monotonic() + 0.05
    while not children or (time.monotonic() < end and len(children) < 40):
        pid = os.fork()
        if pid == 0:
            try:
                code = 0 if float((x @ x).to_numpy()[0, 0]) == 64.0 else 3
            except RuntimeError as err:
                code = 4 if str(err) == CUT else 5
            os._exit(code)
        children.append(pid)
    t.join()
    hung, codes = 0, set()
    deadline = time.monotonic() + 240
    for pid in children:
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                codes.add(os.waitstatus_to_exitcode(status))
                break
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                hung += 1
                break
            time.sleep(0.002)
    print(hung, sorted(codes), flush=True)
""" % CUT)

UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")
pytestmark = pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer's allocator is not fork-safe: a child forked "
                                                   "while another thread allocates can wait for good on its lock")


@pytest.fixture(scope="module")
def shim(tmp_path_factory):
    cc = shutil.which("cc") or shutil.which("gcc")
    if cc is None:
        pytest.skip("no C compiler to build the fork shim with")
    d = tmp_path_factory.mktemp("shim")
    (d / "shim.c").write_text(SHIM)
    subprocess.run([cc, "-shared", "-fPIC", "-O1", f"-DHOLD_AFTER_RELEASE_MS={HOLD_AFTER_RELEASE_MS}", "-o",
                    str(d / "shim.so"), str(d / "shim.c"), "-ldl"], check=True)
    return d / "shim.so"


def run_many(runs, preload=None, program=PROGRAM):
    """`runs` programs, eight at a time, each with a time limit; what each printed."""
    env = dict(os.environ)
    if preload is not None:
        env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD"), str(preload)]))
    return [result for batch in range(0, runs, 8) for result in run_scripts([program] * min(8, runs - batch), env)]


def test_a_fork_during_the_first_product_gives_a_working_child():
    for result in run_many(3):
        assert result == (0, "0 [0]\n", "")


def test_a_fork_during_the_first_product_under_the_old_fork_lock_never_hangs(shim):
    for status, out, err in run_many(24, shim):
        assert (status, err) == (0, ""), out
        hung, codes = out.split(" ", 1)
        assert hung == "0", out
        # 0: the child multiplied; 4: it was told the load was cut short.
        assert set(ast.literal_eval(codes)) <= {0, 4}, out


# What the programs that hold the load share. A child made by child_reports
# makes the product (its own load, if any, not held) and reports the outcome
# in its exit status; raw_fork is the C library's fork, which runs no Python
# hook: through PyDLL the calling thread stays attached to the interpreter
# (holding the GIL, where there is one) across the call, so the child has an
# interpreter it can run.
HELD = textwrap.dedent("""
    import ctypes, os, select, signal, sys, threading, warnings
    warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
    import numpy as np

    CUT = %r
    shim = ctypes.CDLL(None)
    raw_fork = ctypes.PyDLL(None).fork

    def product(x):
        try:
            return "multiplied" if bool(np.all((x @ x).to_numpy() == 64.0)) else "wrong value"
        except RuntimeError as err:
            return "cut" if str(err) == CUT else repr(err)

    def child_reports(x):
        signal.alarm(240)  # a child that waits for good is killed, not waited for
        shim.shim_hold_blas(-1)
        os._exit({"multiplied": 0, "cut": 4}.get(product(x), 5))

    def outcome(pid):
        code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
        return {0: "multiplied", 4: "cut"}.get(code, f"status {code}")

    def next_byte(r):
        if not select.select([r], [], [], 120)[0]:
            sys.exit("the load was never held")
        return os.read(r, 1).decode()
""" % CUT)

# A thread makes the first product (64x64: large enough for the library),
# whose load is held in dlopen. A raw fork then gives a child that is told
# the load was cut; os.fork releases the load from a hook of its own, which
# runs just ahead of pexal's (hooks run in reverse order of registration),
# and pexal's hook waits for the load, so the child has the library. Prints
# the hold, the raw child, the os.fork child, the thread, and the parent
# after both.
HOOK_WAITS = HELD + textwrap.dedent("""
    import pexal_core as P

    x = P.Tensor(np.ones((64, 64), np.float32))
    r, w = os.pipe()
    shim.shim_hold_blas(w)
    first = {}
    t = threading.Thread(target=lambda: first.update(outcome=product(x)))
    t.start()
    held = next_byte(r)
    pid = raw_fork()
    if pid == 0:
        child_reports(x)
    raw = outcome(pid)
    os.register_at_fork(before=shim.shim_release_blas)
    pid = os.fork()
    if pid == 0:
        child_reports(x)
    hooked = outcome(pid)
    t.join()
    print(held, raw, hooked, first["outcome"], product(x), flush=True)
""")


def test_os_fork_waits_in_its_hook_for_a_load_that_a_raw_fork_cuts(shim):
    for result in run_many(2, shim, HOOK_WAITS):
        assert result == (0, "h cut multiplied multiplied multiplied\n", "")


# Between pexal's before-fork hook and the fork itself, Python runs the
# before-fork hooks registered earlier than pexal's (hooks run in reverse
# order of registration): here, one registered before pexal is imported. In
# it a thread makes the process's first product, and the hook waits until
# that product is done or its load is held in dlopen. Since pexal's hook
# announced the fork, the product computes without the library and no load
# begins, so the child forked next loads the library itself; a load begun
# there would be cut by the fork. Once the fork is over, the parent's next
# product loads the library. Prints what the hook saw first (d: the product
# done, h: the load held), the child, the thread, the parent after the fork,
# and how often the parent opened the library.
IN_THE_WINDOW = HELD + textwrap.dedent("""
    r, w = os.pipe()
    window = {}

    def first_product():
        window["thread"] = product(x)
        os.write(w, b"d")

    def in_the_window():
        window["t"] = threading.Thread(target=first_product)
        window["t"].start()
        window["first"] = next_byte(r)

    os.register_at_fork(before=in_the_window)
    import pexal_core as P

    x = P.Tensor(np.ones((64, 64), np.float32))
    shim.shim_hold_blas(w)
    pid = os.fork()
    if pid == 0:
        child_reports(x)
    shim.shim_release_blas()
    child = outcome(pid)
    window["t"].join()
    print(window["first"], child, window["thread"], product(x), shim.shim_blas_opened(), flush=True)
""")


def test_no_load_begins_between_the_fork_hook_and_the_fork(shim):
    for result in run_many(2, shim, IN_THE_WINDOW):
        assert result == (0, "d multiplied multiplied multiplied 1\n", "")


# A first product that begins between pexal's before-fork hook and the fork
# is summed without the library, and the fork does not wait for it: it is
# not calling the library. The hook that starts it is registered before pexal
# is imported, so it runs after pexal's, inside the window; it returns once
# the product has begun, and the fork follows at once. Prints whether the
# fork took less than half as long as the product, whether the product and
# the child's product were right, and both times.
FORK_BESIDE_A_PLAIN_PRODUCT = textwrap.dedent("""
    import os, threading, time, warnings
    warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
    import numpy as np

    N = 1024
    began = threading.Event()
    window = {}

    def first_product():
        start = time.monotonic()
        began.set()
        y = x @ x
        window["product"] = time.monotonic() - start
        window["right"] = bool(np.all(y.to_numpy() == N))

    def in_the_window():
        window["t"] = threading.Thread(target=first_product)
        window["t"].start()
        began.wait()
        time.sleep(0.05)  # well into the product
        window["hook_done"] = time.monotonic()

    os.register_at_fork(before=in_the_window)
    import pexal_core as P

    x = P.Tensor(np.ones((N, N), np.float32))
    small = P.Tensor(np.ones((64, 64), np.float32))
    pid = os.fork()
    if pid == 0:
        os._exit(0 if bool(np.all((small @ small).to_numpy() == 64)) else 5)
    fork = time.monotonic() - window["hook_done"]
    child = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    window["t"].join()
    print(fork < window["product"] / 2, window["right"], child, flush=True)
    print(f"fork {fork:.3f} s, product {window['product']:.3f} s", flush=True)
""")


def test_a_fork_does_not_wait_for_a_product_summed_without_the_library():
    [(status, out, err)] = run_scripts([FORK_BESIDE_A_PLAIN_PRODUCT])
    assert (status, err) == (0, "")
    verdict, times = out.splitlines()
    assert verdict == "True True 0", times


# The hook that ends pexal's announcement after the fork is missing (the
# interpreter appends the before-fork and after-fork hooks one at a time,
# and a failure between the two leaves only the first): the fork itself
# still ends the announcement, so a later first product loads the library.
# Prints whether the product was right and the files the product newly
# mapped that name a BLAS.
MISSING_AFTER_HOOK = textwrap.dedent("""
    import os, warnings
    warnings.simplefilter("ignore", DeprecationWarning)
    import numpy as np

    def mapped():
        with open("/proc/self/maps") as maps:
            return {line.split()[-1] for line in maps if "/" in line}

    register_at_fork = os.register_at_fork
    os.register_at_fork = lambda before=None, **after: register_at_fork(before=before)
    import pexal_core as P
    os.register_at_fork = register_at_fork

    pid = os.fork()
    if pid == 0:
        os._exit(0)
    os.waitpid(pid, 0)
    before = mapped()
    x = P.Tensor(np.ones((64, 64), np.float32))
    right = bool(np.all((x @ x).to_numpy() == 64))
    print(right, sorted(os.path.basename(f) for f in mapped() - before if "blas" in f), flush=True)
""")


def test_a_fork_ends_its_announcement_without_the_hook_after_it():
    [(status, out, err)] = run_scripts([MISSING_AFTER_HOOK])
    assert (status, err) == (0, ""), out
    right, newly_mapped = out.split(" ", 1)
    assert right == "True"
    assert "openblas" in newly_mapped, out


# A process made by os.fork forks again before its first product, which must
# still load the library: it starts with no fork of its own announced, the
# one its parent announced having ended in the parent alone. Each process
# forks and waits for its child (down to a grandchild), then makes its first
# product and prints whether it was right and whether the product newly
# mapped the library, so the grandchild's line comes first.
CHILD_THAT_FORKS = textwrap.dedent("""
    import os, warnings
    warnings.simplefilter("ignore", DeprecationWarning)
    import numpy as np
    import pexal_core as P

    def mapped():
        with open("/proc/self/maps") as maps:
            return {line.split()[-1] for line in maps if "/" in line}

    before = mapped()
    x = P.Tensor(np.ones((64, 64), np.float32))

    def fork_then_multiply(name, children):
        if children:
            pid = os.fork()
            if pid == 0:
                code = 1
                try:
                    fork_then_multiply(children[0], children[1:])
                    code = 0
                finally:
                    os._exit(code)
            os.waitpid(pid, 0)
        right = bool(np.all((x @ x).to_numpy() == 64))
        print(name, right, any("openblas" in f for f in mapped() - before), flush=True)

    fork_then_multiply("parent", ["child", "grandchild"])
""")


def test_a_child_that_forks_loads_the_library_at_its_first_product():
    assert run_scripts([CHILD_THAT_FORKS]) == [(0, "grandchild True True\nchild True True\nparent True True\n", "")]


# pexal's hooks, found among the objects the collector tracks: the
# interpreter keeps each registered hook alive in its lists.
HOOKS = textwrap.dedent("""
    import gc, os, sys

    def hooks():
        gc.collect()
        return sorted(o.__name__ for o in gc.get_objects()
                      if type(o) is type(len) and o.__name__ in ("blas_before_fork", "blas_after_fork_in_parent"))
""")

# Three more execs of the module (each import after the module is dropped
# from sys.modules runs it again).
REIMPORTED = HOOKS + textwrap.dedent("""
    import pexal_core
    seen = [hooks()]
    for _ in range(3):
        del sys.modules["pexal_core"]
        import pexal_core
        seen.append(hooks())
    print(seen)
""")

# The first exec fails to register (the os module refuses), which fails the
# import; the next one registers.
RETRIED = HOOKS + textwrap.dedent("""
    register_at_fork = os.register_at_fork
    def refuse(**hooks):
        raise OSError("no hook for now")
    os.register_at_fork = refuse
    try:
        import pexal_core
    except OSError as err:
        refused = repr(err)
    print(refused, hooks())
    os.register_at_fork = register_at_fork
    import pexal_core
    print(hooks())
""")


HOOK_NAMES = ["blas_after_fork_in_parent", "blas_before_fork"]


@pytest.mark.parametrize("program, printed", [
    (REIMPORTED, "%s\n" % ([HOOK_NAMES] * 4)),
    (RETRIED, "OSError('no hook for now') []\n%s\n" % HOOK_NAMES),
], ids=["once-over-four-execs", "again-after-a-failed-registration"])
def test_the_fork_hook_is_registered_once_per_process(program, printed):
    assert run_scripts([program]) == [(0, printed, "")]
