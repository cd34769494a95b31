#!/usr/bin/env bash
# What the scripts that run as root trust in the cache outside the tree: the
# cache directory and the sid root's directory (refused as root unless root
# alone can change them, every directory above and every directory and link
# on the way to them), the CPython source archive (checked as the cache is,
# and unpacked as it was hashed), the cache found once per run, the umask,
# the CPython sources unpacked as root's own, the modes of the copies of the
# tree, lock files (never followed through a symbolic link), the prefix lock
# that a caller keeps after scripts/cpython.sh has ended, the files that
# sid.sh copies into its root, the variables it passes into the root, the
# links there that would lead its copy of the tree out of it, and its
# removal of a root, which stays on the root's file system. The functions are
# tried by sourcing the scripts, in subshells and temporary directories;
# nothing is built. The ownership cases need root
# (they chown to nobody, and only root is checked) and are skipped for other
# users. Exits non-zero when a case fails.
set -uo pipefail
# The directories the scripts make must come out as root's alone.
umask 022

SCRIPTS=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../scripts" && pwd)
BASE=$(realpath "$(mktemp -d)") || exit 1
trap 'rm -rf "$BASE"' EXIT
chmod 755 "$BASE"

PASSED=0 FAILED=0 SKIPPED=0
pass() { PASSED=$((PASSED + 1)); printf 'ok    %s\n' "$1"; }
fail() {
  FAILED=$((FAILED + 1))
  printf 'FAIL  %s\n' "$1"
  [[ -n ${2:-} ]] && printf '%s\n' "$2" | sed 's/^/      /'
  return 0
}

# Runs COMMAND with its output captured into OUTPUT and its status into STATUS.
OUTPUT= STATUS=0
capture() {
  STATUS=0
  OUTPUT=$("$@" 2>&1) || STATUS=$?
}

# expect_refused NAME FRAGMENTS COMMAND...: COMMAND fails and says each of
# FRAGMENTS (one fragment a line).
expect_refused() {
  local name=$1 fragments=$2 fragment
  shift 2
  capture "$@"
  if ((STATUS == 0)); then
    fail "$name" "succeeded, wanted a refusal saying: $fragments"$'\n'"$OUTPUT"
    return 0
  fi
  while IFS= read -r fragment; do
    if [[ $OUTPUT != *"$fragment"* ]]; then
      fail "$name" "refused without saying: $fragment"$'\n'"$OUTPUT"
      return 0
    fi
  done <<<"$fragments"
  pass "$name"
}

# expect_case PREFIX CASE COMMAND...: CASE is "name|argument|want...", where
# want is "ok OUTPUT" for a COMMAND ARGUMENT that succeeds and prints OUTPUT,
# else the fragments of its refusal, separated by |.
expect_case() {
  local prefix=$1 name argument want
  IFS='|' read -r name argument want <<<"$2"
  shift 2
  if [[ $want == ok\ * ]]; then
    expect_output "$prefix accepted: $name" "${want#ok }" "$@" "$argument"
  else
    expect_refused "$prefix refused: $name" "${want//|/$'\n'}" "$@" "$argument"
  fi
}

# expect_output NAME EXPECTED COMMAND...: COMMAND succeeds and prints EXPECTED.
expect_output() {
  local name=$1 expected=$2
  shift 2
  capture "$@"
  if ((STATUS != 0)); then
    fail "$name" "failed (exit $STATUS), wanted: $expected"$'\n'"$OUTPUT"
  elif [[ $OUTPUT != "$expected" ]]; then
    fail "$name" "printed:"$'\n'"$OUTPUT"$'\n'"wanted:"$'\n'"$expected"
  else
    pass "$name"
  fi
}

# expect_file NAME FILE CONTENT: FILE holds CONTENT ("" for: FILE does not exist).
expect_file() {
  local name=$1 file=$2 content=$3
  if [[ -z $content ]]; then
    if [[ -e $file || -L $file ]]; then fail "$name" "$file exists"; else pass "$name"; fi
  elif [[ ! -f $file ]]; then
    fail "$name" "$file is missing"
  elif [[ $(<"$file") != "$content" ]]; then
    fail "$name" "$file holds: $(<"$file")"
  else
    pass "$name"
  fi
}

# skip LABEL [WHY]: WHY defaults to "needs root".
skip() {
  SKIPPED=$((SKIPPED + 1))
  printf 'skip  %s (%s)\n' "$1" "${2:-needs root}"
}

# Each runs one function of the scripts in a subshell of its own, since the
# scripts set shell options and exit on errors.
cache_dir() { (export PEXAL_CACHE=$1 && source "$SCRIPTS/common.sh" && pexal_cache_dir); }
sid_dirs() {
  (export PEXAL_SID_ROOT=$1 && source "$SCRIPTS/sid.sh" && check_sid_dirs && printf '%s\n' "$SID_ROOT")
}
sid_lock() { (export PEXAL_SID_ROOT=$1 && source "$SCRIPTS/sid.sh" && lock_root); }
lock_file() { (source "$SCRIPTS/common.sh" && check_lock_file "$1"); }
cpython_ft() { PEXAL_CACHE=$1 PEXAL_CPYTHON_SOURCE=$BASE/archive.tar.xz bash "$SCRIPTS/cpython.sh" ft; }
printf 'not a CPython source tree\n' >"$BASE/archive.tar.xz"

# mkdirs OWNER MODE DIR...: makes each DIR with that owner and mode.
mkdirs() {
  local owner=$1 mode=$2 dir
  shift 2
  for dir in "$@"; do
    mkdir -p "$dir" && chown "$owner" "$dir" && chmod "$mode" "$dir" || return 1
  done
}

# --- the cache directory, as root -------------------------------------------

# name | directory given as PEXAL_CACHE | "ok PATH", or the refusal's fragments
CACHE_CASES=(
  "root's own, mode 755|$BASE/good|ok $BASE/good"
  "made by the script|$BASE/new/cache|ok $BASE/new/cache"
  "below a sticky directory that all may write|$BASE/sticky-above/cache|ok $BASE/sticky-above/cache"
  "through a link to root's own|$BASE/link-good|ok $BASE/good"
  "through root's own link in a sticky directory|$BASE/sticky-above/link-good|ok $BASE/good"
  "through root's own relative link with ..|$BASE/sticky-above/link-up|ok $BASE/good"
  "owned by another user|$BASE/other|$BASE/other belongs to user nobody|'chown root:root $BASE/other && chmod go-w $BASE/other'|or set PEXAL_CACHE to a directory that only root can write"
  "group may write|$BASE/group|$BASE/group can be written by its group or by others (mode 775)|'chmod go-w $BASE/group'"
  "others may write|$BASE/others|$BASE/others can be written by its group or by others (mode 757)"
  "sticky and all may write|$BASE/sticky|$BASE/sticky can be written by its group or by others (mode 1777)"
  "below another user's directory|$BASE/other-above/cache|$BASE/other-above belongs to user nobody"
  "below a directory that all may write|$BASE/open-above/cache|$BASE/open-above can be written by its group or by others (mode 777)"
  "through a link into another user's directory|$BASE/link-other|$BASE/other-above belongs to user nobody"
  "through another user's link in a sticky directory|$BASE/sticky-above/link-nobody|the symbolic link $BASE/sticky-above/link-nobody belongs to user nobody|'chown -h root:root $BASE/sticky-above/link-nobody'|or set PEXAL_CACHE to"
  "through another user's link in root's own directory|$BASE/link-nobody|the symbolic link $BASE/link-nobody belongs to user nobody"
  "through root's link to another user's link|$BASE/link-to-nobody|the symbolic link $BASE/link-nobody belongs to user nobody"
  "through root's link in a directory that all may write|$BASE/open-above/link-good|$BASE/open-above can be written by its group or by others (mode 777)"
  "through root's link in another user's directory|$BASE/other-above/link-good|$BASE/other-above belongs to user nobody"
  "through a directory below another user's link|$BASE/link-nobody-above/cache|the symbolic link $BASE/link-nobody-above belongs to user nobody"
)
if ((EUID == 0)); then
  mkdirs root 755 "$BASE/good" "$BASE/sticky-above/cache" "$BASE/open-above/cache" "$BASE/other-above/cache" \
    "$BASE/good-above"
  mkdirs root 1777 "$BASE/sticky-above" "$BASE/sticky"
  mkdirs root 777 "$BASE/open-above"
  mkdirs root 775 "$BASE/group"
  mkdirs root 757 "$BASE/others"
  mkdirs nobody 755 "$BASE/other" "$BASE/other-above"
  ln -s "$BASE/good" "$BASE/link-good"
  ln -s "$BASE/other-above/cache" "$BASE/link-other"
  ln -s "$BASE/good" "$BASE/sticky-above/link-good"
  ln -s ../good "$BASE/sticky-above/link-up"
  ln -s "$BASE/good" "$BASE/open-above/link-good"
  ln -s "$BASE/good" "$BASE/other-above/link-good"
  ln -s "$BASE/link-nobody" "$BASE/link-to-nobody"
  # Links that another user owns, each to a directory of root's own.
  for link in "$BASE/sticky-above/link-nobody" "$BASE/link-nobody"; do
    ln -s "$BASE/good" "$link" && chown -h nobody "$link"
  done
  ln -s "$BASE/good-above" "$BASE/link-nobody-above" && chown -h nobody "$BASE/link-nobody-above"
  for case in "${CACHE_CASES[@]}"; do expect_case "cache directory" "$case" cache_dir; done
  # The check guards the scripts that use the cache, before any lock file.
  expect_refused "cpython.sh refuses another user's cache" "$BASE/other belongs to user nobody" cpython_ft "$BASE/other"
  expect_output "cpython.sh put nothing in another user's cache" "" ls -A "$BASE/other"
  expect_output "nothing made through another user's link" "" ls -A "$BASE/good-above"

  # Another user is not checked: what worked for them before still does.
  mkdirs nobody 777 "$BASE/nobody-shared"
  cp "$SCRIPTS/common.sh" "$BASE/common.sh" && chmod 644 "$BASE/common.sh"
  expect_output "a user other than root keeps a directory that others may write" "$BASE/nobody-shared" \
    setpriv --reuid=nobody --regid=nogroup --clear-groups \
    bash -c 'PEXAL_CACHE=$1 && source "$2" && pexal_cache_dir' bash "$BASE/nobody-shared" "$BASE/common.sh"
