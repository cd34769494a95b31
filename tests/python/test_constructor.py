"""The constructor: argument binding, dtype and device resolution, the import
from NumPy and the leaf it enters on the tape."""

import sys

import numpy as np
import pytest

from conftest import BF16, NP_DTYPE, Tensor, assert_same, bits, check_raises

NEW = "Tensor.__new__()"


@pytest.mark.parametrize(
    "expr, exc, message, notes",
    [
        ("Tensor()", TypeError, f"{NEW} missing 1 required positional argument: 'data'", None),
        ("Tensor(1, None, 'cpu', False, 5)", TypeError,
         f"{NEW} takes from 1 to 4 positional arguments but 5 were given", None),
        ("Tensor(1, size=2)", TypeError, f"{NEW} got an unexpected keyword argument 'size'", None),
        ("Tensor(1, data=2)", TypeError, f"{NEW} got multiple values for argument 'data'", None),
        # A surplus of positional arguments is reported before any keyword.
        ("Tensor(1, 2, 3, 4, 5, size=1)", TypeError,
         f"{NEW} takes from 1 to 4 positional arguments but 5 were given", None),
        ("Tensor(dtype='f32')", TypeError, f"{NEW} missing 1 required positional argument: 'data'", None),
        ("Tensor([1], device=None)", TypeError, "'None' is not an instance of 'str'",
         ["while processing 'device'"]),
        ("Tensor([1], device=0)", TypeError, "'int' object is not an instance of 'str'",
         ["while processing 'device'"]),
        ("Tensor([1], requires_grad=1)", TypeError, "'int' object is not an instance of 'bool'",
         ["while processing 'requires_grad'"]),
        ("Tensor([1], requires_grad=None)", TypeError, "'None' is not an instance of 'bool'",
         ["while processing 'requires_grad'"]),
        # requires_grad is checked before the device value, the device before the dtype.
        ("Tensor([1], device='gpu', requires_grad=1)", TypeError, "'int' object is not an instance of 'bool'",
         ["while processing 'requires_grad'"]),
        ("Tensor([1], device='gpu', dtype='int8')", ValueError,
         "The device string is invalid or not supported.", None),
        ("Tensor([1], device='cuda')", ValueError, "The device string is invalid or not supported.", None),
        ("Tensor([1], device='cpu:0')", ValueError, "The device string is invalid or not supported.", None),
        ("Tensor([1], device=' cpu')", ValueError, "The device string is invalid or not supported.", None),
        ("Tensor([1], dtype='F32')", ValueError, "Unsupported or invalid data type: 'F32'", None),
        ("Tensor([1], dtype='float')", ValueError, "Unsupported or invalid data type: 'float'", None),
        ("Tensor([1], dtype='int32')", ValueError, "Unsupported or invalid data type: 'int32'", None),
        ("Tensor([1], dtype='')", ValueError, "Unsupported or invalid data type: ''", None),
        # The text goes into the message whole, a NUL included.
        ("Tensor([1], dtype='f32\\x00')", ValueError, "Unsupported or invalid data type: 'f32\x00'", None),
        ("Tensor([1], dtype=float)", ValueError, "Unsupported or invalid data type: 'float'", None),
        ("Tensor([1], dtype=np.dtype('int16'))", ValueError, "Unsupported or invalid data type: 'int16'", None),
        ("Tensor([1], dtype=NamedBy(3))", TypeError, "'int' object is not an instance of 'str'", None),
        ("Tensor([1], dtype='\\udcff')", UnicodeEncodeError, None, None),
    ],
)
def test_argument_errors(expr, exc, message, notes):
    class NamedBy:
        def __init__(self, name):
            self.__name__ = name

    check_raises(lambda: eval(expr, {"Tensor": Tensor, "np": np, "NamedBy": NamedBy}), exc, message, notes)


def test_device_text_that_cannot_be_encoded():
    err = check_raises(lambda: Tensor([1], device="\udcff"), UnicodeEncodeError, notes=["while processing 'device'"])
    assert "surrogate" in str(err)


@pytest.mark.parametrize(
    "dtype, expected",
    [(None, "f32"), ("f32", "f32"), ("float32", "f32"), ("f16", "f16"), ("float16", "f16"), ("bf16", "bf16"),
     ("bfloat16", "bf16"), ("bool", "bool"), (bool, "bool"), (np.float32, "f32"), (np.float16, "f16"),
     (np.dtype("float16"), "f16"), (BF16, "bf16")],
)
def test_dtype_resolution(dtype, expected):
    t = Tensor([1, 0], dtype=dtype)
    assert t.dtype == expected
    assert t.to_numpy().dtype == NP_DTYPE[expected]


