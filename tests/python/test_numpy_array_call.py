"""The constructor's call of numpy.array: numpy.array(data, dtype=<NumPy type
name>) with every other argument at NumPy's default, as a replaced function,
the data's own conversion hooks and NumPy's warnings show it."""

import json
import subprocess
import sys
import textwrap
import types
import warnings

import numpy as np
import pytest

from conftest import CHILD_TIMEOUT, NP_DTYPE, Tensor, assert_same, check_raises, run_python

# dtype argument of the constructor -> the NumPy type name numpy.array receives
TYPE_NAMES = [
    (None, "float32"), ("f32", "float32"), ("float32", "float32"), (np.float32, "float32"),
    ("f16", "float16"), ("float16", "float16"), ("bf16", "bfloat16"), ("bfloat16", "bfloat16"),
    ("bool", "bool"), (bool, "bool"),
]
PEXAL_NAME = {"float32": "f32", "float16": "f16", "bfloat16": "bf16", "bool": "bool"}


class Sub(np.ndarray):
    pass


DATA = {
    "list": lambda: [1.0, 0.0, 2.5],
    "nested tuple": lambda: ((1, 0), (2, 3)),
    "number": lambda: 1.5,
    "f32 array": lambda: np.arange(6, dtype=np.float32).reshape(2, 3),
    "f64 reversed": lambda: np.arange(6.0)[::-1],
    "subclass": lambda: np.arange(4, dtype=np.float32).view(Sub),
    "0-d array": lambda: np.array(3.0, dtype=np.float32),
}


@pytest.mark.parametrize("data_kind", list(DATA))
@pytest.mark.parametrize("dtype, name", TYPE_NAMES)
def test_a_replaced_numpy_array_receives_the_data_and_the_type_name(monkeypatch, data_kind, dtype, name):
    Tensor(np.zeros(1))  # NumPy's own function has been met: the C interface is loaded
    data = DATA[data_kind]()
    original = np.array
    calls = []

    def array(*args, **kwargs):
        calls.append((args, kwargs))
        return original(*args, **kwargs)

    monkeypatch.setattr(np, "array", array)
    t = Tensor(data, dtype=dtype)
    assert len(calls) == 1
    args, kwargs = calls[0]
    assert len(args) == 1 and args[0] is data
    assert kwargs == {"dtype": name} and type(kwargs["dtype"]) is str
    assert_same(t.to_numpy(), original(data, dtype=NP_DTYPE[PEXAL_NAME[name]]))


def test_a_replaced_numpy_array_with_only_data_and_dtype_is_enough(monkeypatch):
    original = np.array
    monkeypatch.setattr(np, "array", lambda data, dtype: original(data, dtype=dtype)[::-1])
    assert Tensor(np.arange(3.0)).to_numpy().tolist() == [2.0, 1.0, 0.0]
    assert Tensor([1, 0], dtype=bool).to_numpy().tolist() == [False, True]


class RefusesCopies:
    """An __array__ that gives its array only without a copy."""

    def __array__(self, dtype=None, copy=None):
        if copy:
            raise ValueError("RefusesCopies: a copy was asked for")
        return np.arange(3, dtype=np.float32)


class NoCopyKeyword:
    """An __array__ written before NumPy 2 added the copy keyword."""

    def __array__(self, dtype=None):
        return np.arange(3, dtype=np.float32)


class RecordsArguments:
    def __init__(self):
        self.calls = []

    def __array__(self, dtype=None, copy=None):
        self.calls.append((dtype, copy))
        return np.arange(3, dtype=np.float64)


class Hooked(np.ndarray):
    """An ndarray subclass whose every Python-level hook leaves a record."""

    def __new__(cls, base):
        out = base.view(cls)
        out.calls = []
        return out

    def _record(self, what):
        self.__dict__.setdefault("calls", []).append(what)

    def __array__(self, dtype=None, copy=None):
        self._record("__array__")
        raise RuntimeError("Hooked.__array__")

    def __array_finalize__(self, obj):
        if obj is not None and "calls" in getattr(obj, "__dict__", {}):
            obj.calls.append("__array_finalize__")

    def __array_function__(self, *args, **kwargs):
        self._record("__array_function__")
        return NotImplemented

    def __array_wrap__(self, *args, **kwargs):
        self._record("__array_wrap__")
        return args[0]

    def astype(self, *args, **kwargs):
        self._record("astype")
        raise RuntimeError("Hooked.astype")

    def copy(self, *args, **kwargs):
        self._record("copy")
        raise RuntimeError("Hooked.copy")

    def view(self, *args, **kwargs):
        self._record("view")
        raise RuntimeError("Hooked.view")

    @property
    def __array_interface__(self):
        self._record("__array_interface__")
        raise RuntimeError("Hooked.__array_interface__")


