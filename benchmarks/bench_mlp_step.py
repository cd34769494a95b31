"""One training step of a 784-256-256-10 relu MLP (batch 128, float32), pexal
against PyTorch, single-threaded, each side in its own processes, the sides
alternating round by round.

Run: python benchmarks/bench_mlp_step.py [--rounds N] [--torch PYTHON] [--baseline DIR]
     (PYTHON defaults to /work/torchenv/bin/python; when it is missing only
     pexal runs). `--baseline DIR` adds a third side: another build of
     pexal_core installed into DIR (pip install --target DIR), for before and
     after figures. `--side pexal|torch [--seconds S]` runs one side in this
     process: one timing, or steps for S seconds (for a sampling profiler).

A step is written the same way on both sides: the six parameters become
leaves that require gradients, each copied from its NumPy array (a pexal leaf
does not outlive clear_graph, so a step makes its own); x @ w1 + b1, relu,
@ w2 + b2, relu, @ w3 + b3; backward from ones of the output; then the graph
is dropped (pexal: clear_graph(); torch: every grad set to None). The input x
is a constant on both sides. A process reports the best of REPEATS batches of
STEPS steps; the driver prints each side's median over the rounds with the
min-max spread.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import time

import numpy as np

SIZES = (784, 256, 256, 10)
BATCH = 128
STEPS = 50
REPEATS = 5


def make_data(seed=0):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((BATCH, SIZES[0])).astype(np.float32)
    params = []
    for fan_in, fan_out in zip(SIZES[:-1], SIZES[1:]):
        params.append((rng.standard_normal((fan_in, fan_out)) * np.sqrt(2.0 / fan_in)).astype(np.float32))
        params.append((0.01 * rng.standard_normal(fan_out)).astype(np.float32))
    return x, params


def pexal_step():
    import pexal_core
    from pexal_core import Tensor

    relu = pexal_core.nn.functional.relu
    x_np, params = make_data()
    x = Tensor(x_np)

    def step(check=False):
        leaves = [Tensor(p, requires_grad=True) for p in params]
        w1, b1, w2, b2, w3, b3 = leaves
        h = relu(x @ w1 + b1)
        h = relu(h @ w2 + b2)
        out = h @ w3 + b3
        out.backward()
        grads = [t.grad() for t in leaves] if check else None
        Tensor.clear_graph()
        return grads

    return step


def torch_step():
    import torch

    torch.set_num_threads(1)
    x_np, params = make_data()
    x = torch.from_numpy(x_np)

    def step(check=False):
        leaves = [torch.tensor(p, requires_grad=True) for p in params]
        w1, b1, w2, b2, w3, b3 = leaves
        h = torch.relu(x @ w1 + b1)
        h = torch.relu(h @ w2 + b2)
        out = h @ w3 + b3
        out.backward(torch.ones_like(out))
        grads = [t.grad.numpy().copy() for t in leaves] if check else None
        for t in leaves:
            t.grad = None
        return grads

    return step


def best_seconds(step):
    for _ in range(5):
        step()
    best = float("inf")
    for _ in range(REPEATS):
        start = time.perf_counter()
        for _ in range(STEPS):
            step()
        best = min(best, (time.perf_counter() - start) / STEPS)
    return best


def run_side(side, seconds):
    step = pexal_step() if side == "pexal" else torch_step()
    grads = step(check=True)
    if any(g is None for g in grads):
        raise SystemExit(f"{side}: a parameter has no gradient")
    if seconds:
        end = time.perf_counter() + seconds
        n = 0
        while time.perf_counter() < end:
            step()
            n += 1
        return {"side": side, "steps": n}
    return {"side": side, "seconds": best_seconds(step)}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--side", choices=["pexal", "torch"])
    parser.add_argument("--seconds", type=float, default=0.0)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--torch", default="/work/torchenv/bin/python")
    parser.add_argument("--baseline", help="directory holding another build of pexal_core")
    args = parser.parse_args()

    if args.side:
        print(json.dumps(run_side(args.side, args.seconds)))
        return

    env = dict(os.environ, OMP_NUM_THREADS="1", MKL_NUM_THREADS="1", OPENBLAS_NUM_THREADS="1")
    # (label, interpreter, side, environment)
    sides = [("pexal", sys.executable, "pexal", env)]
    if args.baseline:
        import scipy_openblas32

        base_env = dict(env, PYTHONPATH=os.path.abspath(args.baseline),
                        LD_LIBRARY_PATH=scipy_openblas32.get_lib_dir())
        sides.append(("before", sys.executable, "pexal", base_env))
    if os.path.exists(args.torch):
        sides.append(("torch", args.torch, "torch", env))
    times = {label: [] for label, *_ in sides}
    for r in range(args.rounds):
        for label, python, side, side_env in sides if r % 2 == 0 else sides[::-1]:
            out = subprocess.run([python, os.path.abspath(__file__), "--side", side],
                                 env=side_env, check=True, capture_output=True, text=True).stdout
            times[label].append(json.loads(out.strip().splitlines()[-1])["seconds"] * 1e3)
    for name, ms in times.items():
        print(f"{name:6s} median {statistics.median(ms):.3f} ms per step "
              f"(min {min(ms):.3f}, max {max(ms):.3f}, {len(ms)} rounds)")
    if "torch" in times:
        for label in times:
            if label != "torch":
                print(f"{label} / torch = {statistics.median(times[label]) / statistics.median(times['torch']):.3f}")


if __name__ == "__main__":
    main()
