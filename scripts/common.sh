# Shared by the run script's commands: project paths, messages and timed steps.
# Sourced, never run on its own.

# What root makes here (the cache, the interpreters built in it, the copies
# of the tree, the sid root) must come out writable by root alone, whatever
# umask the caller had: under umask 000 a directory made as root would be one
# that anybody could fill with programs for root to run.
if ((EUID == 0)); then umask 022; fi

PEXAL_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENV=$PEXAL_ROOT/.venv
VENV_PY=$VENV/bin/python
# The interpreter the venv was made from, written by setup.sh.
PYTHON_RECORD=$VENV/pexal-python
JOBS=${PEXAL_JOBS:-$(nproc 2>/dev/null || echo 2)}

say() { printf 'pexal: %s\n' "$*"; }
complain() { printf 'pexal: error: %s\n' "$*" >&2; }
die() { complain "$@"; exit 1; }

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

# The host's environment variables that scripts/sid.sh looks at for the run
# in its Debian root: pip's, the CA variables, proxies, CI, TERM and pexal's
# own. It passes those on its list whose values pass its checks, and names
# the others as dropped (root_environment); no other variable reaches the
# root. test.sh keeps these when it runs sid.sh through sudo, which would
# drop them.
SID_HOST_VARIABLES='^(PIP_.*|PEXAL_.*|CI|TERM|SSL_CERT_FILE|SSL_CERT_DIR|REQUESTS_CA_BUNDLE|CURL_CA_BUNDLE|([a-z]+|[A-Z]+)_proxy|[A-Z]+_PROXY|NO_PROXY)$'

# The cache outside the tree that fresh clones share (interpreters built from
# source, the copy of the tree that runs on them): PEXAL_CACHE, else
# /var/cache/pexal when this user may write there, else ~/.cache/pexal.
# Prints its canonical path; as root, only a directory that root alone can
# change, reached through nothing that another user could change
# (resolve_root_only_dir). Once resolve_cache_dir has run in this shell,
# prints the path it found without looking again.
CACHE_DIR=
pexal_cache_dir() {
  if [[ -n $CACHE_DIR ]]; then
    printf '%s\n' "$CACHE_DIR"
    return 0
  fi
  local dir=${PEXAL_CACHE:-}
  if [[ -z $dir ]]; then
    if mkdir -p /var/cache/pexal 2>/dev/null && [[ -w /var/cache/pexal ]]; then
      dir=/var/cache/pexal
    else
      dir=${XDG_CACHE_HOME:-$HOME/.cache}/pexal
    fi
  fi
  if ((EUID == 0)); then
    resolve_root_only_dir "$dir" "the cache directory" PEXAL_CACHE make
  elif mkdir -p "$dir" && dir=$(realpath "$dir"); then
    printf '%s\n' "$dir"
  else
    complain "no cache directory can be written ($dir)"
    return 1
  fi
}

# Finds the cache directory once per run: a link on the way to it may be
# changed meanwhile, and a run that looked twice could lock one directory and
# build in another. Sets CACHE_DIR, which pexal_cache_dir then prints. A
# script started by this run is handed the path in PEXAL_CACHE.
resolve_cache_dir() {
  [[ -n $CACHE_DIR ]] && return 0
  CACHE_DIR=$(pexal_cache_dir) || { CACHE_DIR=; return 1; }
}

# Root runs programs from the cache (the interpreters built there, the Debian
# root it enters with chroot) and creates, truncates and removes files in it
# by name. Whoever can change the directory, or one above it, could put their
# own programs there, or a symbolic link where root writes a file, and root
# would run or overwrite what they chose. So as root a directory is used only
# when root alone can change it and every directory above it: each is owned
# by root and writable by neither its group nor others. A directory above may
# be sticky (as /tmp is): nobody else can then rename or remove root's entries
# in it. This is what makes the files that root opens by name in DIR safe,
# lock files included. DIR must be canonical, as resolve_root_only_dir finds
# it, so that no symbolic link in it escapes the check. Other users run
# nothing with rights they do not have, and are not checked. WHAT says what
# DIR is, VARIABLE is the setting that picks another one.
# Usage: require_root_only_dir DIR WHAT VARIABLE
require_root_only_dir() {
  local dir=$1 what=$2 variable=$3 path last=last
  ((EUID == 0)) || return 0
  path=$dir
  while :; do
    check_root_only_entry "$path" "$dir" "$what" "$variable" "$last" || return 1
    last=
    [[ $path == / ]] && return 0
    path=$(dirname -- "$path")
  done
}

