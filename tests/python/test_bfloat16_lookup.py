"""The lookup of NumPy's "bfloat16" data type by name: a failure that means
the type is missing ends the call as aborted, naming the package it needs;
an interrupt or exit raised while the lookup runs Python code is raised
unchanged.

The descriptor, once found, is kept for the process, and the suite imports
ml_dtypes, so the failing lookups run in a fresh interpreter without it."""

import json

import pytest

from conftest import FAILURE_PROGRAM_HELPERS, raised_unchanged, run_python

NEEDS = ('exporting a bfloat16 tensor needs a package that provides a "bfloat16" data type for NumPy '
         "(such as ml_dtypes, imported first): ")

# Each case makes a Tensor of dtype "bf16" in an interpreter where no package
# has registered "bfloat16". numpy.array is replaced so that the constructor
# reaches its own lookup of the type; a key of NumPy's table of type names
# that hashes like "bfloat16" is compared with the name on every lookup, and
# raises what the case's `lookup` makes. The program prints, per case, what
# the constructor raised and whether it is the very object raised in the
# lookup; then it checks that no failure was kept: with ml_dtypes imported,
# the next call finds the type.
PROGRAM = FAILURE_PROGRAM_HELPERS + r'''
import json
import numpy as np
import pexal_core

NUMPYS_OWN_REASON = None
try:
    np.dtype("bfloat16")
except TypeError as e:
    NUMPYS_OWN_REASON = str(e)


CASES = {
    "not registered": None,
    "KeyboardInterrupt": KeyboardInterrupt,
    "SystemExit": lambda: SystemExit(4),
    "GeneratorExit": GeneratorExit,
    "LookupError": lambda: LookupError("no such type"),
    "Exception whose text interrupts": TextInterrupts,
    "Exception without text": TextFails,
}


class CollidingName:
    def __init__(self, lookup):
        self.lookup = lookup
        self.raised = None

    def __hash__(self):
        return hash("bfloat16")

    def __eq__(self, other):
        self.raised = self.lookup()
        raise self.raised


numpys_array = np.array
np.array = lambda data, dtype=None: numpys_array(data, dtype=np.float32)
results = {"numpy's own reason": NUMPYS_OWN_REASON}
for name, lookup in CASES.items():
    key = CollidingName(lookup) if lookup else None
    if key:
        np.sctypeDict[key] = np.float32
    try:
        pexal_core.Tensor([1.0], dtype="bf16")
        results[name] = {"raised": None}
    except BaseException as e:
        results[name] = described(e, key.raised if key else None)
    finally:
        if key:
            del np.sctypeDict[key]
np.array = numpys_array

import ml_dtypes
results["after ml_dtypes"] = pexal_core.Tensor([1.5], dtype="bf16").to_numpy().dtype.name
print(json.dumps(results))
'''


@pytest.fixture(scope="module")
def outcomes():
    done = run_python(PROGRAM)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def aborted(reason):
    return {"raised": "pexal.AbortedCall", "same": False, "args": [repr(NEEDS + reason)], "base": "BaseException"}


@pytest.mark.parametrize("case, expected", [
    ("KeyboardInterrupt", raised_unchanged("KeyboardInterrupt")),
    ("SystemExit", raised_unchanged("SystemExit", 4)),
    ("GeneratorExit", raised_unchanged("GeneratorExit")),
    ("LookupError", aborted("no such type")),
    # Getting the text of the lookup's failure runs Python code too.
    ("Exception whose text interrupts", {"raised": "builtins.KeyboardInterrupt", "same": False, "args": [],
                                         "base": "BaseException"}),
    ("Exception without text", aborted("the lookup failed")),
])
def test_a_failed_lookup(outcomes, case, expected):
    assert outcomes[case] == expected


def test_a_type_that_no_package_registered_is_reported_with_numpys_reason(outcomes):
    reason = outcomes["numpy's own reason"]
    assert reason and "bfloat16" in reason
    assert outcomes["not registered"] == aborted(reason)


def test_a_failed_lookup_is_not_kept(outcomes):
    assert outcomes["after ml_dtypes"] == "bfloat16"
