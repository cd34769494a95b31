"""Sub-interpreters: the class object of Tensor is made once per process in
the main interpreter and must never reach another one, so importing
pexal_core anywhere else fails with ImportError and leaves the main
interpreter's module as it was."""

import sys

import pytest

import pexal_core
from conftest import Tensor, run_python

_interpreters = pytest.importorskip("_interpreters", reason="interpreter without the private _interpreters module")

# Run inside the sub-interpreter: the import, then what a successful import
# would let that interpreter do to a class object shared with the main one.
SUB_SOURCE = """
import sys
sys.path[:] = {path!r}
import pexal_core
pexal_core.Tensor.from_sub = lambda self: 1
"""


def run_in_sub_interpreter(config):
    iid = _interpreters.create(config)
    try:
        return _interpreters.run_string(iid, SUB_SOURCE.format(path=list(sys.path)))
    finally:
        _interpreters.destroy(iid)


@pytest.mark.parametrize("config", ["isolated", "legacy"])
def test_import_is_refused_and_leaves_the_main_module(config):
    members = dict(vars(pexal_core))
    class_members = set(vars(Tensor))
    err = run_in_sub_interpreter(config)
    try:
        assert err is not None, "the sub-interpreter imported pexal_core"
        assert err.type.__name__ == "ImportError"
        assert "subinterpreters" in err.msg
        assert set(vars(Tensor)) == class_members
    finally:
        if "from_sub" in vars(Tensor):
            del Tensor.from_sub
    assert sys.modules["pexal_core"] is pexal_core
    assert dict(vars(pexal_core)) == members
    assert (Tensor([1.0, 2.0]) * 2.0).to_numpy().tolist() == [2.0, 4.0]


def test_main_interpreter_imports_after_a_refused_sub_interpreter():
    # The sub-interpreter comes first in a fresh process: nothing it does may
    # make the process-wide objects, and the main import then works.
    result = run_python(f"""
        import sys, _interpreters
        for config in ("legacy", "isolated"):
            iid = _interpreters.create(config)
            err = _interpreters.run_string(iid, {SUB_SOURCE!r}.format(path=list(sys.path)))
            _interpreters.destroy(iid)
            assert err is not None and err.type.__name__ == "ImportError", (config, err)
        import pexal_core
        t = pexal_core.Tensor([1.0, 2.0], requires_grad=True)
        (t * 3.0).backward()
        assert not hasattr(pexal_core.Tensor, "from_sub")
        print(type(t) is pexal_core.Tensor, t.grad().tolist())
    """)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == "True [3.0, 3.0]\n"
