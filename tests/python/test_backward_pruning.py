"""Gradients that no caller can read are not computed: a constant operand
(and a tensor recorded before clear_graph) enters a recorded operation as a
fresh leaf that no tensor holds. The gradients that grad() returns are those
of the same graph with every operand requiring gradients, bit for bit."""

import numpy as np
import pytest

from conftest import FLOAT_DTYPES, NP_DTYPE, Tensor, check_raises, relu


def values(rng, shape, dtype):
    v = rng.uniform(0.5, 2.0, size=shape) * rng.choice([-1.0, 1.0], size=shape)
    return v.astype(NP_DTYPE[dtype])


def same_bits(got, want):
    assert got.shape == want.shape and got.dtype == want.dtype
    width = {2: np.uint16, 4: np.uint32}[got.dtype.itemsize]
    np.testing.assert_array_equal(got.view(width), want.view(width))


# (name, shape of x, shape of the other operand, the graph of x and it)
CASES = [
    ("add", (3, 4), (4,), lambda x, c: x + c),
    ("add_constant_left", (3, 1), (2, 3, 4), lambda x, c: c + x),
    ("sub", (3, 4), (3, 4), lambda x, c: x - c),
    ("sub_constant_left", (4,), (3, 4), lambda x, c: c - x),
    ("mul", (4, 1), (3,), lambda x, c: x * c),
    ("mul_constant_left", (3, 4), (3, 4), lambda x, c: c * x),
    ("div", (2, 1, 3), (4, 1), lambda x, c: x / c),
    ("div_constant_left", (4, 1), (2, 1, 3), lambda x, c: c / x),
    ("matmul", (5, 7), (7, 6), lambda x, c: x @ c),
    ("matmul_constant_left", (7, 6), (5, 7), lambda x, c: c @ x),
    ("matmul_batch", (2, 1, 3, 4), (5, 4, 2), lambda x, c: x @ c),
    ("scalars_relu_reshape_transpose", (4, 3), (3, 4),
     lambda x, c: ((relu(x @ c - 0.5).reshape([2, 8]).transpose(0, 1) / 3.0) * -1.5 + 0.25) * 2.0),
    ("layer_weight_used_twice", (6, 5), (5, 4), lambda x, c: relu(x @ c + 1.0) @ c.transpose(0, 1)),
]


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize("name,x_shape,c_shape,graph", CASES, ids=[c[0] for c in CASES])
def test_gradients_equal_those_of_an_all_leaf_graph(name, x_shape, c_shape, graph, dtype):
    rng = np.random.default_rng(7)
    xv, cv = values(rng, x_shape, dtype), values(rng, c_shape, dtype)

    Tensor.clear_graph()
    x = Tensor(xv, requires_grad=True)
    out = graph(x, Tensor(cv))
    out.backward()
    got, got_out = x.grad(), out.grad()

    Tensor.clear_graph()
    x2 = Tensor(xv, requires_grad=True)
    out2 = graph(x2, Tensor(cv, requires_grad=True))
    out2.backward()
    same_bits(got, x2.grad())
    same_bits(got_out, out2.grad())


def test_matmul_gradient_of_a_constant_input_layer_matches_numpy():
    rng = np.random.default_rng(3)
    xv = rng.standard_normal((8, 5)).astype(np.float32)
    wv = rng.standard_normal((5, 3)).astype(np.float32)
    Tensor.clear_graph()
    w = Tensor(wv, requires_grad=True)
    (Tensor(xv) @ w).backward()
    np.testing.assert_allclose(w.grad(), xv.T @ np.ones((8, 3), np.float32), rtol=1e-6)


def test_a_pass_no_longer_fails_for_the_gradient_of_a_constant():
    """The constant's gradient ones([2, 5]) @ c^T cannot be formed (5 vs 1),
    but nobody can read it; x's gradient c^T @ ones([2, 5]) can."""
    Tensor.clear_graph()
    c = np.arange(1, 7, dtype=np.float32).reshape(2, 3)
    x = Tensor(np.ones((3, 1), np.float32), requires_grad=True)
    out = Tensor(c) @ x + Tensor(np.ones((2, 5), np.float32))
    out.backward()
    np.testing.assert_array_equal(x.grad(), c.T @ np.ones((2, 5), np.float32))


def test_a_pass_still_fails_for_a_readable_gradient():
    Tensor.clear_graph()
    x = Tensor(np.ones((3, 1), np.float32), requires_grad=True)
    (x * 2.0).backward()
    before = x.grad()
    out = Tensor(np.ones((1, 3), np.float32)) @ x + Tensor(np.ones((5, 5), np.float32))
    check_raises(out.backward, RuntimeError, "Matrix inner dimensions mismatch for matmul: 1 vs 5")
    same_bits(x.grad(), before)


def test_a_stale_operand_takes_no_gradient():
    """After clear_graph a tensor enters as a fresh leaf: its grad() stays None
    and a shape error of its gradient no longer fails the pass."""
    Tensor.clear_graph()
    s = Tensor(np.array([[1.0], [-2.0], [3.0]], np.float32), requires_grad=True)
    Tensor.clear_graph()
    w = Tensor(np.full((3, 4), 2.0, np.float32), requires_grad=True)
    out = relu(s) * w
    out.backward()
    np.testing.assert_array_equal(w.grad(), np.repeat(np.array([[1.0], [0.0], [3.0]], np.float32), 4, axis=1))
    assert s.grad() is None
