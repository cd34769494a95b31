"""Gradients of small graphs against central finite differences of the same
graph evaluated in float64 NumPy."""

import numpy as np
import pytest

from conftest import Tensor, relu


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
    y = ops.transpose(ops.reshape(x, [3, 2]), 0, 1)
    return y * c / (ops.reshape(x, [2, 3]) + 5.0)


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
