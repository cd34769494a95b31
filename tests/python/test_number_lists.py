"""Tensor(data) for lists and tuples of Python numbers: the float32 storage is
read straight from the numbers, and must be what numpy.array(data,
dtype=float32) makes of them, bit for bit, with NumPy's errors and warnings
wherever NumPy raises or warns."""

import math
import struct
import sys
import sysconfig
import threading
import warnings

import numpy as np
import pytest

from conftest import Tensor, assert_same, check_raises, run_python


def f64(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


def nested(depth, leaf):
    for _ in range(depth):
        leaf = [leaf]
    return leaf


ONE_ULP32 = 2.0**-23

# Numbers whose rounding to binary32 is easy to get wrong: halfway cases in
# both directions, the edges of the normal and subnormal ranges, NaN payloads,
# and ints whose value a double cannot hold exactly (NumPy rounds float(x)).
NUMBERS = [
    0.0, -0.0, 1.0, -7.5, 0.1, 1 / 3, math.pi, 1e-50, -1e-50, 5e-324,
    1.0 + ONE_ULP32 / 2, 1.0 + 3 * ONE_ULP32 / 2, 1.0 + ONE_ULP32 / 2 + 2.0**-52,
    2.0**-149, 2.0**-150, 2.0**-150 + 2.0**-170, 1.5 * 2.0**-149, 2.0**-126 * (1 - 2.0**-25),
    3.4028234663852886e38, 3.4028235677973362e38,  # FLT_MAX; just below where binary32 overflows
    math.inf, -math.inf, math.nan, f64(0x7FF0000000000001), f64(0xFFF8000000000ABC), f64(0x7FF4000020000000),
    0, 1, -1, 2**24 + 1, 2**31, -(2**63), 2**53 + 1, 2**60 + 2**36 + 1, -(2**60 + 2**36 + 1),
    2**127 * 3 // 2, 2**128 - 2**104, 10**38,  # the last two: FLT_MAX, and just below it

]


@pytest.mark.parametrize(
    "data",
    [
        NUMBERS,
        tuple(NUMBERS),
        [float(i) - 7.5 for i in range(16)],
        [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]],
        [(1, 2.5), [3, -0.0], (5.0, 6)],  # lists and tuples mixed, ints and floats mixed
        [[[1.0]]],
        [[[0.5, 1.5], [2.5, 3.5]], [[4.5, 5.5], [6.5, 7.5]], [[8.5, 9.5], [10.5, 11.5]]],
        nested(32, 1.25),  # the deepest nesting read directly
        nested(33, 1.25),  # one deeper: left to NumPy
        nested(31, [2.0, 3.0]),
        [NUMBERS[:8]] * 3,  # the same inner list three times
    ],
    ids=["numbers", "tuple", "16", "2x3", "mixed", "1x1x1", "3x2x2", "depth 32", "depth 33", "depth 32 wide",
         "shared rows"],
)
def test_values_are_numpys_bit_for_bit(data):
    expected = np.array(data, dtype=np.float32)
    t = Tensor(data)
    assert t.shape == list(expected.shape)
    assert t.strides == [int(np.prod(expected.shape[i + 1:])) for i in range(expected.ndim)]
    # Flat for the export, which takes at most 32 axes.
    assert_same(t.reshape([expected.size]).to_numpy(), expected.reshape(-1))


class Float(float):
    pass


class Int(int):
    pass


class SelfListing(list):
    pass


def _self_containing():
    a = [1.0]
    a.append(a)
    return a


