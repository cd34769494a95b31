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
# Where the files that the CA variables, pip's configuration file and its
# cert settings name are copied in the root (copy_host_files,
# copy_pip_config): a directory that only root may enter, made anew each
# time. The run in the root finds them there (root_environment).
SID_HOST_FILES=/etc/pexal-host-files
# pip's system-wide configuration on the host, copied to the same paths in
# the root (configure_root).
SYSTEM_PIP_CONFIG=/etc/pip.conf
XDG_PIP_CONFIG_DIR=/etc/xdg/pip

# The checks of the values that reach the root. Their bracket expressions
# list every character one by one, with no range or class, which a locale
# could stretch beyond ASCII: a character not listed fails the check.
ALNUM=abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789
# The characters of a URL (RFC 3986), for a bracket expression (] first, -
# last): no whitespace of any kind, no control character, no backslash,
# nothing beyond ASCII. Its host part starts with anything but /.
URL_CHARS="]$ALNUM._~:/?#[@!\$&'()*+,;=%-"
URL_HOST_START="]$ALNUM._~:?#[@!\$&'()*+,;=%-"
URL_RE="^[Hh][Tt][Tt][Pp]([Ss])?://[$URL_HOST_START][$URL_CHARS]*\$"
# A host for pip's trusted-host, with a port or not: the characters of a
# name or an address, in brackets or not; no / and no @.
HOST_RE="^[]$ALNUM._:%[-]+\$"
# no_proxy: host names, domains and networks, separated by commas and
# spaces.
NO_PROXY_RE="^[]$ALNUM._:%[*,/ -]+\$"
TERM_RE="^[$ALNUM._+-]+\$"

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
  local source=$1 path=$2 target=$SID_ROOT$2
  check_root_path "$source" "$path" || return 1
  rm -rf "$target"
  [[ -e $source ]] || return 0
  mkdir -p "$(dirname "$target")"
  cp -rL "$source" "$target"
}

