"""pexal against NumPy, measured in one run: each row gives both times and
their ratio next to the target it is held to.

Run: ./run bench bench_python   (or: python benchmarks/bench_python.py)
Times are the best of several timed repeats (the least disturbed by other
work on the machine), each long enough to swamp the timer; both sides
allocate their result on every call.
"""

import os
import sys
import threading
import time

import numpy as np
from threadpoolctl import ThreadpoolController

import ml_dtypes
import pexal_core
from pexal_core import Tensor

relu = pexal_core.nn.functional.relu
BF16 = np.dtype(ml_dtypes.bfloat16)
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "examples"))
import train_mlp  # noqa: E402  (the demo's network)
from timing import fmt_time, per_call, rand  # noqa: E402


def numpy_blas_single_thread():
    """Limits NumPy's own BLAS to one thread, and nothing else: pexal's BLAS is
    pexal's business (a limit on every BLAS would also be restored on every
    BLAS when it ends)."""
    controller = ThreadpoolController()
    paths = [lc.filepath for lc in controller.lib_controllers
             if lc.user_api == "blas" and os.sep + "numpy" in lc.filepath]
    return controller.select(filepath=paths).limit(limits=1)


ROWS = []


def row(name, pexal_s, numpy_s, target, higher_is_better=False):
    """Records one comparison. The ratio is pexal's time over NumPy's, or for
    throughput targets NumPy's time over pexal's (pexal's speed-up)."""
    ratio = numpy_s / pexal_s if higher_is_better else pexal_s / numpy_s
    ok = ratio >= target if higher_is_better else ratio <= target
    rule = f">= {target:g}x" if higher_is_better else f"<= {target:g}x"
    ROWS.append((name, pexal_s, numpy_s, ratio, rule, ok))
    print(f"{name:44s} pexal {fmt_time(pexal_s)}  numpy {fmt_time(numpy_s)}  ratio {ratio:6.2f}  "
          f"target {rule:8s} {'ok' if ok else 'MISSED'}", flush=True)


def elementwise():
    for n, label in ((1 << 20, "1M"), (1 << 24, "16M")):
        a, b = rand(n, np.float32, 1), rand(n, np.float32, 2) + 3.0
        ta, tb = Tensor(a), Tensor(b)
        for sym, f in (("+", lambda x, y: x + y), ("*", lambda x, y: x * y), ("/", lambda x, y: x / y)):
            row(f"f32 a {sym} b, {label}", per_call(lambda: f(ta, tb)), per_call(lambda: f(a, b)), 1.1)
        row(f"f32 2.0 / b, {label}", per_call(lambda: 2.0 / tb), per_call(lambda: 2.0 / b), 1.0)
        row(f"Tensor(a) vs numpy.array(a), f32 {label}", per_call(lambda: Tensor(a)), per_call(lambda: np.array(a)),
            1.0)
    a, b = rand((4096, 1), np.float32, 3), rand((1, 4096), np.float32, 4)
    ta, tb = Tensor(a), Tensor(b)
    row("f32 broadcast [4096,1] + [1,4096]", per_call(lambda: ta + tb), per_call(lambda: a + b), 1.2)

    n = 1 << 20
    for name, np_type in (("f16", np.float16), ("bf16", BF16)):
        a, b = rand(n, np_type, 5), rand(n, np_type, 6)
        ta, tb = Tensor(a, dtype=name), Tensor(b, dtype=name)
        row(f"{name} a + b, 1M", per_call(lambda: ta + tb), per_call(lambda: a + b), 0.5)
        row(f"{name} a * b, 1M", per_call(lambda: ta * tb), per_call(lambda: a * b), 0.5)

    x = rand(1 << 24, np.float32, 7)
    tx = Tensor(x)
    row("relu vs numpy.maximum(x, 0), 16M", per_call(lambda: relu(tx)), per_call(lambda: np.maximum(x, 0)), 1.1)


def comparisons():
    n = 1 << 24
    a, b = rand(n, np.float32, 8), rand(n, np.float32, 9)
    ta, tb = Tensor(a), Tensor(b)
    row("f32 t < u, 16M", per_call(lambda: ta < tb), per_call(lambda: a < b), 1.1)
    row("f32 t < 0.5, 16M", per_call(lambda: ta < 0.5), per_call(lambda: a < 0.5), 1.1)
    h = rand(n, np.float16, 10)
    th = Tensor(h, dtype="f16")
    row("f16 t < 0.5, 16M", per_call(lambda: th < 0.5), per_call(lambda: h < np.float16(0.5)), 0.5)


