"""Attributes, the export to NumPy, grad, backward, reshape, transpose, the
fills and clear_graph."""

import numpy as np
import pytest

from conftest import NP_DTYPE, Aborted, Tensor, assert_same, check_raises, relu


@pytest.fixture
def t():
    return Tensor(np.arange(6, dtype=np.float32).reshape(2, 3))


def test_attributes_are_fresh_lists(t):
    assert t.shape == [2, 3] and t.strides == [3, 1] and t.ndim == 2
    assert t.shape is not t.shape
    assert isinstance(t.strides, list)
    s = t.transpose(0, 1)
    assert (s.shape, s.strides) == ([3, 2], [1, 3])
    assert Tensor(np.zeros((2, 3))).strides == [3, 1]


@pytest.mark.parametrize("dtype", ["f32", "f16", "bf16", "bool"])
def test_to_numpy_round_trip_keeps_bits_and_is_a_copy(dtype):
    src = np.array([[0, 1, 2], [3, 0, 5]]).astype(NP_DTYPE[dtype])
    t = Tensor(src, dtype=dtype)
    out = t.to_numpy()
    assert_same(out, src)
    assert out.flags.writeable and out.flags.owndata
    out[0, 0] = 1
    assert_same(t.to_numpy(), src)
    assert t.to_numpy() is not t.to_numpy()


def test_export_keeps_the_memory_order(t):
    expected = np.arange(6, dtype=np.float32).reshape(2, 3).T
    out = t.transpose(0, 1).to_numpy()
    assert out.flags.f_contiguous and not out.flags.c_contiguous
    assert_same(out, np.ascontiguousarray(expected))
    # Neither order: a row-major copy with the same values.
    c = Tensor(np.arange(24, dtype=np.float32).reshape(2, 3, 4))
    out = c.transpose(0, 1).to_numpy()
    assert out.flags.c_contiguous
    assert_same(out, np.ascontiguousarray(np.arange(24, dtype=np.float32).reshape(2, 3, 4).transpose(1, 0, 2)))


def test_scalar_tensor_exports_0d():
    out = Tensor(3.0).to_numpy()
    assert out.shape == () and out.dtype == np.float32 and out == 3.0


def test_export_of_more_than_32_axes_is_aborted():
    t = Tensor(np.zeros((1,) * 33))
    assert t.ndim == 33
    check_raises(t.to_numpy, Aborted)
    assert Tensor(np.zeros((1,) * 32)).to_numpy().ndim == 32


def test_grad_none_cases(t):
    assert t.grad() is None  # no requires_grad
    a = Tensor([1.0, 2.0], requires_grad=True)
    assert a.grad() is None  # before backward
    b = Tensor([3.0], requires_grad=True)
    (a * 2.0).backward()
    assert b.grad() is None  # not reached
    np.testing.assert_array_equal(a.grad(), [2.0, 2.0])


def test_backward_of_product_and_repeat_does_not_accumulate():
    a = Tensor([1.0, 2.0, 3.0], requires_grad=True)
    b = Tensor([4.0, 5.0, 6.0], requires_grad=True)
    c = a * b
    c.backward()
    np.testing.assert_array_equal(a.grad(), b.to_numpy())
    c.backward()
    np.testing.assert_array_equal(a.grad(), b.to_numpy())
    g = a.grad()
    g[0] = 100.0
    np.testing.assert_array_equal(a.grad(), b.to_numpy())


def test_leaf_backward_seeds_ones():
    a = Tensor([[1.0, 2.0]], requires_grad=True)
    a.backward()
    assert_same(a.grad(), np.ones((1, 2), np.float32))


@pytest.mark.parametrize("dtype", ["f16", "bf16"])
def test_16_bit_gradients_keep_their_type(dtype):
    a = Tensor([1.5, -2.0], dtype=dtype, requires_grad=True)
    (a * a).backward()
    assert_same(a.grad(), np.array([3.0, -4.0]).astype(NP_DTYPE[dtype]))


def test_fills_record_nothing():
    a = Tensor([[1.0, -2.0]], requires_grad=True)
    for fill, value in ((a.zeros_like(), 0.0), (a.ones_like(), 1.0)):
        assert not fill.requires_grad
        assert (fill.shape, fill.strides, fill.dtype) == ([1, 2], [2, 1], "f32")
        assert fill.to_numpy().tolist() == [[value, value]]
        check_raises(fill.backward, ValueError, "backward() called on tensor that does not require grad")
    m = Tensor([True, False], dtype="bool")
    assert m.ones_like().to_numpy().tolist() == [True, True]
    assert m.zeros_like().to_numpy().tolist() == [False, False]


@pytest.mark.parametrize("shape", [[3, 2], (3, 2), range(3, 1, -1), np.array([3, 2]), [np.int64(3), True + 1]])
def test_reshape_accepts_sequences(t, shape):
    r = t.reshape(shape)
    assert (r.shape, r.strides) == ([3, 2], [2, 1])
    np.testing.assert_array_equal(r.to_numpy(), np.arange(6).reshape(3, 2))
    assert t.reshape(shape=[6]).shape == [6]


def test_reshape_to_no_axes():
    assert Tensor([5.0]).reshape([]).shape == []


def test_transpose_forms(t):
    assert t.transpose(True, False).shape == [3, 2]
    assert t.transpose(dim1=0, dim0=1).shape == [3, 2]
    same = t.transpose(1, 1)
    assert same is not t and same.to_numpy().tolist() == t.to_numpy().tolist()


RESHAPE = "Tensor.reshape()"
TRANSPOSE = "Tensor.transpose()"