else
  for case in "${CACHE_CASES[@]}"; do skip "cache directory: ${case%%|*}"; done
fi

# --- the CPython source archive, as root ------------------------------------

# Root builds what PEXAL_CPYTHON_SOURCE names and runs the result: it is
# checked as the cache is, the file itself included (no sticky bit excuses
# it, as none excuses the cache directory).
archive_source() { (export PEXAL_CPYTHON_SOURCE=$1 && source "$SCRIPTS/common.sh" && cpython_source); }
# name | PEXAL_CPYTHON_SOURCE | "ok PATH", or the refusal's fragments
ARCHIVE_CASES=(
  "root's own, mode 644, in root's own directory|$BASE/archives/Python.tar.xz|ok $BASE/archives/Python.tar.xz"
  "root's own, in a sticky directory that all may write|$BASE/sticky-above/Python.tar.xz|ok $BASE/sticky-above/Python.tar.xz"
  "through root's own link in a sticky directory|$BASE/sticky-above/link.tar.xz|ok $BASE/archives/Python.tar.xz"
  "owned by another user|$BASE/archives/theirs.tar.xz|refusing the CPython source archive $BASE/archives/theirs.tar.xz as root: $BASE/archives/theirs.tar.xz belongs to user nobody|'chown root:root $BASE/archives/theirs.tar.xz && chmod go-w $BASE/archives/theirs.tar.xz'|or set PEXAL_CPYTHON_SOURCE to a file that only root can write"
  "its group may write|$BASE/archives/group.tar.xz|$BASE/archives/group.tar.xz can be written by its group or by others (mode 664)|'chmod go-w $BASE/archives/group.tar.xz'"
  "others may write|$BASE/archives/others.tar.xz|$BASE/archives/others.tar.xz can be written by its group or by others (mode 646)"
  "in another user's directory|$BASE/other-above/Python.tar.xz|$BASE/other-above belongs to user nobody"
  "in a directory that all may write|$BASE/open-above/Python.tar.xz|$BASE/open-above can be written by its group or by others (mode 777)"
  "through another user's link in a sticky directory|$BASE/sticky-above/nobody.tar.xz|the symbolic link $BASE/sticky-above/nobody.tar.xz belongs to user nobody"
  "through root's link to another user's directory|$BASE/archives/other.tar.xz|$BASE/other-above belongs to user nobody"
)
if ((EUID == 0)); then
  mkdirs root 755 "$BASE/archives"
  for archive in archives/Python archives/theirs archives/group archives/others other-above/Python \
    open-above/Python sticky-above/Python; do
    cp "$BASE/archive.tar.xz" "$BASE/$archive.tar.xz" && chmod 644 "$BASE/$archive.tar.xz"
  done
  chown nobody "$BASE/archives/theirs.tar.xz"
  chmod 664 "$BASE/archives/group.tar.xz"
  chmod 646 "$BASE/archives/others.tar.xz"
  ln -s "$BASE/archives/Python.tar.xz" "$BASE/sticky-above/link.tar.xz"
  ln -s "$BASE/archives/Python.tar.xz" "$BASE/sticky-above/nobody.tar.xz" && chown -h nobody "$BASE/sticky-above/nobody.tar.xz"
  ln -s "$BASE/other-above/Python.tar.xz" "$BASE/archives/other.tar.xz"
  for case in "${ARCHIVE_CASES[@]}"; do expect_case "CPython source archive" "$case" archive_source; done
  # The check guards cpython.sh, before it copies, hashes or locks anything.
  mkdirs root 755 "$BASE/archive-cache"
  expect_refused "cpython.sh refuses another user's archive" "$BASE/archives/theirs.tar.xz belongs to user nobody" \
    env PEXAL_CACHE="$BASE/archive-cache" PEXAL_CPYTHON_SOURCE="$BASE/archives/theirs.tar.xz" bash "$SCRIPTS/cpython.sh" ft
  expect_output "cpython.sh put nothing in the cache for another user's archive" "" ls -A "$BASE/archive-cache"
  # Another user is not checked: their own archive that others may write
  # still does for them.
  mkdirs nobody 755 "$BASE/nobody-archives"
  cp "$BASE/archive.tar.xz" "$BASE/nobody-archives/Python.tar.xz" && chown nobody "$BASE/nobody-archives/Python.tar.xz" &&
    chmod 666 "$BASE/nobody-archives/Python.tar.xz"
  expect_output "a user other than root keeps an archive that others may write" "$BASE/nobody-archives/Python.tar.xz" \
    setpriv --reuid=nobody --regid=nogroup --clear-groups \
    bash -c 'PEXAL_CPYTHON_SOURCE=$1 && source "$2" && cpython_source' bash "$BASE/nobody-archives/Python.tar.xz" "$BASE/common.sh"
else
  for case in "${ARCHIVE_CASES[@]}"; do skip "CPython source archive: ${case%%|*}"; done
fi

# --- the Debian sid root and its directory, as root -------------------------

# name | PEXAL_SID_ROOT | "ok the root's path as the scripts use it", or the
# refusal's fragments
SID_CASES=(
  "in root's own directory|$BASE/sid-good/root|ok $BASE/sid-good/root"
  "found through its directory's canonical path|$BASE/sid-link/root/|ok $BASE/sid-good/root"
  "with every / at the end left out|$BASE/sid-good/root//|ok $BASE/sid-good/root"
  "/|/|PEXAL_SID_ROOT must be an absolute path other than /"
  "/ written three times|///|PEXAL_SID_ROOT must be an absolute path other than /"
  "ending in .|$BASE/sid-good/root/.|PEXAL_SID_ROOT=$BASE/sid-good/root/. must end in the root's own name"
  "ending in ..|$BASE/sid-good/root/..|PEXAL_SID_ROOT=$BASE/sid-good/root/.. must end in the root's own name"
  "in another user's directory|$BASE/sid-other/root|$BASE/sid-other belongs to user nobody|or set PEXAL_SID_ROOT to"
  "owned by another user|$BASE/sid-foreign/root|refusing the Debian sid root $BASE/sid-foreign/root as root: $BASE/sid-foreign/root belongs to user nobody"
  "through another user's link to its directory|$BASE/sid-nobody-link/root|the symbolic link $BASE/sid-nobody-link belongs to user nobody"
  "another user's link itself|$BASE/sid-good/nobody-root|the symbolic link $BASE/sid-good/nobody-root belongs to user nobody"
)
if ((EUID == 0)); then
  mkdirs root 755 "$BASE/sid-good" "$BASE/sid-good/root" "$BASE/sid-foreign"
  mkdirs nobody 755 "$BASE/sid-other" "$BASE/sid-foreign/root"
  ln -s "$BASE/sid-good" "$BASE/sid-link"
  ln -s "$BASE/sid-good" "$BASE/sid-nobody-link" && chown -h nobody "$BASE/sid-nobody-link"
  ln -s "$BASE/sid-good/root" "$BASE/sid-good/nobody-root" && chown -h nobody "$BASE/sid-good/nobody-root"
  for case in "${SID_CASES[@]}"; do expect_case "sid root" "$case" sid_dirs; done
  expect_refused "sid.sh takes no lock in another user's directory" \
    "$BASE/sid-other belongs to user nobody" sid_lock "$BASE/sid-other/root"
  expect_output "sid.sh made no lock file in another user's directory" "" ls -A "$BASE/sid-other"
