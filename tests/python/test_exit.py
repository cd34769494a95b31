"""Interpreter exit while daemon threads are inside pexal: the process ends
with the interpreter's own status and nothing on stderr, whatever the
threads were doing when the interpreter shut down."""

import subprocess
import sys
import textwrap

import pytest

# Each loop body lets go of the interpreter while it runs (long element-wise
# work, a matrix product, a backward pass, the NumPy copies in and out).
LOOPS = {
    "backward": """
        x = P.Tensor(np.ones(4, np.float32), requires_grad=True)
        while True:
            (x * 2.0).backward()
    """,
    "large_add": """
        a = P.Tensor(np.ones(1 << 20, np.float32))
        while True:
            a + a
    """,
    "large_matmul": """
        m = P.Tensor(np.ones((256, 256), np.float32))
        while True:
            m @ m
    """,
    "to_numpy": """
        a = P.Tensor(np.ones(1 << 20, np.float32))
        while True:
            a.to_numpy()
    """,
    "constructor": """
        data = np.ones(1 << 20, np.float32)
        while True:
            P.Tensor(data)
    """,
}

SCRIPT = """
import threading, time
import numpy as np
import pexal_core as P

def work():
{body}

for _ in range(2):
    threading.Thread(target=work, daemon=True).start()
time.sleep({delay})
{ending}
"""

RUNS = 4


def run_scripts(scripts):
    """Runs the scripts side by side in fresh interpreters that inherit this
    one's environment (under the sanitizer run: the same build of the
    extension, the same preloaded runtime)."""
    procs = [subprocess.Popen([sys.executable, "-c", s], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for s in scripts]
    results = []
    for p in procs:
        try:
            out, err = p.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
            pytest.fail(f"the interpreter did not exit: {err}")
        results.append((p.returncode, out, err))
    return results


def make_script(body, delay, ending=""):
    return SCRIPT.format(body=textwrap.indent(textwrap.dedent(body).strip(), "    "), delay=delay, ending=ending)


@pytest.mark.parametrize("loop", sorted(LOOPS))
def test_exit_with_daemon_threads_inside(loop):
    delays = [0.05 + 0.1 * i for i in range(RUNS)]
    for status, out, err in run_scripts([make_script(LOOPS[loop], d) for d in delays]):
        assert "terminate" not in err
        assert (status, err) == (0, "")


@pytest.mark.parametrize("loop", ["large_add", "backward"])
def test_exit_status_is_the_interpreters_own(loop):
    ending = "raise SystemExit(3)"
    for status, out, err in run_scripts([make_script(LOOPS[loop], 0.2, ending)] * 2):
        assert (status, err) == (3, "")


def test_the_exiting_thread_keeps_using_pexal_at_exit():
    # An exit function registered before the import runs after the module's
    # own; the thread that shuts the interpreter down must not be held back.
    body = LOOPS["large_add"]
    script = "import atexit\n" + textwrap.dedent("""
        def late():
            big = P.Tensor(np.ones(1 << 20, np.float32))
            print(float((big + big).to_numpy()[-1]), flush=True)
        atexit.register(late)
    """) + make_script(body, 0.2)
    for status, out, err in run_scripts([script] * 2):
        assert (status, out, err) == (0, "2.0\n", "")


def test_a_forked_child_exits_while_the_parent_had_threads_inside():
    # The threads sit inside a constructor call whose `__array__` sleeps, so
    # each holds its place in the module, detached, when the main thread
    # forks. The child has none of those threads: its exit must not wait for
    # calls that can never finish there.
    script = textwrap.dedent("""
        import os, sys, threading, time
        import numpy as np
        import pexal_core as P

        class Slow:
            def __array__(self, dtype=None, copy=None):
                time.sleep(0.002)
                return np.ones(4, np.float32)

        def work():
            while True:
                P.Tensor(Slow())

        for _ in range(3):
            threading.Thread(target=work, daemon=True).start()
        time.sleep(0.05)
        for _ in range(20):
            pid = os.fork()
            if pid == 0:
                P.Tensor(np.ones(4, np.float32)) + 1.0
                sys.exit(0)  # a normal exit: the exit functions run
            deadline = time.monotonic() + 10
            while True:
                done, status = os.waitpid(pid, os.WNOHANG)
                if done:
                    break
                if time.monotonic() > deadline:
                    os.kill(pid, 9)
                    os.waitpid(pid, 0)
                    print("child hung", flush=True)
                    sys.exit(1)
                time.sleep(0.005)
            if os.waitstatus_to_exitcode(status) != 0:
                print("child failed", status, flush=True)
                sys.exit(1)
        print("ok", flush=True)
    """)
    status, out, err = run_scripts([script])[0]
    assert (status, out) == (0, "ok\n"), err
