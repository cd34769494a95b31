#!/usr/bin/env bash
# The suites on Debian's CPython 3.14: `./run test --no-sanitizers` on a copy
# of this tree inside a root of Debian's unstable suite (sid), made by
# debootstrap from Debian's packages alone.
#   scripts/sid.sh root   make the root, or check and reuse the one there
#   scripts/sid.sh test   copy the tree into the root and run the suites there
#   scripts/sid.sh        both
# The root lives outside the tree, in $PEXAL_SID_ROOT (default
# /var/cache/pexal/sid-python3.14), so that a fresh clone reuses it; delete
# that directory to start from a new one. Needs root (debootstrap, mount,
# chroot); ./run test runs both commands as steps of their own.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

SID_ROOT=${PEXAL_SID_ROOT:-/var/cache/pexal/sid-python3.14}
# Every / at the end goes: with one left, .../parent/sid// would name parent,
# which make_root would then remove whole.
while [[ $SID_ROOT == */ ]]; do SID_ROOT=${SID_ROOT%/}; done
[[ $SID_ROOT == /?* ]] || die "PEXAL_SID_ROOT must be an absolute path other than /"
# Its last part is the root's own name, never one for the directory itself
# or the one above it.
case ${SID_ROOT##*/} in
  . | ..) die "PEXAL_SID_ROOT=$PEXAL_SID_ROOT must end in the root's own name, not in . or .." ;;
esac
# The set-up inside the root installs the rest (pkg-config, OpenBLAS,
# GoogleTest, Google Benchmark) as it would on any fresh Debian machine.
SID_PACKAGES=python3.14,python3.14-dev,python3.14-venv,g++,ca-certificates
SID_PYTHON=/usr/bin/python3.14
# Written last when a root is made: a root without it is half-made.
SID_MARKER=.pexal-sid-root
# Where the copy of the tree lives inside the root. Its .venv and build/ stay
# from one run to the next, so a second run only rebuilds what changed.
SID_COPY=/srv/pexal
# Where the files that pip's and the CA variables name are copied in the root
# (copy_host_files): a directory that only root may enter, made anew each
# time. The run in the root finds them there (root_environment).
SID_HOST_FILES=/etc/pexal-host-files
# The variables whose files are copied, when they name one by an absolute path.
HOST_FILE_VARIABLES='^(PIP_.*|SSL_CERT_FILE|REQUESTS_CA_BUNDLE|CURL_CA_BUNDLE)$'
# The variables that the run in the root gets only when they name no local
# path, or a file that was copied (root_environment).
PATH_VARIABLES='^(PIP_.*|SSL_CERT_FILE|SSL_CERT_DIR|REQUESTS_CA_BUNDLE|CURL_CA_BUNDLE)$'

# Mount points under DIR (DIR included), deepest first.
mounts_below() {
  local dir=$1
  findmnt -rn -o TARGET | awk -v d="$dir" '$0 == d || index($0, d "/") == 1' | sort -r
}

# Unmounts everything under DIR, a lazy unmount for what is busy.
unmount_below() {
  local target
  while IFS= read -r target; do
    umount "$target" 2>/dev/null || umount -l "$target" || say "could not unmount $target"
  done < <(mounts_below "$1")
}

# The long commands (debootstrap, the run in the root) get a process group of
# their own, so that an interruption of this script ends all of them, not only
# the direct child: see on_exit.
GROUP=
run_group() {
  setsid "$@" </dev/null &
  GROUP=$!
  local rc=0
  wait "$GROUP" || rc=$?
  GROUP=
  return "$rc"
}

# What this script mounted, undone on exit (cmd_mounted).
MOUNTED=()
on_exit() {
  local rc=$? target
  if [[ -n $GROUP ]] && kill -0 "$GROUP" 2>/dev/null; then
    kill -TERM -- "-$GROUP" 2>/dev/null || true
    wait "$GROUP" 2>/dev/null || true
  fi
  for target in "${MOUNTED[@]}"; do unmount_below "$target"; done
  return "$rc"
}

# Removes a root, even one left half-made or still mounted by an interrupted
# run: the unmount comes first, and rm stays on the root's own file system, so
# that nothing of the host behind a mount is touched.
remove_root() {
  local dir=$1
  [[ -e $dir ]] || return 0
  unmount_below "$dir"
  if [[ -n $(mounts_below "$dir") ]]; then
    say "$dir still has mounts; not removing it"
    return 1
  fi
  rm -rf --one-file-system "$dir"
}

in_root() {
  chroot "$SID_ROOT" "$@"
}

