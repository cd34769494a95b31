"""Interpreter exit while daemon threads are inside matrix products: the BLAS
library's own destructor runs at exit and frees the buffers the products
work in, so the process must not end there with a crash. Each program ends
with the interpreter's own status, its own output and an empty stderr, every
time."""

import os
import subprocess
import sys
import textwrap

import pytest

# Daemon threads that multiply without end; the main thread waits until each
# has finished one round, so that every thread is inside its next when the
# interpreter shuts down. The interpreter takes some milliseconds to shut
# down, in which a short product would finish and its thread stop at its next
# need of the interpreter: so the products are large, and the 1024² ones come
# four to a call, as a batch.
THREADS = """
import sys, threading
import numpy as np
import pexal_core as P

started = threading.Semaphore(0)

def work():
{body}

for _ in range({threads}):
    threading.Thread(target=work, daemon=True).start()
for _ in range({threads}):
    started.acquire()
print("started", flush=True)
{ending}
"""

FORWARD = """
m = P.Tensor(np.ones({shape}, np.float32))
first = True
while True:
    m @ m
    if first:
        first = False
        started.release()
"""

# The matrix product's gradient is two more products, made by the backward
# pass on the thread's own tape.
BACKWARD = """
a = P.Tensor(np.ones({shape}, np.float32), requires_grad=True)
first = True
while True:
    (a @ a).backward()
    P.Tensor.clear_graph()
    if first:
        first = False
        started.release()
"""

# The main thread forks while a daemon thread is inside a product. The child
# has no such thread; it makes a product of its own and exits normally (its
# exit functions run). A child that does not exit is killed and reported, and
# no more are forked.
FORK = textwrap.dedent("""
    import os, sys, threading, time, warnings
    warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
    import numpy as np
    import pexal_core as P

    started = threading.Event()
    def work():
        m = P.Tensor(np.ones((2048, 2048), np.float32))
        while True:
            m @ m
            started.set()
    threading.Thread(target=work, daemon=True).start()
    started.wait()
    small = P.Tensor(np.ones((64, 64), np.float32))
    outcomes = []
    for _ in range(5):
        pid = os.fork()
        if pid == 0:
            ok = float((small @ small).to_numpy()[0, 0]) == 64.0
            sys.exit(0 if ok else 3)
        deadline = time.monotonic() + 10
        while True:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                outcomes.append(os.waitstatus_to_exitcode(status))
                break
            if time.monotonic() > deadline:
                os.kill(pid, 9)
                os.waitpid(pid, 0)
                outcomes.append("hung")
                break
            time.sleep(0.005)
        if outcomes[-1] == "hung":
            break
        time.sleep(0.05)
    print(outcomes, flush=True)
""")

UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")


def threads_program(body, threads, shape, ending=""):
    return THREADS.format(body=textwrap.indent(textwrap.dedent(body.format(shape=shape)).strip(), "    "),
                          threads=threads, ending=ending)


# name -> (program, exit status, stdout)
PROGRAMS = {
    "forward_2_threads_2048": (threads_program(FORWARD, 2, (2048, 2048)), 0, "started\n"),
    "forward_4_threads_1024": (threads_program(FORWARD, 4, (4, 1024, 1024)), 0, "started\n"),
    "forward_4_threads_2048_exit_status": (
        threads_program(FORWARD, 4, (2048, 2048), "raise SystemExit(3)"), 3, "started\n"),
    "backward_2_threads_2048": (threads_program(BACKWARD, 2, (2048, 2048)), 0, "started\n"),
    "backward_4_threads_1024": (threads_program(BACKWARD, 4, (4, 1024, 1024)), 0, "started\n"),
    "fork_during_product": (FORK, 0, "[0, 0, 0, 0, 0]\n"),
}

RUNS = 4


def run_side_by_side(script, runs):
    """Runs the script in fresh interpreters side by side, which inherit this
    one's environment (under the sanitizer run: the same build of the
    extension, the same preloaded runtime)."""
    procs = [subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True)
             for _ in range(runs)]
    results = []
    for p in procs:
        try:
            out, err = p.communicate(timeout=120)
        except subprocess.TimeoutExpired:
            p.kill()
            out, err = p.communicate()
            results.append(("did not exit", out, err))
            continue
        results.append((p.returncode, out, err))
    return results


@pytest.mark.parametrize("program", [
    pytest.param(name, marks=pytest.mark.skipif(
        UNDER_ASAN and name.startswith("fork"),
        reason="AddressSanitizer's allocator is not fork-safe: a child forked while another thread "
               "allocates can wait for good on the allocator's own lock"))
    for name in sorted(PROGRAMS)])
def test_exit_with_daemon_threads_inside_products(program):
    script, status, out = PROGRAMS[program]
    assert run_side_by_side(script, RUNS) == [(status, out, "")] * RUNS
