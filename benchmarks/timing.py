"""Timing and data helpers shared by the Python benchmarks. Needs only NumPy,
so that an interpreter without pexal (the PyTorch one) can import it too."""

import time

import numpy as np


def rand(shape, dtype, seed=0):
    return np.random.default_rng(seed).standard_normal(shape).astype(dtype)


def batch_times(fn, repeats, min_seconds):
    """Seconds per call of fn in each of `repeats` timed batches. One untimed
    call first, then the batch grows by fours until it lasts a quarter of
    min_seconds, so the timer's resolution and the loop's own cost vanish."""
    fn()
    calls = 1
    while True:
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        if time.perf_counter() - start >= min_seconds / 4 or calls >= 1 << 20:
            break
        calls *= 4
    samples = []
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(calls):
            fn()
        samples.append((time.perf_counter() - start) / calls)
    return samples


def per_call(fn, repeats=7, min_seconds=0.05):
    """Best seconds per call of fn over `repeats` timed batches: the batch
    least disturbed by other work on the machine."""
    return min(batch_times(fn, repeats, min_seconds))


def fmt_time(seconds):
    for unit, scale in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6), ("ns", 1e-9)):
        if seconds >= scale:
            return f"{seconds / scale:7.2f} {unit}"
    return f"{seconds / 1e-9:7.2f} ns"
