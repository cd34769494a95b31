"""Shared helpers for the pexal_core tests: the exact-error check, the
aborted-call check and the oracles that round a float64 value to each
element type."""

import subprocess
import sys
import textwrap

import numpy as np
import pytest

import ml_dtypes  # registers the "bfloat16" NumPy dtype the module relies on
import pexal_core

Tensor = pexal_core.Tensor
relu = pexal_core.nn.functional.relu

BF16 = np.dtype(ml_dtypes.bfloat16)

# pexal dtype name -> NumPy dtype of the same element type
NP_DTYPE = {"f32": np.dtype(np.float32), "f16": np.dtype(np.float16), "bf16": BF16, "bool": np.dtype(bool)}
FLOAT_DTYPES = ["f32", "f16", "bf16"]


class Aborted:
    """Marks an expected aborted call: the module's own BaseException subclass."""


def check_raises(fn, exc, message=None, notes=None):
    """Runs fn and checks the exception's exact class, message and notes."""
    with pytest.raises(BaseException) as info:
        fn()
    err = info.value
    if exc is Aborted:
        assert type(err).__name__ == "AbortedCall"
        assert not isinstance(err, Exception), "an aborted call must escape `except Exception`"
    else:
        assert type(err) is exc, f"{type(err).__name__}: {err}"
    if message is not None:
        assert str(err) == message
    assert getattr(err, "__notes__", None) == notes
    return err


def bits(a):
    """The raw element bits of an array, for bit-exact comparisons."""
    a = np.ascontiguousarray(a)
    return a.view({1: np.uint8, 2: np.uint16, 4: np.uint32, 8: np.uint64}[a.dtype.itemsize])


def assert_same(actual, expected):
    """Same dtype, shape and element bits (NaN patterns included)."""
    assert actual.dtype == expected.dtype, (actual.dtype, expected.dtype)
    assert actual.shape == expected.shape, (actual.shape, expected.shape)
    np.testing.assert_array_equal(bits(actual), bits(expected))


def rounded(x64, dtype):
    """float64 values rounded once to the element type `dtype` (pexal name)."""
    with np.errstate(over="ignore"):
        return np.asarray(x64, dtype=np.float64).astype(NP_DTYPE[dtype])


def scalar_operand(x, dtype):
    """A Python number as a tensor-scalar operation sees it: binary32, then
    the element type, widened back for the float64 oracle."""
    with np.errstate(over="ignore"):
        return np.float64(np.float32(x).astype(NP_DTYPE[dtype]))


# How long a test waits for a program of its own before calling it hung: a
# backstop, far above what any of them takes on the slowest run, the
# ThreadSanitizer build of the interpreter (5 to 20 times slower) on a busy
# machine with two cores.
CHILD_TIMEOUT = 600


def run_python(code, *args, timeout=CHILD_TIMEOUT):
    """Runs code (dedented) in a fresh interpreter that inherits this one's
    environment (under the sanitizer run: the same build of the extension, the
    same preloaded runtime); a crash ends only the child."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), *args], capture_output=True, text=True,
                          timeout=timeout)


# For programs that report, as JSON, what a call raised when Python code it
# ran failed: exceptions whose text interrupts or cannot be had, and what a
# raised exception looks like from outside (its class, whether it is the very
# object `raised`, its arguments and its base class).
FAILURE_PROGRAM_HELPERS = r'''
class TextInterrupts(Exception):
    def __str__(self):
        raise KeyboardInterrupt


class TextFails(Exception):
    def __str__(self):
        raise ValueError("no text")


def described(e, raised):
    cls = type(e)
    return {"raised": f"{cls.__module__}.{cls.__name__}", "same": e is raised, "args": [repr(a) for a in e.args],
            "base": cls.__mro__[1].__name__}
'''


def raised_unchanged(cls, *args, base="BaseException"):
    """What described() gives for the built-in exception `cls`(*args) raised
    by the Python code and passed on as it was."""
    return {"raised": f"builtins.{cls}", "same": True, "args": [repr(a) for a in args], "base": base}


def run_scripts(scripts, env=None):
    """Runs the scripts side by side in fresh interpreters that inherit this
    one's environment (under the sanitizer run: the same build of the
    extension, the same preloaded runtime). A program still running after
    CHILD_TIMEOUT fails the test; none is left running."""
    procs = [subprocess.Popen([sys.executable, "-c", s], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              env=env) for s in scripts]
    results = []
    try:
        for p in procs:
            try:
                out, err = p.communicate(timeout=CHILD_TIMEOUT)
            except subprocess.TimeoutExpired:
                p.kill()
                out, err = p.communicate()
                pytest.fail(f"the program did not end within {CHILD_TIMEOUT} s: {out!r} {err}")
            results.append((p.returncode, out, err))
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.communicate()
    return results


@pytest.fixture(autouse=True)
def fresh_tape():
    """Each test starts and ends with an empty tape on the main thread."""
    Tensor.clear_graph()
    yield
    Tensor.clear_graph()