def _outcome(make_array, obj):
    """What a conversion gave: the array or the exception, the warnings, and
    the calls the data recorded."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        try:
            result = ("array", make_array())
        except Exception as exc:  # noqa: BLE001 - the exception is the outcome
            result = ("raised", type(exc), str(exc))
    return result, [(w.category, str(w.message)) for w in caught], list(getattr(obj, "calls", []))


CONVERTED = {
    "refuses copies": RefusesCopies,
    "no copy keyword": NoCopyKeyword,
    "records arguments": RecordsArguments,
    "hooked f32": lambda: Hooked(np.arange(4, dtype=np.float32)),
    "hooked f64, strided": lambda: Hooked(np.arange(8.0)[::2]),
    "hooked 1e300": lambda: Hooked(np.array([1e300, 1.0])),  # the cast overflows: NumPy warns
}


# The data's own conversion sees what numpy.array(data, dtype=<name>) shows
# it, and the constructor gives what that call gives: the same array, or the
# same exception, the same warnings.
@pytest.mark.parametrize("kind", list(CONVERTED))
@pytest.mark.parametrize("dtype", ["f32", "f16", "bf16", "bool"])
def test_the_datas_conversion_sees_numpys_defaults(kind, dtype):
    name = {"f32": "float32", "f16": "float16", "bf16": "bfloat16", "bool": "bool"}[dtype]
    Tensor(np.zeros(1))  # NumPy's own function has been met: the C interface is loaded
    expected_obj, obj = CONVERTED[kind](), CONVERTED[kind]()
    expected = _outcome(lambda: np.array(expected_obj, dtype=name), expected_obj)
    actual = _outcome(lambda: Tensor(obj, dtype=dtype).to_numpy(), obj)
    assert actual[1:] == expected[1:]
    assert actual[0][0] == expected[0][0], (actual[0], expected[0])
    if expected[0][0] == "array":
        assert_same(actual[0][1], expected[0][1])
    else:
        assert actual[0] == expected[0]


def test_an_array_hook_without_copy_warns_and_fails_under_error_filters():
    expected = _outcome(lambda: np.array(NoCopyKeyword(), dtype="float32"), None)
    assert [category for category, _ in expected[1]] == [DeprecationWarning]
    message = expected[1][0][1]
    with pytest.warns(DeprecationWarning) as caught:
        Tensor(NoCopyKeyword())
    assert [str(w.message) for w in caught] == [message]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        check_raises(lambda: Tensor(NoCopyKeyword()), DeprecationWarning, message)


def test_an_array_hook_without_copy_fails_under_W_error_in_a_fresh_process():
    code = textwrap.dedent("""
        import json
        import numpy
        import pexal_core

        class NoCopyKeyword:
            def __array__(self, dtype=None):
                return numpy.ones(1, dtype=numpy.float32)

        out = []
        for _ in range(2):  # the first call of the process, then one more
            try:
                pexal_core.Tensor(NoCopyKeyword())
                out.append(None)
            except BaseException as exc:
                out.append([type(exc).__name__, str(exc)])
        print(json.dumps(out))
    """)
    child = subprocess.run([sys.executable, "-W", "error", "-c", code], capture_output=True, text=True,
                           timeout=CHILD_TIMEOUT)
    assert child.returncode == 0, child.stderr
    out = json.loads(child.stdout)
    assert [kind for kind, _ in out] == ["DeprecationWarning"] * 2
    assert all("__array__ implementation doesn't accept a copy keyword" in message for _, message in out)


# On the first call of a process, a replaced numpy module's array is called
# before anything needs NumPy's C interface; what it raises comes through
# unchanged, and what it returns is imported.
@pytest.mark.parametrize("data", ["[1.0, 2.0]", "real.arange(3.0)"])
@pytest.mark.parametrize("returns", [False, True])
def test_a_replaced_numpy_module_on_the_first_call_of_a_process(data, returns):
    result = run_python(f"""
        import json, sys, types
        import numpy as real
        import pexal_core

        calls = []
        fake = types.ModuleType("numpy")
        fake.__version__ = real.__version__

        def array(data, dtype):
            calls.append([repr(data), dtype])
            if {returns}:
                return real.array(data, dtype=dtype)[::-1]
            raise LookupError("from the replaced numpy.array")

        fake.array = array
        sys.modules["numpy"] = fake
        try:
            out = pexal_core.Tensor({data}).to_numpy().tolist()
        except BaseException as exc:
            out = [type(exc).__name__, str(exc), getattr(exc, "__notes__", None)]
        print(json.dumps([out, calls]))
    """)
    assert result.returncode == 0, result.stderr
    out, calls = json.loads(result.stdout)
    data_repr = repr(eval(data, {"real": np}))
    assert calls == [[data_repr, "float32"]]
    if returns:
        assert out == np.array(eval(data, {"real": np}), dtype=np.float32)[::-1].tolist()
    else:
        assert out == ["LookupError", "from the replaced numpy.array", None]


# After NumPy has been handed back once, the table of imported modules is
# still read on every call: a module put in its place is the one whose array
# is called, until NumPy is put back.
def test_a_module_put_in_place_of_numpy_later_is_the_one_called(monkeypatch):
    Tensor(np.zeros(1))
    data = np.arange(3, dtype=np.float32)
    calls = []

    def array(data, dtype):
        calls.append((data, dtype))
        return np.array(data, dtype=dtype)[::-1]

    fake = types.ModuleType("numpy")
    fake.array = array
    monkeypatch.setitem(sys.modules, "numpy", fake)
    assert Tensor(data).to_numpy().tolist() == [2.0, 1.0, 0.0]
    assert Tensor(data, dtype="f16").to_numpy().tolist() == [2.0, 1.0, 0.0]
    assert [(d is data, dtype) for d, dtype in calls] == [(True, "float32"), (True, "float16")]
    monkeypatch.setitem(sys.modules, "numpy", np)
    assert Tensor(data).to_numpy().tolist() == [0.0, 1.0, 2.0]
    assert len(calls) == 2


def test_numpys_own_function_is_given_the_name_for_arrays_too(monkeypatch):
    # NumPy resolves a type name through its table of names on every call;
    # the constructor's array is whatever that resolution makes.
    Tensor(np.zeros(1))
    monkeypatch.setitem(np.sctypeDict, "float16", np.float32)
    assert np.array(np.arange(3.0), dtype="float16").dtype == np.float32
    for data in (np.arange(3.0), np.arange(3.0, dtype=np.float16), [1.0, 2.0]):
        check_raises(lambda: Tensor(data, dtype="f16"), TypeError, "'ndarray' object is not an instance of 'ndarray'")