# Whether PATH in the root may receive a copy of the host's SOURCE: PATH is
# normalised (normalised_absolute_path), and its directory in the root lies
# in the root once its symbolic links are followed from outside it, where an
# absolute one names the host's file system.
# Usage: check_root_path SOURCE PATH
check_root_path() {
  local source=$1 path=$2 root parent
  normalised_absolute_path "$path" ||
    { complain "not copying $source into the root: $path is not a normalised absolute path"; return 1; }
  root=$(realpath "$SID_ROOT") && parent=$(realpath -m -- "$(dirname -- "$SID_ROOT$path")") || return 1
  [[ $parent == "$root" || $parent == "$root"/* ]] ||
    { complain "not copying $source into the root: the root's $(dirname -- "$path") leads out of it, to $parent"; return 1; }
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
    copy_host_files &&
    # pip's configuration: system-wide, XDG and the user's, found under HOME
    # (which is /root inside the root), with the settings that
    # copy_pip_config keeps.
    copy_pip_config "$SYSTEM_PIP_CONFIG" /etc/pip.conf &&
    copy_pip_config_dir "$XDG_PIP_CONFIG_DIR" /etc/xdg/pip &&
    copy_pip_config_dir "${XDG_CONFIG_HOME:-$HOME/.config}/pip" /root/.config/pip &&
    copy_pip_config_dir "$HOME/.pip" /root/.pip
}

# The files that the CA variables and pip's (PIP_CERT, SSL_CERT_FILE, ...,
# PIP_CONFIG_FILE) name on the host (names_host_file) are copied into the
# root, each to SID_HOST_FILES/NAME, in a directory made anew that only root
# may enter; pip's configuration file with the settings that copy_pip_config
# keeps. Not to the same paths: under the root's /tmp or /var/tmp (mode
# 1777, and reached from the host), a host user could make the directory
# first and swap the copy, and the run would read their file. An absolute
# path that is not normalised is refused (normalised_absolute_path).
copy_host_files() {
  local dir=$SID_ROOT$SID_HOST_FILES root parent name value kind status
  root=$(realpath "$SID_ROOT") && parent=$(realpath -m -- "$(dirname -- "$dir")") || return 1
  [[ $parent == "$root" || $parent == "$root"/* ]] ||
    { complain "not copying files into the root: the root's $(dirname -- "$SID_HOST_FILES") leads out of it, to $parent"; return 1; }
  rm -rf "$dir" && mkdir -p "$(dirname -- "$dir")" && mkdir -m 700 "$dir" || return 1
  PIP_CONFIG_COPIES=0
  while IFS= read -r name; do
    if ! variable_kind "$name" || [[ $KIND != file && $KIND != config ]]; then continue; fi
    kind=$KIND value=${!name} status=0
    names_host_file "$value" || status=$?
    ((status != 2)) ||
      die "$name=$value: a file to copy into the root must be named by a normalised absolute path (no empty, . or .. part, no / at the end)"
    ((status == 0)) || continue
    if [[ $kind == config ]]; then
      copy_pip_config "$value" "$SID_HOST_FILES/$name" || return 1
    else
      cp -L -- "$value" "$dir/$name" || return 1
    fi
  done < <(compgen -e | grep -E "$SID_HOST_VARIABLES" || true)
}

# Whether VALUE names a regular file on the host: an absolute path, or a
# relative one from the directory this script runs in (the tree, under ./run
# test), as a program started here opens it. The run in the root starts
# elsewhere (in /srv/pexal, where ../../tmp is the root's /tmp), so a
# relative path is followed here and its file copied, never passed as it is.
# Returns 2 for an absolute path that is not normalised
# (normalised_absolute_path).
names_host_file() {
  local value=$1
  [[ -n $value && -f $value ]] || return 1
  [[ $value != /* ]] || normalised_absolute_path "$value" || return 2
}

# Copies the host's directory SOURCE of pip's configuration to PATH in the
# root: the root's directory is made anew, with pip's file in it
# (copy_pip_config), and nothing else of SOURCE.
# Usage: copy_pip_config_dir SOURCE PATH
copy_pip_config_dir() {
  check_root_path "$1" "$2" || return 1
  rm -rf "$SID_ROOT$2"
  copy_pip_config "$1/pip.conf" "$2/pip.conf"
}

# Copies the host's pip configuration file SOURCE to PATH in the root (or
# removes the root's copy when the host has none), with only the settings
# that reach the index the host uses, each checked as the variable of the
# same name is (pip_setting): index-url, extra-index-url, trusted-host,
# proxy, and cert and client-cert as copies of their files. The others
# (find-links, constraint, target, ...) are dropped with a message that
# names the setting alone, never its value. The file is read as pip reads
# it, by Python's configparser (pip_config_settings).
# Usage: copy_pip_config SOURCE PATH
copy_pip_config() {
  local source=$1 path=$2 target=$SID_ROOT$2 fields=() i section key text='' last=''
  check_root_path "$source" "$path" || return 1
  rm -rf "$target"
  # pip skips a file that it cannot open, a directory among them.
  [[ -f $source ]] || return 0
  mapfile -d '' -t fields < <(pip_config_settings "$source")
  wait "$!" || return 1
  for ((i = 0; i + 2 < ${#fields[@]}; i += 3)); do
    section=${fields[i]} key=${fields[i + 1]}
    [[ $key =~ ^[$ALNUM._-]+$ ]] || key="with a name of other characters"
    if ! [[ $section =~ ^[$ALNUM._-]+$ ]]; then
      say "not copying a setting of $source into the root: its section's name is not a plain word" >&2
    elif pip_setting "$key" "${fields[i + 2]}"; then
      [[ $section == "$last" ]] || text+="[$section]"$'\n'
      last=$section
      text+="$key = $SETTING"$'\n'
    else
      say "not copying the setting $key of $source into the root: $SETTING" >&2
    fi
  done
  mkdir -p "$(dirname -- "$target")" && printf '%s' "$text" >"$target"
}

# The settings of pip's configuration file FILE as pip reads them (with
# RawConfigParser, the DEFAULT section's in every other, names in lower case
# with _ as - and no -- in front, the last of two that become one name
# winning), as SECTION, NAME and VALUE, each ended by a NUL. A file that pip
# could not read either is refused, naming only the kind of error: its
# message may quote a line, and so a password.
pip_config_settings() {
  local python=$VENV_PY
  [[ -x $python ]] || python=$(command -v python3) ||
    { complain "not copying $1 into the root: reading it needs Python (.venv or python3)"; return 1; }
  "$python" -I -c '
import configparser, locale, sys
path = sys.argv[1]
parser = configparser.RawConfigParser()
try:
    parser.read(path, encoding=locale.getpreferredencoding(False))
except (OSError, UnicodeError, configparser.Error) as error:
    sys.exit(f"pexal: error: not copying {path} into the root: pip cannot read it ({type(error).__name__})")
fields = []
for section in parser.sections():
    settings = {}
    for name, value in parser.items(section):
        name = name.lower().replace("_", "-")
        settings[name[2:] if name.startswith("--") else name] = value
    for name, value in settings.items():
        fields += [section, name, value]
if any("\0" in field for field in fields):
    sys.exit(f"pexal: error: not copying {path} into the root: it holds a NUL character")
sys.stdout.buffer.write(b"".join(field.encode("utf-8", "surrogateescape") + b"\0" for field in fields))
' "$1"
}

# The value that pip's setting KEY, with the host's value VALUE, gets in the
# root, in SETTING: an index URL, a trusted host or a proxy as the variable
# of the same name (value_is), a list with its items separated by spaces; a
# cert's file copied to SID_HOST_FILES, under a name of its own, and the
# path of the copy. Fails with the reason in SETTING.
# Usage: pip_setting KEY VALUE
PIP_CONFIG_COPIES=0
pip_setting() {
  local key=$1 value=$2 kind status=0 name IFS=' '
  case $key in
    index-url | proxy) kind=url ;;
    extra-index-url) kind=urls ;;
    trusted-host) kind=hosts ;;
    cert | client-cert) kind='file' ;;
    *) SETTING="only index-url, extra-index-url, trusted-host, proxy, cert and client-cert are copied"; return 1 ;;
  esac
  if [[ $kind != file ]]; then
    value_is "$kind" "$value" || { SETTING=$(kind_reason "$kind"); return 1; }
    if [[ $kind == url ]]; then SETTING=$value; else SETTING=${ITEMS[*]}; fi
    return 0
  fi
  names_host_file "$value" || status=$?
  ((status != 2)) ||
    die "$key in pip's configuration: a file to copy into the root must be named by a normalised absolute path (no empty, . or .. part, no / at the end)"
  if ((status != 0)); then
    SETTING="it names no file on the host"
    return 1
  fi
  PIP_CONFIG_COPIES=$((PIP_CONFIG_COPIES + 1))
  name=$key-$PIP_CONFIG_COPIES
  cp -L -- "$value" "$SID_ROOT$SID_HOST_FILES/$name" || die "could not copy the file of $key into the root"
  SETTING=$SID_HOST_FILES/$name
}

# The environment of the run in the root, as NAME=VALUE entries each ended by
# a NUL (a value may hold a line break): a clean one with only the variables
# that variable_kind lists, each passed when its value is of its kind. A
# variable that names a file passes as the copy that copy_host_files made.
# The others of SID_HOST_VARIABLES are dropped with a message: a path,
# relative or in a list, would name the root's own file, perhaps under its
# /tmp, which host users can fill (a PIP_FIND_LINKS=/tmp/wheels would have
# root's pip install their wheels).
root_environment() {
  local name value
  printf '%s\0' HOME=/root LANG=C.UTF-8 PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  while IFS= read -r name; do
    value=${!name}
    if ! variable_kind "$name"; then
      drop_variable "$name" "only the index URLs, trusted hosts, proxies, CA files (not directories), pip's configuration file, CI, TERM and PEXAL_* are passed"
      continue
    fi
    case $KIND in
      any) ;;
      file | config)
        # pip reads no configuration file at all when PIP_CONFIG_FILE is
        # os.devnull, compared as a string: that value passes as it is, and
        # names the root's own /dev/null (the host's /dev, mounted there).
        if [[ $KIND == config && $value == /dev/null ]]; then
          :
        elif ! [[ -f $SID_ROOT$SID_HOST_FILES/$name ]] || ! names_host_file "$value"; then
          drop_variable "$name" "it names no file on the host that was copied to $SID_HOST_FILES"
          continue
        else
          value=$SID_HOST_FILES/$name
        fi ;;
      *) value_is "$KIND" "$value" || { drop_variable "$name" "$(kind_reason "$KIND")"; continue; } ;;
    esac
    printf '%s=%s\0' "$name" "$value"
  done < <(compgen -e | grep -E "$SID_HOST_VARIABLES" || true)
}

# The name alone: the value may hold a password (in a URL).
drop_variable() {
  say "not passing $1 into the root: $2" >&2
}

# The variables that the run in the root may get, each with the kind of its
# value, in KIND: see value_is, and
#   file    a file on the host, copied into the root (copy_host_files)
#   config  pip's configuration file, copied with the settings that
#           copy_pip_config keeps, or /dev/null as it is
#   any     the value as it is
# Fails for any other variable.
variable_kind() {
  case $1 in
    PIP_INDEX_URL | PIP_PROXY | http_proxy | https_proxy | HTTP_PROXY | HTTPS_PROXY) KIND=url ;;
    PIP_EXTRA_INDEX_URL) KIND=urls ;;
    PIP_TRUSTED_HOST) KIND=hosts ;;
    no_proxy | NO_PROXY) KIND=no-proxy ;;
    PIP_CERT | PIP_CLIENT_CERT | SSL_CERT_FILE | REQUESTS_CA_BUNDLE | CURL_CA_BUNDLE) KIND='file' ;;
    PIP_CONFIG_FILE) KIND=config ;;
    TERM) KIND=term ;;
    CI | PEXAL_*) KIND=any ;;
    *) KIND= && return 1 ;;
  esac
}

# Whether VALUE is of the kind KIND:
#   url       one http(s) URL
#   urls      http(s) URLs, as pip splits a list: str.split(), on every
#             character that Python counts as whitespace
#   hosts     host names, each with a port or not, split as pip does
#   no-proxy  host names, domains and networks (no_proxy)
#   term      a terminal's name, no path
# A list is split here on space, tab and line feed alone, and every other
# character that Python counts as whitespace (\v, \f, \r, \x1c to \x1f,
# \x85, \xa0 and Unicode's) fails the check of the item that holds it, so
# that no item hides behind one. The items are left in ITEMS.
value_is() {
  local kind=$1 value=$2 item re
  ITEMS=()
  case $kind in
    url) [[ $value =~ $URL_RE ]] ;;
    urls | hosts)
      if [[ $kind == urls ]]; then re=$URL_RE; else re=$HOST_RE; fi
      IFS=$' \t\n' read -r -d '' -a ITEMS <<<"$value" || true
      ((${#ITEMS[@]})) || return 1
      for item in "${ITEMS[@]}"; do
        [[ $item =~ $re ]] || return 1
      done ;;
    no-proxy) [[ $value =~ $NO_PROXY_RE ]] ;;
    term) [[ $value =~ $TERM_RE ]] ;;
    *) return 1 ;;
  esac
}

# Why a value is not of the kind KIND (value_is), for a message.
kind_reason() {
  case $1 in
    url) echo "it is not one http(s) URL" ;;
    urls) echo "it is not a list of http(s) URLs" ;;
    hosts) echo "it is not a list of host names" ;;
    no-proxy) echo "it is not a list of host names and networks" ;;
    term) echo "it is not a terminal's name" ;;
  esac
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
