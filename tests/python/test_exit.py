"""Interpreter exit and fork while other threads are inside pexal: the
process ends with the interpreter's own status and nothing on stderr,
whatever the threads were doing when the interpreter shut down, and a forked
child works."""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

from conftest import CHILD_TIMEOUT, run_scripts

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


# Whole programs that shut down while other threads use pexal, each ending as
# it would with NumPy in pexal's place: its own status, its own output and an
# empty stderr. None may depend on the order of the exit functions, on when
# pexal was imported, or on whether the exit functions ran at all.
WORKER = """
x = P.Tensor(np.ones((256, 256), np.float32))
def loop():
    while not stop.is_set():
        with lock:
            y = x @ x + 1.0
worker = threading.Thread(target=loop, daemon=True)
worker.start()
time.sleep(0.2)
sys.exit(0)
"""

# Exit functions that wait for the worker: one joins it, the other takes the
# lock that the worker holds around each of its pexal calls.
JOIN = """
def shutdown():
    stop.set()
    worker.join()
    print("joined", flush=True)
atexit.register(shutdown)
"""

LOCK = """
def shutdown():
    stop.set()
    with lock:
        print("saved", flush=True)
atexit.register(shutdown)
"""

PREAMBLE = """
import atexit, queue, sys, threading, time
stop = threading.Event(); lock = threading.Lock(); worker = None
"""

IMPORTS = "import numpy as np\nimport pexal_core as P\n"

PROGRAMS = {
    # An exit function registered before the import runs after anything the
    # import could register; one registered after it runs before.
    "join_handler_registered_before_import": (PREAMBLE + JOIN + IMPORTS + WORKER, 0, "joined\n"),
    "join_handler_registered_after_import": (PREAMBLE + IMPORTS + JOIN + WORKER, 0, "joined\n"),
    "lock_handler_registered_before_import": (PREAMBLE + LOCK + IMPORTS + WORKER, 0, "saved\n"),
    "lock_handler_registered_after_import": (PREAMBLE + IMPORTS + LOCK + WORKER, 0, "saved\n"),
    # A daemon thread blocked in a Python callback that pexal called (the
    # data's __array__) must not hold up the exit.
    "daemon_blocked_in_array_callback": (PREAMBLE + IMPORTS + """
blocked = threading.Event()
class Blocked:
    def __array__(self, dtype=None, copy=None):
        blocked.set()
        queue.Queue().get()
threading.Thread(target=lambda: P.Tensor(Blocked()), daemon=True).start()
blocked.wait()
print("exiting", flush=True)
sys.exit(0)
""", 0, "exiting\n"),
    # A worker that imports pexal only once the exit functions have begun,
    # and is still working when the interpreter finalizes.
    "import_while_exit_functions_run": (PREAMBLE + """
import numpy as np
started = threading.Event(); looping = threading.Event()
def late_worker():
    started.wait()
    import pexal_core as P
    x = P.Tensor(np.ones(1 << 22, np.float32))
    while True:
        y = x * 2.0 + x
        looping.set()
def slow_exit_function():
    started.set()
    looping.wait()
    time.sleep(0.1)
    print("exit function done", flush=True)
atexit.register(slow_exit_function)
threading.Thread(target=late_worker, daemon=True).start()
sys.exit(0)
""", 0, "exit function done\n"),
    # Test runners and worker pools run the exit functions by hand and go on:
    # every thread must go on working normally after that.
    "exit_functions_run_by_hand": (PREAMBLE + IMPORTS + """
atexit._run_exitfuncs()
def more_work():
    x = P.Tensor(np.ones((64, 64), np.float32), requires_grad=True)
    for _ in range(50):
        (x @ x * 2.0).backward()
    print(float(x.grad()[0, 0]), flush=True)
t = threading.Thread(target=more_work)
t.start()
t.join()
a = P.Tensor(np.ones(1 << 20, np.float32))
threading.Thread(target=lambda: [a * 2.0 for _ in iter(int, 1)], daemon=True).start()
time.sleep(0.1)
""", 0, "256.0\n"),
    # No exit functions at all while daemon threads work.
    "exit_functions_cleared": (PREAMBLE + IMPORTS + """
def work():
    a = P.Tensor(np.ones(1 << 20, np.float32))
    while True:
        (a + a).to_numpy()
for _ in range(2):
    threading.Thread(target=work, daemon=True).start()
atexit._clear()
time.sleep(0.2)
""", 0, ""),
}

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
            def __init__(self, entered):
                self.entered = entered

            def __array__(self, dtype=None, copy=None):
                self.entered.set()
                time.sleep(0.002)
                return np.ones(4, np.float32)

        def work(entered):
            while True:
                P.Tensor(Slow(entered))

        entered = [threading.Event() for _ in range(3)]
        for event in entered:
            threading.Thread(target=work, args=(event,), daemon=True).start()
        for event in entered:
            event.wait()
        for _ in range(20):
            pid = os.fork()
            if pid == 0:
                P.Tensor(np.ones(4, np.float32)) + 1.0
                sys.exit(0)  # a normal exit: the exit functions run
            deadline = time.monotonic() + 120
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


