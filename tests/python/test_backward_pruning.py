"""Gradients that no caller can read are not computed: a constant operand
(and a tensor recorded before clear_graph) enters a recorded operation as a
fresh leaf that no tensor holds. The gradients that grad() returns are those
of the same graph with every operand requiring gradients, bit for bit, and a
pass fails exactly where, and as, that graph's pass fails."""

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
    # relu's gradient of its row-major input lays the transposed gradient out
    # row-major before it reaches the reshape
    ("scalars_relu_reshape_transpose", (4, 3), (3, 4),
     lambda x, c: ((relu((x @ c - 0.5).reshape([2, 8])).transpose(0, 1) / 3.0) * -1.5 + 0.25) * 2.0),
    ("layer_weight_used_twice", (6, 5), (5, 4), lambda x, c: relu(x @ c + 1.0) @ c.transpose(0, 1)),
]


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize("name,x_shape,c_shape,graph", CASES, ids=[c[0] for c in CASES])
def test_gradients_equal_those_of_an_all_leaf_graph(name, x_shape, c_shape, graph, dtype):
    rng = np.random.default_rng(7)
    xv, cv = values(rng, x_shape, dtype), values(rng, c_shape, dtype)

    Tensor.clear_graph()
    x = Tensor(xv, dtype=dtype, requires_grad=True)
    out = graph(x, Tensor(cv, dtype=dtype))
    out.backward()
    got, got_out = x.grad(), out.grad()
    assert got.dtype == NP_DTYPE[dtype]

    Tensor.clear_graph()
    x2 = Tensor(xv, dtype=dtype, requires_grad=True)
    out2 = graph(x2, Tensor(cv, dtype=dtype, requires_grad=True))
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


# ------------------------------------------------------------------ failures
# A gradient that nobody can read is not computed, but its computation's tests
# still run in their turn: a pass fails exactly where, and with the class and
# message with which, the same pass fails when every constant is a leaf.
#
# Operands besides x: ("c", shape) is a constant, ("s", shape) a tensor made
# with requires_grad before clear_graph (it enters the graph as a fresh leaf
# too; relu, reshape and transpose of a constant record nothing, so their
# unreadable gradients come from such tensors). Each graph returns the tensors
# whose gradients a caller can read, the root last.

RELU_SHAPE = "Shape mismatch in relu_backward: grad {} vs input {}"
INNER = "Matrix inner dimensions mismatch for matmul: {} vs {}"
COUNT = "Error while reshape: ShapeError/IncompatibleShape: incompatible shapes"
LAYOUT = "Error while reshape: ShapeError/IncompatibleLayout: incompatible memory layout"

FAILURE_CASES = [
    # relu of a stale tensor whose result is broadcast later
    ("relu_broadcast_later", (2, 3), [("s", (3,))], lambda x, s: (relu(s) + x,),
     (RuntimeError, RELU_SHAPE.format("[2, 3]", "[3]"))),
    ("relu_same_shape", (2, 3), [("s", (2, 3))], lambda x, s: (relu(s) * x,), None),
    # a reshaped stale tensor whose gradient holds more elements
    ("reshape_broadcast_later", (3, 4), [("s", (3,))], lambda x, s: (s.reshape([3, 1]) + x,),
     (ValueError, COUNT)),
    ("reshape_same_count", (2, 3), [("s", (6,))], lambda x, s: (s.reshape([2, 3]) * x,), None),
    # a reshaped stale tensor transposed later: its gradient is not row-major
    ("reshape_then_transpose", (3, 2), [("s", (6,))], lambda x, s: (s.reshape([2, 3]).transpose(0, 1) * x,),
     (ValueError, LAYOUT)),
    ("transpose", (3, 2), [("s", (2, 3))], lambda x, s: (s.transpose(0, 1) * x,), None),
    ("transpose_broadcast_later", (4, 3, 2), [("s", (2, 3))], lambda x, s: (s.transpose(0, 1) + x,), None),
    # matrix products broadcast later: g @ b^T is tested before a^T @ g
    ("matmul_constant_left_last_axis", (3, 1), [("c", (2, 3)), ("c", (2, 5))],
     lambda x, c, d: (c @ x + d,), (RuntimeError, INNER.format(5, 1))),
    ("matmul_constant_right_row_axis", (1, 3), [("c", (3, 1)), ("c", (5, 1))],
     lambda x, c, d: (x @ c + d,), (RuntimeError, INNER.format(1, 5))),
    ("matmul_constant_left_both_fail", (3, 1), [("c", (1, 3)), ("c", (5, 5))],
     lambda x, c, d: (c @ x + d,), (RuntimeError, INNER.format(5, 1))),
    ("matmul_constant_right_both_fail", (1, 3), [("c", (3, 1)), ("c", (5, 5))],
     lambda x, c, d: (x @ c + d,), (RuntimeError, INNER.format(5, 1))),
    ("matmul_stale_and_constant", (2, 5), [("s", (2, 3)), ("c", (3, 1))],
     lambda x, s, c: (s @ c + x,), (RuntimeError, INNER.format(5, 1))),
    ("matmul_constant_left_batch", (2, 4, 5), [("c", (3, 4))], lambda x, c: (c @ x,), None),
    ("matmul_constant_right_broadcast_later", (3, 4), [("c", (4, 2)), ("c", (5, 1, 2))],
     lambda x, c, d: (x @ c + d,), None),
    # products and quotients with either side constant, or neither readable
    ("mul_constant_left", (2, 3), [("c", (3,))], lambda x, c: (c * x,), None),
    ("mul_constant_right_broadcast_later", (3, 1), [("c", (1, 4)), ("c", (2, 3, 4))],
     lambda x, c, d: (x * c + d,), None),
    ("div_constant_left", (4, 1), [("c", (2, 1, 3))], lambda x, c: (c / x,), None),
    ("div_constant_right_broadcast_later", (3,), [("c", (2, 3)), ("c", (4, 2, 3))],
     lambda x, c, d: (x / c + d,), None),
    ("mul_and_div_stale_and_constant", (2, 3), [("s", (2, 3)), ("c", (3,))],
     lambda x, s, c: (s * c / c + x,), None),
]


