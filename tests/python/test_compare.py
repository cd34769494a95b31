"""Comparison operators: element-wise results against NumPy, the number
forms, != as the negation of the truth of ==, and the errors."""

import operator

import numpy as np
import pytest

from conftest import FLOAT_DTYPES, NP_DTYPE, Tensor, assert_same, check_raises, scalar_operand

CMP = {"<": operator.lt, "<=": operator.le, "==": operator.eq, ">": operator.gt, ">=": operator.ge}
VALUES = [0.0, -0.0, 1.0, -1.0, 2.5, np.inf, -np.inf, np.nan, 1e-40, 65504.0, 3e38, 1e-8]


@pytest.mark.parametrize("dtype", FLOAT_DTYPES + ["bool"])
@pytest.mark.parametrize("op", list(CMP))
def test_tensor_tensor(dtype, op):
    with np.errstate(over="ignore"):
        a = np.array(VALUES).astype(NP_DTYPE[dtype])
    b = np.roll(a, 3)
    col = a.reshape(-1, 1)
    for x, y in ((a, b), (col, b), (a, a)):
        got = CMP[op](Tensor(x, dtype=dtype), Tensor(y, dtype=dtype))
        # NumPy compares the 16-bit types by value, as IEEE 754 does.
        assert_same(got.to_numpy(), CMP[op](x.astype(np.float64), y.astype(np.float64)))
        assert got.dtype == "bool" and not got.requires_grad


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize("op", list(CMP))
@pytest.mark.parametrize("x", [2, 2.5, True, np.float32(1), 1e-8, 1e39, -0.0, float("nan"), 65520.0], ids=repr)
def test_tensor_number(dtype, op, x):
    with np.errstate(over="ignore"):
        a = np.array(VALUES).astype(NP_DTYPE[dtype])
    t = Tensor(a, dtype=dtype)
    s = scalar_operand(x, dtype)
    expected = CMP[op](a.astype(np.float64), s)
    assert_same(CMP[op](t, x).to_numpy(), expected)
    # The number on the left: the interpreter swaps the operator.
    assert_same(CMP[op](x, t).to_numpy(), CMP[op](s, a.astype(np.float64)))


def test_number_results_keep_a_transposed_layout():
    t = Tensor(np.arange(6, dtype=np.float32).reshape(2, 3)).transpose(0, 1)
    r = t < 2.5
    assert r.strides == t.strides
    assert_same(r.to_numpy(), np.arange(6).reshape(2, 3).T < 2.5)


def _transposed():
    return Tensor(np.arange(6, dtype=np.float32).reshape(2, 3)).transpose(0, 1)


def _row_major(*shape):
    return Tensor(np.arange(np.prod(shape), dtype=np.float32).reshape(shape) % 4)


@pytest.mark.parametrize(
    "make_left, make_right, strides",
    [
        (lambda: _row_major(3, 2), lambda: _row_major(3, 2), [2, 1]),
        (_transposed, _transposed, [1, 3]),
        (_transposed, lambda: _row_major(3, 2), [2, 1]),
        (_transposed, lambda: Tensor(2.0), [1, 3]),
        (_transposed, lambda: Tensor([2.0]), [1, 3]),
        (_transposed, lambda: _row_major(2), [1, 3]),
        (lambda: _row_major(1, 3), lambda: _row_major(3, 1), [3, 1]),
    ],
)
def test_result_takes_the_memory_order_the_operands_favour(make_left, make_right, strides):
    left, right = make_left(), make_right()
    got = left < right
    assert got.strides == strides
    assert_same(got.to_numpy(), left.to_numpy() < right.to_numpy())


def test_reflected_methods():
    t = Tensor([1.0, 2.0, 3.0])
    assert_same(t.__rgt__(2.0).to_numpy(), (t < 2.0).to_numpy())
    assert_same(t.__rlt__(2.0).to_numpy(), (t > 2.0).to_numpy())
    assert_same(t.__req__(other=2.0).to_numpy(), (t == 2.0).to_numpy())