# The C exit functions run while the interpreter still runs: the main thread
# calls the C library's exit() itself (through ctypes, which lets go of the
# interpreter for the call), as a program that embeds Python may. The exit
# function registered before the first product runs after the one the BLAS
# library's load registers, which closes the gate: from there, another thread
# forks, and the child, which holds only that thread, multiplies and reports
# the value through a pipe; then that thread and the exiting one multiply
# too. A child that does not end is killed, halfway to the test's own limit.
FORK_AFTER_THE_GATE_CLOSED = """
import ctypes, os, threading, time, warnings
warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads

def product(n):
    m = P.Tensor(np.ones((n, n), np.float32))
    return float((m @ m).to_numpy()[0, 0])

gate_closed = threading.Event()
def fork_and_multiply():
    gate_closed.wait()
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(r)
        os.write(w, repr(product(64)).encode())
        os._exit(0)
    os.close(w)
    deadline = time.monotonic() + {deadline}
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            break
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            status = os.waitpid(pid, 0)[1]
            break
        time.sleep(0.005)
    with os.fdopen(r, "rb") as pipe:
        print("child", pipe.read().decode(), os.waitstatus_to_exitcode(status), flush=True)
    print("forking thread", product(64), flush=True)
forker = threading.Thread(target=fork_and_multiply)
forker.start()

@ctypes.CFUNCTYPE(None, ctypes.c_void_p)
def after_the_gate_closed(_):
    gate_closed.set()
    forker.join()
    print("exiting thread", product(64), flush=True)
libc = ctypes.CDLL(None)
libc.__cxa_atexit.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p]
libc.__cxa_atexit(ctypes.cast(after_the_gate_closed, ctypes.c_void_p), None, None)

import numpy as np
import pexal_core as P
product(64)  # loads the library
libc.exit.argtypes = [ctypes.c_int]
libc.exit(0)
"""


def test_a_child_forked_by_another_thread_after_the_gate_closed_multiplies():
    script = FORK_AFTER_THE_GATE_CLOSED.format(deadline=CHILD_TIMEOUT / 2)
    for result in run_scripts([script] * 3):
        assert result == (0, "child 64.0 0\nforking thread 64.0\nexiting thread 64.0\n", "")


# A daemon thread waits inside Python code that pexal called, or in a
# finalizer that one of pexal's releases ran, while the interpreter
# finalizes: garbage collected at exit holds the exit up with a slow
# finalizer, so the thread's wait ends while the interpreter is finalizing.
# It must stay where it is (CPython 3.13 ends such a thread with a forced
# unwind, 3.14 leaves it hanging) and the process end with the interpreter's
# own status. One program per kind of call that can run Python code.
CALLOUT = PREAMBLE + IMPORTS + """
import gc
gc.disable()  # the slow finalizer below runs only at exit
entered = threading.Event()
def pause():
    entered.set()
    time.sleep(0.3)

class Slow:
    def __del__(self, pause=pause):
        pause()

class HoldsExit:
    def __del__(self, sleep=time.sleep):
        sleep(1.0)
cycle = HoldsExit()
cycle.self = cycle
del cycle

x = P.Tensor(np.ones((2, 2), np.float32))
{setup}
def work():
    while True:
        try:
            {call}
        except Exception:
            pass
threading.Thread(target=work, daemon=True).start()
entered.wait()
print("exiting", flush=True)
"""