def matmuls():
    with numpy_blas_single_thread():
        for n in (1024, 2048):
            a, b = rand((n, n), np.float32, 11), rand((n, n), np.float32, 12)
            ta, tb = Tensor(a), Tensor(b)
            row(f"f32 @ {n} (throughput, BLAS 1 thread)", per_call(lambda: ta @ tb), per_call(lambda: a @ b), 0.9,
                higher_is_better=True)
        a, b = rand((512, 512), np.float16, 13), rand((512, 512), np.float16, 14)
        ta, tb = Tensor(a, dtype="f16"), Tensor(b, dtype="f16")
        row("f16 @ 512 (speed-up over numpy float16)", per_call(lambda: ta @ tb), per_call(lambda: a @ b), 20,
            higher_is_better=True)


def overhead():
    a, b = rand(16, np.float32, 15), rand(16, np.float32, 16)
    ta, tb = Tensor(a), Tensor(b)
    row("a + b, 16 elements (per call)", per_call(lambda: ta + tb), per_call(lambda: a + b), 1.5)
    data = [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]
    row("construct from a small list", per_call(lambda: Tensor(data)),
        per_call(lambda: np.array(data, dtype=np.float32)), 2.0)
    data = [float(i) for i in range(16)]
    row("construct from a 16-element list", per_call(lambda: Tensor(data)),
        per_call(lambda: np.array(data, dtype=np.float32)), 1.2)


def numpy_train_step(params, x, y, lr=train_mlp.LEARNING_RATE):
    """The demo's network and step written by hand in NumPy."""
    pre = x @ params["w1"] + params["b1"]
    hidden = np.maximum(pre, 0)
    pred = hidden @ params["w2"] + params["b2"]
    diff = pred - y
    per_sample = diff * diff / np.float32(x.shape[0])
    loss = float(per_sample.sum())
    g_pred = 2.0 * diff / np.float32(x.shape[0])
    g_w2 = hidden.T @ g_pred
    g_hidden = g_pred @ params["w2"].T
    g_pre = np.where(pre > 0, g_hidden, np.float32(0))
    g_w1 = x.T @ g_pre
    grads = {"w1": g_w1, "b1": g_pre.sum(axis=0), "w2": g_w2, "b2": g_pred.sum(axis=0)}
    return {k: params[k] - np.float32(lr) * grads[k] for k in params}, loss


def training_step():
    x, y = train_mlp.make_data()
    tx, ty = Tensor(x), Tensor(y)
    params = train_mlp.init_params()
    with numpy_blas_single_thread():
        row("demo training step (forward + backward)", per_call(lambda: train_mlp.train_step(params, tx, ty)),
            per_call(lambda: numpy_train_step(params, x, y)), 1.5)


def scaling(work, count):
    """Throughput of `count` threads running work(i) over one thread's."""

    def run(n):
        ts = [threading.Thread(target=work, args=(i,)) for i in range(n)]
        start = time.perf_counter()
        for t in ts:
            t.start()
        for t in ts:
            t.join()
        return time.perf_counter() - start

    run(count)
    single = min(run(1) for _ in range(5))
    multi = min(run(count) for _ in range(5))
    return single, multi, count * single / multi


def threads():
    """Eight Python threads each running their own products, against one; and,
    as the machine's own capacity, the same for a NumPy ufunc that runs
    without the interpreter lock."""
    count = 8
    mats = [(Tensor(rand((256, 256), np.float32, 20 + i)), Tensor(rand((256, 256), np.float32, 40 + i)))
            for i in range(count)]

    def products(i):
        a, b = mats[i]
        for _ in range(40):
            a @ b

    inputs = [rand(1 << 16, np.float32, 60 + i) for i in range(count)]
    outputs = [np.empty(1 << 16, np.float32) for _ in range(count)]

    def ufunc(i):
        for _ in range(400):
            np.sin(inputs[i], out=outputs[i])

    single, multi, speedup = scaling(products, count)
    _, _, capacity = scaling(ufunc, count)
    cores = os.cpu_count() or 1
    target = 5.0 if cores >= 8 else 0.6 * min(cores, count)
    ok = speedup >= target
    ROWS.append(("8 threads of 256^3 products (speed-up)", multi, single, speedup, f">= {target:g}x", ok))
    print(f"{'8 threads of 256^3 products':44s} one thread {fmt_time(single)}  eight {fmt_time(multi)}  "
          f"throughput x{speedup:5.2f}  target >= {target:g}x on {cores} cores {'ok' if ok else 'MISSED'}\n"
          f"{'':44s} (the machine's own capacity now: NumPy's sin on 8 threads gives x{capacity:5.2f})",
          flush=True)


def main():
    print(f"pexal vs NumPy {np.__version__}, Python {sys.version.split()[0]}, {os.cpu_count()} cores")
    for section in (elementwise, comparisons, matmuls, overhead, training_step, threads):
        section()
    missed = [r[0] for r in ROWS if not r[5]]
    print(f"\n{len(ROWS) - len(missed)} of {len(ROWS)} targets met" + (f"; missed: {', '.join(missed)}" if missed else ""))


if __name__ == "__main__":
    main()