def make_operands(specs, dtype, all_leaves, rng):
    """The other operands: as the specs say, or each a fresh requires_grad leaf."""
    data = [values(rng, shape, dtype) for _, shape in specs]
    made = [Tensor(v, dtype=dtype, requires_grad=kind == "s" and not all_leaves) for (kind, _), v in zip(specs, data)]
    Tensor.clear_graph()
    if all_leaves:
        made = [Tensor(v, dtype=dtype, requires_grad=True) for v in data]
    return made


def run_pass(x_shape, specs, graph, dtype, all_leaves):
    """One pass after an earlier one; gives the pass's exception (or None), and
    the readable gradients afterwards."""
    rng = np.random.default_rng(5)
    xv = values(rng, x_shape, dtype)
    others = make_operands(specs, dtype, all_leaves, rng)
    x = Tensor(xv, dtype=dtype, requires_grad=True)
    (x * 2.0).backward()
    readable = graph(x, *others)
    try:
        readable[-1].backward()
        error = None
    except Exception as e:  # noqa: BLE001 - the exception itself is compared
        error = e
    return error, [t.grad() for t in (x, *readable)]


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize("name,x_shape,specs,graph,expected", FAILURE_CASES, ids=[c[0] for c in FAILURE_CASES])
def test_a_pass_fails_as_the_all_leaf_pass_fails(name, x_shape, specs, graph, expected, dtype):
    error, grads = run_pass(x_shape, specs, graph, dtype, all_leaves=False)
    leaf_error, leaf_grads = run_pass(x_shape, specs, graph, dtype, all_leaves=True)

    if expected is None:
        assert error is None and leaf_error is None, (error, leaf_error)
        for got, want in zip(grads, leaf_grads):
            same_bits(got, want)
        return
    for e in (error, leaf_error):
        assert type(e) is expected[0], repr(e)
        assert str(e) == expected[1]
    # The failed pass wrote nothing back: x keeps the earlier pass's gradient.
    assert all(g is None for g in grads[1:])
    same_bits(grads[0], np.full(x_shape, 2.0, NP_DTYPE[dtype]))
    same_bits(leaf_grads[0], grads[0])


def test_a_constant_operand_of_a_product_and_of_relu():
    """A product with a constant left operand, broadcast later, fails in the
    gradient of that constant. relu of a tensor that does not require
    gradients records nothing, so `relu(c) + x` has no relu node and its pass
    succeeds, with every gradient computed or not; the relu message comes from
    a relu of a tensor recorded before clear_graph."""
    a = Tensor(np.ones((2, 3), np.float32))
    w = Tensor(np.ones((3, 1), np.float32), requires_grad=True)
    out = a @ w + Tensor(np.ones((2, 5), np.float32))
    check_raises(out.backward, RuntimeError, "Matrix inner dimensions mismatch for matmul: 5 vs 1")
    assert w.grad() is None

    c = Tensor([1.0, 2.0, 3.0])
    x = Tensor(np.ones((2, 3), np.float32), requires_grad=True)
    (relu(c) + x).backward()
    same_bits(x.grad(), np.ones((2, 3), np.float32))

    stale = Tensor([1.0, 2.0, 3.0], requires_grad=True)
    Tensor.clear_graph()
    x = Tensor(np.ones((2, 3), np.float32), requires_grad=True)
    out = relu(stale) + x
    check_raises(out.backward, RuntimeError, "Shape mismatch in relu_backward: grad [2, 3] vs input [3]")
    assert x.grad() is None