# Data the direct read leaves to NumPy: whatever NumPy makes of them, or
# raises for them, the constructor makes or raises too.
@pytest.mark.parametrize(
    "data",
    [
        [], [[]], [[], []], [[1.0], []], (), [()],
        [True, 2.0], [np.float64(0.1), 2.0], [np.float32(0.1)], [np.int64(2**60 + 2**36 + 1)],
        [Float(0.1), 2.0], [Int(2**53 + 1)], SelfListing([1.0, 2.0]), [[1.0, 2.0], SelfListing([3.0, 4.0])],
        [np.array([1.0, 2.0]), [3.0, 4.0]], [[1.0, 2.0], np.array([3.0, 4.0])], [1.0, None],
        [[1.0, 2.0], [3.0]], [[1.0], [2.0, 3.0]], [1.0, [2.0]], [[1.0], 2.0], [1.0, "2"], ["a"],
        [10**400], [1.0, -(10**400)], _self_containing(),
    ],
    ids=["empty", "empty row", "empty rows", "one empty row", "empty tuple", "tuple in list",
         "bool", "numpy float64", "numpy float32", "numpy int64",
         "float subclass", "int subclass", "list subclass", "list subclass row",
         "array row first", "array row", "None",
         "ragged short", "ragged long", "number then list", "list then number", "str", "text",
         "huge int", "huge int later", "self-containing"],
)
def test_other_data_get_numpys_result_or_error(data):
    try:
        expected = np.array(data, dtype=np.float32)
    except Exception as exc:  # noqa: BLE001 - the error itself is the expectation
        check_raises(lambda: Tensor(data), type(exc), str(exc))
    else:
        t = Tensor(data)
        assert t.shape == list(expected.shape)
        assert_same(t.to_numpy(), expected)


# The last: rounded to a double, the int lies halfway between FLT_MAX and the
# next power of two, which then wins as the even one.
@pytest.mark.parametrize("data", [[1e300], [1.0, -1e39], [[1.0], [10**39]], (3.5e38,), [2**128 - 2**103 - 1]])
def test_numbers_beyond_binary32_warn_as_numpy_does(data):
    with warnings.catch_warnings(record=True) as expected_warnings:
        warnings.simplefilter("always")
        expected = np.array(data, dtype=np.float32)
    assert [str(w.message) for w in expected_warnings] == ["overflow encountered in cast"]
    with pytest.warns(RuntimeWarning, match="^overflow encountered in cast$"):
        t = Tensor(data)
    assert_same(t.to_numpy(), expected)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        check_raises(lambda: Tensor(data), RuntimeWarning, "overflow encountered in cast")


@pytest.mark.parametrize("dtype", ["f16", "bf16", "bool"])
def test_other_element_types_convert_through_numpy(dtype):
    from conftest import NP_DTYPE

    data = [[0.1, 1 / 3, 65504.0], [1e-8, -2.5, 0.0]]
    assert_same(Tensor(data, dtype=dtype).to_numpy(), np.array(data, dtype=NP_DTYPE[dtype]))


def test_a_replaced_numpy_array_is_called(monkeypatch):
    calls = []
    original = np.array

    def array(data, *args, **kwargs):
        calls.append(data)
        return original([[9.0, 8.0]], *args, **kwargs)

    monkeypatch.setattr(np, "array", array)
    data = [1.0, 2.0]
    t = Tensor(data)
    assert calls == [data]
    assert t.to_numpy().tolist() == [[9.0, 8.0]]


def test_requires_grad_enters_the_leaf_after_the_read():
    a = Tensor([[1.0, 2.0]], requires_grad=True)
    with pytest.raises(ValueError):
        Tensor([[1.0], [2.0, 3.0]], requires_grad=True)
    b = Tensor([[3.0, 4.0]], requires_grad=True)
    (a * b).backward()
    np.testing.assert_array_equal(a.grad(), [[3.0, 4.0]])
    np.testing.assert_array_equal(b.grad(), [[1.0, 2.0]])