else
  for case in "${SID_CASES[@]}"; do skip "sid root: ${case%%|*}"; done
fi

# --- found once, made under umask 022, unpacked as root's own, as root ------

# A tree of the scripts (a git work tree, as sync_tree_copy wants) whose
# cpython.sh is a stand-in: it first points the link FLIP_LINK elsewhere, as
# another process could between two looks at the cache, then finds its
# prefix as cpython.sh does and writes it to FLIP_FOUND, or "another lock"
# when descriptor 6, which the caller passed, is not that prefix's lock.
TREE=$BASE/tree
# Without git (the Debian root runs this file too, and has none) the copy of
# the tree is not tried.
mkdir -p "$TREE/scripts" "$TREE/src/a" && cp "$SCRIPTS/common.sh" "$SCRIPTS/test.sh" "$SCRIPTS/sid.sh" "$TREE/scripts/" &&
  printf 'a source file\n' >"$TREE/src/a/file.txt" || exit 1
HAVE_GIT=0
if command -v git >/dev/null; then
  git init -q "$TREE" || exit 1
  HAVE_GIT=1
fi
cat >"$TREE/scripts/cpython.sh" <<'EOF'
ln -sfn "$FLIP_TO" "$FLIP_LINK"
source "$(dirname "$0")/common.sh"
prefix=$(cpython_prefix ft) || exit 1
if [[ /proc/self/fd/6 -ef $prefix.lock ]]; then echo "$prefix"; else echo "another lock"; fi >"$FLIP_FOUND"
echo "$prefix"
EOF
# test.sh's ft_interpreter on the stand-in: what cpython.sh found.
ft_interpreter_found() {
  (
    export PEXAL_CACHE=$BASE/flip-link PEXAL_CPYTHON_SOURCE=$BASE/archive.tar.xz
    export FLIP_LINK=$BASE/flip-link FLIP_TO=$BASE/flip-b FLIP_FOUND=$BASE/flip-found
    source "$TREE/scripts/test.sh" >/dev/null 2>&1 && ft_interpreter ft >/dev/null 2>&1
    cat "$FLIP_FOUND"
  )
}
# umask_modes COMMAND...: runs COMMAND under umask 000, then prints the modes
# of the directories in $BASE/umask, which it makes.
umask_modes() {
  (umask 000 && "$@" >/dev/null) || return 1
  find "$BASE/umask" -mindepth 1 -type d -printf '%P %m\n' | sort
}
copy_tree() { (source "$TREE/scripts/common.sh" && sync_tree_copy "$1"); }
# An archive that records another owner and modes that all may write, with
# no configure: cpython.sh unpacks it and stops there.
mkdir -p "$BASE/owned/Python-0/Modules" && printf 'source\n' >"$BASE/owned/Python-0/Modules/file.c" &&
  tar -C "$BASE/owned" --owner=1000 --group=1000 --mode=a+rwX -cf "$BASE/owned.tar" Python-0 || exit 1
if ((EUID == 0)); then
  mkdirs root 755 "$BASE/flip-a" "$BASE/flip-b" "$BASE/owned-cache"
  ln -s "$BASE/flip-a" "$BASE/flip-link"
  sum=$(sha256sum "$BASE/archive.tar.xz" | cut -c1-16)
  expect_output "test.sh hands cpython.sh the cache it found, not the link" "$BASE/flip-a/cpython-$sum-ft" \
    ft_interpreter_found
  expect_output "the cache made under umask 000 is root's alone" "cache 755"$'\n'"cache/pexal 755" \
    umask_modes cache_dir "$BASE/umask/cache/pexal"
  rm -rf "$BASE/umask"
  if ((HAVE_GIT)); then
    expect_output "the copy of the tree made under umask 000 is root's alone" \
      "ft-tree 755"$'\n'"ft-tree/scripts 755"$'\n'"ft-tree/src 755"$'\n'"ft-tree/src/a 755" \
      umask_modes copy_tree "$BASE/umask/ft-tree"
  else
    skip "the copy of the tree made under umask 000 is root's alone" "needs git"
  fi
  # The copy's modes, whatever the tree's (untracked files, as a checkout may
  # hold), under umask 000, owner and mode as the copy has them: once made,
  # and again over an earlier copy whose files and directories were left with
  # set-user-ID and world-writable modes (their content unchanged).
  # name | path in the tree | its mode there | owner and mode in the copy
  MODE_CASES=(
    "a set-user-ID program of another user|bin/setuid|4755|0 755"
    "a set-group-ID program|bin/setgid|2755|0 755"
    "a file that all may write|open.txt|666|0 644"
    "a file that its group may write|group.txt|664|0 644"
    "a sticky file that all may write and run|open-dir/sticky|1777|0 755"
    "a directory that all may write|open-dir|777|0 755"
    "a script that may be run|scripts/tool.sh|755|0 755"
    "an ordinary file|src/a/file.txt|644|0 644"
    "the copy itself||755|0 755"
  )
  if ((HAVE_GIT)); then
    mkdir -p "$TREE/bin" "$TREE/open-dir" || exit 1
    for case in "${MODE_CASES[@]}"; do
      IFS='|' read -r name path mode want <<<"$case"
      [[ -n $path && ! -e $TREE/$path ]] && printf '%s\n' "$name" >"$TREE/$path"
    done
    chown nobody "$TREE/bin/setuid"
    for case in "${MODE_CASES[@]}"; do
      IFS='|' read -r name path mode want <<<"$case"
      [[ -n $path ]] && chmod "$mode" "$TREE/$path"
    done
    for pass in "the copy of the tree" "the copy of the tree over an earlier one"; do
      if [[ $pass == *earlier* ]]; then
        find "$BASE/modes/ft-tree" -exec chmod 4777 {} + || exit 1
      fi
      capture bash -c 'umask 000 && source "$1" && sync_tree_copy "$2"' bash "$TREE/scripts/common.sh" "$BASE/modes/ft-tree"
      ((STATUS == 0)) || fail "$pass: made" "exit $STATUS"$'\n'"$OUTPUT"
      for case in "${MODE_CASES[@]}"; do
        IFS='|' read -r name path mode want <<<"$case"
        expect_output "$pass: $name ($mode) gets $want" "$want" stat -c '%u %a' "$BASE/modes/ft-tree/$path"
      done
    done
  else
    for case in "${MODE_CASES[@]}"; do skip "the copy of the tree: ${case%%|*}" "needs git"; done
  fi
  expect_refused "cpython.sh stops on an archive without configure" "holds no CPython source tree" \
    env PEXAL_CACHE="$BASE/owned-cache" PEXAL_CPYTHON_SOURCE="$BASE/owned.tar" bash "$SCRIPTS/cpython.sh" ft
  work=$BASE/owned-cache/cpython-$(sha256sum "$BASE/owned.tar" | cut -c1-16)-ft.build
  expect_output "the unpacked sources belong to root, with modes under the umask" \
    "Modules 0 755"$'\n'"Modules/file.c 0 644" \
    bash -c 'cd "$1" && find Modules -printf "%p %U %m\n" | sort' bash "$work"
  sum=$(sha256sum "$BASE/owned.tar" | cut -c1-16)
  expect_output "cpython.sh leaves no copy of the archive in the cache" \
    "cpython-$sum-ft.build"$'\n'"cpython-$sum-ft.lock" ls -A "$BASE/owned-cache"
  # Another archive put in the archive's place right after it was hashed (by
  # a stand-in for sha256sum): what is unpacked is what was hashed.
  mkdir -p "$BASE/swap/Python-0/Modules" "$BASE/swap-bin" "$BASE/swap-cache" &&
    printf 'swapped\n' >"$BASE/swap/Python-0/Modules/swapped.c" &&
    tar -C "$BASE/swap" -cf "$BASE/swap.tar" Python-0 && cp "$BASE/owned.tar" "$BASE/swap/Python.tar" || exit 1
  cat >"$BASE/swap-bin/sha256sum" <<'EOS'
