"""Trains a small two-layer network with pexal on a synthetic regression task.

The network is relu(x @ w1 + b1) @ w2 + b2 with a mean squared error loss
built from tensor operators. Each step records the forward pass on the
calling thread's tape, runs backward(), reads the gradients with grad(),
rebuilds the weight tensors with a plain gradient step, and empties the tape
with clear_graph(). The loss is printed as it falls; the script exits with
status 1 if it does not fall.
"""

import sys

import numpy as np

import pexal_core
from pexal_core import Tensor

# The submodules are attributes of the module, not importable packages.
relu = pexal_core.nn.functional.relu

SAMPLES, FEATURES, HIDDEN = 512, 8, 64
EPOCHS, LEARNING_RATE = 300, 0.05


def make_data(seed=0):
    """Inputs and a smooth nonlinear target of them, plus a little noise."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((SAMPLES, FEATURES)).astype(np.float32)
    mix = (rng.standard_normal((FEATURES, 1)) / np.sqrt(FEATURES)).astype(np.float32)
    y = np.sin(x @ mix) + 0.5 * np.square(x[:, :1]) + 0.05 * rng.standard_normal((SAMPLES, 1))
    return x, y.astype(np.float32)


def init_params(seed=1):
    rng = np.random.default_rng(seed)
    return {
        "w1": (rng.standard_normal((FEATURES, HIDDEN)) * np.sqrt(2.0 / FEATURES)).astype(np.float32),
        "b1": np.zeros(HIDDEN, np.float32),
        "w2": (rng.standard_normal((HIDDEN, 1)) * np.sqrt(1.0 / HIDDEN)).astype(np.float32),
        "b2": np.zeros(1, np.float32),
    }


def train_step(params, x, y, lr=LEARNING_RATE):
    """One forward and backward pass and a gradient step; returns the new
    parameters (NumPy arrays) and the loss before the step."""
    w = {name: Tensor(value, requires_grad=True) for name, value in params.items()}
    hidden = relu(x @ w["w1"] + w["b1"])
    pred = hidden @ w["w2"] + w["b2"]
    diff = pred - y
    # backward() starts from ones of the result's shape, so the per-sample
    # terms sum to the mean squared error's gradient.
    per_sample = diff * diff / float(x.shape[0])
    per_sample.backward()
    loss = float(per_sample.to_numpy().sum())

    new = {}
    for name, tensor in w.items():
        grad = tensor.grad()
        # Gradients are not reduced over broadcast axes: a bias added to every
        # row gets one gradient row per sample.
        if grad.shape != params[name].shape:
            grad = grad.reshape((-1,) + params[name].shape).sum(axis=0)
        new[name] = params[name] - np.float32(lr) * grad
    Tensor.clear_graph()
    return new, loss


def main():
    x_data, y_data = make_data()
    x, y = Tensor(x_data), Tensor(y_data)
    params = init_params()
    first = last = None
    for epoch in range(EPOCHS):
        params, loss = train_step(params, x, y)
        first = loss if first is None else first
        last = loss
        if epoch % 25 == 0 or epoch == EPOCHS - 1:
            print(f"epoch {epoch:4d}  loss {loss:.5f}")
    print(f"loss fell from {first:.5f} to {last:.5f}")
    if not last < 0.5 * first:
        print("the loss did not fall", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
