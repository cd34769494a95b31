"""The arithmetic and logical operators against a float64 NumPy oracle: every
16-bit result must equal the float64 result rounded once to its type."""

import operator

import numpy as np
import pytest

from conftest import (FLOAT_DTYPES, NP_DTYPE, Tensor, assert_same, check_raises, rounded, scalar_operand)

OPS = {"+": operator.add, "-": operator.sub, "*": operator.mul, "/": operator.truediv}

SPECIALS = [0.0, -0.0, np.inf, -np.inf, np.nan, 1e-7, -3e-40, 6.0e4, 7.0e4, 1e38, 3.4e38, 65520.0]


def sample(dtype, shape, seed):
    """Values of `dtype` (a NumPy array of that type): random normals of mixed
    scale with signed zeros, infinities, NaN, subnormals and near-overflow
    values mixed in."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal(shape) * 10.0 ** rng.integers(-8, 8, size=shape)
    flat = x.reshape(-1)
    picks = rng.choice(flat.size, size=min(flat.size, len(SPECIALS)), replace=False)
    flat[picks] = np.array(SPECIALS)[: len(picks)]
    with np.errstate(over="ignore"):
        return flat.reshape(shape).astype(NP_DTYPE[dtype])


def assert_values(actual, expected):
    """Same dtype and shape, equal values with NaN where NaN is expected, and
    the sign of every zero."""
    assert actual.dtype == expected.dtype and actual.shape == expected.shape
    a = actual.astype(np.float64)
    e = expected.astype(np.float64)
    np.testing.assert_array_equal(np.isnan(a), np.isnan(e))
    ok = ~np.isnan(e)
    np.testing.assert_array_equal(a[ok], e[ok])
    np.testing.assert_array_equal(np.signbit(a[ok]), np.signbit(e[ok]))


SHAPE_PAIRS = [((3, 5), (3, 5)), ((4, 1), (1, 6)), ((2, 3, 4), (4,)), ((), (2, 3)), ((0, 3), (1, 3))]


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize("op", list(OPS))
@pytest.mark.parametrize("shapes", SHAPE_PAIRS)
def test_tensor_tensor_arithmetic(dtype, op, shapes):
    a = sample(dtype, shapes[0], 1)
    b = sample(dtype, shapes[1], 2)
    with np.errstate(all="ignore"):
        expected = rounded(OPS[op](a.astype(np.float64), b.astype(np.float64)), dtype)
    assert_values(OPS[op](Tensor(a, dtype=dtype), Tensor(b, dtype=dtype)).to_numpy(), expected)


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize("op", list(OPS))
def test_transposed_operands(dtype, op):
    a = sample(dtype, (4, 6), 3)
    b = sample(dtype, (6, 4), 4)
    ta = Tensor(a, dtype=dtype)
    tb = Tensor(b, dtype=dtype).transpose(0, 1)
    with np.errstate(all="ignore"):
        expected = rounded(OPS[op](a.astype(np.float64), b.T.astype(np.float64)), dtype)
    assert_values(OPS[op](ta, tb).to_numpy(), expected)
    # Two transposed operands give a column-major result.
    both = OPS[op](ta.transpose(0, 1), Tensor(np.ascontiguousarray(b.T), dtype=dtype).transpose(0, 1))
    assert both.shape == [6, 4] and both.strides == [1, 6]


NUMBERS = [2, True, np.float32(0.5), 0.1, 1e-8, 3.0, -0.0, 1e39, -1e300, float("nan"), float("inf"), 7]


# Each form of a tensor-number operation: the pexal expression of tensor t and
# number x, and its float64 oracle from the tensor's values a, the number s as
# the element type holds it, and recip, the binary32 reciprocal of x rounded
# to the element type.
NUMBER_FORMS = {
    "t + x": (lambda t, x: t + x, lambda a, s, recip: a + s),
    "x + t": (lambda t, x: x + t, lambda a, s, recip: s + a),
    "t - x": (lambda t, x: t - x, lambda a, s, recip: a - s),
    "t * x": (lambda t, x: t * x, lambda a, s, recip: a * s),
    "x * t": (lambda t, x: x * t, lambda a, s, recip: s * a),
    # t / x multiplies by the binary32 reciprocal, rounded to the type.
    "t / x": (lambda t, x: t / x, lambda a, s, recip: a * recip),
    # x / t divides a tensor filled with x by t.
    "x / t": (lambda t, x: x / t, lambda a, s, recip: s / a),
}


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize("x", NUMBERS, ids=repr)
@pytest.mark.parametrize("form", list(NUMBER_FORMS))
def test_tensor_number_arithmetic(dtype, x, form):
    pexal_form, oracle = NUMBER_FORMS[form]
    a = sample(dtype, (3, 4), 5)
    s = scalar_operand(x, dtype)
    with np.errstate(all="ignore"):
        recip = np.float64(rounded(np.float32(1.0) / np.float32(x), dtype))
        got = pexal_form(Tensor(a, dtype=dtype), x)
        want = oracle(a.astype(np.float64), s, recip)
    assert_values(got.to_numpy(), rounded(want, dtype))


def test_division_by_a_number_is_a_reciprocal_product():
    t = Tensor(np.array([4.0, 0.5, 3.0, -5.0, 0.0], np.float32))
    np.testing.assert_array_equal((2 / t).to_numpy()[:2], [0.5, 4.0])
    third = np.float32(1) / np.float32(3)
    a = np.float32(1.1) * np.arange(1, 200, dtype=np.float32)
    got = (Tensor(a) / 3).to_numpy()
    np.testing.assert_array_equal(got, a * third)
    assert np.any(got != a / np.float32(3))  # the reciprocal product is not a true division
    with np.errstate(all="ignore"):
        np.testing.assert_array_equal((t / 0.0).to_numpy(), [np.inf, np.inf, np.inf, -np.inf, np.nan])


MATMUL_SHAPES = [((3, 4), (4, 5)), ((2, 3, 4), (4, 5)), ((3, 4), (2, 4, 5)), ((1, 2, 3), (4, 3, 2)),
                 ((2, 0), (0, 3)), ((0, 3), (3, 2))]


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
@pytest.mark.parametrize("shapes", MATMUL_SHAPES)
def test_matmul_exact_on_small_integers(dtype, shapes):
    rng = np.random.default_rng(7)
    a = rng.integers(-8, 9, size=shapes[0]).astype(NP_DTYPE[dtype])
    b = rng.integers(-8, 9, size=shapes[1]).astype(NP_DTYPE[dtype])
    expected = rounded(np.matmul(a.astype(np.float64), b.astype(np.float64)), dtype)
    assert_same((Tensor(a, dtype=dtype) @ Tensor(b, dtype=dtype)).to_numpy(), expected)


@pytest.mark.parametrize("dtype", FLOAT_DTYPES)
def test_matmul_one_rounding_of_a_binary32_product(dtype):
    rng = np.random.default_rng(8)
    a = rng.standard_normal((5, 17)).astype(NP_DTYPE[dtype])
    b = rng.standard_normal((17, 3)).astype(NP_DTYPE[dtype])
    got = (Tensor(a, dtype=dtype) @ Tensor(b, dtype=dtype).transpose(0, 1).transpose(0, 1)).to_numpy()
    exact = np.matmul(a.astype(np.float64), b.astype(np.float64))
    assert got.dtype == NP_DTYPE[dtype]
    # A binary32 sum of 17 products rounded once: within one unit of the
    # element type of the float64 value (plus the binary32 error).
    ulp = {"f32": 2.0**-23, "f16": 2.0**-10, "bf16": 2.0**-7}[dtype]
    np.testing.assert_allclose(got.astype(np.float64), exact, rtol=ulp, atol=17 * 2.0**-23 * 10)


LOGICAL = {"&": operator.and_, "|": operator.or_, "^": operator.xor}


@pytest.mark.parametrize("op", list(LOGICAL))
@pytest.mark.parametrize("shapes", [((4,), (4,)), ((3, 1), (1, 4)), ((2, 3), ())])
def test_logical_operators(op, shapes):
    rng = np.random.default_rng(9)
    a = rng.integers(0, 2, size=shapes[0]).astype(bool)
    b = rng.integers(0, 2, size=shapes[1]).astype(bool)
    got = LOGICAL[op](Tensor(a, dtype="bool"), Tensor(b, dtype="bool"))
    assert_same(got.to_numpy(), LOGICAL[op](a, b))
    assert not got.requires_grad
    assert_same((~Tensor(a, dtype="bool")).to_numpy(), ~a)


def test_comparison_results_combine_logically():
    a = Tensor([1.0, 2.0, 3.0])
    assert ((a > 1.5) & (a < 2.5)).to_numpy().tolist() == [False, True, False]


def test_recording_follows_the_operands():
    a = Tensor([1.0, 2.0], requires_grad=True)
    c = Tensor([3.0, 4.0])
    assert (a + c).requires_grad and (c * a).requires_grad and (2 / a).requires_grad
    assert not (c + c).requires_grad
    m = Tensor([True, False], dtype="bool", requires_grad=True)
    assert not (~m).requires_grad and not (m & m).requires_grad
    # The gradient of x / t reaches t as -x / t**2.
    (3.0 / a).backward()
    np.testing.assert_array_equal(a.grad(), np.float32(-3.0) / np.float32([1.0, 4.0]))


def test_every_result_is_a_new_object():
    t = Tensor([1.0])
    assert (t + 0.0) is not t
    u = t
    t += 1.0
    assert t is not u and u.to_numpy().tolist() == [1.0] and t.to_numpy().tolist() == [2.0]
    t1, t2 = Tensor([1.0, 2.0]), Tensor([3.0, 4.0])
    assert sum([t1, t2]).to_numpy().tolist() == [4.0, 6.0]


@pytest.mark.parametrize(
    "expr",
    ["2 - t", "t + '1'", "t + None", "t + [1]", "t + 10**400", "10**400 * t", "t @ 2.0", "2.0 @ t", "t & True",
     "True | t", "t ^ 1", "None - t", "t - object()", "t / 'x'"],
)
def test_operands_that_are_not_taken_raise_the_interpreters_type_error(t32, expr):
    with pytest.raises(TypeError) as info:
        eval(expr, {"t": t32})
    assert getattr(info.value, "__notes__", None) is None


@pytest.fixture
def t32():
    return Tensor([1.0, 2.0])


ARITH_BOOL = "Arithmetic operations are not supported for Bool data types. Cast to a numeric type first."


@pytest.mark.parametrize(
    "expr, exc, message",
    [
        ("m + m", TypeError, ARITH_BOOL),
        ("m @ m", TypeError, ARITH_BOOL),
        ("m / m", TypeError, ARITH_BOOL),
        ("a + h", ValueError, "Tensor DType mismatch during binary execution. Cannot operate between F32 and F16."),
        ("h - a", ValueError, "Tensor DType mismatch during binary execution. Cannot operate between F16 and F32."),
        ("a @ b16", ValueError,
         "Tensor DType mismatch during binary execution. Cannot operate between F32 and BF16."),
        ("a * m", ValueError, "Tensor DType mismatch during binary execution. Cannot operate between F32 and Bool."),
        ("a + v3", RuntimeError, "Shape mismatch: cannot broadcast [2] and [3]"),
        ("m & Tensor([True, False, True], dtype='bool')", RuntimeError,
         "Shape mismatch: cannot broadcast [2] and [3]"),
        ("b + 1.0", ValueError, "Tensor DType invalid during scalar add. Cannot operate between Bool and scalar."),
        ("1.0 + b", ValueError, "Tensor DType invalid during scalar add. Cannot operate between Bool and scalar."),
        ("b - 1", ValueError, "Tensor DType invalid during scalar sub. Cannot operate between Bool and scalar."),
        ("b * 2", ValueError, "Tensor DType invalid during scalar product. Cannot operate between Bool and scalar."),
        ("b / 2", ValueError, "Tensor DType invalid during scalar product. Cannot operate between Bool and scalar."),
        ("2 / b", ValueError, "Tensor DType invalid during scalar product. Cannot operate between Bool and scalar."),
        ("a @ v3", RuntimeError, "Matmul requires at least 2D tensors. A: 1D, B: 1D"),
        ("mat @ mat", RuntimeError, "Matrix inner dimensions mismatch for matmul: 3 vs 2"),
        ("Tensor(np.zeros((2, 2, 3), np.float32)) @ Tensor(np.zeros((3, 3, 1), np.float32))", RuntimeError,
         "Shape mismatch: cannot broadcast [2] and [3]"),
        ("a & a", RuntimeError, "Logical operations are only supported for Bool data types."),
        ("m | a", RuntimeError, "Logical operations are only supported for Bool data types."),
        ("~a", RuntimeError, "Logical NOT is only supported for Bool data type."),
    ],
)
def test_operator_errors(expr, exc, message):
    names = {
        "np": np, "Tensor": Tensor,
        "a": Tensor([1.0, 2.0]), "h": Tensor([1.0, 2.0], dtype="f16"), "b16": Tensor([[1.0]], dtype="bf16"),
        "m": Tensor([True, False], dtype="bool"), "b": Tensor([True], dtype="bool"),
        "v3": Tensor([1.0, 2.0, 3.0]), "mat": Tensor(np.zeros((2, 3), np.float32)),
    }
    check_raises(lambda: eval(expr, names), exc, message)


class Raising:
    """An operand whose every conversion hook raises the exception it was given."""

    def __init__(self, exc):
        self.exc = exc

    def _raise(self, *args):
        raise self.exc

    __float__ = __index__ = __len__ = __iter__ = _raise

    def __getitem__(self, i):
        raise self.exc


class CustomError(Exception):
    pass


# Each expression converts `x` where a failed conversion is dropped in favour
# of something else: the operator's NotImplemented (and the interpreter's own
# TypeError), or the default length of a shape. The reshape's argument keeps
# its note, as any failure to convert it does.
DISCARDING = {"t * x": None, "x * t": None, "t + x": None, "x + t": None, "t - x": None, "t / x": None,
              "x / t": None, "t < x": None, "t <= x": None, "t == x": None, "t > x": None, "t >= x": None,
              "t != x": None, "t.reshape(x)": ["while processing 'shape'"]}


@pytest.mark.parametrize("expr", list(DISCARDING))
@pytest.mark.parametrize("exc", [KeyboardInterrupt, lambda: SystemExit(4), GeneratorExit])
def test_an_interrupt_or_exit_in_a_dropped_conversion_is_raised_unchanged(t32, expr, exc):
    raised = exc()
    with pytest.raises(BaseException) as info:
        eval(expr, {"t": t32, "x": Raising(raised)})
    assert info.value is raised
    assert getattr(info.value, "__notes__", None) == DISCARDING[expr]


@pytest.mark.parametrize("expr", [e for e in DISCARDING if e not in ("t == x", "t != x", "t.reshape(x)")])
def test_an_exception_in_a_dropped_conversion_still_falls_back_to_the_operators_type_error(t32, expr):
    with pytest.raises(TypeError):
        eval(expr, {"t": t32, "x": Raising(CustomError("dropped"))})
    assert (t32 == Raising(CustomError())) is False and (t32 != Raising(CustomError())) is True


def test_an_aborted_call_in_a_dropped_conversion_is_raised(t32):
    # pexal's own BaseException subclass is not a conversion failure either.
    aborted = None
    try:
        Tensor([1.0]).transpose(0, 5)
    except BaseException as e:
        aborted = e
    assert type(aborted).__name__ == "AbortedCall"
    with pytest.raises(BaseException) as info:
        t32 * Raising(aborted)
    assert info.value is aborted


@pytest.mark.parametrize("make", [
    lambda x: Tensor([1.0], dtype=x),
    lambda x: Tensor([1.0], requires_grad=x),
])
def test_an_interrupt_while_the_constructor_names_its_arguments_is_raised(make):
    class Meta(type):
        @property
        def __module__(cls):
            raise KeyboardInterrupt

    class Named(metaclass=Meta):
        @property
        def __name__(self):
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        make(Named())
