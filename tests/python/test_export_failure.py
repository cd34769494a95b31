"""NumPy failing to make the array of an export: a refusal ends the call as
aborted, with NumPy's reason; running out of memory stays a MemoryError; an
interrupt or exit raised while NumPy ran Python code, or while the reason's
text was read, is raised unchanged.

NumPy makes the array of its base class, which runs no Python code, so the
program hands the extension a copy of NumPy's C interface whose array class
is a subclass with an `__array_finalize__`: NumPy calls it on every new array
and gives up when it raises. This runs in a fresh interpreter, before the
extension has loaded NumPy's interface (it keeps the one it loads first)."""

import json

import pytest

from conftest import FAILURE_PROGRAM_HELPERS, raised_unchanged, run_python

PROGRAM = FAILURE_PROGRAM_HELPERS + r'''
import ctypes
import json
import numpy as np
import pexal_core

multiarray = np._core.multiarray if int(np.__version__.split(".")[0]) >= 2 else np.core.multiarray


class Refusing(np.ndarray):
    make_failure = None
    raised = None

    def __array_finalize__(self, obj):
        if Refusing.make_failure is not None:
            Refusing.raised = Refusing.make_failure()
            raise Refusing.raised


# The interface table with the array class (slot 2) replaced; the extension
# reads no slot past 182.
SLOTS = 183
capi = ctypes.pythonapi
capi.PyCapsule_GetPointer.restype = ctypes.c_void_p
capi.PyCapsule_GetPointer.argtypes = [ctypes.py_object, ctypes.c_char_p]
capi.PyCapsule_New.restype = ctypes.py_object
capi.PyCapsule_New.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_void_p]
numpys_table = (ctypes.c_void_p * SLOTS).from_address(capi.PyCapsule_GetPointer(multiarray._ARRAY_API, None))
table = (ctypes.c_void_p * SLOTS)(*numpys_table)
table[2] = id(Refusing)
multiarray._ARRAY_API = capi.PyCapsule_New(ctypes.addressof(table), None, None)

# The constructor reads arrays of the interface's class.
numpys_array = np.array
np.array = lambda data, dtype=None: numpys_array(data, dtype=dtype).view(Refusing)
t = pexal_core.Tensor([[1.0, 2.0], [3.0, 4.0]])
np.array = numpys_array


CASES = {
    "ValueError": lambda: ValueError("refused"),
    "MemoryError": lambda: MemoryError("no room"),
    "KeyboardInterrupt": KeyboardInterrupt,
    "SystemExit": lambda: SystemExit(4),
    "GeneratorExit": GeneratorExit,
    "Exception whose text interrupts": TextInterrupts,
    "Exception without text": TextFails,
}

results = {}
for name, make_failure in CASES.items():
    Refusing.make_failure, Refusing.raised = make_failure, None
    try:
        t.to_numpy()
        results[name] = {"raised": None}
    except BaseException as e:
        results[name] = described(e, Refusing.raised)
Refusing.make_failure = None
results["after"] = np.asarray(t.to_numpy()).tolist()
print(json.dumps(results))
'''


@pytest.fixture(scope="module")
def outcomes():
    done = run_python(PROGRAM)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def aborted(reason):
    return {"raised": "pexal.AbortedCall", "same": False, "args": [repr("NumPy could not create the array: " + reason)],
            "base": "BaseException"}


@pytest.mark.parametrize("case, expected", [
    ("ValueError", aborted("refused")),
    ("MemoryError", raised_unchanged("MemoryError", "no room", base="Exception")),
    ("KeyboardInterrupt", raised_unchanged("KeyboardInterrupt")),
    ("SystemExit", raised_unchanged("SystemExit", 4)),
    ("GeneratorExit", raised_unchanged("GeneratorExit")),
    # Getting the text of NumPy's failure runs Python code too.
    ("Exception whose text interrupts", {"raised": "builtins.KeyboardInterrupt", "same": False, "args": [],
                                         "base": "BaseException"}),
    ("Exception without text", aborted("unknown error")),
])
def test_a_failed_export(outcomes, case, expected):
    assert outcomes[case] == expected


def test_a_failed_export_changes_nothing(outcomes):
    assert outcomes["after"] == [[1.0, 2.0], [3.0, 4.0]]