# A root is used when it was finished and its interpreter and compiler run.
# Usage: root_is_usable DIR
root_is_usable() {
  [[ -f $1/$SID_MARKER ]] &&
    chroot "$1" "$SID_PYTHON" -c 'import sys; assert sys.version_info[:2] == (3, 14)' 2>/dev/null &&
    chroot "$1" g++ --version >/dev/null 2>&1
}

# Whether PATH is absolute and normalised: it starts with /, is not / itself,
# and has no empty, . or .. part and no / at the end. Appended to the root's
# path, such a path names a file below the root, never the root itself or a
# file above it.
normalised_absolute_path() {
  local path=$1
  [[ $path == /?* && $path != */ && $path != *//* && $path/ != */./* && $path/ != */../* ]]
}

# Whether the path TARGET below the root, as the host sees it, and the
# directory that holds it, lie in the root once their symbolic links are
# followed: the root's own links are followed from outside it here, where an
# absolute one names the host's file system. Says where they lead otherwise;
# WHAT is what was to go there.
# Usage: leads_into_root TARGET WHAT
leads_into_root() {
  local target=$1 what=$2 root path resolved
  root=$(realpath "$SID_ROOT") || return 1
  for path in "$(dirname -- "$target")" "$target"; do
    resolved=$(realpath -m -- "$path") || return 1
    [[ $resolved == "$root" || $resolved == "$root"/* ]] && continue
    complain "not copying $what into the root: the root's ${path#"$SID_ROOT"} leads out of it, to $resolved"
    return 1
  done
}

# Copies the host's file or directory SOURCE to PATH in the root (or removes
# the root's copy when the host has none), so that the root sees the host's
# network settings: DNS, CA bundle, pip configuration. PATH must be
# normalised (normalised_absolute_path), and its directory in the root must
# lie in the root once its symbolic links are followed: the root's own links
# are followed from outside it here, where an absolute one names the host's
# file system.
# Usage: mirror_into_root SOURCE PATH
mirror_into_root() {
  local source=$1 path=$2 target=$SID_ROOT$2 root parent
  normalised_absolute_path "$path" ||
    { complain "not copying $source into the root: $path is not a normalised absolute path"; return 1; }
  root=$(realpath "$SID_ROOT") && parent=$(realpath -m -- "$(dirname -- "$target")") || return 1
  [[ $parent == "$root" || $parent == "$root"/* ]] ||
    { complain "not copying $source into the root: the root's $(dirname -- "$path") leads out of it, to $parent"; return 1; }
  rm -rf "$target"
  [[ -e $source ]] || return 0
  mkdir -p "$(dirname "$target")"
  cp -rL "$source" "$target"
}

# The host's settings that the root needs to reach Debian and PyPI: run each
# time, since they may have changed since the root was made.
configure_root() {
  # The suite's Release file may be older than its Valid-Until date, on a
  # mirror that serves a snapshot.
  printf 'Acquire::Check-Valid-Until "false";\n' >"$SID_ROOT/etc/apt/apt.conf.d/99pexal-valid-until" &&
    mirror_into_root /etc/resolv.conf /etc/resolv.conf &&
    mirror_into_root /etc/hosts /etc/hosts &&
    # The host's bundle may hold CAs that Debian's does not (a proxy's).
    mirror_into_root /etc/ssl/certs/ca-certificates.crt /etc/ssl/certs/ca-certificates.crt &&
    # pip's configuration: system-wide, XDG and the user's, found under HOME
    # (which is /root inside the root).
    mirror_into_root /etc/pip.conf /etc/pip.conf &&
    mirror_into_root /etc/xdg/pip /etc/xdg/pip &&
    mirror_into_root "${XDG_CONFIG_HOME:-$HOME/.config}/pip" /root/.config/pip &&
    mirror_into_root "$HOME/.pip" /root/.pip &&
    copy_host_files
}

# Files that pip's and the CA variables name by absolute paths
# (PIP_CONFIG_FILE, PIP_CERT, SSL_CERT_FILE, ...) are copied into the root,
# each to SID_HOST_FILES/NAME, in a directory made anew that only root may
# enter. Not to the same paths: under the root's /tmp or /var/tmp (mode
# 1777, and reached from the host), a host user could make the directory
# first and swap the copy, and the run would read their file. A path that is
# not normalised is refused (normalised_absolute_path).
copy_host_files() {
  local dir=$SID_ROOT$SID_HOST_FILES root parent name value
  root=$(realpath "$SID_ROOT") && parent=$(realpath -m -- "$(dirname -- "$dir")") || return 1
  [[ $parent == "$root" || $parent == "$root"/* ]] ||
    { complain "not copying files into the root: the root's $(dirname -- "$SID_HOST_FILES") leads out of it, to $parent"; return 1; }
  rm -rf "$dir" && mkdir -p "$(dirname -- "$dir")" && mkdir -m 700 "$dir" || return 1
  while IFS= read -r name; do
    value=${!name}
    [[ $value == /* && -f $value ]] || continue
    normalised_absolute_path "$value" ||
      die "$name=$value: a file to copy into the root must be named by a normalised absolute path (no empty, . or .. part, no / at the end)"
    cp -L -- "$value" "$dir/$name" || return 1
  done < <(compgen -e | grep -E "$HOST_FILE_VARIABLES" || true)
}

# The environment of the run in the root, as NAME=VALUE entries each ended by
# a NUL (a value may hold a line break): a clean one that keeps the variables
# that passed_variables names, with each whose file copy_host_files copied
# pointing at the copy. A pip or CA variable that names a local path
# otherwise (a directory, a file missing on the host, a list of files, a
# file: URL) is dropped with a message: in the root the path would name the
# root's own file, perhaps under its /tmp, which host users can fill (a
# PIP_FIND_LINKS=/tmp/wheels would have root's pip install their wheels).
root_environment() {
  local name value
  printf '%s\0' HOME=/root LANG=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  while IFS= read -r name; do
    value=${!name}
    if [[ $name =~ $HOST_FILE_VARIABLES && $value == /* && -f $SID_ROOT$SID_HOST_FILES/$name ]]; then
      value=$SID_HOST_FILES/$name
    elif [[ $name =~ $PATH_VARIABLES ]] && names_local_path "$value"; then
      # The name alone: the value may hold a password (in a URL of a list).
      say "not passing $name into the root: it names a local path, and only a file named by an absolute path, copied to $SID_HOST_FILES, is passed" >&2
      continue
    fi
    printf '%s=%s\0' "$name" "$value"
  done < <(passed_variables)
}

# Whether VALUE, or one of its words, names a local path: an absolute path
# or a file: URL.
names_local_path() {
  local words word
  read -r -d '' -a words <<<"$1" || true
  for word in "${words[@]}"; do
    [[ $word == /* || $word == [Ff][Ii][Ll][Ee]:* ]] && return 0
  done
  return 1
}

# Names of the host's environment variables that the run inside the root
# keeps: pip's, the CA bundle's, proxies, CI and pexal's own.
passed_variables() {
  compgen -e | grep -E '^(PIP_.*|PEXAL_.*|CI|TERM|SSL_CERT_FILE|SSL_CERT_DIR|REQUESTS_CA_BUNDLE|CURL_CA_BUNDLE|([a-z]+|[A-Z]+)_proxy|[A-Z]+_PROXY|NO_PROXY)$' || true
}

make_root() {
  local new=$SID_ROOT.new log=$SID_ROOT.debootstrap.log start=$SECONDS
  ensure_deb_packages debootstrap || return 1
  # A root of an interrupted run is removed, mounts and all.
  remove_root "$new" || return 1
  mkdir -p "$(dirname "$SID_ROOT")"
  say "making a Debian sid root with debootstrap in $new (log: $log)"
  # A private mount namespace: the /proc and /sys that debootstrap mounts in
  # the new root vanish with it, even if it is killed.
  if ! run_group unshare --mount --propagation private -- \
    debootstrap --variant=minbase "--include=$SID_PACKAGES" sid "$new" >"$log" 2>&1; then
    tail -n 30 "$log"
    [[ -f $new/debootstrap/debootstrap.log ]] && tail -n 30 "$new/debootstrap/debootstrap.log"
    say "debootstrap failed"
    return 1
  fi
  touch "$new/$SID_MARKER"
  root_is_usable "$new" || { say "the new root has no working $SID_PYTHON and g++"; return 1; }
  remove_root "$SID_ROOT" || return 1
  mv "$new" "$SID_ROOT"
  say "made the root in $(fmt_seconds $((SECONDS - start)))"
}

need_root_user() {
  ((EUID == 0)) || die "scripts/sid.sh needs root (debootstrap, mount and chroot); run it with sudo"
  local tool
  for tool in chroot unshare findmnt mount; do
    command -v "$tool" >/dev/null || die "scripts/sid.sh needs $tool"
  done
}

# Root makes, removes and enters the root, and writes the files beside it
# (its lock, the new root that debootstrap makes, its log) by name: the
# directory that holds them must be root's alone, and so must the root
# itself when it exists, and so must every directory and link on the way to
# them (resolve_root_only_dir). SID_ROOT becomes the path through that
# directory's canonical path, found once.
check_sid_dirs() {
  local parent
  parent=$(dirname "$SID_ROOT")
  if ((EUID == 0)); then
    parent=$(resolve_root_only_dir "$parent" "the directory of the Debian sid root" PEXAL_SID_ROOT make) || return 1
  else
    mkdir -p "$parent" && parent=$(realpath "$parent") || return 1
  fi
  SID_ROOT=$parent/${SID_ROOT##*/}
  if ((EUID == 0)) && [[ -e $SID_ROOT || -L $SID_ROOT ]]; then
    resolve_root_only_dir "$SID_ROOT" "the Debian sid root" PEXAL_SID_ROOT >/dev/null || return 1
  fi
}

# One run at a time per root: another run may be making, repairing or using it.
# The lock is held on file descriptor 7; a process that inherited it from
# cmd_test (cmd_mounted, through exec) holds it already, and flock on the
# inherited descriptor succeeds at once.
lock_root() {
  check_sid_dirs || exit 1
  if ! [[ /proc/self/fd/7 -ef $SID_ROOT.lock ]]; then
    check_lock_file "$SID_ROOT.lock" || exit 1
    exec 7>>"$SID_ROOT.lock"
  fi
  if ! flock -n 7; then
    say "waiting for another run that uses $SID_ROOT"
    flock 7
  fi
}

cmd_root() {
  if root_is_usable "$SID_ROOT"; then
    say "reusing the root $SID_ROOT ($(in_root "$SID_PYTHON" -V), $(in_root g++ --version | head -n 1))"
  else
    [[ -e $SID_ROOT ]] && say "the root $SID_ROOT is incomplete or broken; making it anew"
    make_root
  fi
  configure_root
}

cmd_test() {
  root_is_usable "$SID_ROOT" || die "no usable root in $SID_ROOT: run scripts/sid.sh root first"
  # rsync --delete would empty whatever directory a link at the root's
  # /srv/pexal, or /srv, leads to.
  leads_into_root "$SID_ROOT$SID_COPY" "the tree" || die "could not copy the tree into the root"
  sync_tree_copy "$SID_ROOT$SID_COPY" || die "could not copy the tree into the root"
  say "copied $PEXAL_ROOT to $SID_ROOT$SID_COPY"
  # exec: the run keeps this process (and the lock on file descriptor 7), so a
  # signal sent to it reaches the traps of cmd_mounted. It is handed the root
  # as check_sid_dirs found it, the one whose lock it inherits.
  SID_OUTER_NAMESPACE=$(readlink /proc/self/ns/mnt) PEXAL_SID_ROOT=$SID_ROOT exec unshare --mount --propagation private -- \
    bash "${BASH_SOURCE[0]}" mounted
}

# Whether this process runs in a mount namespace of its own, made by
# cmd_test's unshare: the namespace differs from the one cmd_test ran in.
in_private_namespace() {
  [[ -n ${SID_OUTER_NAMESPACE:-} && $(readlink /proc/self/ns/mnt) != "$SID_OUTER_NAMESPACE" ]]
}

# Runs inside a private mount namespace (see cmd_test): mounts /proc, /sys and
# /dev in the root and runs the suites there; on_exit unmounts them on every
# way out. Only cmd_test starts it; it holds the root's lock (inherited from
# cmd_test) like every other command.
cmd_mounted() {
  in_private_namespace || die "scripts/sid.sh mounted runs only inside scripts/sid.sh test; run that instead"
  root_is_usable "$SID_ROOT" || die "no usable root in $SID_ROOT: run scripts/sid.sh root first"
  local target
  for target in proc sys dev; do
    MOUNTED+=("$SID_ROOT/$target")
  done
  mount -t proc proc "$SID_ROOT/proc"
  mount -t sysfs sysfs "$SID_ROOT/sys"
  mount --rbind /dev "$SID_ROOT/dev"
  local env
  mapfile -d '' -t env < <(root_environment)
  # A package operation cut short by an earlier interruption is finished first.
  run_group chroot "$SID_ROOT" /usr/bin/env -i "${env[@]}" /bin/bash -c \
    'dpkg --configure -a && cd "$1" && exec ./run test --no-sanitizers' bash "$SID_COPY"
}

main() {
  trap on_exit EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  local command=${1:-all}
  (($# <= 1)) || die "usage: scripts/sid.sh [root|test]"
  case $command in
    root) need_root_user; lock_root; cmd_root ;;
    test) need_root_user; lock_root; cmd_test ;;
    all) need_root_user; lock_root; cmd_root; cmd_test ;;
    mounted) need_root_user; lock_root; cmd_mounted ;;
    *) die "unknown command $command (usage: scripts/sid.sh [root|test])" ;;
  esac
}

# Run, not sourced (tests/scripts sources it to try its functions).
if [[ ${BASH_SOURCE[0]} == "$0" ]]; then main "$@"; fi