def test_rows_changed_by_other_threads_are_each_read_in_one_state():
    # Writers keep overwriting the items of their own row, left to right, with
    # a growing count: every state of row k is [g + 1] * i + [g] * (WIDTH - i).
    # No length and no kind of item ever changes, so the float32 reader reads
    # every list itself (NumPy is never called), holding each row's lock while
    # it reads it. A row read item by item without that lock could mix the
    # states, e.g. [g, g + 1, g + 1, ...].
    width = 16
    rows = [[0.0] * width for _ in range(2)]
    stop = threading.Event()

    def writer(k):
        row, g = rows[k], 0.0
        while not stop.is_set():
            g += 1.0
            for i in range(width):
                row[i] = g

    threads = [threading.Thread(target=writer, args=(k,)) for k in range(2)]
    interval = sys.getswitchinterval()
    sys.setswitchinterval(1e-6)
    for thread in threads:
        thread.start()
    try:
        for _ in range(5000):
            out = Tensor(rows).to_numpy()
            assert out.shape == (2, width)
            for row in out.tolist():
                newer = sum(1 for x in row if x != row[-1])
                assert row[:newer] == [row[-1] + 1.0] * newer and row[newer:] == [row[-1]] * (width - newer), row
    finally:
        stop.set()
        for thread in threads:
            thread.join()
        sys.setswitchinterval(interval)


# A list whose lengths other threads change: the reader meets a changed list
# and hands the data to numpy.array, whose result (or error) Tensor gives.
# Run as a program of its own, so that its switch interval and threads stay
# out of this process.
CHANGING_LISTS_PROGRAM = """
    import sys, threading
    import numpy as np
    from pexal_core import Tensor

    # Rows 0 and 1 hold k + 1, appended rows 3.0; each writer appends to its
    # row and to the list, and puts a list into its row for a moment (ragged).
    rows = [[1.0, 1.0, 1.0], [2.0, 2.0, 2.0]]
    stop = threading.Event()

    def writer(k):
        while not stop.is_set():
            rows[k].append(float(k + 1))
            rows[k].pop()
            rows[k][0] = [float(k + 1)]
            rows[k][0] = float(k + 1)
            rows.append([3.0, 3.0, 3.0])
            rows.pop()

    threads = [threading.Thread(target=writer, args=(k,)) for k in range(2)]
    sys.setswitchinterval(1e-6)
    for thread in threads:
        thread.start()
    made = errors = 0
    try:
        # How often a call meets a state that makes a tensor is the
        # scheduler's affair: the loop goes on past its 20000 calls until one
        # has, so that the checks below always see at least one tensor.
        while made + errors < 20000 or not made:
            try:
                out = Tensor(rows).to_numpy()
            except ValueError as exc:  # a ragged state
                assert "inhomogeneous" in str(exc) or "sequence" in str(exc), repr(exc)
                errors += 1
                continue
            except RuntimeError as exc:  # NumPy saw the list change under it
                assert "Content of sequences changed" in str(exc), repr(exc)
                errors += 1
                continue
            made += 1
            # Both writers may have appended a row, and both rows may have
            # their extra item at once.
            assert out.ndim == 2 and out.shape[0] in (2, 3, 4) and out.shape[1] in (3, 4), out.shape
            for r, row in enumerate(out.tolist()):
                assert row == [float(min(r + 1, 3))] * out.shape[1], out
    finally:
        stop.set()
        for thread in threads:
            thread.join()
    print("made", made, "errors", errors)
"""

# A free-threaded build runs the program without the GIL (NumPy and pexal_core
# both declare that they need none), whatever modules this process imported.
NO_GIL = bool(sysconfig.get_config_var("Py_GIL_DISABLED"))


# Without the GIL, NumPy's dtype discovery (PyArray_DiscoverDTypeAndShape)
# can crash the process on a list that other threads change, an open NumPy
# fault; under ThreadSanitizer the crash even ends the program with TSan's
# exit status instead of the signal. So there the program does not run at
# all. What the reader does with lists that other threads
# change is still checked there, by
# test_rows_changed_by_other_threads_are_each_read_in_one_state, whose lists
# never reach NumPy.
@pytest.mark.skipif(NO_GIL, reason="without the GIL, numpy.array can crash on a list that other threads change "
                                   "(an open fault in NumPy's dtype discovery)")
def test_lists_changed_by_other_threads_give_a_state_they_went_through_or_numpys_error():
    result = run_python(CHANGING_LISTS_PROGRAM)
    assert result.returncode == 0, result.stderr
    assert result.stdout.startswith("made "), result.stdout