#!/bin/bash
/usr/bin/env -u PATH PATH=/usr/bin:/bin sha256sum "$@" && cp "$SWAP_WITH" "$PEXAL_CPYTHON_SOURCE"
EOS
  chmod 755 "$BASE/swap-bin/sha256sum"
  expect_refused "cpython.sh stops on the archive it hashed, not on one swapped in after" "holds no CPython source tree" \
    env PATH="$BASE/swap-bin:$PATH" SWAP_WITH="$BASE/swap.tar" PEXAL_CACHE="$BASE/swap-cache" \
    PEXAL_CPYTHON_SOURCE="$BASE/swap/Python.tar" bash "$SCRIPTS/cpython.sh" ft
  expect_output "the sources unpacked under the archive's checksum are the archive's" "Modules/file.c" \
    bash -c 'cd "$1" && find Modules -type f | sort' bash "$BASE/swap-cache/cpython-$sum-ft.build"
else
  skip "the cache found once, the umask and the unpacked sources"
fi

# --- lock files, for every user ---------------------------------------------

mkdirs "$EUID" 755 "$BASE/locks"
expect_output "a lock file that is missing may be made" "" lock_file "$BASE/locks/missing.lock"
: >"$BASE/locks/plain.lock"
expect_output "a plain lock file is used" "" lock_file "$BASE/locks/plain.lock"
mkdir "$BASE/locks/dir.lock"
expect_refused "a lock file that is a directory is refused" "is not a plain file" lock_file "$BASE/locks/dir.lock"

# Each script's lock file, planted as a link to a file that holds something
# and as a link to nothing: refused, the file kept whole and nothing made.
# Label | lock file | command that opens it
mkdirs "$EUID" 755 "$BASE/lock-cache" "$BASE/lock-sid"
ft_prefix=$(PEXAL_CACHE=$BASE/lock-cache PEXAL_CPYTHON_SOURCE=$BASE/archive.tar.xz \
  bash -c 'source "$1" && cpython_prefix ft' bash "$SCRIPTS/common.sh")
LOCK_CASES=(
  "cpython.sh|$ft_prefix.lock|cpython_ft $BASE/lock-cache"
  "sid.sh|$BASE/lock-sid/root.lock|sid_lock $BASE/lock-sid/root"
)
for case in "${LOCK_CASES[@]}"; do
  IFS='|' read -r label lock command <<<"$case"
  read -ra command <<<"$command"
  printf 'keep me\n' >"$BASE/$label.victim"
  ln -sfn "$BASE/$label.victim" "$lock"
  expect_refused "$label refuses a lock file that links to a file" "the lock file $lock is a symbolic link" "${command[@]}"
  expect_file "$label left the linked file whole" "$BASE/$label.victim" "keep me"
  ln -sfn "$BASE/$label.nothing" "$lock"
  expect_refused "$label refuses a lock file that links to nothing" "the lock file $lock is a symbolic link" "${command[@]}"
  expect_file "$label made no file through the link" "$BASE/$label.nothing" ""
  rm -f "$lock"
done

# --- the prefix lock that outlives scripts/cpython.sh -----------------------

# A stand-in for cpython.sh: hold_shared_when_ready on descriptor 6, which
# the caller passes in, with a directory that counts as made once DIR/made
# exists. HOW is what making does: "touch" (makes it), "fail" or "nothing"
# (succeeds without making it). Every make is logged to DIR/log. The timeout
# only ends a hang.
# Usage: stand_in DIR HOW
stand_in() {
  timeout 120 bash -c '
    source "$1"
    dir=$2 how=$3
    ready() { [[ -f $dir/made ]]; }
    make() {
      echo make >>"$dir/log"
      case $how in touch) touch "$dir/made" ;; fail) return 1 ;; nothing) ;; esac
    }
    hold_shared_when_ready 6 "$dir" ready make' bash "$SCRIPTS/common.sh" "$@"
}

# How the lock file LOCK is held, as another open file finds it: "free" (it
# gets the lock exclusive), "shared" (only shared) or "exclusive" (neither).
lock_state() {
  if flock -n -x "$1" true; then echo free
  elif flock -n -s "$1" true; then echo shared
  else echo exclusive; fi
}

# The caller opens the lock file and passes it to the stand-in, as test.sh
# does with cpython.sh; after the stand-in has ended, the caller holds the
# lock as HELD says, until it closes the file.
# Usage: prefix_case NAME HOW MADE(made|missing) OUTCOME(ok|fails) MAKES HELD
prefix_case() {
  local name=$1 how=$2 made=$3 want_outcome=$4 want_makes=$5 want_held=$6
  local dir=$BASE/prefix-$how-$made fd outcome makes held
  mkdir -p "$dir"
  [[ $made == made ]] && touch "$dir/made"
  exec {fd}>>"$dir.lock"
  capture stand_in "$dir" "$how" 6>&"$fd"
  if ((STATUS == 0)); then outcome=ok; else outcome=fails; fi
  makes=0
  [[ -f $dir/log ]] && makes=$(wc -l <"$dir/log")
  held=$(lock_state "$dir.lock")
  exec {fd}>&-
  if [[ $outcome != "$want_outcome" || $makes != "$want_makes" || $held != "$want_held" ]]; then
    fail "$name" "$outcome (exit $STATUS), made $makes times, lock then $held; wanted $want_outcome, $want_makes, $want_held"$'\n'"$OUTPUT"
  else
    pass "$name"
  fi
  held=$(lock_state "$dir.lock")
  if [[ $held == free ]]; then pass "$name: the lock is free once the caller closed it"; else
    fail "$name: the lock is free once the caller closed it" "it is $held"; fi
}
# name | make | made already | outcome | makes | how the caller holds the lock after
PREFIX_CASES=(
  "a made prefix is used as it is|touch|made|ok|0|shared"
  "a missing prefix is made once|touch|missing|ok|1|shared"
  "a failed make lets go of the lock|fail|missing|fails|1|free"
  "a make that leaves nothing usable lets go of the lock|nothing|missing|fails|1|free"
)
for case in "${PREFIX_CASES[@]}"; do
  IFS='|' read -r name how made outcome makes held <<<"$case"
  prefix_case "prefix lock: $name" "$how" "$made" "$outcome" "$makes" "$held"
done

# Users do not wait for one another: while another run holds the lock
# shared, a made prefix is handed over at once.
mkdir -p "$BASE/prefix-busy" && touch "$BASE/prefix-busy/made"
exec {held_fd}>>"$BASE/prefix-busy.lock"
flock -s "$held_fd"
exec {mine_fd}>>"$BASE/prefix-busy.lock"
capture stand_in "$BASE/prefix-busy" touch 6>&"$mine_fd"
if ((STATUS == 0)); then pass "prefix lock: a user gets it while another uses it"; else
  fail "prefix lock: a user gets it while another uses it" "exit $STATUS"$'\n'"$OUTPUT"; fi
exec {mine_fd}>&- {held_fd}>&-

# --- paths that sid.sh copies into its root, for every user -----------------

