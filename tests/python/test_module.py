"""Module start-up, the class object and instance behaviour."""

import importlib
import re
import shutil
import subprocess
import sys
import weakref

import pytest

import pexal_core
from conftest import Tensor, check_raises, run_python


def test_members_and_all_lists():
    assert pexal_core.__all__ == ["Tensor", "nn"]
    assert pexal_core.nn.__all__ == ["functional"]
    assert pexal_core.nn.functional.__all__ == ["relu"]
    assert pexal_core.__doc__ == ""
    assert pexal_core.nn.__name__ == "nn"
    assert pexal_core.nn.functional.__name__ == "functional"
    names = {}
    exec("from pexal_core import *", names)
    assert sorted(k for k in names if k != "__builtins__") == ["Tensor", "nn"]


def test_importing_the_module_imports_nothing_else():
    done = run_python("""
        import sys
        before = set(sys.modules)
        import pexal_core
        print(sorted(set(sys.modules) - before))
    """)
    assert (done.returncode, done.stdout, done.stderr) == (0, "['pexal_core']\n", "")


def test_the_extension_asks_for_no_static_tls():
    # A Python extension is loaded with dlopen: thread-locals of the
    # initial-exec model would take room from the loader's small static
    # reserve, and whichever of two such libraries loads last fails to import
    # ("cannot allocate memory in static TLS block").
    readelf = shutil.which("readelf")
    assert readelf is not None, "readelf (binutils) is needed to inspect the extension"
    path = pexal_core.__file__
    dynamic = subprocess.run([readelf, "-d", "-W", path], capture_output=True, text=True, check=True).stdout
    relocations = subprocess.run([readelf, "-r", "-W", path], capture_output=True, text=True, check=True).stdout
    assert not re.search(r"\(FLAGS\).*STATIC_TLS", dynamic), dynamic
    assert not re.findall(r"R_X86_64_TPOFF\w*|R_AARCH64_TLS_TPREL\w*", relocations)


def test_submodules_are_attributes_only():
    assert "nn" not in sys.modules and "pexal_core.nn" not in sys.modules
    assert "functional" not in sys.modules and "pexal_core.nn.functional" not in sys.modules
    from pexal_core import nn  # an attribute import works

    assert nn is pexal_core.nn
    with pytest.raises(ModuleNotFoundError):
        importlib.import_module("pexal_core.nn")
    with pytest.raises(ModuleNotFoundError):
        exec("from pexal_core.nn import functional", {})


def test_relu_function_object():
    relu = pexal_core.nn.functional.relu
    assert relu.__name__ == "relu"
    assert relu.__module__ == "functional"
    assert relu.__self__ is pexal_core.nn.functional
    assert relu.__text_signature__ == "(py_tensor)"
    assert relu.__doc__ is None


def test_class_object():
    assert Tensor.__name__ == "Tensor"
    assert Tensor.__qualname__ == "Tensor"
    assert Tensor.__module__ == "pexal"
    assert Tensor.__text_signature__ == '(data, dtype=None, device="cpu", requires_grad=False)'
    assert Tensor.reshape.__text_signature__ == "($self, shape)"
    assert Tensor.transpose.__text_signature__ == "($self, dim0, dim1)"
    assert Tensor.clear_graph.__text_signature__ == "()"
    assert Tensor.__req__.__text_signature__ == "($self, other)"
    with pytest.raises(TypeError):
        type("T", (Tensor,), {})
    # The class is not immutable: attributes can be set and deleted.
    Tensor.extra = 1
    del Tensor.extra


def test_reimport_keeps_the_class_and_renews_the_rest():
    old = sys.modules.pop("pexal_core")
    try:
        new = importlib.import_module("pexal_core")
        assert new is not old
        assert new.Tensor is old.Tensor
        assert new.nn is not old.nn
        assert new.nn.functional is not old.nn.functional
        assert new.nn.functional.relu is not old.nn.functional.relu
    finally:
        sys.modules["pexal_core"] = old


@pytest.mark.parametrize(
    "expr",
    ["hash(t)", "{t}", "{t: 1}", "len(t)", "iter(t)", "t[0]", "-t", "+t", "abs(t)", "float(t)",
     "t ** 2", "t // 2", "t % 2", "weakref.ref(t)"],
)
def test_absent_protocols_raise_type_error(expr):
    t = Tensor([1.0, 2.0])
    with pytest.raises(TypeError):
        eval(expr, {"t": t, "weakref": weakref})


def test_instance_behaviour():
    assert bool(Tensor([0.0, 0.0])) and bool(Tensor([False], dtype="bool")) and bool(Tensor([]))
    t = Tensor([1.0])
    assert repr(t).startswith("<pexal.Tensor object at 0x")
    with pytest.raises(AttributeError):
        t.shape = [1]
    with pytest.raises(AttributeError):
        t.foo = 1
    u = t
    t += t
    assert t is not u and u.to_numpy().tolist() == [1.0]


def test_aborted_call_escapes_except_exception():
    t = Tensor([[1.0]])
    caught = None
    try:
        try:
            t.transpose(0, 5)
        except Exception:  # noqa: BLE001 - must not catch the abort
            pytest.fail("the aborted call was caught as an Exception")
    except BaseException as err:  # noqa: BLE001
        caught = err
    assert type(caught).__name__ == "AbortedCall"
    assert type(caught).__mro__[1] is BaseException


@pytest.mark.skipif(not hasattr(sys, "_is_gil_enabled"), reason="interpreter without the free-threaded build")
def test_import_leaves_the_gil_off():
    result = run_python("""
        import sys, sysconfig
        before = sys._is_gil_enabled()
        import pexal_core
        print(sysconfig.get_config_var("Py_GIL_DISABLED"), before, sys._is_gil_enabled())
    """)
    assert result.returncode == 0, result.stderr
    disabled, before, after = result.stdout.split()
    if disabled in ("1", "True"):
        assert before == "False" and after == "False"


def test_first_tensors_on_two_threads_share_one_class():
    result = run_python("""
        import threading, numpy
        import pexal_core
        seen = []
        barrier = threading.Barrier(2)
        def make():
            barrier.wait()
            seen.append(type(pexal_core.Tensor([1.0])))
        threads = [threading.Thread(target=make) for _ in range(2)]
        for th in threads: th.start()
        for th in threads: th.join()
        print(seen[0] is seen[1] is pexal_core.Tensor)
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "True"