def test_not_equal_is_a_python_bool():
    t = Tensor([1.0, float("nan")])
    u = Tensor([2.0, 3.0])
    assert (t != u) is False and (t != 1.0) is False and (t != t) is False
    assert (t != float("nan")) is False
    assert (t != "a") is True and (t != None) is True  # noqa: E711
    assert (t == "a") is False and (t == None) is False  # noqa: E711
    assert (t == 10**400) is False
    assert bool(t == u) and (t in [u])
    assert (t == t).to_numpy().tolist() == [True, False]
    assert (t == float("nan")).to_numpy().tolist() == [False, False]


def test_comparisons_never_record():
    a = Tensor([1.0, 2.0], requires_grad=True)
    r = a < a
    assert not r.requires_grad
    check_raises(r.backward, ValueError, "backward() called on tensor that does not require grad")


@pytest.mark.parametrize(
    "expr, exc, message, notes",
    [
        ("t < 'a'", TypeError, None, None),
        ("t < 10**400", TypeError, None, None),
        ("a == h", RuntimeError, "Tensor device or dtype mismatch for element-wise == operation.", None),
        ("a != h", RuntimeError, "Tensor device or dtype mismatch for element-wise == operation.", None),
        ("a >= h", RuntimeError, "Tensor device or dtype mismatch for element-wise >= operation.", None),
        ("m == 1.0", RuntimeError, "Tensor device or dtype mismatch for scalar == operation.", None),
        ("2 < m", RuntimeError, "Tensor device or dtype mismatch for scalar > operation.", None),
        ("m <= 0", RuntimeError, "Tensor device or dtype mismatch for scalar <= operation.", None),
        ("Tensor([1.0, 2.0]) < Tensor([1.0, 2.0, 3.0])", RuntimeError,
         "Shape mismatch: cannot broadcast [2] and [3]", None),
        # The element types are compared before the shapes.
        ("Tensor([1.0, 2.0]) == Tensor([1.0, 2.0, 3.0], dtype='f16')", RuntimeError,
         "Tensor device or dtype mismatch for element-wise == operation.", None),
        ("m > Tensor([1.0])", RuntimeError, "Tensor device or dtype mismatch for element-wise > operation.", None),
        ("Tensor(np.zeros((2, 3))) <= Tensor([1.0, 2.0])", RuntimeError,
         "Shape mismatch: cannot broadcast [2, 3] and [2]", None),
        ("Tensor([1.0, 2.0]) <= Tensor(np.zeros((2, 3)))", RuntimeError,
         "Shape mismatch: cannot broadcast [2] and [2, 3]", None),
        ("Tensor(np.zeros(0)) == Tensor([1.0, 2.0])", RuntimeError, "Shape mismatch: cannot broadcast [0] and [2]", None),
        ("Tensor(np.zeros((65536, 65536, 65536, 1, 0))) < Tensor(np.zeros((65536, 0)))", RuntimeError,
         "Broadcast failed for A: [65536, 65536, 65536, 1, 0] -> [65536, 65536, 65536, 65536, 0]", None),
        ("t.__req__('a')", TypeError, None, ["while processing 'other'"]),
        ("t.__req__(t)", TypeError, None, ["while processing 'other'"]),
        ("t.__rgt__(10**400)", OverflowError, None, ["while processing 'other'"]),
        ("t.__rlt__()", TypeError, "Tensor.__rlt__() missing 1 required positional argument: 'other'", None),
        ("t.__req__(1, 2)", TypeError, "Tensor.__req__() takes 1 positional arguments but 2 were given", None),
        ("t.__rgt__(x=1)", TypeError, "Tensor.__rgt__() got an unexpected keyword argument 'x'", None),
        ("m.__req__(1.0)", RuntimeError, "Tensor device or dtype mismatch for scalar == operation.", None),
    ],
)
def test_comparison_errors(expr, exc, message, notes):
    names = {"np": np, "Tensor": Tensor, "t": Tensor([1.0, 2.0]), "a": Tensor([1.0]), "h": Tensor([1.0], dtype="f16"),
             "m": Tensor([True], dtype="bool")}
    check_raises(lambda: eval(expr, names), exc, message, notes)


def test_two_bool_tensors_compare():
    m = Tensor([True, False], dtype="bool")
    n = Tensor([True, True], dtype="bool")
    assert (m == n).to_numpy().tolist() == [True, False]
    assert (m < n).to_numpy().tolist() == [False, True]
