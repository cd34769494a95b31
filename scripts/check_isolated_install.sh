#!/usr/bin/env bash
# The install a user makes in an environment of their own: a wheel built from
# the tree with pip's default build isolation, so that the build tools come
# from pyproject.toml's build-system.requires alone, on a host where
# pkg-config finds no OpenBLAS and without .venv's tools on PATH; then:
#   - the wheel's extension holds no path of the tree or of the environment
#     that built it;
#   - installed into a fresh venv made by the interpreter of .venv, a product
#     big enough to reach the BLAS library maps the scipy-openblas32 that pip
#     installed beside it, and no other OpenBLAS;
#   - installed alone with --target into another directory, which PYTHONPATH
#     puts ahead of that venv's packages, it multiplies with the venv's copy;
#   - with scipy-openblas32 uninstalled, a product raises the error that names
#     the package to install.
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
pip=("$work/venv/bin/python" -m pip --disable-pip-version-check)

say "pip wheel $PEXAL_ROOT, with build isolation"
# Run from the work directory, so that nothing of the tree is importable but
# what pip installed; the build tree lives there too and goes with it.
if ! (cd "$work" && env -u VIRTUAL_ENV -u PKG_CONFIG_PATH PATH="$user_path" \
  PKG_CONFIG_LIBDIR="$work/no-pkg-config" CMAKE_BUILD_PARALLEL_LEVEL="$JOBS" \
  "${pip[@]}" wheel -v --no-deps -w "$work/wheels" "-Cbuild-dir=$work/build" "$PEXAL_ROOT" \
  >"$work/pip.log" 2>&1); then
  cat "$work/pip.log"
  die "the isolated pip wheel failed"
fi
sed -nE 's/^ *-- (pexal: BLAS is .*)/\1/p' "$work/pip.log"
wheels=("$work"/wheels/pexal-*.whl)
[[ -f ${wheels[0]} ]] || die "pip wheel made no pexal wheel in $work/wheels"
wheel=${wheels[0]}

# The paths of the build: the tree, the work directory (the build tree and
# the wheel's staging area), and pip's temporary build environment, whose
# prefix the log names.
build_env=$(grep -oE '/[^ :]*pip-build-env-[A-Za-z0-9_]+' "$work/pip.log" | head -n 1 || true)
[[ -n $build_env ]] || die "the pip log names no build environment"
"$work/venv/bin/python" - "$wheel" "$PEXAL_ROOT" "$(realpath "$PEXAL_ROOT")" "$work" "$build_env" <<'PY'
import re
import sys
import zipfile

wheel, *paths = sys.argv[1:]
with zipfile.ZipFile(wheel) as z:
    names = [n for n in z.namelist() if re.fullmatch(r"pexal_core\.[^/]*\.so", n)]
    if len(names) != 1:
        sys.exit(f"pexal: error: {wheel} holds {names}, not one pexal_core extension")
    data = z.read(names[0])
found = [p for p in dict.fromkeys(paths) if p.encode() in data]
found += sorted({m.decode() for m in re.findall(rb"[^\x00]*pip-(?:build-env|req-build)[^\x00]*", data)})
if found:
    sys.exit(f"pexal: error: the wheel's extension holds paths of its build: {found}")
print(f"pexal: the wheel's extension holds no path of its build ({len(data)} bytes searched)")
PY

say "pip install the wheel into $work/venv"
if ! (cd "$work" && "${pip[@]}" install -q "$wheel" >"$work/install.log" 2>&1); then
  cat "$work/install.log"
  die "installing the wheel failed"
fi

# Checks, in $work/venv's interpreter from the work directory, that pexal_core
# was imported from DIR and that a product of 64 x 64 matrices (past the 512
# multiply-adds below which the built-in loop sums a product without the
# library) maps exactly the library EXPECTED, or, with EXPECTED "missing",
# raises the error that names the package.
# Usage: check_product DIR EXPECTED [ENV...]
check_product() {
  local dir=$1 expected=$2
  shift 2
  (cd "$work" && env "$@" "$work/venv/bin/python" - "$dir" "$expected" <<'PY'
import os
import sys

import numpy as np
import pexal_core

dir, expected = sys.argv[1:]


def mapped_files():
    with open("/proc/self/maps") as maps:
        fields = (line.split(None, 5) for line in maps)
        return {f[5].rstrip("\n") for f in fields if len(f) == 6 and f[5].startswith("/")}


def fail(why):
    sys.exit(f"pexal: error: {why}")


extension = os.path.realpath(pexal_core.__file__)
if os.path.dirname(extension) != os.path.realpath(dir):
    fail(f"pexal_core was imported from {extension}, not from {dir}")

before = mapped_files()
# Small integers: exact in float32 whatever the order of the sums.
a = (np.arange(64 * 64, dtype=np.float32).reshape(64, 64) % 7) - 3
b = (np.arange(64 * 64, dtype=np.float32).reshape(64, 64).T % 5) - 2
if expected == "missing":
    message = ("cannot load the BLAS library: Python finds no package scipy_openblas32 "
               "(install it with: pip install scipy-openblas32)")
    try:
        pexal_core.Tensor(a) @ pexal_core.Tensor(b)
    except RuntimeError as e:
        if str(e) != message:
            fail(f"the product raised {e!r}, not {message!r}")
    else:
        fail("the product succeeded without scipy-openblas32")
    print(f"pexal: without scipy-openblas32 a product raises: {message}")
    sys.exit()

if expected in before:
    fail(f"{expected} was mapped before any product")
got = (pexal_core.Tensor(a) @ pexal_core.Tensor(b)).to_numpy()
if not np.array_equal(got, a @ b):
    fail("the product differs from NumPy's")
new = mapped_files() - before
blas_loaded = sorted(p for p in new if "blas" in os.path.basename(p))
if blas_loaded != [expected]:
    fail(f"the product mapped {blas_loaded or 'no BLAS library'}, not exactly {expected}")
# NumPy's own OpenBLAS lies in numpy.libs under another name; this catches a
# system one (libopenblas.so.0, libopenblasp-r0.3.21.so and the like).
others = sorted(p for p in mapped_files()
                if os.path.basename(p).startswith("libopenblas") and "/numpy.libs/" not in p)
if others:
    fail(f"another OpenBLAS is mapped: {others}")
print(f"pexal: the product mapped {expected}")
PY
  )
}

site=$(realpath "$("$work/venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("platlib"))')")
venv_blas=$site/scipy_openblas32/lib/libscipy_openblas.so
[[ -f $venv_blas ]] || die "no $venv_blas: pip did not install scipy-openblas32 with the wheel"

say "the installed wheel, beside scipy-openblas32 in site-packages"
check_product "$site" "$venv_blas"

say "the wheel alone in $work/target (pip install --no-deps --target), ahead of the venv's packages"
"${pip[@]}" install -q --no-deps --target "$work/target" "$wheel"
check_product "$work/target" "$venv_blas" "PYTHONPATH=$work/target"

say "scipy-openblas32 uninstalled"
"${pip[@]}" uninstall -q -y scipy-openblas32
check_product "$site" missing
