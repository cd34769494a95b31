"""A number divided by a tensor, x / t: element bits and result layout the same
as dividing a tensor filled with x by t, over special values, layouts and sizes
(large results are written by streaming stores)."""

import struct

import numpy as np
import pytest

from conftest import FLOAT_DTYPES, NP_DTYPE, Tensor, assert_same, bits, check_raises

UINT = {"f32": np.uint32, "f16": np.uint16, "bf16": np.uint16}

# Element bit patterns: signed zeros, infinities, quiet and signalling NaNs of
# both signs with payloads, subnormals, extremes and ordinary values.
PATTERNS = {
    "f32": [0x00000000, 0x80000000, 0x7F800000, 0xFF800000, 0x7FC00000, 0xFFC00001, 0x7F800001, 0xFFA00000,
            0x7FD23456, 0x00000001, 0x807FFFFF, 0x00800000, 0x7F7FFFFF, 0xFF7FFFFF, 0x3F800000, 0x40400000,
            0xC0F00000, 0x0DA24260, 0x7149F2CA, 0x3E4CCCCD],
    "f16": [0x0000, 0x8000, 0x7C00, 0xFC00, 0x7E00, 0xFE01, 0x7C01, 0xFD00, 0x7F23, 0x0001, 0x83FF, 0x0400,
            0x7BFF, 0xFBFF, 0x3C00, 0x4200, 0xC780, 0x1400, 0x7000, 0x2E66],
    "bf16": [0x0000, 0x8000, 0x7F80, 0xFF80, 0x7FC0, 0xFFC1, 0x7F81, 0xFFA0, 0x7FD2, 0x0001, 0x807F, 0x0080,
             0x7F7F, 0xFF7F, 0x3F80, 0x4040, 0xC0F0, 0x0DA2, 0x7149, 0x3E4D],
}


def nan_double(bits64):
    return struct.unpack("<d", struct.pack("<Q", bits64))[0]


# The numbers: ordinary, signed zeros, infinities, NaNs (one carrying a sign
# and payload), a binary32 subnormal, beyond the binary32 range, and values
# that round differently in the 16-bit types.
NUMBERS = [2.0, -3.5, 0.0, -0.0, float("inf"), float("-inf"), float("nan"), nan_double(0xFFF4000000000001),
           1e-40, 1e39, 65520.0, 1.0 / 3.0, 7]


def values(dtype, shape, seed):
    """An array of `dtype` holding every special pattern, the rest random bits."""
    rng = np.random.default_rng(seed)
    n = int(np.prod(shape))
    width = UINT[dtype]
    raw = rng.integers(0, np.iinfo(width).max, size=n, dtype=width, endpoint=True)
    specials = np.array(PATTERNS[dtype], dtype=width)
    raw[: min(n, specials.size)] = specials[: min(n, specials.size)]
    return raw.view(NP_DTYPE[dtype]).reshape(shape)


def three_steps(x, t):
    """The definition: a tensor of t's shape filled with x (ones times x),
    divided by t element by element."""
    return (t.ones_like() * x) / t


def check(x, t):
    got = x / t
    want = three_steps(x, t)
    assert (got.shape, got.strides, got.dtype) == (want.shape, want.strides, want.dtype)
    assert not got.requires_grad
    assert_same(got.to_numpy(), want.to_numpy())
    return got


def layouts(dtype, seed):
    """Tensors of each layout a stored array can have."""
    yield "row-major", Tensor(values(dtype, (5, 7), seed), dtype=dtype)
    yield "transposed", Tensor(values(dtype, (5, 7), seed), dtype=dtype).transpose(0, 1)
    yield "permuted 3-d", Tensor(values(dtype, (3, 4, 5), seed), dtype=dtype).transpose(0, 2).transpose(1, 2)
    yield "one long axis transposed", Tensor(values(dtype, (6, 1), seed), dtype=dtype).transpose(0, 1)
    yield "unit axis first transposed", Tensor(values(dtype, (1, 6), seed), dtype=dtype).transpose(0, 1)
    yield "0-d", Tensor(values(dtype, (), seed), dtype=dtype)
    yield "empty", Tensor(values(dtype, (0, 3), seed), dtype=dtype).transpose(0, 1)


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize("x", NUMBERS, ids=repr)
def test_bits_and_layout_match_the_three_steps(dtype, x):
    for _, t in layouts(dtype, 11):
        check(x, t)


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
def test_layouts_of_the_result(dtype):
    got = {name: (x.shape, x.strides) for name, x in ((n, 2.0 / t) for n, t in layouts(dtype, 3))}
    # The two-operand rule with a row-major filled operand: row-major unless
    # both are column-major (one long axis).
    assert got["transposed"] == ([7, 5], [5, 1])
    assert got["permuted 3-d"] == ([5, 3, 4], [12, 4, 1])
    assert got["one long axis transposed"] == ([1, 6], [6, 1])
    assert got["unit axis first transposed"] == ([6, 1], [1, 1])


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize("transposed", [False, True], ids=["row-major", "transposed"])
def test_large_results(dtype, transposed):
    # Past 4 MiB, with an odd row length so rows do not line up with cache lines.
    rows = (4 << 20) // (NP_DTYPE[dtype].itemsize * 1001) + 3
    t = Tensor(values(dtype, (rows, 1001), 5), dtype=dtype)
    if transposed:
        t = t.transpose(0, 1)
    for x in (3.0, float("nan"), -0.0):
        check(x, t)


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
def test_values_against_numpy(dtype):
    a = values(dtype, (64,), 7)
    s = np.float32(2.5).astype(NP_DTYPE[dtype]).astype(np.float32)
    with np.errstate(all="ignore"):
        want = (s / a.astype(np.float32)).astype(NP_DTYPE[dtype])
    got = (2.5 / Tensor(a, dtype=dtype)).to_numpy()
    nan = np.isnan(want.astype(np.float32))
    np.testing.assert_array_equal(np.isnan(got.astype(np.float32)), nan)
    np.testing.assert_array_equal(bits(got)[~nan], bits(want)[~nan])


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
def test_recording_division_is_unchanged(dtype):
    a = values(dtype, (4, 3), 9)
    t = Tensor(a, dtype=dtype, requires_grad=True)
    y = 3.0 / t
    assert y.requires_grad
    y.backward()
    got_value, got_grad = y.to_numpy(), t.grad()
    Tensor.clear_graph()
    t = Tensor(a, dtype=dtype, requires_grad=True)
    want = three_steps(3.0, t)
    want.backward()
    assert_same(got_value, want.to_numpy())
    assert_same(got_grad, t.grad())


def test_bool_fails_in_the_scalar_product():
    b = Tensor([True, False], dtype="bool")
    check_raises(lambda: 2.0 / b, ValueError,
                 "Tensor DType invalid during scalar product. Cannot operate between Bool and scalar.")