@pytest.mark.parametrize(
    "expr, exc, message, notes",
    [
        ("t.reshape([7])", ValueError, "Error while reshape: ShapeError/IncompatibleShape: incompatible shapes", None),
        ("t.reshape([2**62, 2**62, 4])", ValueError,
         "Error while reshape: ShapeError/IncompatibleShape: incompatible shapes", None),
        ("t.transpose(0, 1).reshape([6])", ValueError,
         "Error while reshape: ShapeError/IncompatibleLayout: incompatible memory layout", None),
        ("t.reshape('32')", TypeError, "Can't extract `str` to `Vec`", ["while processing 'shape'"]),
        ("t.reshape(6)", TypeError, "'int' object is not an instance of 'Sequence'", ["while processing 'shape'"]),
        ("t.reshape(None)", TypeError, "'None' is not an instance of 'Sequence'", ["while processing 'shape'"]),
        ("t.reshape({2, 3})", TypeError, "'set' object is not an instance of 'Sequence'",
         ["while processing 'shape'"]),
        ("t.reshape(t)", TypeError, "'Tensor' object is not an instance of 'Sequence'", ["while processing 'shape'"]),
        ("t.reshape([2, -3])", OverflowError, None, ["while processing 'shape'"]),
        ("t.reshape([2**64, 3])", OverflowError, None, ["while processing 'shape'"]),
        ("t.reshape([2.0, 3])", TypeError, None, ["while processing 'shape'"]),
        ("t.reshape()", TypeError, f"{RESHAPE} missing 1 required positional argument: 'shape'", None),
        ("t.reshape([6], [6])", TypeError, f"{RESHAPE} takes 1 positional arguments but 2 were given", None),
        ("t.reshape(size=[6])", TypeError, f"{RESHAPE} got an unexpected keyword argument 'size'", None),
        ("t.reshape([6], shape=[6])", TypeError, f"{RESHAPE} got multiple values for argument 'shape'", None),
        ("t.transpose()", TypeError, f"{TRANSPOSE} missing 2 required positional arguments: 'dim0' and 'dim1'", None),
        ("t.transpose(0)", TypeError, f"{TRANSPOSE} missing 1 required positional argument: 'dim1'", None),
        ("t.transpose(0, 1, 2)", TypeError, f"{TRANSPOSE} takes 2 positional arguments but 3 were given", None),
        ("t.transpose(0, dim0=1)", TypeError, f"{TRANSPOSE} got multiple values for argument 'dim0'", None),
        ("t.transpose(-1, 0)", OverflowError, None, ["while processing 'dim0'"]),
        ("t.transpose(0, 1.5)", TypeError, None, ["while processing 'dim1'"]),
        ("t.transpose(None, 'x')", TypeError, None, ["while processing 'dim0'"]),
        ("t.transpose(0, 2)", Aborted, None, None),
        ("t.transpose(2**64 - 1, 0)", Aborted, None, None),
        ("t.to_numpy(1)", TypeError, None, None),
        ("Tensor.clear_graph(1)", TypeError, None, None),
        ("t.backward()", ValueError, "backward() called on tensor that does not require grad", None),
    ],
)
def test_method_errors(t, expr, exc, message, notes):
    check_raises(lambda: eval(expr, {"t": t, "Tensor": Tensor}), exc, message, notes)


def test_failed_recorded_operations_leave_their_node():
    a = Tensor(np.ones((2, 3), np.float32), requires_grad=True)
    with pytest.raises(ValueError):
        a.transpose(0, 1).reshape([6])
    m = Tensor([True], dtype="bool", requires_grad=True)
    check_raises(lambda: relu(m), TypeError, "Tensor Dtype not supported for this operation: relu")
    # The tape still works and the graph around the failures is intact.
    b = a * 3.0
    b.backward()
    np.testing.assert_array_equal(a.grad(), np.full((2, 3), 3.0))


def test_clear_graph_forgets_old_ids():
    a = Tensor([1.0], requires_grad=True)
    (a * 2.0).backward()
    assert a.grad() is not None
    Tensor.clear_graph()
    assert a.grad() is None
    # New nodes take the old indices; the old tensor never sees their gradients.
    b = Tensor([5.0], requires_grad=True)
    (b * 3.0).backward()
    assert a.grad() is None
    np.testing.assert_array_equal(b.grad(), [3.0])
    # backward() from a forgotten id ends the call and changes no gradient.
    check_raises(a.backward, Aborted)
    np.testing.assert_array_equal(b.grad(), [3.0])
    t = Tensor([1.0])
    t.clear_graph()  # the static method through an instance


def test_failed_pass_leaves_gradients_unchanged():
    x = Tensor([1.0, -1.0, 2.0], requires_grad=True)
    (x * x).backward()
    before = x.grad()
    # relu of a [3] tensor broadcast into [2, 3]: the relu node's gradient
    # shape check fails and the pass stops.
    y = relu(x.reshape([3, 1])) + Tensor(np.zeros((3, 4), np.float32))
    with pytest.raises(RuntimeError, match="Shape mismatch in relu_backward"):
        y.backward()
    np.testing.assert_array_equal(x.grad(), before)


def test_reshape_then_transpose_is_refused_in_backward():
    # The product by a row-major constant keeps the gradient row-major; the
    # transpose's gradient then reaches the reshape, which refuses it as the
    # forward reshape of a transposed tensor is refused.
    x = Tensor(np.arange(6, dtype=np.float32), requires_grad=True)
    (x * x).backward()
    z = x.reshape([2, 3]).transpose(0, 1) * Tensor(np.arange(6, dtype=np.float32).reshape(3, 2))
    check_raises(z.backward, ValueError, "Error while reshape: ShapeError/IncompatibleLayout: incompatible memory layout")
    np.testing.assert_array_equal(x.grad(), 2 * np.arange(6, dtype=np.float32))
