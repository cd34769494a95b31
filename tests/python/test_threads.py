"""One tape per thread: concurrent graphs and backward passes give the same
bits as a single-threaded run, and node ids never cross threads."""

import subprocess
import sys
import threading

import numpy as np

from conftest import CHILD_TIMEOUT, Tensor, relu

THREADS = 8
ROUNDS = 40


def workload(seed):
    """Builds a small network graph, runs backward and returns every result."""
    rng = np.random.default_rng(seed)
    x = Tensor(rng.standard_normal((16, 32)).astype(np.float32))
    w1 = Tensor(rng.standard_normal((32, 64)).astype(np.float32), requires_grad=True)
    w2 = Tensor(rng.standard_normal((64, 8)).astype(np.float32), requires_grad=True)
    b = Tensor(rng.standard_normal((64,)).astype(np.float32), requires_grad=True)
    h = relu(x @ w1 + b)
    y = h @ w2
    loss = (y - 1.0) * (y - 1.0) / 2.0
    loss.backward()
    out = [loss.to_numpy(), w1.grad(), w2.grad(), b.grad()]
    Tensor.clear_graph()
    return out


def test_eight_threads_match_a_single_thread():
    expected = {seed: workload(seed) for seed in range(THREADS)}
    failures = []
    barrier = threading.Barrier(THREADS)

    def run(seed):
        barrier.wait()
        for _ in range(ROUNDS):
            got = workload(seed)
            for g, e in zip(got, expected[seed]):
                if g.tobytes() != e.tobytes():
                    failures.append(seed)
                    return

    threads = [threading.Thread(target=run, args=(s,)) for s in range(THREADS)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert failures == []


def test_tensors_shared_between_threads():
    # One read-only tensor used by every thread at once, through shared borrows.
    shared = Tensor(np.arange(1024, dtype=np.float32).reshape(32, 32))
    expected = ((shared @ shared) + shared).to_numpy()
    results = []
    barrier = threading.Barrier(THREADS)

    def run():
        barrier.wait()
        for _ in range(50):
            results.append(((shared @ shared) + shared).to_numpy().tobytes() == expected.tobytes())

    threads = [threading.Thread(target=run) for _ in range(THREADS)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert len(results) == THREADS * 50 and all(results)


def test_node_ids_belong_to_their_thread():
    a = Tensor([1.0, 2.0], requires_grad=True)
    (a * 3.0).backward()
    seen = {}

    def foreign():
        seen["grad"] = a.grad()  # this thread's tape does not hold a's id
        try:
            a.backward()
        except BaseException as err:  # noqa: BLE001
            seen["backward"] = err
        # The thread's own graph works from id 0 of its own tape.
        b = Tensor([5.0], requires_grad=True)
        (b * b).backward()
        seen["own"] = b.grad()
        # The foreign tensor enters this tape as a fresh leaf, which it does
        # not hold: only b finds its gradient.
        c = a * b
        c.backward()
        seen["mixed"] = (a.grad(), b.grad())

    th = threading.Thread(target=foreign)
    th.start()
    th.join()
    assert seen["grad"] is None
    assert type(seen["backward"]).__name__ == "AbortedCall"
    np.testing.assert_array_equal(seen["own"], [10.0])
    assert seen["mixed"][0] is None
    np.testing.assert_array_equal(seen["mixed"][1], [1.0, 2.0])
    # The main thread's gradients are untouched.
    np.testing.assert_array_equal(a.grad(), [3.0, 3.0])


# NumPy is imported by the first constructor call of the process; threads
# that arrive while another one is still importing it wait for the import
# to finish, as an import statement would, and then use the whole module.
FIRST_TENSORS = """
import sys, threading
import pexal_core
assert "numpy" not in sys.modules
barrier, errors, values = threading.Barrier(8), [], []
def work():
    barrier.wait()
    try:
        values.append(pexal_core.Tensor([1.0, 2.0]).to_numpy().tolist())
    except BaseException as e:
        errors.append(repr(e))
threads = [threading.Thread(target=work) for _ in range(8)]
for t in threads: t.start()
for t in threads: t.join()
print(errors, values == [[1.0, 2.0]] * 8)
"""


def test_eight_threads_make_the_first_tensors_of_a_process_at_once():
    procs = [subprocess.Popen([sys.executable, "-c", FIRST_TENSORS], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True) for _ in range(8)]
    for p in procs:
        out, err = p.communicate(timeout=CHILD_TIMEOUT)
        assert (p.returncode, out, err) == (0, "[] True\n", "")