# A normalised absolute path names a file below the root, never the root
# itself or a file above it.
PATH_CASES=(
  "/etc/pip.conf|yes" "/a|yes" "/a/.b|yes" "/a/..b|yes" "/a/b..|yes" "/...|yes"
  "/|no" "|no" "etc/pip.conf|no" "./pip.conf|no" "/a/../b|no" "/a/./b|no"
  "/a//b|no" "//a|no" "/a/|no" "/..|no" "/.|no" "/a/..|no" "/a/.|no"
)
for case in "${PATH_CASES[@]}"; do
  path=${case%|*} want=${case##*|}
  if (source "$SCRIPTS/sid.sh" && normalised_absolute_path "$path"); then got=yes; else got=no; fi
  if [[ $got == "$want" ]]; then pass "normalised absolute path '$path': $want"; else
    fail "normalised absolute path '$path': wanted $want, got $got"; fi
done

# The host's own variables that sid.sh looks at (pip's, CA, proxies, CI,
# TERM, pexal's) are left out of the runs below.
without_host_variables() {
  local name
  while IFS= read -r name; do unset "$name"; done < <(
    compgen -e | grep -E '^(PIP_.*|PEXAL_.*|CI|TERM|SSL_CERT_FILE|SSL_CERT_DIR|REQUESTS_CA_BUNDLE|CURL_CA_BUNDLE|[A-Za-z]+_(proxy|PROXY))$')
}
# configure_root on a stand-in root, with the variables given set
# (VAR=VALUE...), run from DIR, with a HOME that holds no pip configuration
# and the system-wide configuration of pip read from $BASE/etc, not the
# machine's.
mkdir -p "$BASE/home" "$BASE/etc/xdg/pip"
configure_root_with() {
  (
    cd "$1" || exit 1
    without_host_variables
    unset XDG_CONFIG_HOME
    export HOME=$BASE/home
    export "${@:2}"
    export PEXAL_SID_ROOT=$BASE/sid/root
    # shellcheck disable=SC2034 # read by configure_root
    source "$SCRIPTS/sid.sh" && SYSTEM_PIP_CONFIG=$BASE/etc/pip.conf XDG_PIP_CONFIG_DIR=$BASE/etc/xdg/pip &&
      configure_root
  )
}
mkdir -p "$BASE/sid/root/etc/apt/apt.conf.d" "$BASE/host" "$BASE/outside"
printf 'the host'"'"'s bundle\n' >"$BASE/host/cert.pem"
# "/..$BASE/host/cert.pem" is the host's file, and, appended to the root's
# path, the root's directory's $BASE/host/cert.pem (outside the root). The
# other paths that are not normalised are PATH_CASES' rows.
mkdir -p "$BASE/sid$BASE/host" && printf 'keep me\n' >"$BASE/sid$BASE/host/cert.pem"
expect_refused "PIP_CERT with a .. part is refused" "PIP_CERT=/..$BASE/host/cert.pem: a file to copy into the root must be named by a normalised absolute path" \
  configure_root_with "$BASE" "PIP_CERT=/..$BASE/host/cert.pem"
expect_file "the file that .. led to is whole" "$BASE/sid$BASE/host/cert.pem" "keep me"
# A relative path is followed from the directory the host's command runs in,
# and its file copied like any other (never appended to the root's path,
# where it would name a file beside the root).
printf 'keep me\n' >"$BASE/sid/rootcert.pem"
expect_output "PIP_CERT given relative is copied from the host's working directory" "" \
  configure_root_with "$BASE/host" "PIP_CERT=cert.pem"
expect_file "the copy of a relative PIP_CERT is the host's file" "$BASE/sid/root/etc/pexal-host-files/PIP_CERT" "the host's bundle"
expect_file "nothing beside the root removed for a relative PIP_CERT" "$BASE/sid/rootcert.pem" "keep me"

# The root's /tmp can be reached from the host: a host user makes the
# directory of PIP_CERT's path there first, with their own bundle in it.
mkdirs "$EUID" 1777 "$BASE/sid/root/tmp"
mkdir -p "$BASE/sid/root$BASE" && printf 'theirs\n' >"$BASE/their-cert.pem"
if ((EUID == 0)); then mkdirs nobody 777 "$BASE/sid/root$BASE/host"; else mkdirs "$EUID" 777 "$BASE/sid/root$BASE/host"; fi
printf 'theirs\n' >"$BASE/sid/root$BASE/host/cert.pem"
expect_output "PIP_CERT given normalised is copied" "" configure_root_with "$BASE" "PIP_CERT=$BASE/host/cert.pem"
# copied_into_root PATH: the owner and mode of the directory of the root's
# PATH, and what the file holds.
copied_into_root() {
  printf '%s %s\n' "$(stat -c '%U %a' "$BASE/sid/root$(dirname "$1")")" "$(<"$BASE/sid/root$1")"
}
expect_output "PIP_CERT's file copied into a directory that only its user may enter" "$(id -un) 700 the host's bundle" \
  copied_into_root /etc/pexal-host-files/PIP_CERT
expect_file "nothing copied into the directory that the host user made" "$BASE/sid/root$BASE/host/cert.pem" "theirs"

# The files copied into the root are root's, under the umask, whatever the
# host's modes: a host file and directory that all may write, copied in as
# PIP_CERT's file and as ~/.config/pip.
mkdir -p "$BASE/open-config/pip" && printf '[global]\nindex-url = https://pypi.invalid/simple\n' >"$BASE/open-config/pip/pip.conf" &&
  chmod 777 "$BASE/open-config/pip" && chmod 666 "$BASE/open-config/pip/pip.conf" "$BASE/host/cert.pem"
expect_output "PIP_CERT's file and ~/.config/pip copied with a host mode that all may write" "" \
  configure_root_with "$BASE" "PIP_CERT=$BASE/host/cert.pem" "XDG_CONFIG_HOME=$BASE/open-config"
expect_output "the copies in the root cannot be written by others" \
  "etc/pexal-host-files/PIP_CERT 644"$'\n'"root/.config/pip 755"$'\n'"root/.config/pip/pip.conf 644" \
  bash -c 'cd "$1" && stat -c "%n %a" etc/pexal-host-files/PIP_CERT root/.config/pip root/.config/pip/pip.conf' bash "$BASE/sid/root"
rm -rf "$BASE/sid/root/root/.config" && chmod 644 "$BASE/host/cert.pem"

# The run in the root (scripts/sid.sh mounted) with stand-ins for chroot,
# which records the environment it is given, and mount: the variables as the
# run in the root sees them.
mkdir -p "$BASE/fake-bin" && touch "$BASE/sid/root/.pexal-sid-root"
cat >"$BASE/fake-bin/chroot" <<'EOF'
#!/bin/bash
if [[ $2 == /usr/bin/env ]]; then printf '%s\n' "${@:4}" >"$CHROOT_ENV"; fi
EOF
printf '#!/bin/sh\n' >"$BASE/fake-bin/mount"
# unshare, as sid.sh test starts the run in the root: records the root that
# the run is handed.
printf '#!/bin/sh\nprintf "%%s\\n" "$PEXAL_SID_ROOT" >"$UNSHARE_SEEN"\n' >"$BASE/fake-bin/unshare"
chmod 755 "$BASE/fake-bin/chroot" "$BASE/fake-bin/mount" "$BASE/fake-bin/unshare"
mounted_environment() {
  (
    without_host_variables
    export PIP_CERT=$BASE/host/cert.pem PIP_INDEX_URL=https://pypi.invalid/simple
    export PEXAL_SID_ROOT=$BASE/sid/root CHROOT_ENV=$BASE/chroot.env PATH=$BASE/fake-bin:$PATH
    SID_OUTER_NAMESPACE=another bash "$SCRIPTS/sid.sh" mounted >/dev/null || exit 1
    grep -E '^PIP_' "$CHROOT_ENV" | sort
  )
}
# sid.sh test (of the scripts' tree) on the root named through a link to its
# directory: the root that the run in the root is handed.
handed_root() {
  (
    export PEXAL_SID_ROOT=$BASE/sid-through/root UNSHARE_SEEN=$BASE/unshare.seen PATH=$BASE/fake-bin:$PATH
    bash "$TREE/scripts/sid.sh" test >/dev/null || exit 1
    cat "$UNSHARE_SEEN"
  )
}
if ((EUID == 0)); then
  expect_output "the run in the root reads PIP_CERT's copy, and other variables as they are" \
    "PIP_CERT=/etc/pexal-host-files/PIP_CERT"$'\n'"PIP_INDEX_URL=https://pypi.invalid/simple" mounted_environment
  ln -s "$BASE/sid" "$BASE/sid-through"
  if ((HAVE_GIT)); then
    expect_output "sid.sh test hands the run in the root the root it found" "$BASE/sid/root" handed_root
  else
    skip "sid.sh test hands the run in the root the root it found" "needs git"
  fi
else
  skip "the run in the root reads PIP_CERT's copy"
  skip "sid.sh test hands the run in the root the root it found"
fi

# The variables that the run in the root gets: a fixed list, each value
# checked by its kind. A path would name the root's own file or directory,
# perhaps under its /tmp, where a host user put their wheels for root's pip:
# a relative path from /srv/pexal (../../tmp is the root's /tmp), a path in
# a : list, or one hidden in a list behind a character that Python's
# str.split(), and so pip, counts as whitespace. A file passes only as a copy
# of the host's; every other variable is dropped with a message that names
# it, never its value. Each case runs on its own from $CWD on the host, where
# ../../tmp is $BASE/cwd/tmp: it holds the host's ca.pem and host.conf,
# while the root's /tmp holds a host user's pip.conf, ca.pem and theirs.pem.
# name | NAME=VALUE on the host (through printf %b: \v is the character) |
# "kept VALUE" in the root, or "dropped" | what the copy in
# /etc/pexal-host-files/NAME holds, for a file
CWD=$BASE/cwd/srv/pexal
ENV_CASES=(
  "a directory of wheels that a host user made in the root's /tmp|PIP_FIND_LINKS=/tmp/wheels|dropped"
  "find-links behind a vertical tab|PIP_FIND_LINKS=https://pypi.invalid/wheels\v/tmp/wheels|dropped"
  "a directory on the host|SSL_CERT_DIR=$BASE/host|dropped"
  "a : list of CA directories|SSL_CERT_DIR=x:/tmp/ca|dropped"
  "a directory to install into|PIP_TARGET=$BASE/host|dropped"
  "a relative directory to install into|PIP_TARGET=../../tmp/x|dropped"
  "a file missing on the host|PIP_CONSTRAINT=$BASE/missing.txt|dropped"
  "a relative constraints file|PIP_CONSTRAINT=../../tmp/c.txt|dropped"
  "a CA bundle missing on the host|REQUESTS_CA_BUNDLE=/tmp/ca.pem|dropped"
  "a relative CA bundle that only the root's /tmp holds|REQUESTS_CA_BUNDLE=../../tmp/theirs.pem|dropped"
  "a relative CA bundle, copied from the host|SSL_CERT_FILE=../../tmp/ca.pem|kept /etc/pexal-host-files/SSL_CERT_FILE|the host's CA"
  "a relative pip configuration that only the root's /tmp holds|PIP_CONFIG_FILE=../../tmp/pip.conf|dropped"
  "a relative pip configuration, copied from the host with its index alone|PIP_CONFIG_FILE=../../tmp/host.conf|kept /etc/pexal-host-files/PIP_CONFIG_FILE|[global]\nindex-url = https://pypi.invalid/simple"
  "no configuration file at all, which pip says with os.devnull|PIP_CONFIG_FILE=/dev/null|kept /dev/null"
  "/dev/null as a CA bundle|PIP_CERT=/dev/null|dropped"
  "a file: URL in a list of URLs|PIP_EXTRA_INDEX_URL=https://pypi.invalid/extra file:///tmp/index|dropped"
  "a path in a list of URLs with a password|PIP_EXTRA_INDEX_URL=https://user:hunter2@pypi.invalid/simple /tmp/wheels|dropped"
  "a file: URL as the index|PIP_INDEX_URL=file:///tmp/index|dropped"
  "a relative path as the index|PIP_INDEX_URL=../../tmp/index|dropped"
  "an https URL with no host|PIP_INDEX_URL=https:///tmp/index|dropped"
  "two URLs as the one index|PIP_INDEX_URL=https://pypi.invalid/simple https://other.invalid/simple|dropped"
  "a pip setting off the list|PIP_PROGRESS_BAR=off|dropped"
  "a proxy with no scheme|https_proxy=proxy.invalid:3128|dropped"
  "a proxy with a carriage return|http_proxy=http://proxy.invalid:3128\r|dropped"
  "a proxy variable off the list|ALL_PROXY=http://proxy.invalid:3128|dropped"
  "a path as a trusted host|PIP_TRUSTED_HOST=/tmp/wheels|dropped"
  "a no_proxy with a vertical tab|no_proxy=localhost\v/tmp|dropped"
  "a terminal named by a path|TERM=../../tmp/terminfo|dropped"
  "a directory as pip's CA bundle|PIP_CERT=$BASE/host|dropped"
  "a file copied into the root|PIP_CERT=$BASE/host/cert.pem|kept /etc/pexal-host-files/PIP_CERT|the host's bundle"
  "a URL|PIP_INDEX_URL=https://pypi.invalid/simple|kept https://pypi.invalid/simple"
  "URLs with a password, split by a tab|PIP_EXTRA_INDEX_URL=https://user:pw@a.invalid/simple\thttps://b.invalid/simple|kept https://user:pw@a.invalid/simple\thttps://b.invalid/simple"
  "a proxy|https_proxy=http://proxy.invalid:3128|kept http://proxy.invalid:3128"
  "a proxy with a password|HTTP_PROXY=http://user:pw@proxy.invalid:8080|kept http://user:pw@proxy.invalid:8080"
  "pip's proxy|PIP_PROXY=http://proxy.invalid:3128|kept http://proxy.invalid:3128"
  "hosts and networks that no proxy serves|no_proxy=localhost,127.0.0.1,.invalid,10.0.0.0/8|kept localhost,127.0.0.1,.invalid,10.0.0.0/8"
  "trusted hosts|PIP_TRUSTED_HOST=pypi.invalid files.invalid:8080|kept pypi.invalid files.invalid:8080"
  "CI|CI=true|kept true"
  "a terminal|TERM=xterm-256color|kept xterm-256color"
  "pexal's own|PEXAL_JOBS=3|kept 3"
)
# Every character besides space, tab and line feed that str.split() splits
# on, in UTF-8 as pip reads the environment, and \x85 and \xa0 also as the
# bytes of another encoding.
for space in '\v' '\f' '\r' '\x1c' '\x1d' '\x1e' '\x1f' '\xc2\x85' '\xc2\xa0' '\x85' '\xa0' '\xe2\x80\xa8' '\xe3\x80\x80'; do
  ENV_CASES+=("a path behind $space in a list of URLs|PIP_EXTRA_INDEX_URL=https://pypi.invalid/simple$space/tmp/wheels|dropped")
done
# configure_root, then sid.sh mounted on the stand-in root, both from $CWD
# with ASSIGNMENT set: the environment that chroot was given goes to
# $BASE/chroot.env.
# Usage: environment_case ASSIGNMENT
environment_case() {
  rm -f "$BASE/chroot.env"
  configure_root_with "$CWD" "$@" || return 1
  (
    cd "$CWD" || exit 1
    without_host_variables
    export "${@:1}"
    export PEXAL_SID_ROOT=$BASE/sid/root CHROOT_ENV=$BASE/chroot.env PATH=$BASE/fake-bin:$PATH
    SID_OUTER_NAMESPACE=another bash "$SCRIPTS/sid.sh" mounted
  )
}
mkdir -p "$CWD" "$BASE/cwd/tmp" && printf "the host's CA\n" >"$BASE/cwd/tmp/ca.pem" &&
  printf '[global]\nfind-links = /tmp/wheels\nindex-url = https://pypi.invalid/simple\n' >"$BASE/cwd/tmp/host.conf" &&
  for file in pip.conf ca.pem theirs.pem c.txt; do printf 'theirs\n' >"$BASE/sid/root/tmp/$file" || exit 1; done
if ((EUID == 0)); then
  mkdirs nobody 755 "$BASE/sid/root/tmp/wheels" && printf 'theirs\n' >"$BASE/sid/root/tmp/wheels/pytest-99.0-py3-none-any.whl"
  for case in "${ENV_CASES[@]}"; do
    IFS='|' read -r name assignment want copy <<<"$case"
    label="the run in the root: $name (${assignment%%=*})"
    if [[ $want == kept\ * ]]; then label+=" is passed as ${want#kept }"; else label+=" is dropped"; fi
    printf -v assignment '%b' "$assignment"
    printf -v want '%b' "$want"
    printf -v copy '%b' "$copy"
    variable=${assignment%%=*} value=${assignment#*=}
    capture environment_case "$assignment"
    if ((STATUS != 0)); then
      fail "$label" "exit $STATUS"$'\n'"$OUTPUT"
      continue
    fi
    got=$(grep -E "^$variable=" "$BASE/chroot.env")
    if [[ $want == dropped ]]; then
      if [[ -n $got ]]; then
        fail "$label" "passed as $got"
      elif [[ $OUTPUT != *"not passing $variable into the root: "* ]]; then
        fail "$label" "dropped without saying so:"$'\n'"$OUTPUT"
      elif [[ $OUTPUT == *"$value"* ]]; then
        fail "$label" "the message shows the value:"$'\n'"$OUTPUT"
      else
        pass "$label"
      fi
    elif [[ $got != "$variable=${want#kept }" ]]; then
      fail "$label" "got: ${got:-nothing}"$'\n'"$OUTPUT"
    elif [[ $OUTPUT == *"not passing $variable "* ]]; then
      fail "$label" "passed, but said dropped:"$'\n'"$OUTPUT"
    elif [[ -n $copy && $(<"$BASE/sid/root/etc/pexal-host-files/$variable") != "$copy" ]]; then
      fail "$label" "the copy holds:"$'\n'"$(<"$BASE/sid/root/etc/pexal-host-files/$variable")"
    else
      pass "$label"
    fi
  done
else
  for case in "${ENV_CASES[@]}"; do skip "the run in the root: ${case%%|*}"; done
fi

# A user other than root runs sid.sh through sudo (test.sh's sid), which
# drops the environment: test.sh keeps the variables that sid.sh looks at,
# to pass them or name them as dropped, and no others. Tried as nobody, on a
# copy of the scripts that nobody owns, with a stand-in for sudo that
# records what it is given.
sudo_kept() {
  setpriv --reuid=nobody --regid=nogroup --clear-groups env -i PATH="$BASE/sudo-bin:/usr/bin:/bin" \
    SUDO_SEEN="$BASE/nobody-tree/sudo.seen" PIP_INDEX_URL=https://pypi.invalid/simple PIP_FIND_LINKS=/tmp/wheels \
    TERM=dumb https_proxy=http://proxy.invalid:3128 SSL_CERT_DIR=/etc/ssl/certs PEXAL_JOBS=3 UNRELATED=1 \
    bash -c 'tree=$1 && shift && source "$tree/scripts/test.sh" >/dev/null && sid root' bash "$BASE/nobody-tree" || return 1
  grep -E '=' "$BASE/nobody-tree/sudo.seen" | sort
}
if ((EUID == 0)); then
  mkdir -p "$BASE/sudo-bin" "$BASE/nobody-tree/scripts" &&
    printf '#!/bin/sh\nprintf "%%s\\n" "$@" >"$SUDO_SEEN"\n' >"$BASE/sudo-bin/sudo" && chmod 755 "$BASE/sudo-bin/sudo" &&
    cp "$SCRIPTS/common.sh" "$SCRIPTS/test.sh" "$SCRIPTS/sid.sh" "$BASE/nobody-tree/scripts/" &&
    chown -R nobody "$BASE/nobody-tree" || exit 1
  expect_output "test.sh's sid keeps for sudo the variables that sid.sh looks at" \
    "PEXAL_JOBS=3"$'\n'"PIP_FIND_LINKS=/tmp/wheels"$'\n'"PIP_INDEX_URL=https://pypi.invalid/simple"$'\n'"SSL_CERT_DIR=/etc/ssl/certs"$'\n'"TERM=dumb"$'\n'"https_proxy=http://proxy.invalid:3128" \
    sudo_kept
else
  skip "test.sh's sid keeps for sudo the variables that sid.sh looks at"
fi

# pip's configuration files reach the root with the keys and checks of the
# variables: index-url, extra-index-url, trusted-host, proxy, and cert and
# client-cert as copies of the host's files, the setting pointing at the
# copy. Read as pip reads them (configparser: a value goes on over indented
# lines, the DEFAULT section's settings are in every section, a name may be
# written in capitals, with _ for - or -- in front, and the last of two for
# one name wins); every other setting is dropped with a message that names
# it, never its value. Each case copies the host's ~/.config/pip/pip.conf,
# from $CWD.
# name | the host's file (printf %b) | the root's copy (printf %b) | the
# settings named as dropped | what /etc/pexal-host-files/FILE holds, as
# FILE=CONTENT
PIP_CONF_CASES=(
  "find-links to the root's /tmp|[global]\nfind-links = /tmp/wheels\nindex-url = https://pypi.invalid/simple|[global]\nindex-url = https://pypi.invalid/simple|find-links"
  "find-links at a URL|[global]\nfind-links = https://pypi.invalid/wheels||find-links"
  "a constraints file|[global]\nconstraint = /etc/xdg/pip/constraints.txt||constraint"
  "file: URLs as extra indexes|[global]\nextra-index-url = file:///opt/pypi/simple file:///opt/pypi-more/simple||extra-index-url"
  "a path on a line of its own in a list of URLs|[global]\nextra-index-url = https://a.invalid/simple\n  /tmp/wheels||extra-index-url"
  "a path behind a vertical tab|[global]\nextra-index-url = https://a.invalid/simple\v/tmp/wheels||extra-index-url"
  "a path behind \\x85|[global]\nextra-index-url = https://a.invalid/simple\xc2\x85/tmp/wheels||extra-index-url"
  "a password in a list with a file: URL|[global]\nextra-index-url = https://u:hunter2@a.invalid/simple file:///tmp/x||extra-index-url"
  "URLs over indented lines|[global]\nextra-index-url =\n  https://a.invalid/simple\n  https://u:pw@b.invalid/simple|[global]\nextra-index-url = https://a.invalid/simple https://u:pw@b.invalid/simple|"
  "trusted hosts and a proxy|[global]\ntrusted-host = pypi.invalid files.invalid:8080\nproxy = http://proxy.invalid:3128|[global]\ntrusted-host = pypi.invalid files.invalid:8080\nproxy = http://proxy.invalid:3128|"
  "a socket as the proxy|[global]\nproxy = /tmp/proxy.sock||proxy"
  "a relative cert, copied from the host|[global]\ncert = ../../tmp/ca.pem|[global]\ncert = /etc/pexal-host-files/cert-1||cert-1=the host's CA"
  "a relative cert that only the root's /tmp holds|[global]\ncert = ../../tmp/theirs.pem||cert"
  "a client cert, copied from the host|[global]\nclient-cert = $BASE/host/cert.pem|[global]\nclient-cert = /etc/pexal-host-files/client-cert-1||client-cert-1=the host's bundle"
  "names as pip reads them, the last one winning|[global]\nINDEX_URL = https://a.invalid/1\n--index-url = https://b.invalid/2|[global]\nindex-url = https://b.invalid/2|"
  "another section|[install]\ntarget = /tmp/x\ntrusted-host = pypi.invalid|[install]\ntrusted-host = pypi.invalid|target"
  "the DEFAULT section|[DEFAULT]\nfind-links = /tmp/wheels\n[global]\nindex-url = https://pypi.invalid/simple|[global]\nindex-url = https://pypi.invalid/simple|find-links"
)
mkdir -p "$BASE/conf-home/pip"
for case in "${PIP_CONF_CASES[@]}"; do
  IFS='|' read -r name host want dropped copy <<<"$case"
  label="pip's configuration: $name"
  printf '%b\n' "$host" >"$BASE/conf-home/pip/pip.conf"
  printf -v want '%b' "$want"
  capture configure_root_with "$CWD" "XDG_CONFIG_HOME=$BASE/conf-home"
  got=$(cat "$BASE/sid/root/root/.config/pip/pip.conf" 2>&1)
  said=$(grep -c "not copying the setting" <<<"$OUTPUT")
  if ((STATUS != 0)); then
    fail "$label" "exit $STATUS"$'\n'"$OUTPUT"
  elif [[ $got != "$want" ]]; then
    fail "$label" "the root's copy holds:"$'\n'"$got"$'\n'"wanted:"$'\n'"$want"
  elif [[ -z $dropped && $said != 0 ]] ||
    [[ -n $dropped && ($said != 1 || $OUTPUT != *"not copying the setting $dropped of $BASE/conf-home/pip/pip.conf into the root: "*) ]]; then
    fail "$label" "wanted ${dropped:-nothing} named as dropped:"$'\n'"$OUTPUT"
  elif [[ $OUTPUT == *hunter2* || $OUTPUT == */tmp/wheels* ]]; then
    fail "$label" "a message shows a value:"$'\n'"$OUTPUT"
  elif [[ -n $copy && $(<"$BASE/sid/root/etc/pexal-host-files/${copy%%=*}") != "${copy#*=}" ]]; then
    fail "$label" "/etc/pexal-host-files/${copy%%=*} holds: $(<"$BASE/sid/root/etc/pexal-host-files/${copy%%=*}")"
  else
    pass "$label"
  fi
done
# A file that pip could not read either is refused, and the message names the
# kind of error, not the line at fault, which may hold a password.
printf 'index-url = https://u:hunter2@a.invalid/simple\n' >"$BASE/conf-home/pip/pip.conf"
capture configure_root_with "$CWD" "XDG_CONFIG_HOME=$BASE/conf-home"
if ((STATUS == 0)) || [[ $OUTPUT != *"not copying $BASE/conf-home/pip/pip.conf into the root: pip cannot read it (MissingSectionHeaderError)"* ]]; then
  fail "pip's configuration that pip cannot read is refused" "exit $STATUS"$'\n'"$OUTPUT"
elif [[ $OUTPUT == *hunter2* ]]; then
  fail "pip's configuration that pip cannot read is refused" "the message shows the line:"$'\n'"$OUTPUT"
else
  pass "pip's configuration that pip cannot read is refused"
fi
rm -rf "$BASE/conf-home"
# Every place pip reads: the system-wide file and XDG directory, and the
# user's legacy ~/.pip. Of a directory, the root gets pip.conf alone.
printf '[global]\nfind-links = /tmp/wheels\nindex-url = https://pypi.invalid/simple\n' >"$BASE/etc/pip.conf" &&
  printf '[global]\nconstraint = /etc/xdg/pip/constraints.txt\ntrusted-host = pypi.invalid\n' >"$BASE/etc/xdg/pip/pip.conf" &&
  printf 'torch<=1\n' >"$BASE/etc/xdg/pip/constraints.txt" &&
  mkdir -p "$BASE/home/.pip" && printf '[global]\ntarget = ../../tmp/x\nproxy = http://proxy.invalid:3128\n' >"$BASE/home/.pip/pip.conf" ||
  exit 1
capture configure_root_with "$CWD"
messages=$OUTPUT
expect_output "pip's system-wide, XDG and legacy files each keep their settings on the list" \
  "etc/pip.conf: [global] index-url = https://pypi.invalid/simple"$'\n'"etc/xdg/pip/pip.conf: [global] trusted-host = pypi.invalid"$'\n'"root/.pip/pip.conf: [global] proxy = http://proxy.invalid:3128" \
  bash -c 'cd "$1" && for f in etc/pip.conf etc/xdg/pip/* root/.pip/*; do printf "%s: %s\n" "$f" "$(tr "\n" " " <"$f" | sed "s/ $//")"; done' bash "$BASE/sid/root"
if [[ $messages == *"setting find-links of $BASE/etc/pip.conf"* && $messages == *"setting constraint of $BASE/etc/xdg/pip/pip.conf"* &&
  $messages == *"setting target of $BASE/home/.pip/pip.conf"* ]]; then
  pass "pip's system-wide, XDG and legacy files: the dropped settings are named"
else
  fail "pip's system-wide, XDG and legacy files: the dropped settings are named" "$messages"
fi
rm -rf "$BASE/etc/pip.conf" "$BASE/etc/xdg/pip/"* "$BASE/home/.pip" "$BASE/sid/root/root/.config" "$BASE/sid/root/root/.pip"

# sid.sh test copies the tree to /srv/pexal in the root, and rsync --delete
# empties what it copies into: a link there that leads out of the root, as
# the host sees it, is refused and the host's directory behind it kept.
# name | link in the root | where it leads | "ok", or the refusal's fragment
SRV_CASES=(
  "/srv/pexal leading out of the root|srv/pexal|$BASE/victim/pexal|the root's /srv/pexal leads out of it, to $BASE/victim/pexal"
  "/srv leading out of the root|srv|$BASE/victim|the root's /srv leads out of it, to $BASE/victim"
  "/srv leading out of the root, to a pexal that leads back in|srv|$BASE/back|the root's /srv leads out of it, to $BASE/back"
  "/srv/pexal leading to another place in the root|srv/pexal|../opt/pexal|ok"
)
copy_into_links() {
  (
    export PEXAL_SID_ROOT=$BASE/sid-links/root UNSHARE_SEEN=$BASE/unshare.seen PATH=$BASE/fake-bin:$PATH
    bash "$TREE/scripts/sid.sh" test
  )
}
copied_through_link() {
  copy_into_links >/dev/null && cd "$BASE/sid-links/root/opt/pexal" && ls scripts/sid.sh
}
if ((EUID == 0 && HAVE_GIT)); then
  for case in "${SRV_CASES[@]}"; do
    IFS='|' read -r name link target want <<<"$case"
    rm -rf "$BASE/victim" "$BASE/sid-links" && mkdir -p "$BASE/victim/pexal" "$BASE/sid-links/root/srv" "$BASE/sid-links/root/opt/pexal" &&
      touch "$BASE/sid-links/root/.pexal-sid-root" && printf 'keep me\n' >"$BASE/victim/pexal/file" &&
      rm -rf "$BASE/back" && mkdir -p "$BASE/back/pexal.incoming" && ln -s "$BASE/sid-links/root/opt/pexal" "$BASE/back/pexal" &&
      printf 'keep me\n' >"$BASE/back/pexal.incoming/file" &&
      rm -rf "$BASE/sid-links/root/$link" && ln -s "$target" "$BASE/sid-links/root/$link" || exit 1
    if [[ $want == ok ]]; then
      expect_output "sid.sh test follows a link that stays in the root: $name" "scripts/sid.sh" copied_through_link
    else
      expect_refused "sid.sh test refuses $name" "$want" copy_into_links
      expect_output "sid.sh test kept the host's directories behind $name" "keep me"$'\n'"keep me" \
        cat "$BASE/victim/pexal/file" "$BASE/back/pexal.incoming/file"
    fi
  done
else
  for case in "${SRV_CASES[@]}"; do skip "sid.sh test and a link: ${case%%|*}" "needs root and git"; done
fi

# remove_root stays on the root's file system: a file system mounted in the
# root that findmnt does not report (a stand-in that reports nothing) keeps
# its files. In a mount namespace of its own, which takes the mount with it.
mkdir -p "$BASE/blind-bin" && printf '#!/bin/sh\n' >"$BASE/blind-bin/findmnt" && chmod 755 "$BASE/blind-bin/findmnt"
remove_mounted_root() {
  unshare --mount --propagation private bash -c '
    root=$1/remove/root
    mkdir -p "$root/proc" && mount -t tmpfs tmpfs "$root/proc" && printf "keep me\n" >"$root/proc/file" || exit 1
    (PATH=$2:$PATH && source "$3" && remove_root "$root") >/dev/null 2>&1
    cat "$root/proc/file"' bash "$BASE" "$BASE/blind-bin" "$SCRIPTS/sid.sh"
}
# In a chroot, as in the Debian root, / is no mount point and its
# propagation cannot be made private: the case is skipped there.
if ((EUID != 0)); then
  skip "remove_root keeps the files of a file system mounted in the root"
elif ! unshare --mount --propagation private true 2>/dev/null; then
  skip "remove_root keeps the files of a file system mounted in the root" "needs a private mount namespace"
else
  expect_output "remove_root keeps the files of a file system mounted in the root" "keep me" remove_mounted_root
fi

# A link in the root, absolute, so leading out of it when seen from the host:
# where the copy of the host's ~/.config/pip would go.
mkdir -p "$BASE/host-config/pip" "$BASE/outside/pip" "$BASE/sid/root/root" &&
  printf 'host\n' >"$BASE/host-config/pip/pip.conf" && printf 'keep me\n' >"$BASE/outside/pip/pip.conf"
ln -s "$BASE/outside" "$BASE/sid/root/root/.config"
expect_refused "a path that a link in the root leads out of it is refused" "leads out of it, to $BASE/outside" \
  configure_root_with "$BASE" "XDG_CONFIG_HOME=$BASE/host-config"
expect_file "the file behind the root's link is whole" "$BASE/outside/pip/pip.conf" "keep me"
expect_refused "mirror_into_root refuses a relative path" "host/cert.pem is not a normalised absolute path" \
  bash -c 'source "$1" && SID_ROOT=$2 && mirror_into_root "$3" host/cert.pem' bash "$SCRIPTS/sid.sh" "$BASE/sid/root" "$BASE/host/cert.pem"

printf '\n%d passed, %d failed, %d skipped\n' "$PASSED" "$FAILED" "$SKIPPED"
((FAILED == 0))
