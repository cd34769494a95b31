"""Two or more builds of the extension side by side on the cheapest calls,
where a change to the entry path (the calling frame, thread-locals, argument
reading) shows first.

Run: .venv/bin/python benchmarks/bench_builds.py [--rounds N] DIR [DIR ...]
     each DIR holds a pexal_core extension (a build tree's output directory,
     or a copy of an installed one)

Every build runs in a fresh process of its own with DIR first on the path;
the builds take turns in each round, starting one later each round, so that
a burst of load elsewhere on the machine falls on all of them. The table
gives each build's median per call over the rounds with the [min-max]
spread, and each build's median over the first one's.
"""

import argparse
import json
import os
import statistics
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import batch_times  # noqa: E402


def workloads():
    import numpy as np
    from pexal_core import Tensor

    a16 = np.arange(16, dtype=np.float32)
    a = Tensor(a16)
    b = Tensor(np.ones(16, np.float32))
    numbers = [float(i) for i in range(16)]
    m32 = Tensor(np.ones((32, 32), np.float32))
    return {
        "t.ndim": lambda: a.ndim,
        "t.shape": lambda: a.shape,
        "a + b, 16 elements": lambda: a + b,
        "a * 2.5, 16 elements": lambda: a * 2.5,
        "Tensor(16-element list)": lambda: Tensor(numbers),
        "Tensor(16-element float32 ndarray)": lambda: Tensor(a16),
        "m @ m, 32x32 (BLAS)": lambda: m32 @ m32,
    }


def run_child(repeats, min_seconds):
    import pexal_core
    times = {name: statistics.median(batch_times(fn, repeats, min_seconds)) for name, fn in workloads().items()}
    json.dump({"extension": pexal_core.__file__, "times": times}, sys.stdout)


def spawn(directory, args):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(filter(None, [directory, os.environ.get("PYTHONPATH")])))
    command = [sys.executable, os.path.abspath(__file__), "--child", "--repeats", str(args.repeats),
               "--min-seconds", str(args.min_seconds)]
    done = subprocess.run(command, env=env, stdout=subprocess.PIPE, text=True)
    if done.returncode != 0:
        sys.exit(f"bench_builds: the build in {directory} failed (exit {done.returncode})")
    result = json.loads(done.stdout)
    if os.path.dirname(os.path.abspath(result["extension"])) != os.path.abspath(directory):
        sys.exit(f"bench_builds: {directory} holds no extension (loaded {result['extension']})")
    return result["times"]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("dirs", nargs="*", metavar="DIR")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--repeats", type=int, default=5)
    parser.add_argument("--min-seconds", type=float, default=0.05)
    parser.add_argument("--child", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        run_child(args.repeats, args.min_seconds)
        return
    if len(args.dirs) < 2:
        parser.error("give at least two extension directories")
    samples = {d: {} for d in args.dirs}
    for r in range(args.rounds):
        order = args.dirs[r % len(args.dirs):] + args.dirs[:r % len(args.dirs)]
        for d in order:
            for name, seconds in spawn(d, args).items():
                samples[d].setdefault(name, []).append(seconds)

    print(f"median ns per call [min-max over {args.rounds} rounds]; ratio: build / first build\n")
    first = args.dirs[0]
    for i, d in enumerate(args.dirs):
        print(f"  build {i}: {d}")
    print(f"\n{'workload':36s}" + "".join(f"{'build ' + str(i):>22s}{'ratio':>7s}" for i in range(len(args.dirs))))
    for name in samples[first]:
        line = f"{name:36s}"
        base = statistics.median(samples[first][name])
        for d in args.dirs:
            got = samples[d][name]
            med = statistics.median(got)
            cell = f"{med * 1e9:.1f} [{min(got) * 1e9:.1f}-{max(got) * 1e9:.1f}]"
            line += f"{cell:>22s}{med / base:7.2f}"
        print(line)


if __name__ == "__main__":
    main()
