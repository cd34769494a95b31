#!/usr/bin/env bash
# The install a user makes in an environment of their own: a fresh venv made
# by the interpreter of .venv, then `pip install TREE` with pip's default build
# isolation, so that the build tools and scipy-openblas32 come from
# pyproject.toml's build-system.requires alone, on a host where pkg-config
# finds no OpenBLAS and without .venv's tools on PATH. A product big enough to
# reach the BLAS library must then map the scipy-openblas32 installed beside
# the extension, and no other OpenBLAS.
# Usage: scripts/check_isolated_install.sh  (./run test runs it; ./run setup
# must have made .venv). Needs PyPI, or pip's cache, for the build
# requirements and the dependencies.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

[[ -f $PYTHON_RECORD ]] || die "no $PYTHON_RECORD: run ./run setup first"
python=$(<"$PYTHON_RECORD")
work=$(mktemp -d "${TMPDIR:-/tmp}/pexal-isolated.XXXXXX")
trap 'cd / && rm -rf "$work"' EXIT
mkdir "$work/no-pkg-config"

# PATH as a user has it: without .venv's bin, where cmake and ninja would
# otherwise be found ahead of what the isolated build installs for itself.
user_path=$(tr ':' '\n' <<<"$PATH" | grep -vxF "$VENV/bin" | paste -sd: -)

say "fresh venv $work/venv made by $python"
"$python" -m venv "$work/venv"
say "pip install $PEXAL_ROOT into it, with build isolation"
# Run from the work directory, so that nothing of the tree is importable but
# what pip installed; the build tree lives there too and goes with it.
if ! (cd "$work" && env -u VIRTUAL_ENV -u PKG_CONFIG_PATH PATH="$user_path" \
  PKG_CONFIG_LIBDIR="$work/no-pkg-config" CMAKE_BUILD_PARALLEL_LEVEL="$JOBS" \
  "$work/venv/bin/python" -m pip install --disable-pip-version-check -v \
  "-Cbuild-dir=$work/build" "$PEXAL_ROOT" >"$work/pip.log" 2>&1); then
  cat "$work/pip.log"
  die "the isolated pip install failed"
fi
sed -nE 's/^ *-- (pexal: BLAS is .*)/\1/p' "$work/pip.log"

cd "$work"
"$work/venv/bin/python" - <<'PY'
import os
import sys
import sysconfig

import numpy as np
import pexal_core


def mapped_files():
    with open("/proc/self/maps") as maps:
        fields = (line.split(None, 5) for line in maps)
        return {f[5].rstrip("\n") for f in fields if len(f) == 6 and f[5].startswith("/")}


def fail(why):
    sys.exit(f"pexal: error: {why}")


site = os.path.realpath(sysconfig.get_path("platlib"))
extension = os.path.realpath(pexal_core.__file__)
if os.path.dirname(extension) != site:
    fail(f"pexal_core was imported from {extension}, not from {site}")
beside = os.path.join(site, "scipy_openblas32", "lib", "libscipy_openblas.so")
if not os.path.isfile(beside):
    fail(f"no {beside}: scipy-openblas32 was not installed beside the extension")

before = mapped_files()
if beside in before:
    fail(f"{beside} was mapped before any product")
# 64 x 64 @ 64 x 64 is 262144 multiply-adds, far past the 512 below which the
# built-in loop sums a product without the library. Small integers: exact in
# float32 whatever the order of the sums.
a = (np.arange(64 * 64, dtype=np.float32).reshape(64, 64) % 7) - 3
b = (np.arange(64 * 64, dtype=np.float32).reshape(64, 64).T % 5) - 2
got = (pexal_core.Tensor(a) @ pexal_core.Tensor(b)).to_numpy()
if not np.array_equal(got, a @ b):
    fail("the product differs from NumPy's")
new = mapped_files() - before

blas_loaded = sorted(p for p in new if "blas" in os.path.basename(p))
if blas_loaded != [beside]:
    fail(f"the product mapped {blas_loaded or 'no BLAS library'}, not exactly {beside}")
# NumPy's own OpenBLAS lies in numpy.libs under another name; this catches a
# system one (libopenblas.so.0, libopenblasp-r0.3.21.so and the like).
others = sorted(p for p in mapped_files()
                if os.path.basename(p).startswith("libopenblas") and "/numpy.libs/" not in p)
if others:
    fail(f"another OpenBLAS is mapped: {others}")
print(f"pexal: the product mapped {beside}")
PY
