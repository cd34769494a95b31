"""Resident memory stays flat over many operations, freed results do not stay
resident once they have waited a second unused, and reference counts of inputs
are unchanged after operations and errors."""

import gc
import os
import sys

import numpy as np
import pytest

from conftest import Tensor, relu, run_python

PAGE = 4096


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * PAGE


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer's quarantine holds freed memory by design")
def test_resident_memory_stays_flat():
    data = np.random.default_rng(0).standard_normal((8, 8)).astype(np.float32)

    def step():
        a = Tensor(data, requires_grad=True)
        b = Tensor(data, requires_grad=True)
        y = relu(a @ b + 1.0) * a - b / 2.0
        y.backward()
        a.grad()
        Tensor.clear_graph()

    for _ in range(10_000):
        step()
    gc.collect()
    before = rss_bytes()
    for _ in range(100_000):
        step()
    gc.collect()
    growth = rss_bytes() - before
    assert growth < 2 * 1024 * 1024, f"resident memory grew by {growth} bytes"


# Run in a fresh interpreter, so that nothing kept by earlier tests counts.
# Prints resident bytes before the four results, while they live, and after
# they were dropped, a wait of a little over a second and one small operation.
UNUSED_RESULTS_SCRIPT = """
import gc, os, sys, time
import numpy as np
import pexal_core

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")

t = pexal_core.Tensor(np.ones(int(sys.argv[1]) * 2**20 // 4, np.float32))
gc.collect()
before = rss()
r = [t * 2.0 for _ in range(4)]
during = rss()
del r
gc.collect()
time.sleep(1.1)
pexal_core.Tensor([1.0]) * 2.0
print(before, during, rss())
"""


@pytest.mark.skipif(not sys.platform.startswith("linux"), reason="reads /proc")
@pytest.mark.skipif("asan" in os.environ.get("LD_PRELOAD", ""),
                    reason="AddressSanitizer's quarantine holds freed memory by design")
# 50 MiB results are kept by the process-wide pool, 12 MiB ones by the
# thread's own cache, where the C allocator would keep them resident on a
# plain free.
@pytest.mark.parametrize("result_mib", [50, 12], ids=["process-pool", "thread-cache"])
def test_freed_results_go_back_after_a_second_unused(result_mib):
    mib = 1 << 20
    done = run_python(UNUSED_RESULTS_SCRIPT, str(result_mib))
    assert done.returncode == 0, done.stderr
    before, during, after = map(int, done.stdout.split())
    # The results were resident, so the last check can see them stay.
    assert during - before > 3 * result_mib * mib
    assert after - before < 16 * mib, f"{(after - before) / mib:.1f} MiB still resident"


def test_refcounts_unchanged_after_operations_and_errors():
    a = Tensor([1.0, 2.0], requires_grad=True)
    b = Tensor([3.0, 4.0])
    h = Tensor([1.0, 2.0], dtype="f16")
    data = [1.0, 2.0]
    x = 2.5
    objects = [a, b, h, data, x]
    before = [sys.getrefcount(o) for o in objects]

    for _ in range(3):
        a + b, b * x, x / a, a.reshape([1, 2]) @ b.reshape([2, 1]), a < b, a == x, relu(a), a.to_numpy(), a.grad()
        Tensor(data), Tensor(data, requires_grad=True), a.transpose(0, 0), a.reshape([2])
        for bad in (lambda: a + h, lambda: a < h, lambda: a & b, lambda: a + "s", lambda: a.reshape("x"),
                    lambda: Tensor(data, device="gpu"), lambda: Tensor(data, dtype="i8"),
                    lambda: relu(data), lambda: a.transpose(0, x)):
            try:
                bad()
            except Exception:  # noqa: BLE001
                pass
    (a * b).backward()
    assert [sys.getrefcount(o) for o in objects] == before
