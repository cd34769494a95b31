#!/usr/bin/env bash
# Prepares a machine for building and testing pexal: Debian packages, a CPython,
# the project's virtual environment (.venv) and its Python packages.
# Idempotent: when everything is in place it checks and changes nothing.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

DEB_PACKAGES=(g++ pkg-config libopenblas-pthread-dev libgtest-dev libbenchmark-dev)
# What building CPython from a source release needs (the test command's
# free-threaded steps, scripts/cpython.sh), installed only when
# PEXAL_CPYTHON_SOURCE names an archive: the build dependencies that the
# release's build notes list, xz for the archive and rsync for the copy of
# the tree that runs on the built interpreter.
CPYTHON_BUILD_PACKAGES=(build-essential libssl-dev zlib1g-dev libffi-dev libbz2-dev liblzma-dev libsqlite3-dev
  libreadline-dev uuid-dev libzstd-dev libgdbm-dev libgdbm-compat-dev xz-utils rsync)
# Preferred interpreters, best first: the free-threaded build the module targets,
# then the regular 3.14, then 3.13.
PYTHON_NAMES=(python3.14t python3.14 python3.13)
REQUIREMENTS=$PEXAL_ROOT/scripts/requirements.txt
STAMP=$VENV/pexal-setup.stamp

# Prints the real path of the interpreter if CANDIDATE is a working CPython of
# version WANT ("3.14t" means the free-threaded build) with venv, ensurepip and
# the headers an extension build needs; otherwise prints why not and fails.
# Running the candidate is the only reliable test: pyenv shims exist on PATH for
# versions that are not selected and answer "command not found".
check_python() {
  local candidate=$1 want=$2
  "$candidate" - "$want" 2>/dev/null <<'PY'
import os, sys, sysconfig
want = sys.argv[1]
free_threaded = want.endswith("t")
if sys.implementation.name != "cpython" or "%d.%d" % sys.version_info[:2] != want.rstrip("t"):
    sys.exit("wrong version")
if free_threaded and not sysconfig.get_config_var("Py_GIL_DISABLED"):
    sys.exit("not free-threaded")
try:
    import venv, ensurepip  # noqa: F401
except ImportError:
    sys.exit("no-venv")
if not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")):
    sys.exit("no-headers")
print(os.path.realpath(sys.executable))
PY
}

python_candidates() {
  local name=$1 pyenv_root=${PYENV_ROOT:-$HOME/.pyenv}
  type -ap "$name" || true
  printf '%s\n' "/usr/bin/$name" "/usr/local/bin/$name"
  # Newest installed pyenv version first.
  ls -d "$pyenv_root"/versions/*/bin/"$name" 2>/dev/null | sort -rV || true
}

find_python() {
  local name want candidate found
  for name in "${PYTHON_NAMES[@]}"; do
    want=${name#python}
    while IFS= read -r candidate; do
      [[ -x $candidate ]] || continue
      if found=$(check_python "$candidate" "$want"); then
        printf '%s\n' "$found"
        return 0
      fi
      # A distribution interpreter may lack its venv and header packages.
      if [[ $candidate == /usr/bin/* ]] && deb_installed "python$want"; then
        ensure_deb_packages "python$want-venv" "python$want-dev" >&2 || true
        if found=$(check_python "$candidate" "$want"); then
          printf '%s\n' "$found"
          return 0
        fi
      fi
    done < <(python_candidates "$name" | awk '!seen[$0]++')
  done
  return 1
}

ensure_venv() {
  local python=$1
  if [[ -x $VENV_PY && -f $PYTHON_RECORD && $(<"$PYTHON_RECORD") == "$python" ]] && "$VENV_PY" -c '' 2>/dev/null; then
    return 0
  fi
  say "creating the virtual environment .venv with $python"
  rm -rf "$VENV"
  "$python" -m venv "$VENV"
  printf '%s\n' "$python" >"$PYTHON_RECORD"
}

# pip runs only when the requirement list or the interpreter changed since the
# last successful install.
ensure_python_packages() {
  local python=$1 stamp
  stamp=$({ cat "$REQUIREMENTS"; printf '%s\n' "$python"; "$VENV_PY" -VV; } | sha256sum | cut -d' ' -f1)
  [[ -f $STAMP && $(<"$STAMP") == "$stamp" ]] && return 0
  say "installing Python packages from scripts/requirements.txt"
  "$VENV_PY" -m pip install --disable-pip-version-check -q -r "$REQUIREMENTS"
  printf '%s\n' "$stamp" >"$STAMP"
}

main() {
  mkdir -p "$PEXAL_ROOT/build"
  # Two commands started at once must not both build the venv.
  exec 9>"$PEXAL_ROOT/build/.setup.lock"
  flock 9

  ensure_deb_packages "${DEB_PACKAGES[@]}"
  [[ -z ${PEXAL_CPYTHON_SOURCE:-} ]] || ensure_deb_packages "${CPYTHON_BUILD_PACKAGES[@]}"
  local python
  python=$(find_python) || die "no CPython found (tried ${PYTHON_NAMES[*]} on PATH, /usr/bin, /usr/local/bin and pyenv's versions); install one of them"
  ensure_venv "$python"
  ensure_python_packages "$python"
  say "Python $("$VENV_PY" -c 'import platform; print(platform.python_version())') from $python, environment $VENV"
}

main "$@"
