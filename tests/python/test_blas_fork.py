"""os.fork while another thread makes the process's first matrix product,
which loads the BLAS library: every child multiplies; and under a C library
that holds its fork-handler lock while the prepare handlers run (glibc 2.28
to 2.35), modelled here by a preloaded shim, no process hangs, and every
child either multiplies or is told that the load was cut short. (The fork's
own handler under that lock is tested in C++,
tests/cpp/test_blas_fork_lock.cpp.)"""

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
SHIM = r"""
#define _GNU_SOURCE
#include <dlfcn.h>
#include <pthread.h>
#include <sys/types.h>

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
    subprocess.run([cc, "-shared", "-fPIC", "-O1", "-o", str(d / "shim.so"), str(d / "shim.c"), "-ldl"], check=True)
    return d / "shim.so"


def run_many(runs, preload=None):
    """`runs` programs, eight at a time, each with a time limit; what each printed."""
    env = dict(os.environ)
    if preload is not None:
        env["LD_PRELOAD"] = " ".join(filter(None, [env.get("LD_PRELOAD"), str(preload)]))
    return [result for batch in range(0, runs, 8) for result in run_scripts([PROGRAM] * min(8, runs - batch), env)]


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