class SneakyStr(str):
    """A str whose own lower() would claim to be the cpu: the device check
    uses the Unicode mapping of the text itself."""

    def lower(self):
        return "cpu"


@pytest.mark.parametrize("device", ["cpu", "CPU", "Cpu", "cPu", SneakyStr("CPU")])
def test_device_is_case_insensitive(device):
    assert Tensor([1.0], device=device).device == "cpu"


@pytest.mark.parametrize("device", ["cpu\u0131", "\u0441pu", "cpu\x00", "cp\u00fc", "\u0130", SneakyStr("\u00c7PU")])
def test_non_ascii_devices_are_refused(device):
    check_raises(lambda: Tensor([1.0], device=device), ValueError, "The device string is invalid or not supported.")


@pytest.mark.parametrize(
    "data, shape, strides",
    [(3.0, [], []), ([[1, 2], [3, 4]], [2, 2], [2, 1]), ([], [0], [0]), (np.zeros((0, 3)), [0, 3], [0, 0]),
     (np.zeros((2, 1, 3)), [2, 1, 3], [3, 3, 1])],
)
def test_shapes_and_row_major_strides(data, shape, strides):
    t = Tensor(data)
    assert (t.shape, t.strides, t.ndim, t.dtype, t.requires_grad) == (shape, strides, len(shape), "f32", False)
    np.testing.assert_array_equal(t.to_numpy(), np.asarray(data, dtype=np.float32))


@pytest.mark.parametrize(
    "make",
    [
        lambda a: np.asfortranarray(a),  # column-major, kept by numpy.array
        lambda a: a.T.copy().T,  # the same through a transpose
        lambda a: a[::-1, ::-2],  # negative strides
        lambda a: a.transpose(1, 0)[:, 1:],  # offset into a permuted view
    ],
)
def test_any_layout_imports_in_logical_row_major_order(make):
    base = np.arange(24, dtype=np.float32).reshape(4, 6)
    src = make(base)
    t = Tensor(src)
    assert t.shape == list(src.shape)
    assert t.strides == [src.shape[1], 1]
    assert_same(t.to_numpy(), np.ascontiguousarray(src))


def test_data_is_copied():
    a = np.array([1.0, 2.0], dtype=np.float32)
    t = Tensor(a)
    a[0] = 99.0
    assert t.to_numpy().tolist() == [1.0, 2.0]


@pytest.mark.parametrize("dtype", ["f16", "bf16"])
def test_16_bit_patterns_are_kept(dtype):
    patterns = np.array([0x7C01, 0xFC00, 0x8000, 0x0001, 0x7E00, 0x7F81, 0xFFFF, 0x3C00], dtype=np.uint16)
    src = patterns.view(NP_DTYPE[dtype])
    assert_same(Tensor(src, dtype=dtype).to_numpy(), src)


def test_bool_bytes_other_than_one_are_stored_as_one():
    raw = np.array([0, 1, 2, 255, 0, 128], dtype=np.uint8).view(bool)
    out = Tensor(raw, dtype="bool").to_numpy()
    assert bits(out).tolist() == [0, 1, 1, 1, 0, 1]
    # The same through the strided import (a reversed view).
    out = Tensor(raw[::-1], dtype="bool").to_numpy()
    assert bits(out).tolist() == [1, 0, 1, 1, 1, 0]


def test_numpy_errors_come_through_unchanged():
    with pytest.raises(ValueError) as info:
        Tensor(["a"])
    assert getattr(info.value, "__notes__", None) is None
    with pytest.raises(ValueError, match="inhomogeneous"):
        Tensor([[1, 2], [3]])
    with pytest.raises(TypeError):
        Tensor(Tensor([1.0]))  # the class offers NumPy no array protocol
    with pytest.raises(TypeError):
        Tensor(object())

    class Bad:
        def __float__(self):
            raise ZeroDivisionError("from the data")

    with pytest.raises(ZeroDivisionError, match="from the data"):
        Tensor([Bad()])


def test_a_blocked_numpy_import_is_reported_by_the_import_machinery(monkeypatch):
    monkeypatch.setitem(sys.modules, "numpy", None)
    check_raises(lambda: Tensor([1.0]), ModuleNotFoundError, "import of numpy halted; None in sys.modules")


