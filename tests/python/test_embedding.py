"""A program that embeds Python and finalizes it from a C exit function
registered before the first product (atexit(finalize) right after
Py_Initialize, as a static interpreter guard in C++ does too): Python's own
exit functions, and the joins of its threads, then run after the BLAS gate's
exit function has closed it. The exiting thread passes the gate it closed;
other threads that multiply then must not wait at it for good, or the
finalization that waits for them never ends. Each program prints its products
and exits 0."""

import os
import shlex
import shutil
import subprocess
import sys
import sysconfig

import pytest

from conftest import CHILD_TIMEOUT

# Runs the Python code given as its one argument.
PROGRAM = r"""
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdlib.h>
#include <unistd.h>

static void finalize(void) {
  if (Py_FinalizeEx() < 0) _exit(120);
}

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  Py_Initialize();
  atexit(finalize);
  int rc = PyRun_SimpleString(argv[1]);
  return rc == 0 ? 0 : 1;
}
"""

# The first product loads the BLAS library, whose gate registers its exit
# function after finalize: the gate closes before the interpreter is
# finalized. The exit function registered here multiplies on the exiting
# thread, from within finalize.
PREAMBLE = """
import atexit, threading
import numpy as np
import pexal_core as P

def product(n):
    m = P.Tensor(np.ones((n, n), np.float32))
    return float((m @ m).to_numpy()[0, 0])

product(64)
atexit.register(lambda: print("exit function", product(64), flush=True))
"""

SCRIPTS = {
    "exit_function_only": ("", "exit function 64.0\n"),
    # A thread that the finalization joins, which multiplies only once the
    # interpreter has begun to finalize (the main thread counts as done from
    # then on): after the gate closed.
    "non_daemon_thread_multiplies_while_joined": ("""
def late():
    threading.main_thread().join()
    print("thread", product(64), flush=True)
threading.Thread(target=late).start()
""", "thread 64.0\nexit function 64.0\n"),
    # A daemon thread that multiplies without end. An exit function (run
    # before the one that multiplies, after the gate closed) holds the
    # finalization until the thread has made a product that began after it:
    # one the gate met closed.
    "daemon_thread_loops_products": ("""
exiting = threading.Event(); after_exit = threading.Event(); ran = threading.Event()
def loop():
    m = P.Tensor(np.ones((16, 16), np.float32))
    print("thread", float((m @ m).to_numpy()[0, 0]), flush=True)
    ran.set()
    while True:
        began = exiting.is_set()
        value = float((m @ m).to_numpy()[0, 0])
        if began and not after_exit.is_set():
            print("thread after exit began", value, flush=True)
            after_exit.set()
threading.Thread(target=loop, daemon=True).start()
ran.wait()
def hold_exit():
    exiting.set()
    after_exit.wait()
atexit.register(hold_exit)
""", "thread 16.0\nthread after exit began 16.0\nexit function 64.0\n"),
}

RUNS = 3


def config_tool():
    """The python-config of the interpreter running the tests."""
    version = sysconfig.get_config_var("VERSION") + (sysconfig.get_config_var("ABIFLAGS") or "")
    bindir = os.path.join(sys.base_prefix, "bin")
    for name in (f"python{version}-config", f"python{sysconfig.get_config_var('VERSION')}-config"):
        for where in (os.path.join(bindir, name), shutil.which(name)):
            if where and os.access(where, os.X_OK):
                return where
    return None


@pytest.fixture(scope="module")
def embedding_program(tmp_path_factory):
    """The program built against the interpreter running the tests, and the
    environment it runs in."""
    if "--with-thread-sanitizer" in (sysconfig.get_config_var("CONFIG_ARGS") or ""):
        pytest.skip("a program linked with the ThreadSanitizer interpreter needs that sanitizer's own build")
    tool, cc = config_tool(), shutil.which("cc") or shutil.which("gcc")
    if tool is None or cc is None:
        pytest.skip("needs the interpreter's python-config and a C compiler")
    flags = subprocess.run([tool, "--cflags"], capture_output=True, text=True, check=True).stdout
    libs = subprocess.run([tool, "--embed", "--ldflags"], capture_output=True, text=True, check=True).stdout
    # An interpreter without a shared libpython is linked in whole; extension
    # modules then find its symbols in the program itself.
    export = sysconfig.get_config_var("LINKFORSHARED") or ""
    where = tmp_path_factory.mktemp("embed")
    (where / "embed.c").write_text(PROGRAM)
    exe = where / "embed"
    subprocess.run([cc, "-o", str(exe), str(where / "embed.c"), *shlex.split(flags), *shlex.split(libs),
                    *shlex.split(export)], check=True, capture_output=True, text=True)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    # A shared libpython may live outside the loader's search path.
    libdir = sysconfig.get_config_var("LIBDIR")
    if libdir:
        env["LD_LIBRARY_PATH"] = os.pathsep.join(filter(None, [libdir, env.get("LD_LIBRARY_PATH")]))
    return str(exe), env


@pytest.mark.parametrize("script", sorted(SCRIPTS))
def test_an_embedding_program_finalizing_from_a_c_exit_function_multiplies_there(embedding_program, script):
    exe, env = embedding_program
    code, out = SCRIPTS[script]
    procs = [subprocess.Popen([exe, PREAMBLE + code], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=env) for _ in range(RUNS)]
    try:
        for p in procs:
            try:
                result = p.communicate(timeout=CHILD_TIMEOUT)
            except subprocess.TimeoutExpired:
                p.kill()
                pytest.fail(f"the embedding program did not exit within {CHILD_TIMEOUT} s: {p.communicate()}")
            assert (p.returncode, *result) == (0, out, "")
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.communicate()
