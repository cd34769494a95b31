"""Raising an aborted call makes an instance of the aborted-call class, a heap
class whose `__init__` and `__new__` anyone may replace with Python code. A
daemon thread inside such code when the interpreter finalizes stays where it
is (CPython 3.13 ends it with a forced unwind through pexal's frames, 3.14
leaves it hanging), and the process ends with the interpreter's own status,
its output and an empty stderr."""

import textwrap

import pytest

from conftest import run_scripts

# A garbage cycle collected at exit holds the exit up with a slow finalizer,
# so that the thread's pause inside the class ends while the interpreter is
# finalizing.
PROGRAM = """
import gc, threading, time
import numpy as np
import pexal_core as P

gc.disable()  # the slow finalizer below runs only at exit
entered = threading.Event()

class HoldsExit:
    def __del__(self, sleep=time.sleep):
        sleep(1.0)
cycle = HoldsExit()
cycle.self = cycle
del cycle

try:
    P.Tensor([1.0]).transpose(0, 5)
except BaseException as e:
    AbortedCall = type(e)
assert AbortedCall.__name__ == "AbortedCall" and AbortedCall.__module__ == "pexal"

def pause(sleep=time.sleep):
    entered.set()
    sleep(0.3)

{replace}

x = P.Tensor(np.ones((2, 2), np.float32))
def work():
    while True:
        try:
            x.transpose(0, 5)
        except BaseException:
            pass
threading.Thread(target=work, daemon=True).start()
entered.wait(30)
print("exiting", flush=True)
"""

REPLACED = {
    "__init__": """
def paused_init(self, *args, base=BaseException.__init__):
    pause()
    base(self, *args)
AbortedCall.__init__ = paused_init
""",
    "__new__": """
def paused_new(cls, *args, base=BaseException.__new__):
    pause()
    return base(cls, *args)
AbortedCall.__new__ = paused_new
""",
}

RUNS = 4


@pytest.mark.parametrize("method", sorted(REPLACED))
def test_exit_while_a_thread_is_inside_the_aborted_call_class(method):
    script = textwrap.dedent(PROGRAM).format(replace=REPLACED[method].strip())
    for result in run_scripts([script] * RUNS):
        assert result == (0, "exiting\n", "")
