"""The README's first example, run as the README shows it: its printed output
must be the output block under it, and its gradient step, run again with the
same names as in a training loop, must start the second pass from the first
pass's leaves moved against their gradients, on an emptied tape, and give
every leaf its gradient again."""

import ast
import json
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest

from conftest import CHILD_TIMEOUT

README = Path(__file__).resolve().parents[2] / "README.md"

# A fenced block: its language tag and its text.
FENCE = re.compile(r"^```([\w-]*)\n(.*?)^```[ \t]*$", re.MULTILINE | re.DOTALL)

# The one part of the output that varies from run to run.
ADDRESS = re.compile(r"(object at )0x[0-9a-f]+")


def first_example():
    """The first python block of the README and the text block that follows
    it. Fails, rather than skips, when either is missing."""
    blocks = [(m.group(1), m.group(2)) for m in FENCE.finditer(README.read_text(encoding="utf-8"))]
    langs = [lang for lang, _ in blocks]
    if "python" not in langs:
        pytest.fail(f"{README} holds no ```python block")
    i = langs.index("python")
    if i + 1 == len(blocks) or langs[i + 1] != "text":
        pytest.fail(f"the first ```python block of {README} is not followed by a ```text block of its output")
    return blocks[i][1], blocks[i + 1][1]


def run(code, tmp_path, *args):
    """Runs code in a fresh interpreter, in an empty directory, with this
    interpreter's environment (and so the same build of the extension)."""
    proc = subprocess.run([sys.executable, "-c", code, *args], cwd=tmp_path, capture_output=True, text=True,
                          timeout=CHILD_TIMEOUT)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout


def test_first_example_prints_what_the_readme_shows(tmp_path):
    code, shown = first_example()
    out = run(code, tmp_path)
    assert len(ADDRESS.findall(out)) == len(ADDRESS.findall(shown))
    assert ADDRESS.sub(r"\1ADDRESS", out) == ADDRESS.sub(r"\1ADDRESS", shown)


# Runs the example, then its step (from the forward pass on) once more with the
# same names, as the second pass of a loop would. Before each pass it records
# the values of the example's tensors, and whether a leaf of the pass before
# still has a gradient (its tape was not emptied); print is wrapped to record
# the objects each pass prints. Writes all of it as JSON.
LOOP = r'''
import builtins, json, sys
code, step_start = sys.argv[1], sys.argv[2]
lines = code.splitlines(keepends=True)
starts = [i for i, line in enumerate(lines) if line.startswith(step_start)]
if not starts:
    sys.exit(f"no line of the example starts with {step_start!r}")
setup, step = "".join(lines[:starts[0]]), "".join(lines[starts[0]:])

printed = []
def recording_print(*args, **kwargs):
    printed[-1].extend(args)

ns = {"__name__": "__main__", "print": recording_print}
exec(compile(setup, "README.md", "exec"), ns)
passes, leaves = [], ()
for _ in range(2):
    inputs = {name: ns[name].to_numpy().tolist() for name in ("x", "w", "b")}
    stale_grad = any(leaf.grad() is not None for leaf in leaves)
    leaves = (ns["w"], ns["b"])
    printed.append([])
    exec(compile(step, "README.md", "exec"), ns)
    passes.append({"inputs": inputs, "stale_grad": stale_grad,
                   "printed": [None if a is None else a.tolist() if hasattr(a, "tolist") else repr(a)
                               for a in printed[-1]]})
builtins.print(json.dumps(passes))
'''

EPS32 = float(np.finfo(np.float32).eps)


def step_size(code):
    """The factor that the example multiplies its gradients by, read from its
    code: the other side of each product that holds a .grad() call."""
    def has_grad(node):
        return any(isinstance(n, ast.Call) and isinstance(n.func, ast.Attribute) and n.func.attr == "grad"
                   for n in ast.walk(node))
    factors = {ast.literal_eval(other)
               for node in ast.walk(ast.parse(code)) if isinstance(node, ast.BinOp) and isinstance(node.op, ast.Mult)
               for grad, other in ((node.left, node.right), (node.right, node.left)) if has_grad(grad)}
    assert len(factors) == 1, f"wanted one number multiplying the gradients in the step, found {factors}"
    return factors.pop()


def predicted_gradients(x, w, b):
    """d sum(loss) / d w and d loss / d b of the example's loss
    (relu(x @ w + b) - 1)^2, in float64."""
    z = x @ w + b
    dz = 2.0 * (np.maximum(z, 0.0) - 1.0) * (z > 0)
    return x.T @ dz, dz


def test_a_second_pass_starts_from_the_step_and_gives_gradients(tmp_path):
    code, _ = first_example()
    step = step_size(code)
    assert step > 0, f"the step multiplies the gradients by {step}: it must move against them"
    passes = json.loads(run(LOOP, tmp_path, code, "y = "))
    gradients = []
    for number, p in enumerate(passes, 1):
        x, w, b = (np.array(p["inputs"][name], dtype=np.float64) for name in ("x", "w", "b"))
        arrays = [np.array(a) for a in p["printed"] if isinstance(a, list)]
        assert None not in p["printed"], f"pass {number} printed None for a gradient"
        gradients.append([])
        for name, expected in zip(("w", "b"), predicted_gradients(x, w, b)):
            # A few float32 roundings on the way: 1e-5 of the largest is some
            # tens of float32's units in the last place.
            found = [a for a in arrays if a.shape == expected.shape and
                     np.allclose(a, expected, rtol=0, atol=1e-5 * np.abs(expected).max())]
            assert found, f"pass {number}: no printed array is d loss / d {name} = {expected.tolist()}"
            gradients[-1].append(found[0])

    first, second = passes
    assert not second["stale_grad"], "a leaf of the first pass still has its gradient: the step left the tape as it was"
    grad_w, grad_b = gradients[0]
    for name, grad, grad_size in (("w", grad_w, np.abs(grad_w)), ("b", grad_b.sum(axis=0), np.abs(grad_b).sum(axis=0))):
        start = np.array(first["inputs"][name])
        got, expected = np.array(second["inputs"][name]), start - step * grad
        assert got.shape == expected.shape, f"pass 2 starts with {name} of shape {got.shape}, not {expected.shape}"
        # float32 rounds the sum, the product and the difference, each to
        # half a unit in the last place of its own size.
        assert np.all(np.abs(got - expected) <= EPS32 * (np.abs(start) + step * grad_size)), \
            f"pass 2 starts with {name} = {got.tolist()}, not {name} - {step} * d loss / d {name} = {expected.tolist()}"
