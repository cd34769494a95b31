"""pexal side by side with NumPy and, given an interpreter that has it, PyTorch.

Run: .venv/bin/python benchmarks/bench_peers.py [--torch PYTHON] [--rounds N] [REGEX]
     (./run bench bench_peers runs it without PyTorch)

Each workload is written once against a small adapter per library. Every side
runs in a fresh process of its own, single-threaded (OMP, MKL and OpenBLAS
limited to one thread in the child's environment, torch.set_num_threads(1)),
and the sides take turns in each round, starting one later each round, so
that a burst of load elsewhere on the machine falls on all of them. A child
times each workload in a few batches and reports the median per call; the
table gives each side's median over the rounds with the [min-max] spread, and
pexal's time over the best peer's (below 1: pexal is faster).

The PyTorch side runs this same file under the given interpreter, which needs
only torch and numpy: pexal_core and ml_dtypes are imported by the sides that
use them.
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
from functools import lru_cache

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import batch_times, rand  # noqa: E402

SIDES = ("pexal", "numpy", "torch")
SINGLE_THREAD_ENV = {"OMP_NUM_THREADS": "1", "MKL_NUM_THREADS": "1", "OPENBLAS_NUM_THREADS": "1"}


@lru_cache(maxsize=4)
def data(shape, seed):
    """float32 inputs, the same on every side; the adapters copy them."""
    return rand(shape, np.float32, seed)


# ---------------------------------------------------------------- adapters
# The operators (+ - * / @) are common to all three; an adapter supplies the
# rest under one name.

class Pexal:
    def __init__(self):
        import ml_dtypes
        import pexal_core
        self.Tensor = pexal_core.Tensor
        self.relu = pexal_core.nn.functional.relu
        self.np_types = {"f32": np.float32, "f16": np.float16, "bf16": ml_dtypes.bfloat16}
        from importlib.metadata import PackageNotFoundError, version
        try:
            self.version = f"pexal {version('pexal')}"
        except PackageNotFoundError:
            self.version = "pexal"

    def tensor(self, a, dtype="f32", grad=False):
        a = a.astype(self.np_types[dtype])
        return a if grad else self.Tensor(a, dtype=dtype)

    def leaves(self, *values):
        # A tensor keeps its node id when clear_graph empties the tape, so a
        # leaf serves one pass only: each pass makes its leaves afresh from
        # the values, as the demo does.
        return [self.Tensor(v, requires_grad=True) for v in values]

    def matmul(self, a, b):
        return a @ b

    def t(self, x):
        return x.transpose(0, 1)

    def from_list(self, values):
        return self.Tensor(values)

    def from_array(self, a):
        return self.Tensor(a)

    def zeros_like(self, x):
        return x.zeros_like()

    def to_numpy(self, x):
        return x.to_numpy()

    def backward(self, out, leaves):
        out.backward()
        self.Tensor.clear_graph()


class Numpy:
    def __init__(self):
        import ml_dtypes  # bfloat16 arithmetic: widened per element, as pexal does
        self.np_types = {"f32": np.float32, "f16": np.float16, "bf16": ml_dtypes.bfloat16}
        self.version = f"numpy {np.__version__}"
        self.leaves = lambda *values: values
        # No backward: the MLP step has a NumPy body of its own, the op chain none.

    def tensor(self, a, dtype="f32", grad=False):
        return a.astype(self.np_types[dtype])

    def matmul(self, a, b):
        # NumPy's own 16-bit product is a plain loop, far from a fair peer;
        # widening to float32 for sgemm and rounding once is what pexal does.
        if a.dtype == np.float32:
            return a @ b
        return (a.astype(np.float32) @ b.astype(np.float32)).astype(a.dtype)

    def relu(self, x):
        return np.maximum(x, 0)

    def t(self, x):
        return x.T

    def from_list(self, values):
        return np.array(values, dtype=np.float32)

    def from_array(self, a):
        return np.array(a)

    def zeros_like(self, x):
        return np.zeros_like(x)

    def to_numpy(self, x):
        return x.copy()


class Torch:
    def __init__(self):
        import torch
        torch.set_num_threads(1)
        self.torch = torch
        self.relu = torch.relu
        self.types = {"f32": torch.float32, "f16": torch.float16, "bf16": torch.bfloat16}
        self.version = f"torch {torch.__version__}"
        self.leaves = lambda *values: values  # leaves that requires_grad serve every pass

    def tensor(self, a, dtype="f32", grad=False):
        return self.torch.tensor(a).to(self.types[dtype]).requires_grad_(grad)

    def matmul(self, a, b):
        return a @ b

    def t(self, x):
        return x.t()

    def from_list(self, values):
        return self.torch.tensor(values, dtype=self.torch.float32)

    def from_array(self, a):
        return self.torch.tensor(a)

    def zeros_like(self, x):
        return self.torch.zeros_like(x)

    def to_numpy(self, x):
        return x.numpy().copy()  # .numpy() alone shares the storage: copy as the others do

    def backward(self, out, leaves):
        out.backward(self.torch.ones_like(out))
        for leaf in leaves:
            leaf.grad = None


ADAPTERS = {"pexal": Pexal, "numpy": Numpy, "torch": Torch}


class NotApplicable(Exception):
    """The side has no fair equivalent of the workload: reported as n/a."""


# --------------------------------------------------------------- workloads
# A workload is a name, its inputs (shape, seed, dtype, requires_grad) and a
# body(lib, *tensors) giving the callable to time; `numpy` replaces the body
# on NumPy's side, where one that raises NotApplicable shows n/a.

WORKLOADS = []


def workload(name, inputs, body, numpy=None):
    WORKLOADS.append((name, inputs, body, numpy))


def operands(shape_a, shape_b=None, dtype="f32"):
    return [(shape_a, 1, dtype, False), (shape_b or shape_a, 2, dtype, False)]


SIZES = ((1 << 10, "1K"), (1 << 16, "64K"), (1 << 20, "1M"), (1 << 24, "16M"))

for n, label in SIZES:
    workload(f"f32 a + b, {label}", operands(n), lambda lib, a, b: lambda: a + b)
    workload(f"f32 a * b, {label}", operands(n), lambda lib, a, b: lambda: a * b)
    workload(f"f32 a / b, {label}", operands(n), lambda lib, a, b: lambda: a / b)
workload("f32 relu, 1M", operands(1 << 20)[:1], lambda lib, a: lambda: lib.relu(a))
workload("f32 a * 2.5 (number), 1M", operands(1 << 20)[:1], lambda lib, a: lambda: a * 2.5)
for n, label in SIZES[2:]:
    workload(f"f32 2.0 / a (number over tensor), {label}", operands(n)[:1], lambda lib, a: lambda: 2.0 / a)

workload("f32 broadcast [4096,1] + [1,4096]", operands((4096, 1), (1, 4096)), lambda lib, a, b: lambda: a + b)
workload("f32 broadcast [1024,1024] + [1024]", operands((1024, 1024), (1024,)), lambda lib, a, b: lambda: a + b)
workload("f32 transposed a.T + b, 2048^2", operands((2048, 2048)),
         lambda lib, a, b: (lambda at: lambda: at + b)(lib.t(a)))
workload("f32 transposed a.T * b.T, 1024^2", operands((1024, 1024)),
         lambda lib, a, b: (lambda at, bt: lambda: at * bt)(lib.t(a), lib.t(b)))

for dtype in ("f16", "bf16"):
    for n, label in SIZES[2:]:
        workload(f"{dtype} a + b, {label}", operands(n, dtype=dtype), lambda lib, a, b: lambda: a + b)
        workload(f"{dtype} a * b, {label}", operands(n, dtype=dtype), lambda lib, a, b: lambda: a * b)

workload("tiny: a + b, 16 elements", operands(16), lambda lib, a, b: lambda: a + b)
workload("tiny: a * 2.5, 16 elements", operands(16)[:1], lambda lib, a: lambda: a * 2.5)
workload("tiny: relu, 16 elements", operands(16)[:1], lambda lib, a: lambda: lib.relu(a))
workload("tiny: a @ b, 4x4", operands((4, 4)), lambda lib, a, b: lambda: lib.matmul(a, b))

SMALL_LIST = [[1.0, 2.0, 3.0], [4.0, 5.0, 6.0]]
LIST_16 = [float(i) - 7.5 for i in range(16)]
workload("construct from a 2x3 list", [], lambda lib: lambda: lib.from_list(SMALL_LIST))
workload("construct from a 16-element list", [], lambda lib: lambda: lib.from_list(LIST_16))
for n, label in SIZES[2:]:
    workload(f"construct from an f32 array, {label}", [],
             lambda lib, n=n: (lambda a: lambda: lib.from_array(a))(data(n, 3)))
workload("zeros_like, 1M", operands(1 << 20)[:1], lambda lib, a: lambda: lib.zeros_like(a))
workload("to_numpy (a new array), 16 elements", operands(16)[:1], lambda lib, a: lambda: lib.to_numpy(a))
workload("to_numpy (a new array), 1M", operands(1 << 20)[:1], lambda lib, a: lambda: lib.to_numpy(a))

for n in (64, 128, 256, 512, 1024, 2048):
    workload(f"f32 @ {n}", operands((n, n)), lambda lib, a, b: lambda: lib.matmul(a, b))
workload("f32 batched [32,128,128] @ [32,128,128]", operands((32, 128, 128)),
         lambda lib, a, b: lambda: lib.matmul(a, b))
workload("f32 batched [16,256,256] @ [256,256]", operands((16, 256, 256), (256, 256)),
         lambda lib, a, b: lambda: lib.matmul(a, b))
for dtype in ("f16", "bf16"):
    for n in (256, 1024):
        workload(f"{dtype} @ {n}", operands((n, n), dtype=dtype), lambda lib, a, b: lambda: lib.matmul(a, b))


def mlp_step(lib, x, *params):
    def step():
        leaves = lib.leaves(*params)
        w1, b1, w2, b2, w3, b3 = leaves
        h = lib.relu(x @ w1 + b1)
        h = lib.relu(h @ w2 + b2)
        out = h @ w3 + b3
        lib.backward(out, leaves)
    return step


def mlp_step_numpy(lib, x, w1, b1, w2, b2, w3, b3):
    """The same forward and backward written by hand: a fair NumPy peer."""
    def step():
        p1 = x @ w1 + b1
        h1 = np.maximum(p1, 0)
        p2 = h1 @ w2 + b2
        h2 = np.maximum(p2, 0)
        out = h2 @ w3 + b3
        g = np.ones_like(out)
        g_w3, g_b3 = h2.T @ g, g.sum(axis=0)
        g = np.where(p2 > 0, g @ w3.T, np.float32(0))
        g_w2, g_b2 = h1.T @ g, g.sum(axis=0)
        g = np.where(p1 > 0, g @ w2.T, np.float32(0))
        g_w1, g_b1 = x.T @ g, g.sum(axis=0)
        return g_w1, g_b1, g_w2, g_b2, g_w3, g_b3
    return step


MLP_LAYERS = (784, 256, 256, 10)
workload("MLP 784-256-256-10 step, batch 128",
         [((128, MLP_LAYERS[0]), 10, "f32", False)] + [
             spec for i, (fan_in, fan_out) in enumerate(zip(MLP_LAYERS, MLP_LAYERS[1:]))
             for spec in (((fan_in, fan_out), 11 + 2 * i, "f32", True), ((fan_out,), 12 + 2 * i, "f32", True))],
         mlp_step, numpy=mlp_step_numpy)


def op_chain(lib, x0):
    def run():
        y = x = lib.leaves(x0)[0]
        for _ in range(500):
            y = y * 1.0001 + 0.5
        lib.backward(y, (x,))
    return run


def no_autodiff(lib, *tensors):
    raise NotApplicable


workload("chain of 1000 ops on 16 elements + backward", [(16, 20, "f32", True)], op_chain, numpy=no_autodiff)


# ------------------------------------------------------------------ child

def run_child(side, pattern, repeats, min_seconds):
    """Times every matching workload on one side; prints one JSON object."""
    lib = ADAPTERS[side]()
    times = {}
    for name, inputs, body, numpy_body in WORKLOADS:
        if not re.search(pattern, name):
            continue
        if side == "numpy" and numpy_body is not None:
            body = numpy_body
        try:
            tensors = [lib.tensor(data(shape, seed), dtype, grad) for shape, seed, dtype, grad in inputs]
            fn = body(lib, *tensors)
        except NotApplicable:
            times[name] = None
            continue
        times[name] = statistics.median(batch_times(fn, repeats, min_seconds))
        del fn, tensors
    json.dump({"version": lib.version, "times": times}, sys.stdout)


# ----------------------------------------------------------------- parent

def spawn(python, side, args):
    env = dict(os.environ, **SINGLE_THREAD_ENV)
    command = [python, os.path.abspath(__file__), "--child", side, "--repeats", str(args.repeats),
               "--min-seconds", str(args.min_seconds), args.pattern]
    done = subprocess.run(command, env=env, stdout=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.exit(f"bench_peers: the {side} side under {python} failed (exit {done.returncode})")
    return json.loads(done.stdout)


def spread(samples):
    """'median unit [min-max]', all three in the median's unit."""
    median = statistics.median(samples)
    unit, scale = next(((u, f) for u, f in (("s", 1.0), ("ms", 1e-3), ("us", 1e-6)) if median >= f), ("ns", 1e-9))

    def num(v):
        v /= scale
        return f"{v:.{2 if v < 10 else 1 if v < 100 else 0}f}"
    return f"{num(median)} {unit} [{num(min(samples))}-{num(max(samples))}]"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("pattern", nargs="?", default=".", help="only workloads whose name matches this regex")
    parser.add_argument("--torch", metavar="PYTHON", help="an interpreter with PyTorch installed")
    parser.add_argument("--rounds", type=int, default=5, help="processes per side (default 5)")
    parser.add_argument("--repeats", type=int, default=3, help="timed batches per workload in a process")
    parser.add_argument("--min-seconds", type=float, default=0.04, help="least length of a timed batch")
    parser.add_argument("--child", choices=SIDES, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        run_child(args.child, args.pattern, args.repeats, args.min_seconds)
        return
    names = [w[0] for w in WORKLOADS if re.search(args.pattern, w[0])]
    if not names:
        sys.exit(f"bench_peers: no workload matches {args.pattern!r}")

    sides = {"pexal": sys.executable, "numpy": sys.executable}
    if args.torch:
        # Checked before any round runs, so that a wrong path costs no waiting.
        try:
            found = subprocess.run([args.torch, "-c", "import torch"], stderr=subprocess.DEVNULL).returncode == 0
        except OSError:
            found = False
        if not found:
            sys.exit(f"bench_peers: {args.torch} cannot import torch")
        sides["torch"] = args.torch
    samples = {side: {name: [] for name in names} for side in sides}
    versions = {}
    order = list(sides)
    for r in range(args.rounds):
        for side in order[r % len(order):] + order[:r % len(order)]:
            print(f"round {r + 1}/{args.rounds}: {side}", file=sys.stderr, flush=True)
            result = spawn(sides[side], side, args)
            versions[side] = result["version"]
            for name, seconds in result["times"].items():
                if seconds is not None:
                    samples[side][name].append(seconds)

    load = os.getloadavg()[0] if hasattr(os, "getloadavg") else float("nan")
    print(f"\n{', '.join(versions.values())}; Python {sys.version.split()[0]}; one thread per side; "
          f"{args.rounds} rounds; {os.cpu_count()} cores, load average {load:.1f} at the end")
    print("median per call [min-max over rounds]; ratio: pexal / best peer (< 1: pexal faster)\n")
    columns = list(sides)
    print(f"{'workload':44s}" + "".join(f"{c:>26s}" for c in columns) + f"{'ratio':>8s}")
    for name in names:
        cells, peers = [], []
        for side in columns:
            got = samples.get(side, {}).get(name)
            cells.append(spread(got) if got else "n/a")
            if got and side != "pexal":
                peers.append(statistics.median(got))
        mine = samples["pexal"][name]
        ratio = f"{statistics.median(mine) / min(peers):8.2f}" if mine and peers else f"{'n/a':>8s}"
        print(f"{name:44s}" + "".join(f"{c:>26s}" for c in cells) + ratio)


if __name__ == "__main__":
    main()
