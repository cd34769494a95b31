"""A program that embeds Python and finalizes it from a C exit function
registered before the first product: Python's own exit functions then run
after the BLAS gate's exit function has closed it, on the exiting thread,
which passes the gate it closed. The product made there prints and the
program exits 0."""

import os
import shlex
import shutil
import subprocess
import sys
import sysconfig

import pytest

PROGRAM = r"""
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stdlib.h>
#include <unistd.h>

static void finalize(void) {
  if (Py_FinalizeEx() < 0) _exit(120);
}

int main(void) {
  Py_Initialize();
  atexit(finalize);
  /* The first product loads the BLAS library, whose gate registers its exit
     function after finalize: the gate closes before the interpreter is
     finalized. */
  int rc = PyRun_SimpleString(
      "import atexit\n"
      "import numpy as np\n"
      "import pexal_core as P\n"
      "a = P.Tensor(np.ones((64, 64), np.float32))\n"
      "a @ a\n"
      "atexit.register(lambda: print(float((a @ a).to_numpy()[0, 0]), flush=True))\n");
  return rc == 0 ? 0 : 1;
}
"""


def config_tool():
    """The python-config of the interpreter running the tests."""
    version = sysconfig.get_config_var("VERSION") + (sysconfig.get_config_var("ABIFLAGS") or "")
    bindir = os.path.join(sys.base_prefix, "bin")
    for name in (f"python{version}-config", f"python{sysconfig.get_config_var('VERSION')}-config"):
        for where in (os.path.join(bindir, name), shutil.which(name)):
            if where and os.access(where, os.X_OK):
                return where
    return None


@pytest.mark.skipif("--with-thread-sanitizer" in (sysconfig.get_config_var("CONFIG_ARGS") or ""),
                    reason="a program linked with the ThreadSanitizer interpreter needs that sanitizer's own build")
def test_an_embedding_program_finalizing_from_a_c_exit_function_multiplies_there(tmp_path):
    tool, cc = config_tool(), shutil.which("cc") or shutil.which("gcc")
    if tool is None or cc is None:
        pytest.skip("needs the interpreter's python-config and a C compiler")
    flags = subprocess.run([tool, "--cflags"], capture_output=True, text=True, check=True).stdout
    libs = subprocess.run([tool, "--embed", "--ldflags"], capture_output=True, text=True, check=True).stdout
    # An interpreter without a shared libpython is linked in whole; extension
    # modules then find its symbols in the program itself.
    export = sysconfig.get_config_var("LINKFORSHARED") or ""
    (tmp_path / "embed.c").write_text(PROGRAM)
    exe = tmp_path / "embed"
    subprocess.run([cc, "-o", str(exe), str(tmp_path / "embed.c"), *shlex.split(flags), *shlex.split(libs),
                    *shlex.split(export)], check=True, capture_output=True, text=True)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    # A shared libpython may live outside the loader's search path.
    libdir = sysconfig.get_config_var("LIBDIR")
    if libdir:
        env["LD_LIBRARY_PATH"] = os.pathsep.join(filter(None, [libdir, env.get("LD_LIBRARY_PATH")]))
    for _ in range(3):
        try:
            result = subprocess.run([str(exe)], capture_output=True, text=True, env=env, timeout=120)
        except subprocess.TimeoutExpired:
            pytest.fail("the embedding program did not exit")
        assert (result.returncode, result.stdout, result.stderr) == (0, "64.0\n", "")
