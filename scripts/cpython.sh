#!/usr/bin/env bash
# Builds the free-threaded CPython that the module targets from a source
# release (PEXAL_CPYTHON_SOURCE, a .tar.xz or .tgz of any CPython 3.14
# release), once, into a cache outside the tree keyed by the archive's
# checksum, and prints the installed prefix.
#   scripts/cpython.sh ft       ./configure --disable-gil
#   scripts/cpython.sh ft-tsan  ./configure --disable-gil --with-thread-sanitizer
# The cache is $PEXAL_CACHE (default /var/cache/pexal when it can be written,
# else ~/.cache/pexal); the build of KIND goes to
# cpython-<first 16 hex digits of the sha256>-KIND. It is installed into a
# staging directory, checked (version 3.14, GIL off, venv, ssl and the C
# headers) and only then moved into place, so that an interrupted build never
# looks finished; a half-made one is removed and made anew. Progress goes to
# standard error, the prefix alone to standard output.
# The prefix's lock file (the prefix's path with .lock added) is taken
# exclusive to build and shared to use. A caller that goes on using the
# prefix opens the lock file itself and passes it as descriptor 6: when this
# script ends, the caller holds the lock shared until it closes its
# descriptor, and no other run can build the prefix anew meanwhile.
# The archive is copied first into a directory of the cache that only this
# user may enter, and that copy is hashed and unpacked: opened twice by name,
# an archive replaced in between would be built and cached under the checksum
# of the one it replaced. As root the archive must be root's alone, as the
# cache is (cpython_source).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# Written last into a finished prefix, holding the configure flags it was
# built with: a prefix built with other flags is built anew.
MARKER=.pexal-cpython

# Usage: configure_flags KIND
# CPython's own test suite is neither built nor installed: nothing here runs
# it, and byte-compiling it takes most of an install (many minutes with the
# instrumented interpreter).
configure_flags() {
  case $1 in
    ft) echo --disable-gil --disable-test-modules ;;
    ft-tsan) echo --disable-gil --with-thread-sanitizer --disable-test-modules ;;
    *) die "unknown interpreter kind $1 (ft or ft-tsan)" ;;
  esac
}

# The interpreter under PREFIX works: CPython 3.14, free-threaded with the GIL
# off at start, with what a venv, pip and an extension build need.
# Usage: prefix_is_usable PREFIX
prefix_is_usable() {
  local python=$1/bin/python3.14t
  [[ -x $python ]] && "$python" - <<'PY' >/dev/null 2>&1
import os, sys, sysconfig
assert sys.implementation.name == "cpython" and sys.version_info[:2] == (3, 14), sys.version
assert sysconfig.get_config_var("Py_GIL_DISABLED") and not sys._is_gil_enabled()
import venv, ensurepip, pip, ssl, ctypes, zlib, lzma, bz2, sqlite3  # noqa: F401
assert os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h"))
PY
}

# Usage: build_prefix ARCHIVE KIND PREFIX
build_prefix() {
  local archive=$1 kind=$2 prefix=$3 start=$SECONDS
  local work=$prefix.build stage=$prefix.stage log=$prefix.build.log flags
  flags=$(configure_flags "$kind")
  # A prefix that is rebuilt goes first: ensurepip would take the pip it holds
  # for the new build's own and install none into the staging directory.
  rm -rf "$work" "$stage" "$prefix" && mkdir -p "$work" || return 1
  say "building CPython ($flags) from $SOURCE into $prefix, $JOBS jobs (log: $log)" >&2
  # The sources belong to whoever unpacks them, with modes under the umask,
  # whatever the archive records: root's tar would otherwise keep the
  # archive's owners and modes, and a local user with the recorded user id
  # could change the sources while root builds and installs them.
  tar -C "$work" --strip-components=1 --no-same-owner --no-same-permissions -xf "$archive" || return 1
  [[ -x $work/configure ]] || { say "$SOURCE holds no CPython source tree" >&2; return 1; }
  # The TSan build runs its own interpreter during the build (the modules'
  # set-up, ensurepip, compileall); CPython's suppressions hold for that.
  local tsan_options=
  [[ -f $work/Tools/tsan/suppressions_free_threading.txt ]] &&
    tsan_options=suppressions=$work/Tools/tsan/suppressions_free_threading.txt
  # shellcheck disable=SC2086
  if ! (cd "$work" && export TSAN_OPTIONS=$tsan_options &&
    ./configure $flags "--prefix=$prefix" --with-ensurepip=install &&
    make -j"$JOBS" && make install DESTDIR="$stage") >"$log" 2>&1; then
    tail -n 40 "$log" >&2
    say "the CPython build failed (log: $log)" >&2
    return 1
  fi
  # The installed tree lives at the prefix's own path under the staging
  # directory; its interpreter finds its library from its own location.
  local staged=$stage$prefix
  # The sanitizer's suppressions travel with the build (the TSan step reads them).
  cp -r "$work/Tools/tsan" "$staged/pexal-tsan" || return 1
  prefix_is_usable "$staged" || { say "the built interpreter in $staged fails its check" >&2; return 1; }
  printf '%s\n' "$flags" >"$staged/$MARKER"
  rm -rf "$prefix" && mv "$staged" "$prefix" && rm -rf "$work" "$stage" || return 1
  say "built CPython into $prefix in $(fmt_seconds $((SECONDS - start)))" >&2
}

# What main works on, for the two commands that hold_shared_when_ready runs:
# ARCHIVE is the copy of the archive SOURCE, in the directory COPY_DIR.
KIND= SOURCE= ARCHIVE= COPY_DIR= PREFIX= BUILT=0

prefix_ready() {
  [[ -f $PREFIX/$MARKER && $(<"$PREFIX/$MARKER") == "$(configure_flags "$KIND")" ]] &&
    prefix_is_usable "$PREFIX"
}

make_prefix() {
  [[ -e $PREFIX ]] && say "$PREFIX is incomplete or broken; building it anew" >&2
  BUILT=1
  build_prefix "$ARCHIVE" "$KIND" "$PREFIX"
}

on_exit() {
  local rc=$?
  [[ -z $COPY_DIR ]] || rm -rf "$COPY_DIR"
  return "$rc"
}

main() {
  (($# == 1)) || die "usage: scripts/cpython.sh ft|ft-tsan"
  KIND=$1
  configure_flags "$KIND" >/dev/null
  SOURCE=$(cpython_source)
  resolve_cache_dir || exit 1
  # bash runs the EXIT trap on a signal that ends it too.
  trap on_exit EXIT
  COPY_DIR=$(mktemp -d "$CACHE_DIR/source.XXXXXX") && ARCHIVE=$COPY_DIR/${SOURCE##*/} &&
    cp -- "$SOURCE" "$ARCHIVE" || exit 1
  PREFIX=$(cpython_prefix "$KIND" "$ARCHIVE") || exit 1
  # Descriptor 6 is the caller's when it already refers to the lock file.
  if ! [[ /proc/self/fd/6 -ef $PREFIX.lock ]]; then
    check_lock_file "$PREFIX.lock" || exit 1
    exec 6>>"$PREFIX.lock"
  fi
  hold_shared_when_ready 6 "$PREFIX" prefix_ready make_prefix || exit 1
  ((BUILT)) || say "reusing $PREFIX ($("$PREFIX/bin/python3.14t" -VV | head -n 1))" >&2
  printf '%s\n' "$PREFIX"
}

main "$@"
