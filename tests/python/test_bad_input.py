"""Wrong and extreme input from Python: each ends in its exception with its
exact message, in NumPy's own error, or in a correct result; never a crash."""

import numpy as np
import pytest

from conftest import Aborted, Tensor, check_raises, relu, run_python

NAMES = {
    "np": np, "Tensor": Tensor, "relu": relu,
    "t": Tensor([[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]),
    "s": Tensor(3.0),  # no axes
    "e": Tensor(np.zeros((0, 3), np.float32)),  # no elements
    "big_col": Tensor(np.zeros((2**20, 1), np.float32)),
    "big_row": Tensor(np.zeros((1, 2**20), np.float32)),
    "deep": Tensor(np.zeros((1,) * 33, np.float32)),
}


@pytest.mark.parametrize(
    "expr, exc, message, notes",
    [
        # Data NumPy cannot take: its own exception, unchanged.
        ("Tensor([[1, 2], [3]])", ValueError, None, None),
        ("Tensor([object()])", TypeError, None, None),
        ("Tensor({'a': 1})", TypeError, None, None),
        ("Tensor(['x'])", ValueError, None, None),
        ("Tensor(np.zeros((1,) * 65))", ValueError, None, None),
        ("Tensor([1, 2], dtype='bool', requires_grad='yes')", TypeError, "'str' object is not an instance of 'bool'",
         ["while processing 'requires_grad'"]),
        ("Tensor([1], dtype=3)", TypeError, None, None),  # numpy.dtype(3) fails
        ("Tensor([1], dtype=object)", ValueError, "Unsupported or invalid data type: 'object'", None),
        # Shapes and axes.
        ("t.reshape([2**40])", ValueError, "Error while reshape: ShapeError/IncompatibleShape: incompatible shapes", None),
        ("t.reshape([-1])", OverflowError, None, ["while processing 'shape'"]),
        ("t.transpose(2**64, 0)", OverflowError, None, ["while processing 'dim0'"]),
        ("t.transpose(2, 0)", Aborted, None, None),
        ("s.transpose(0, 0)", Aborted, None, None),
        ("s @ s", RuntimeError, "Matmul requires at least 2D tensors. A: 0D, B: 0D", None),
        ("e @ t", RuntimeError, "Matrix inner dimensions mismatch for matmul: 3 vs 2", None),
        ("t + e", RuntimeError, "Shape mismatch: cannot broadcast [2, 3] and [0, 3]", None),
        ("deep.to_numpy()", Aborted, None, None),
        # Results too large to allocate.
        ("big_col + big_row", MemoryError, None, None),
        ("big_col @ big_row", MemoryError, None, None),
        ("big_col < big_row", MemoryError, None, None),
    ],
)
def test_bad_input_table(expr, exc, message, notes):
    check_raises(lambda: eval(expr, dict(NAMES)), exc, message, notes)


@pytest.mark.parametrize(
    "expr, shape, values",
    [
        ("s + t", [2, 3], [[4.0, 5.0, 6.0], [7.0, 8.0, 9.0]]),
        ("s * 2.0", [], 6.0),
        ("s.reshape([1, 1])", [1, 1], [[3.0]]),
        ("e + 1.0", [0, 3], np.zeros((0, 3))),
        ("e @ Tensor(np.zeros((3, 2), np.float32))", [0, 2], np.zeros((0, 2))),
        ("Tensor(np.zeros((2, 0), np.float32)) @ Tensor(np.zeros((0, 3), np.float32))", [2, 3], np.zeros((2, 3))),
        ("relu(e)", [0, 3], np.zeros((0, 3))),
        ("e.reshape([3, 0, 7])", [3, 0, 7], np.zeros((3, 0, 7))),
        ("(deep + deep).reshape([1])", [1], [0.0]),
        ("Tensor([np.nan, np.inf, -np.inf]) * 0.0", [3], [np.nan, np.nan, np.nan]),
        ("Tensor([np.inf, -np.inf]) - Tensor([np.inf, np.inf])", [2], [np.nan, -np.inf]),
    ],
)
def test_edge_shapes_and_values_compute(expr, shape, values):
    out = eval(expr, dict(NAMES))
    assert out.shape == shape
    np.testing.assert_array_equal(out.to_numpy(), np.asarray(values, dtype=np.float32))


def test_empty_tensor_backward():
    x = Tensor(np.zeros((0, 2), np.float32), requires_grad=True)
    (x * 2.0 + x).backward()
    assert x.grad().shape == (0, 2)


def test_failed_allocation_leaves_the_module_usable():
    with pytest.raises(MemoryError):
        NAMES["big_col"] + NAMES["big_row"]
    assert (Tensor([1.0]) + 1.0).to_numpy().tolist() == [2.0]


DEEP = """
import pexal_core as p
n = 100_000
t = p.Tensor([2.0], requires_grad=True).reshape([1] * n)
m = p.Tensor([True], dtype="bool").reshape([1] * n)
relu = p.nn.functional.relu
"""


def run_child(code):
    """Runs code in a fresh interpreter: a crash ends only the child."""
    result = run_python(DEEP + code)
    assert result.returncode == 0 and result.stdout.strip() == "ok", (result.returncode, result.stderr[-2000:])


def test_a_hundred_thousand_axes_never_crash():
    run_child("""
results = [relu(t), m & m, ~m, t < t, t < 0.5, 2 / t, t.zeros_like(), t.transpose(0, n - 1)]
y = relu(t * t) / t - 1.0
y.backward()
assert all(r.ndim == n for r in results) and y.ndim == n
try:
    t.grad()  # a row-major export of more than 32 axes is refused
except BaseException as err:
    assert type(err).__name__ == "AbortedCall"
print("ok")
""")


def test_a_hundred_thousand_axes_matmul_never_crashes():
    run_child("""
y = (t @ t) * t
y.backward()
assert y.ndim == n
print("ok")
""")