def test_requires_grad_flags():
    assert Tensor([1.0], requires_grad=True).requires_grad
    assert Tensor([1.0], requires_grad=np.True_).requires_grad
    assert not Tensor([1.0], requires_grad=np.False_).requires_grad


def test_leaves_receive_gradients_after_a_failed_construction():
    a = Tensor([1.0], requires_grad=True)
    with pytest.raises(ValueError):
        Tensor(["x"], requires_grad=True)
    b = Tensor([2.0], requires_grad=True)
    c = a + b  # node 2
    c.backward()
    np.testing.assert_array_equal(a.grad(), [1.0])
    np.testing.assert_array_equal(b.grad(), [1.0])
    # Ids are per tape position: after a clear the next leaf is id 0 again,
    # and the old tensors no longer find their gradients.
    Tensor.clear_graph()
    assert a.grad() is None


def _misaligned(dtype, n):
    """A C-contiguous array of n elements one byte past an aligned address."""
    raw = np.zeros(n * np.dtype(dtype).itemsize + 1, dtype=np.uint8)
    out = raw[1:].view(dtype)
    assert out.flags.aligned == (out.itemsize == 1)
    out[...] = np.arange(n).astype(dtype)
    return out


def _subclass(a):
    class Sub(np.ndarray):
        pass

    return a.view(Sub)


# Arrays that already hold the element type come through numpy.array as they
# are (any layout, alignment or flags) and are copied once, by the import.
@pytest.mark.parametrize(
    "make",
    [
        lambda a: a,  # the caller's own C-contiguous array
        lambda a: a.T,  # column-major view
        lambda a: a[::-1, ::-2],  # negative strides
        lambda a: a.reshape(2, 3, 4).transpose(2, 0, 1),  # permuted 3-d view
        lambda a: np.broadcast_to(a[1], (5, 6)),  # zero strides
        lambda a: a[2:3, 3:4].reshape(()),  # 0-d view
        lambda a: np.array(a[0, 0]),  # 0-d array
        lambda a: _misaligned(a.dtype, 24).reshape(4, 6),  # misaligned, contiguous
        lambda a: _misaligned(a.dtype, 48).reshape(4, 12)[:, ::2],  # misaligned, strided
        lambda a: np.frombuffer(a.tobytes(), dtype=a.dtype).reshape(4, 6),  # read-only
        _subclass,  # a subclass: numpy.array hands back a base-class view
        lambda a: a.astype(a.dtype.newbyteorder()),  # byte-swapped: converted by numpy.array
    ],
    ids=["own", "transposed", "negative", "permuted", "broadcast", "0-d view", "0-d", "misaligned",
         "misaligned strided", "read-only", "subclass", "byte-swapped"],
)
@pytest.mark.parametrize("dtype", ["f32", "f16", "bf16", "bool"])
def test_arrays_of_the_element_type_are_copied_once_in_row_major_order(make, dtype):
    base = (np.arange(24).reshape(4, 6) % 5 != 0) if dtype == "bool" else \
        np.arange(24, dtype=np.float32).reshape(4, 6).astype(NP_DTYPE[dtype])
    src = make(base)
    expected = np.array(src, dtype=NP_DTYPE[dtype], order="C")  # a copy made before the import
    t = Tensor(src, dtype=dtype)
    assert t.shape == list(src.shape)
    assert t.strides == [int(np.prod(src.shape[i + 1:])) for i in range(src.ndim)]
    assert_same(t.to_numpy(), expected)
    if src.flags.writeable:
        src[...] = ~src if dtype == "bool" else src + 1
        assert_same(t.to_numpy(), expected)  # the values were copied


@pytest.mark.skipif(bool(__import__("sysconfig").get_config_var("Py_GIL_DISABLED")),
                    reason="only a build with a global lock keeps other threads out")
def test_the_callers_own_array_is_copied_in_one_piece():
    # Another thread keeps writing the last element, then the first, of the
    # caller's own array with the same growing count: at any moment the first
    # trails the last by at most one. The import of that array (it comes back
    # from numpy.array as it is) must see one such moment.
    a = np.zeros(1 << 22, dtype=np.float32)
    stop = False

    def writer():
        k = 0.0
        while not stop:
            k += 1.0
            a[-1] = k
            a[0] = k

    thread = __import__("threading").Thread(target=writer)
    thread.start()
    try:
        for _ in range(30):
            out = Tensor(a).to_numpy()
            assert 0.0 <= out[-1] - out[0] <= 1.0, (out[0], out[-1])
    finally:
        stop = True
        thread.join()
