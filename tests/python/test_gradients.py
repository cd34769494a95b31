"""Gradients of small graphs against central finite differences of the same
graph evaluated in float64 NumPy."""

import numpy as np
import pytest

from conftest import FLOAT_DTYPES, NP_DTYPE, Tensor, assert_same, check_raises, relu


class NumpyOps:
    relu = staticmethod(lambda x: np.maximum(x, 0.0))
    reshape = staticmethod(lambda x, shape: x.reshape(shape))
    transpose = staticmethod(lambda x, a, b: np.swapaxes(x, a, b))


class PexalOps:
    relu = staticmethod(relu)
    reshape = staticmethod(lambda x, shape: x.reshape(shape))
    transpose = staticmethod(lambda x, a, b: x.transpose(a, b))


def arith(ops, a, b):
    return a * b + a / b - 3.0 * a + (b - 0.5) * (b - 0.5) + 2.0 / b


def layer(ops, x, w, bias):
    h = x @ w + bias
    return ops.relu(h) * 2.0 - h / 4.0


def shapes(ops, x, c):
    # Each reshape meets a gradient that a matrix product laid out row-major:
    # a reshape whose gradient comes straight through a transpose fails
    # (test_reshape_then_transpose_fails_in_backward).
    y = ops.reshape(x, [3, 2]) @ c
    return ops.transpose(y, 0, 1) * y / (ops.transpose(c, 0, 1) @ ops.reshape(x, [2, 3]) + 20.0)


def batched(ops, a, b):
    return ops.relu(a @ b - 0.1) @ ops.transpose(b, 1, 2)


def away_from_zero(rng, shape, margin=0.2):
    """Values whose magnitude stays clear of relu's kink and of zero divisors."""
    x = rng.uniform(margin, 2.0, size=shape) * rng.choice([-1.0, 1.0], size=shape)
    return x


# name, graph, parameter shapes, and the shape of each parameter's gradient:
# gradients are not summed over broadcast axes, so a broadcast parameter gets
# the shape of the operation it was broadcast in (layer's bias meets x @ w).
CASES = [
    ("arith", arith, [(2, 3), (2, 3)], [(2, 3), (2, 3)]),
    ("layer", layer, [(4, 3), (3, 5), (5,)], [(4, 3), (3, 5), (4, 5)]),
    ("shapes", shapes, [(6,), (2, 3)], [(6,), (2, 3)]),
    ("batched", batched, [(2, 3, 4), (2, 4, 3)], [(2, 3, 4), (2, 4, 3)]),
]


def sum_to(g, shape):
    """A gradient of a broadcast shape summed over the axes that broadcasting
    added or stretched, back to `shape`: the derivative of each element."""
    lead = g.ndim - len(shape)
    stretched = tuple(lead + d for d, n in enumerate(shape) if n == 1 and g.shape[lead + d] != 1)
    return g.sum(axis=tuple(range(lead)) + stretched).reshape(shape)


def finite_difference(fn, params, i, h=1e-6):
    """d sum(fn(params)) / d params[i], element by element, in float64."""
    grad = np.zeros_like(params[i])
    flat = params[i].reshape(-1)
    for k in range(flat.size):
        old = flat[k]
        flat[k] = old + h
        up = fn(NumpyOps, *params).sum()
        flat[k] = old - h
        down = fn(NumpyOps, *params).sum()
        flat[k] = old
        grad.reshape(-1)[k] = (up - down) / (2 * h)
    return grad


@pytest.mark.parametrize("name, fn, param_shapes, grad_shapes", CASES, ids=[c[0] for c in CASES])
def test_gradients_match_finite_differences(name, fn, param_shapes, grad_shapes):
    rng = np.random.default_rng(11)
    params = [away_from_zero(rng, s).astype(np.float32).astype(np.float64) for s in param_shapes]
    tensors = [Tensor(p, requires_grad=True) for p in params]
    out = fn(PexalOps, *tensors)
    np.testing.assert_allclose(out.to_numpy(), fn(NumpyOps, *params), rtol=1e-5, atol=1e-5)
    out.backward()
    for i, (p, t, grad_shape) in enumerate(zip(params, tensors, grad_shapes)):
        g = t.grad()
        assert g.dtype == np.float32
        assert g.shape == grad_shape, f"parameter {i}"
        expected = finite_difference(fn, params, i)
        np.testing.assert_allclose(sum_to(g, p.shape), expected, rtol=2e-4, atol=2e-4, err_msg=f"parameter {i}")


def test_broadcast_operand_gets_the_broadcast_shape():
    bias = Tensor([1.0, 2.0, 3.0], requires_grad=True)
    x = Tensor(np.ones((4, 3), np.float32), requires_grad=True)
    (x + bias).backward()
    assert bias.grad().shape == (4, 3)