CALLOUTS = {
    # A call: the data's own conversion, which numpy.array calls.
    "call": ("""
class Data:
    def __array__(self, dtype=None, copy=None):
        pause()
        return np.ones(2, np.float32)
""", "P.Tensor(Data())"),
    # An import: the constructor imports numpy through the import hook while
    # numpy is missing from the table of imported modules (as it is here
    # before each call; the hook puts it back). Once numpy is there, no hook
    # runs.
    "import": ("""
import builtins
real_import = builtins.__import__
def traced_import(*args, **kwargs):
    if args[0] == "numpy":
        pause()
        sys.modules["numpy"] = np
        return np
    return real_import(*args, **kwargs)
builtins.__import__ = traced_import
def tensor_through_the_hook():
    sys.modules.pop("numpy", None)
    P.Tensor(np.ones(2, np.float32))
""", "tensor_through_the_hook()"),
    # Attribute lookups: the dtype's name, and its release (a str subclass).
    "attribute": ("""
class DType:
    @property
    def __name__(self):
        pause()
        return "float32"
""", "P.Tensor([1.0], dtype=DType())"),
    "release": ("""
class Name(str):
    def __del__(self, pause=pause):
        pause()
class DType:
    @property
    def __name__(self):
        return Name("float32")
""", "P.Tensor([1.0], dtype=DType())"),
    # Truth tests: a NumPy-style bool flag, and the result of == behind !=.
    "truth_test": ("""
class bool:
    __module__ = "numpy"
    def __bool__(self):
        pause()
        return True
""", "P.Tensor([1.0, 2.0], requires_grad=bool())"),
    "rich_comparison": ("""
class Other:
    def __eq__(self, other):
        pause()
        return False
""", "x != Other()"),
    "truth_of_a_comparison": ("""
class Truth:
    def __bool__(self):
        pause()
        return False
class Other:
    def __eq__(self, other):
        return Truth()
""", "x != Other()"),
    # Number and index conversions.
    "number_conversion": ("""
class Scale:
    def __float__(self):
        pause()
        return 2.0
""", "x * Scale()"),
    "index_conversion": ("""
class Axis:
    def __index__(self):
        pause()
        return 0
""", "x.transpose(Axis(), 1)"),
    # Length and iteration of a shape.
    "length": ("""
class Shape:
    def __len__(self):
        pause()
        return 1
    def __getitem__(self, i):
        if i:
            raise IndexError
        return 4
""", "x.reshape(Shape())"),
    "iteration": ("""
class Shape:
    def __len__(self):
        return 1
    def __getitem__(self, i):
        raise IndexError
    def __iter__(self):
        pause()
        return iter([4])
""", "x.reshape(Shape())"),
    # Clearing an error: a conversion that fails for NotImplemented and a
    # dtype without a name, each leaving a frame whose local pauses when it
    # goes.
    "clearing_a_conversion_error": ("""
class Scale:
    def __float__(self):
        local = Slow()
        raise ValueError("no number")
""", "x * Scale()"),
    "clearing_a_lookup_error": ("""
class DType:
    @property
    def __name__(self):
        local = Slow()
        raise AttributeError("no name")
""", "P.Tensor([1.0], dtype=DType())"),
    # The note added to a failed argument conversion.
    "adding_a_note": ("""
class Refused(Exception):
    def add_note(self, note):
        pause()
        super().add_note(note)
class Shape:
    def __len__(self):
        return 1
    def __getitem__(self, i):
        raise IndexError
    def __iter__(self):
        raise Refused()
""", "x.reshape(Shape())"),
}


PROGRAMS.update({f"call_out_{kind}": (CALLOUT.format(setup=setup.strip(), call=call), 0, "exiting\n")
                 for kind, (setup, call) in CALLOUTS.items()})


# The first tensor of a process loads NumPy's interface, which runs Python
# code (here an import hook that sleeps on the daemon thread). No lock of
# pexal's may be held meanwhile: the interpreter may finalize, and a
# finalizer make a tensor of its own, or the process fork, and the child make
# one.
FIRST_TENSOR = PREAMBLE + IMPORTS + """
import builtins, os
main = threading.get_ident()
in_hook = threading.Event()
real_import = builtins.__import__
def traced_import(*args, get_ident=threading.get_ident, sleep=time.sleep, **kwargs):
    if args[0] == "numpy" and get_ident() != main:
        in_hook.set()
        sleep(0.5)
    return real_import(*args, **kwargs)
builtins.__import__ = traced_import
threading.Thread(target=lambda: P.Tensor(np.ones(2, np.float32)), daemon=True).start()
in_hook.wait()
"""

