# Shared by the run script's commands: project paths, messages and timed steps.
# Sourced, never run on its own.

PEXAL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENV=$PEXAL_ROOT/.venv
VENV_PY=$VENV/bin/python
# The interpreter the venv was made from, written by setup.sh.
PYTHON_RECORD=$VENV/pexal-python
JOBS=${PEXAL_JOBS:-$(nproc 2>/dev/null || echo 2)}

say() { printf 'pexal: %s\n' "$*"; }
die() { printf 'pexal: error: %s\n' "$*" >&2; exit 1; }

fmt_seconds() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

# step NAME COMMAND...: runs COMMAND, records its outcome and duration for the
# closing summary. Returns COMMAND's status. Bodies must chain their commands
# with && (errexit does not apply inside a tested command).
STEP_LINES=()
STEP_FAILED=0
step() {
  local name=$1 start=$SECONDS rc=0
  shift
  printf '\n== pexal: %s\n' "$name"
  "$@" || rc=$?
  local took
  took=$(fmt_seconds $((SECONDS - start)))
  if ((rc == 0)); then
    STEP_LINES+=("  ok      $took  $name")
  else
    STEP_LINES+=("  FAILED  $took  $name (exit $rc)")
    STEP_FAILED=1
  fi
  return "$rc"
}

skip_step() {
  STEP_LINES+=("  skipped        $1: $2")
  say "skipped $1: $2"
}

print_steps() {
  printf '\npexal: steps\n'
  printf '%s\n' "${STEP_LINES[@]}"
}

# Commands that build in this tree's build/ take turns: two builds writing one
# Ninja tree at once would corrupt it.
lock_build_tree() {
  mkdir -p "$PEXAL_ROOT/build"
  exec 8>"$PEXAL_ROOT/build/.tree.lock"
  if ! flock -n 8; then
    say "waiting for another ./run command in this tree"
    flock 8
  fi
}

# Build and install the extension into the venv. The wheel is built in the
# persistent build/<wheel tag> directory, so a reinstall recompiles only what
# changed; the build tools already live in the venv, hence no isolation.
# Extra arguments go to pip (e.g. -C settings for scikit-build-core). cmake
# --build reads its parallelism from CMAKE_BUILD_PARALLEL_LEVEL, so PEXAL_JOBS
# holds for this build too.
pip_install_project() {
  (cd "$PEXAL_ROOT" && CMAKE_BUILD_PARALLEL_LEVEL=$JOBS \
    "$VENV_PY" -m pip install --disable-pip-version-check --no-build-isolation "$@" .)
}

# The test command builds the wheel in build/release together with the C++
# tests, so that the engine is compiled once. The other commands reuse that
# tree when it exists and otherwise take the wheel's own build/<wheel tag>.
RELEASE_TREE_SETTINGS=(-Cbuild-dir=build/release -Ccmake.define.PEXAL_TESTS=ON)
pip_install_reusing_release() {
  if [[ -f $PEXAL_ROOT/build/release/CMakeCache.txt ]]; then
    pip_install_project "${RELEASE_TREE_SETTINGS[@]}"
  else
    pip_install_project
  fi
}

# Debian packages, for the set-up and the steps that need tools of their own.
as_root() {
  if ((EUID == 0)); then
    "$@"
  elif command -v sudo >/dev/null; then
    sudo -n "$@"
  else
    die "need root to run: $*"
  fi
}

deb_installed() {
  [[ $(dpkg-query -W -f='${db:Status-Status}' "$1" 2>/dev/null) == installed ]]
}

# Installs the given Debian packages that are missing; the package lists are
# refreshed only when something has to be installed.
ensure_deb_packages() {
  command -v dpkg-query >/dev/null || die "not a Debian system: install ${*} by hand"
  local missing=() p
  for p in "$@"; do deb_installed "$p" || missing+=("$p"); done
  ((${#missing[@]} == 0)) && return 0
  say "installing Debian packages: ${missing[*]}"
  as_root apt-get update -qq
  # No dpkg progress meter: it fills logs with carriage returns.
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o Dpkg::Use-Pty=0 \
    --no-install-recommends "${missing[@]}" </dev/null
}

in_ci() {
  [[ -n ${CI:-} && $CI != false && $CI != 0 ]]
}

# The cache outside the tree that fresh clones share (interpreters built from
# source, the copy of the tree that runs on them): PEXAL_CACHE, else
# /var/cache/pexal when this user may write there, else ~/.cache/pexal.
pexal_cache_dir() {
  local dir=${PEXAL_CACHE:-}
  if [[ -z $dir ]]; then
    if mkdir -p /var/cache/pexal 2>/dev/null && [[ -w /var/cache/pexal ]]; then
      dir=/var/cache/pexal
    else
      dir=${XDG_CACHE_HOME:-$HOME/.cache}/pexal
    fi
  fi
  mkdir -p "$dir" && realpath "$dir"
}

# The tree's files, as git lists them (tracked and untracked, less what is
# ignored, so no build/ or .venv), NUL-separated, relative to the tree. A tree
# owned by another user (sudo, a container) is trusted for this one call only,
# instead of git refusing it for "dubious ownership".
tree_files() {
  local file
  git -c "safe.directory=$PEXAL_ROOT" -C "$PEXAL_ROOT" rev-parse --is-inside-work-tree >/dev/null ||
    { say "$PEXAL_ROOT is not a git work tree: cannot tell its files from its outputs" >&2; return 1; }
  git -c "safe.directory=$PEXAL_ROOT" -C "$PEXAL_ROOT" ls-files -z --cached --others --exclude-standard |
    while IFS= read -r -d '' file; do
      # Deleted in the work tree but not yet in the index.
      if [[ -e $PEXAL_ROOT/$file || -L $PEXAL_ROOT/$file ]]; then printf '%s\0' "$file"; fi
    done
}

# Makes the files of the copy COPY those of the tree, keeping the copy's own
# .venv and build/. Files are compared by content: a changed one gets the
# current time, an unchanged one keeps its old time. Copying times over
# instead could give a changed file a time older than its build outputs (a
# file of another clone or branch), and the build would not see the change.
# Usage: sync_tree_copy COPY
sync_tree_copy() {
  local copy=${1%/} staging=${1%/}.incoming files
  ensure_deb_packages rsync || return 1
  rm -rf "$staging" && mkdir -p "$staging" "$copy" || return 1
  # Listed first, so that a failing git ends the copy instead of giving an
  # empty one.
  files=$(mktemp) || return 1
  tree_files >"$files" || { rm -f "$files"; return 1; }
  tar -C "$PEXAL_ROOT" --null -T "$files" -cf - | tar -C "$staging" --no-same-owner -xf - || { rm -f "$files"; return 1; }
  rm -f "$files"
  rsync -rlpc --delete --exclude=/.venv --exclude=/build "$staging/" "$copy/" || return 1
  rm -rf "$staging"
}