def test_shared_subexpressions_accumulate():
    x = Tensor([1.5, -2.0, 3.0], requires_grad=True)
    y = x * x + x  # x used three times
    y.backward()
    np.testing.assert_array_equal(x.grad(), 2 * np.float32([1.5, -2.0, 3.0]) + 1)
    z = x + x
    z.backward()
    np.testing.assert_array_equal(x.grad(), [2.0, 2.0, 2.0])


# ------------------------------------------------- reshape and transpose
# No backward step brings a gradient into row-major order, so a reshape whose
# incoming gradient went through a transpose over two axes longer than 1
# fails as the forward reshape of a transposed tensor does, and the failed
# pass writes no gradient back.

LAYOUT = "Error while reshape: ShapeError/IncompatibleLayout: incompatible memory layout"

# (name, shape of x, the graph of x)
REFUSED_RESHAPE_GRADIENTS = [
    ("reshape_then_transpose", (6,), lambda x: x.reshape([2, 3]).transpose(0, 1)),
    # scalar steps keep the transposed gradient's layout
    ("through_scalar_steps", (6,), lambda x: (x.reshape([2, 3]).transpose(0, 1) * 2.0 + 1.0) / 4.0),
    ("three_axes", (4, 6), lambda x: x.reshape([2, 3, 4]).transpose(0, 2)),
    ("inner_axes", (2, 12), lambda x: x.reshape([2, 3, 4]).transpose(1, 2)),
]


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize("name, x_shape, graph", REFUSED_RESHAPE_GRADIENTS,
                         ids=[c[0] for c in REFUSED_RESHAPE_GRADIENTS])
def test_reshape_then_transpose_fails_in_backward(name, x_shape, graph, dtype):
    x = Tensor(np.arange(1, np.prod(x_shape) + 1, dtype=np.float32).reshape(x_shape), dtype=dtype,
               requires_grad=True)
    (x * 3.0).backward()
    earlier = np.full(x_shape, 3.0).astype(NP_DTYPE[dtype])
    assert_same(x.grad(), earlier)
    root = graph(x)
    check_raises(root.backward, ValueError, LAYOUT)
    assert_same(x.grad(), earlier)
    assert root.grad() is None  # not even the seed was written back


def test_transpose_then_reshape_fails_forward():
    x = Tensor(np.arange(6, dtype=np.float32).reshape(2, 3), requires_grad=True)
    check_raises(lambda: x.transpose(0, 1).reshape([6]), ValueError, LAYOUT)
    check_raises(lambda: x.transpose(0, 1).reshape([3, 2]), ValueError, LAYOUT)


# Each graph routes a weight w back to x: with z = graph(x) * w, x's gradient
# is `inverse(w, x)`. (name, shape of x, graph, shape of w, inverse in NumPy)
ROUTED_GRADIENTS = [
    ("reshape", (2, 3), lambda x: x.reshape([3, 2]), (3, 2), lambda w, x: w.reshape(2, 3)),
    ("reshape_twice", (2, 6), lambda x: x.reshape([3, 4]).reshape([4, 3]), (4, 3), lambda w, x: w.reshape(2, 6)),
    ("transpose", (2, 3, 4), lambda x: x.transpose(0, 2), (4, 3, 2), lambda w, x: np.swapaxes(w, 0, 2)),
    ("transpose_twice", (2, 3), lambda x: x.transpose(0, 1).transpose(1, 0), (2, 3), lambda w, x: w),
    # the transpose meets an axis of length 1, so its gradient stays row-major
    ("reshape_then_transpose_of_a_unit_axis", (3,), lambda x: x.reshape([3, 1]).transpose(0, 1), (1, 3),
     lambda w, x: w.reshape(3)),
    # a product, or relu's gradient of a row-major input, lays the transposed
    # gradient out row-major before it reaches the reshape
    ("reshape_product_transpose", (6,),
     lambda x: (x.reshape([2, 3]) @ Tensor(np.eye(3, dtype=np.float32))).transpose(0, 1), (3, 2),
     lambda w, x: w.T.reshape(6)),
    ("reshape_relu_transpose", (3, 2), lambda x: relu(x.reshape([2, 3])).transpose(1, 0), (3, 2),
     lambda w, x: np.where(x.reshape(2, 3) > 0, w.T, 0).reshape(3, 2)),
]


@pytest.mark.parametrize("name, x_shape, graph, w_shape, inverse", ROUTED_GRADIENTS,
                         ids=[c[0] for c in ROUTED_GRADIENTS])
def test_reshape_and_transpose_gradients_match_numpy(name, x_shape, graph, w_shape, inverse):
    rng = np.random.default_rng(2)
    xv = rng.standard_normal(x_shape).astype(np.float32)
    wv = rng.standard_normal(w_shape).astype(np.float32)
    x = Tensor(xv, requires_grad=True)
    (graph(x) * Tensor(wv)).backward()
    g = x.grad()
    assert g.shape == x_shape and g.dtype == np.float32
    np.testing.assert_array_equal(g, inverse(wv, xv))