# One entry on the way to DIR, for root: PATH, a directory or a symbolic
# link (not followed), belongs to root, and a directory is writable by
# neither its group nor others. The sticky bit excuses a directory on the
# way, never DIR itself (LAST is "last" for DIR): others could still add
# entries to it, such as a link where a lock file goes. A link is never
# writable, but whoever owns it may remove it from a sticky directory and put
# their own in its place; in a sticky directory only root's own links stay
# as root left them, and elsewhere the directory that holds a link is itself
# checked on the way. A file (the CPython source archive) is checked as DIR
# is: no sticky bit excuses it. The advice offers VARIABLE set to another
# ROOT_ONLY_CHOICE, which resolve_root_only_file sets for a file.
# Usage: check_root_only_entry PATH DIR WHAT VARIABLE LAST
check_root_only_entry() {
  local path=$1 dir=$2 what=$3 variable=$4 last=$5 fields uid user mode writable sticky
  local choice=${ROOT_ONLY_CHOICE:-a directory that only root can write} others='remove what others may have put in it'
  [[ -f $path && ! -L $path ]] && others='check what others may have written to it'
  fields=$(stat -c '%u %U %a' -- "$path") || return 1
  read -r uid user mode <<<"$fields"
  if [[ -L $path ]]; then
    ((uid == 0)) && return 0
    complain "refusing $what $dir as root: the symbolic link $path belongs to user $user (uid $uid), who could point it elsewhere, and root would follow it there;" \
      "check where it leads and fix it with 'chown -h root:root $path'," \
      "or set $variable to $choice"
    return 1
  fi
  if ((uid != 0)); then
    complain "refusing $what $dir as root: $path belongs to user $user (uid $uid), who could change what root runs and writes there;" \
      "fix it with 'chown root:root $path && chmod go-w $path' (and $others)," \
      "or set $variable to $choice"
    return 1
  fi
  writable=$((8#$mode & 8#022)) sticky=$((8#$mode & 8#1000))
  if ((writable)) && { [[ $last == last ]] || ((!sticky)); }; then
    complain "refusing $what $dir as root: $path can be written by its group or by others (mode $mode), who could change what root runs and writes there;" \
      "fix it with 'chmod go-w $path' (and $others)," \
      "or set $variable to $choice"
    return 1
  fi
}

# As root, the canonical path of the directory DIR, found by following DIR
# part by part from / (from the current directory's path when DIR is
# relative), so that every directory and symbolic link on the way is checked
# (check_root_only_entry), not only the directories that the links end in:
# a link that another user owns, or that lies in a directory others may
# write, steers root wherever that user chooses. Parts that are missing are
# made when MAKE is "make" (as root's own, under the umask set above); the
# directory found must then pass require_root_only_dir.
# Usage: resolve_root_only_dir DIR WHAT VARIABLE [make]
resolve_root_only_dir() {
  resolve_root_only_path "$1" "$2" "$3" "${4:-}" directory
}

# As root, the canonical path of the plain file FILE, found and checked as
# resolve_root_only_dir finds a directory: the file, every directory above it
# and every link on the way belong to root, and none can be written by its
# group or others, except that a directory above may be sticky. Nothing is
# made.
# Usage: resolve_root_only_file FILE WHAT VARIABLE
resolve_root_only_file() {
  local ROOT_ONLY_CHOICE='a file that only root can write, in directories that only root can write'
  resolve_root_only_path "$1" "$2" "$3" "" file
}

# Usage: resolve_root_only_path PATH WHAT VARIABLE MAKE directory|file
resolve_root_only_path() {
  local dir=$1 what=$2 variable=$3 make=$4 kind=$5 rest current=/ part next target links=0
  [[ $dir == /* ]] || dir=$PWD/$dir
  rest=$dir
  check_root_only_entry / "$dir" "$what" "$variable" "" || return 1
  while :; do
    while [[ $rest == /* ]]; do rest=${rest#/}; done
    [[ -n $rest ]] || break
    part=${rest%%/*}
    rest=${rest#"$part"}
    case $part in
      .) continue ;;
      ..) current=$(dirname -- "$current"); continue ;;
    esac
    next=${current%/}/$part
    # In a sticky directory another user may make the entry first: the
    # checks below then see theirs.
    if [[ $make == make && ! -e $next && ! -L $next ]]; then mkdir -- "$next" 2>/dev/null || true; fi
    if [[ ! -e $next && ! -L $next ]]; then
      complain "cannot use $what $dir: $next is missing$([[ $make == make ]] && echo ' and cannot be made')"
      return 1
    fi
    check_root_only_entry "$next" "$dir" "$what" "$variable" "" || return 1
    if [[ -L $next ]]; then
      if ((++links > 40)); then
        complain "refusing $what $dir as root: too many symbolic links on the way to it"
        return 1
      fi
      target=$(readlink -- "$next") || return 1
      [[ $target == /* ]] && current=/
      rest=$target$rest
    elif [[ -d $next ]]; then
      current=$next
    elif [[ $kind == file && -z $rest && -f $next ]]; then
      current=$next
    else
      complain "refusing $what $dir as root: $next is not a directory"
      return 1
    fi
  done
  if [[ $kind == file && ! -f $current ]]; then
    complain "refusing $what $dir as root: $current is not a plain file"
    return 1
  fi
  require_root_only_dir "$current" "$what" "$variable" || return 1
  printf '%s\n' "$current"
}

# Lock files are opened for appending (exec N>>FILE), which never truncates
# what they name, after this check: a lock file that exists is a plain file,
# not a symbolic link (whose target root would create or write) or anything
# else. The check and the open are two steps; what makes them safe together is
# that the directory is one that only its owner can change (for root,
# require_root_only_dir), so nobody can put a link there in between.
# Usage: check_lock_file FILE && exec N>>"$FILE"
check_lock_file() {
  local file=$1
  if [[ -L $file ]]; then
    complain "the lock file $file is a symbolic link (to $(readlink -- "$file")); remove it, and check who can write to $(dirname -- "$file")"
    return 1
  fi
  if [[ -e $file && ! -f $file ]]; then
    complain "the lock file $file is not a plain file; remove it, and check who can write to $(dirname -- "$file")"
    return 1
  fi
}

# A directory in the cache that some runs make (or make anew) and others use,
# guarded by a lock file open on descriptor FD: making it takes the lock
# exclusive, using it takes it shared for as long as the use lasts, so that
# nobody removes it from under a user. Returns once READY succeeds with the
# lock held shared. When READY fails, takes the lock exclusive and runs MAKE,
# unless another run made it meanwhile, then goes back to the shared lock and
# checks again: flock changes a lock's kind by letting go of it first, and
# another run may come in between. On failure the lock is let go.
# The lock belongs to the open file, not to the process: a caller that passed
# its own descriptor as FD still holds the lock after this process has ended
# (test.sh does so with scripts/cpython.sh).
# Usage: hold_shared_when_ready FD WHAT READY MAKE  (READY and MAKE: commands)
hold_shared_when_ready() {
  local fd=$1 what=$2 ready=$3 make=$4
  while :; do
    if ! flock -n -s "$fd"; then
      say "waiting for another run that makes $what" >&2
      flock -s "$fd" || return 1
    fi
    "$ready" && return 0
    flock -u "$fd"
    if ! flock -n -x "$fd"; then
      say "waiting for the other runs that use $what" >&2
      flock -x "$fd" || return 1
    fi
    if ! "$ready"; then
      if ! "$make"; then
        flock -u "$fd"
        return 1
      fi
      if ! "$ready"; then
        say "$what fails its check right after it was made" >&2
        flock -u "$fd"
        return 1
      fi
    fi
  done
}

# The CPython source archive that PEXAL_CPYTHON_SOURCE names, as an absolute
# path. Root builds it and installs the result where it runs programs from,
# so as root it must be a file that root alone can change, reached as the
# cache is (resolve_root_only_file): whoever could write it, or replace it,
# chooses what root builds, and what every run of the scripts then runs.
cpython_source() {
  local source=${PEXAL_CPYTHON_SOURCE:-}
  [[ -n $source ]] || die "PEXAL_CPYTHON_SOURCE names no CPython source archive"
  [[ -f $source ]] || die "PEXAL_CPYTHON_SOURCE=$source: no such file"
  if ((EUID == 0)); then
    resolve_root_only_file "$source" "the CPython source archive" PEXAL_CPYTHON_SOURCE || exit 1
  else
    realpath "$source"
  fi
}

# Where scripts/cpython.sh KIND installs the interpreter built from ARCHIVE
# (by default the one that PEXAL_CPYTHON_SOURCE names): in the cache, named
# by the first 16 hex digits of the archive's SHA-256 and KIND. Its lock file
# is the prefix's path with .lock added.
# Usage: cpython_prefix KIND [ARCHIVE]
cpython_prefix() {
  local archive=${2:-} sum cache
  if [[ -z $archive ]]; then archive=$(cpython_source) || return 1; fi
  sum=$(sha256sum "$archive" | cut -c1-16) && cache=$(pexal_cache_dir) || return 1
  printf '%s/cpython-%s-%s\n' "$cache" "$sum" "$1"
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
# The copy gets ordinary modes, whatever modes the tree has: tar unpacks the
# files into the staging directory with modes under the umask (as root, 022)
# and no set-user-ID, set-group-ID or sticky bit, and rsync -p gives the
# copy's files and directories those modes, also those that an earlier copy
# left otherwise and whose content did not change. As root an untracked
# set-user-ID or world-writable file of the tree would otherwise land in a
# copy that root owns (the cache's ft-tree, the sid root's /srv/pexal) with
# that mode. Who may run a file stays as it was, so ./run and the scripts
# stay executable.
# Usage: sync_tree_copy COPY
sync_tree_copy() {
  local copy=${1%/} staging=${1%/}.incoming files
  ensure_deb_packages rsync || return 1
  rm -rf "$staging" && mkdir -p "$staging" "$copy" || return 1
  # Listed first, so that a failing git ends the copy instead of giving an
  # empty one.
  files=$(mktemp) || return 1
  tree_files >"$files" || { rm -f "$files"; return 1; }
  tar -C "$PEXAL_ROOT" --null -T "$files" -cf - |
    tar -C "$staging" --no-same-owner --no-same-permissions -xf - || { rm -f "$files"; return 1; }
  rm -f "$files"
  rsync -rlpc --delete --exclude=/.venv --exclude=/build "$staging/" "$copy/" || return 1
  rm -rf "$staging"
}
