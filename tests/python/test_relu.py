"""nn.functional.relu: values, recording, gradients and errors."""

import numpy as np
import pytest

from conftest import FLOAT_DTYPES, NP_DTYPE, Tensor, assert_same, bits, check_raises, relu


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
def test_values_are_inputs_or_positive_zero(dtype):
    src = np.array([-1.0, -0.0, 0.0, 2.5, np.nan, np.inf, -np.inf, 1e-40, 3.0e-8]).astype(NP_DTYPE[dtype])
    out = relu(Tensor(src, dtype=dtype)).to_numpy()
    expected = np.where(src > 0, src, np.zeros_like(src))  # NaN and -0 become +0
    assert_same(out, expected)
    assert not np.signbit(out).any()


def test_layout_and_new_object():
    t = Tensor(np.arange(6, dtype=np.float32).reshape(2, 3) + 1).transpose(0, 1)
    r = relu(t)
    assert r is not t and r.strides == t.strides
    assert relu(py_tensor=t).to_numpy().tolist() == r.to_numpy().tolist()


def test_recording_and_gradient():
    x = Tensor([-1.0, 0.0, 2.0, 3.0], requires_grad=True)
    y = relu(x)
    assert y.requires_grad
    y.backward()
    assert_same(x.grad(), np.array([0.0, 0.0, 1.0, 1.0], np.float32))
    c = Tensor([1.0, -1.0])
    assert not relu(c).requires_grad


RELU = "relu()"


@pytest.mark.parametrize(
    "expr, exc, message, notes",
    [
        ("relu()", TypeError, f"{RELU} missing 1 required positional argument: 'py_tensor'", None),
        ("relu(t, t)", TypeError, f"{RELU} takes 1 positional arguments but 2 were given", None),
        ("relu(x=t)", TypeError, f"{RELU} got an unexpected keyword argument 'x'", None),
        ("relu(t, py_tensor=t)", TypeError, f"{RELU} got multiple values for argument 'py_tensor'", None),
        ("relu(3.0)", TypeError, "'float' object is not an instance of 'Tensor'", ["while processing 'py_tensor'"]),
        ("relu(None)", TypeError, "'None' is not an instance of 'Tensor'", ["while processing 'py_tensor'"]),
        ("relu(np.zeros(2))", TypeError, "'ndarray' object is not an instance of 'Tensor'",
         ["while processing 'py_tensor'"]),
        ("relu(m)", TypeError, "Tensor Dtype not supported for this operation: relu", None),
    ],
)
def test_errors(expr, exc, message, notes):
    names = {"relu": relu, "np": np, "t": Tensor([1.0]), "m": Tensor([True], dtype="bool")}
    check_raises(lambda: eval(expr, names), exc, message, notes)