PROGRAMS.update({
    "first_tensor_while_a_finalizer_makes_one": (FIRST_TENSOR + """
# Garbage that the interpreter collects once it has begun finalizing (made
# last, so that no collection before the exit finds it).
class MakesATensor:
    def __del__(self, P=P, np=np, write=os.write):
        write(1, b"%r\\n" % P.Tensor(np.full(2, 3.0, np.float32)).to_numpy().tolist())
cycle = MakesATensor()
cycle.self = cycle
del cycle
print("exiting", flush=True)
""", 0, "exiting\n[3.0, 3.0]\n"),
    "first_tensor_while_a_forked_child_makes_one": (FIRST_TENSOR + """
import warnings
warnings.simplefilter("ignore", DeprecationWarning)  # fork with threads
pid = os.fork()
if pid == 0:
    print(P.Tensor(np.full(2, 3.0, np.float32)).to_numpy().tolist(), flush=True)
    os._exit(0)
print("exiting", os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]), flush=True)
""", 0, "[3.0, 3.0]\nexiting 0\n"),
})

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
        deadline = time.monotonic() + 120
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


def threads_program(body, threads, shape, ending=""):
    return THREADS.format(body=textwrap.indent(textwrap.dedent(body.format(shape=shape)).strip(), "    "),
                          threads=threads, ending=ending)


# At exit the BLAS library's own destructor frees the buffers that products
# work in; products in flight must return first, and new ones must not start.
PROGRAMS.update({
    "product_forward_2_threads_2048": (threads_program(FORWARD, 2, (2048, 2048)), 0, "started\n"),
    "product_forward_4_threads_1024": (threads_program(FORWARD, 4, (4, 1024, 1024)), 0, "started\n"),
    "product_forward_4_threads_2048_exit_status": (
        threads_program(FORWARD, 4, (2048, 2048), "raise SystemExit(3)"), 3, "started\n"),
    "product_backward_2_threads_2048": (threads_program(BACKWARD, 2, (2048, 2048)), 0, "started\n"),
    "product_backward_4_threads_1024": (threads_program(BACKWARD, 4, (4, 1024, 1024)), 0, "started\n"),
    "product_during_a_fork": (FORK, 0, "[0, 0, 0, 0, 0]\n"),
})

UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")


@pytest.mark.parametrize("program", [
    pytest.param(name, marks=pytest.mark.skipif(
        UNDER_ASAN and "fork" in name,
        reason="AddressSanitizer's allocator is not fork-safe: a child forked while another thread "
               "allocates can wait for good on the allocator's own lock"))
    for name in sorted(PROGRAMS)])
def test_programs_end_as_they_would_without_pexal(program):
    script, status, out = PROGRAMS[program]
    for result in run_scripts([script] * RUNS):
        assert result == (status, out, "")


def test_an_interrupt_during_a_number_conversion_ends_the_program_as_an_interrupt():
    # Python's own handler, which turns the signal into KeyboardInterrupt:
    # a process started in the background by a shell inherits the signal
    # ignored. The conversion waits for the interrupt in short polls, so
    # that it is raised there however late the handler runs: under
    # ThreadSanitizer a signal that arrives outside a blocking call the
    # runtime knows (time.sleep's is not one) waits for the next such call,
    # and a single long sleep could end first.
    script = textwrap.dedent("""
        import select, signal
        signal.signal(signal.SIGINT, signal.default_int_handler)
        import pexal_core as P
        class Scale:
            def __float__(self):
                print("converting", flush=True)
                poll = select.poll()
                while True:
                    poll.poll(50)
        P.Tensor([1.0]) * Scale()
    """)
    procs = [subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                              text=True) for _ in range(3)]
    try:
        for p in procs:
            assert p.stdout.readline() == "converting\n"
            p.send_signal(signal.SIGINT)
        for p in procs:
            out, err = p.communicate(timeout=CHILD_TIMEOUT)
            assert p.returncode == -signal.SIGINT, err
            # Raised in the conversion and through pexal unchanged.
            assert "in __float__" in err and err.rstrip().endswith("KeyboardInterrupt"), err
            assert "TypeError" not in err, err
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
                p.communicate()
