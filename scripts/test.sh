#!/usr/bin/env bash
# The test command: the C++ suite in Release, the Python suite against the
# installed extension, then the portable and sanitizer configurations:
#   build/release  Release: every GoogleTest suite; this tree is built by
#                  pip install . (scikit-build-core), which installs the
#                  extension into .venv for pytest; then the fork death tests
#                  repeated in several processes at once
#                  (scripts/fork_load.sh)
#   isolated pip   a wheel of the tree built with build isolation, installed
#   install        into a fresh venv (scripts/check_isolated_install.sh): it
#                  holds no path of its build, and a product must map the
#                  scipy-openblas32 that Python finds, beside the extension or
#                  apart from it
#   build/portable Release with PEXAL_NATIVE=OFF (the compiler's baseline x86-64,
#                  no AVX, AVX-512 or F16C): every GoogleTest suite, and pytest
#                  against this build of the extension
#   build/avx2     Release with PEXAL_MARCH=x86-64-v3 (AVX, AVX2 and F16C, no
#                  AVX-512): the same
#   build/asan     AddressSanitizer + UndefinedBehaviorSanitizer: every GoogleTest
#                  suite, and pytest against this build of the extension
#   build/tsan     ThreadSanitizer: the GoogleTest suites that start threads
#                  (PEXAL_TSAN_TESTS, a ctest regex, picks others)
#   CPython 3.14t  the free-threaded interpreter built from the source archive
#                  that PEXAL_CPYTHON_SOURCE names (scripts/cpython.sh, cached
#                  outside the tree): ./run test --no-sanitizers on a copy of
#                  the tree with it; then a ThreadSanitizer build of it, and
#                  pytest on the tests that start threads or processes against
#                  the extension built with -fsanitize=thread
#   Debian sid     ./run test --no-sanitizers on a copy of the tree in a root of
#                  Debian's unstable suite, with its CPython 3.14
#                  (scripts/sid.sh; needs root)
# Every step runs even when an earlier one failed (except the tests of a build
# that failed); the exit status is non-zero if any step failed.
# Usage: scripts/test.sh [--no-sanitizers]  (Release and Python steps only)
# Without PEXAL_CPYTHON_SOURCE the free-threaded steps are skipped, except in
# CI, where they fail.
# The Debian sid steps need root: in CI (CI set and not "false" or "0") they
# run whoever runs them (through sudo -n for another user) and fail when they
# cannot; elsewhere a user with neither root nor passwordless sudo sees them
# skipped, with the command that runs them.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

SANITIZERS=1
for arg in "$@"; do
  case $arg in
    --no-sanitizers) SANITIZERS=0 ;;
    *) die "unknown option $arg (usage: ./run test [--no-sanitizers])" ;;
  esac
done

# The PATH this command was started with, for the nested run on the
# free-threaded interpreter (whose set-up must not see this tree's venv).
OUTER_PATH=$PATH
export PATH=$VENV/bin:$PATH
cd "$PEXAL_ROOT"
lock_build_tree

SUPPRESSIONS=$PEXAL_ROOT/scripts/sanitizers
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# An allocation that cannot be served returns null, as in a normal build: the
# engine reports MemoryError for it and the tests check that.
ASAN_COMMON=allocator_may_return_null=1:detect_stack_use_after_return=1
CTEST_ARGS=(--output-on-failure --no-tests=error --timeout 1200 -j "$JOBS")

configure() {
  local dir=$1
  shift
  cmake -S "$PEXAL_ROOT" -B "$dir" -G Ninja -DPEXAL_BENCHMARKS=OFF "$@" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
}

build() {
  local dir=$1
  shift
  mkdir -p "$dir" && configure "$dir" "$@" && cmake --build "$dir" -j "$JOBS"
}

# The portable and ASan builds also make the extension, sharing the engine's
# objects with the tests.
PYTHON_DEFINES=(-DPEXAL_PYTHON=ON "-DPython_EXECUTABLE=$VENV_PY" "-DPython3_EXECUTABLE=$VENV_PY")

# pytest's status 5 (nothing collected) fails the step like any other failure:
# collecting nothing from tests/python means something is broken.
# Usage: run_pytest PYTHON [PYTEST OPTIONS...]
run_pytest() {
  local python=$1 rc=0
  shift
  "$python" -m pytest "$PEXAL_ROOT/tests/python" -q -p no:cacheprovider "$@" || rc=$?
  ((rc == 5)) && say "pytest collected no tests from tests/python"
  return "$rc"
}

# The directory of the extension that the build in build/<name> made.
# Usage: extension_dir NAME
extension_dir() {
  local so
  so=$(find "$PEXAL_ROOT/build/$1" -name 'pexal_core*.so' -print -quit)
  [[ -n $so ]] || { say "build/$1 holds no pexal_core extension" >&2; return 1; }
  dirname "$so"
}

# The Python suite against the extension of build/<name>, which comes first on
# the path ahead of the one installed in .venv.
# Usage: pytest_build NAME
pytest_build() {
  local dir
  dir=$(extension_dir "$1") || return 1
  say "extension under test: $dir"
  PYTHONPATH=$dir${PYTHONPATH:+:$PYTHONPATH} run_pytest "$VENV_PY"
}

# The kernels choose their instruction-set paths by the compiler's target
# macros, so a build for another target proves nothing unless its machine code
# really is that target's. Counts the extension's instructions that match each
# pattern (disassembled by objdump) and fails when a wanted one is absent or an
# unwanted one ("!" before its label) is present.
# Usage: check_instructions NAME LABEL=REGEX|!LABEL=REGEX...
check_instructions() {
  local name=$1 dir asm spec label regex count failed=0
  shift
  dir=$(extension_dir "$name") || return 1
  asm=$(objdump -d --no-show-raw-insn "$dir"/pexal_core*.so) || return 1
  for spec in "$@"; do
    label=${spec%%=*} regex=${spec#*=}
    count=$(grep -cE -- "$regex" <<<"$asm" || true)
    if [[ $label == '!'* ]]; then
      label=${label#!}
      say "build/$name extension: $count instructions with $label (wanted none)"
      ((count == 0)) || failed=1
    else
      say "build/$name extension: $count instructions with $label"
      ((count > 0)) || failed=1
    fi
  done
  ((failed == 0)) || say "build/$name does not hold the instructions of its target"
  return "$failed"
}
# Registers and instructions that tell the tiers apart.
YMM='ymm registers=%ymm'
ZMM='zmm or mask registers (AVX-512)=%zmm|%k[0-7]\b'
F16C='F16C conversions=\<vcvt(ph2ps|ps2ph)\>'

# The interpreter is not instrumented, so the runtime is preloaded ahead of it.
# Output is captured at the sys level only: a sanitizer report is written to
# file descriptor 2 as the process dies and must reach the log.
# Leak detection is off because CPython keeps objects alive until exit by design;
# PYTHONMALLOC=malloc routes Python objects through ASan so that a reference
# counting mistake in the bindings shows as a use-after-free.
pytest_asan() {
  local dir libasan
  dir=$(extension_dir asan) || return 1
  libasan=$(g++ -print-file-name=libasan.so)
  [[ -f $libasan ]] || { say "no libasan.so next to g++"; return 1; }
  say "extension under test: $dir"
  PYTHONPATH=$dir${PYTHONPATH:+:$PYTHONPATH} LD_PRELOAD=$libasan PYTHONMALLOC=malloc \
    ASAN_OPTIONS=$ASAN_COMMON:detect_leaks=0 \
    run_pytest "$VENV_PY" --capture=sys
}

ctest_asan() {
  ASAN_OPTIONS=$ASAN_COMMON:detect_leaks=1:check_initialization_order=1:strict_init_order=1 \
    ctest --test-dir build/asan "${CTEST_ARGS[@]}"
}

# Test sources that start threads, directly or through a helper header of
# tests/cpp.
THREAD_PATTERN='std::(thread|jthread|async)|pthread_create'
threaded_test_sources() {
  local header
  {
    grep -rlE --include='*.cpp' "$THREAD_PATTERN" tests/cpp || true
    while IFS= read -r header; do
      grep -rlF --include='*.cpp' "$(basename "$header")" tests/cpp || true
    done < <(grep -rlE --include='*.h' "$THREAD_PATTERN" tests/cpp || true)
  } | sort -u
}

# The GoogleTest binaries built from those sources, read off the configured
# build graph (objects live in CMakeFiles/<target>.dir/).
threaded_test_targets() {
  local source
  while IFS= read -r source; do
    grep -oE "^build CMakeFiles/[A-Za-z0-9_]+\.dir/$source\.o" build/tsan/build.ninja |
      sed -E 's|^build CMakeFiles/([A-Za-z0-9_]+)\.dir/.*|\1|'
  done < <(threaded_test_sources) | sort -u
}

# ThreadSanitizer only has something to say about code that runs on several
# threads, and its build and runs are slow, so by default it builds and runs
# the suites that start threads. PEXAL_TSAN_TESTS (a ctest regex) overrides.
tsan() {
  local options=halt_on_error=1:second_deadlock_stack=1:allocator_may_return_null=1
  [[ -f $SUPPRESSIONS/tsan.supp ]] && options+=:suppressions=$SUPPRESSIONS/tsan.supp
  mkdir -p build/tsan &&
    configure build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEXAL_SANITIZE=thread -DPEXAL_TESTS=ON -DPEXAL_PYTHON=OFF ||
    return
  local pattern targets=()
  if [[ -n ${PEXAL_TSAN_TESTS:-} ]]; then
    pattern=$PEXAL_TSAN_TESTS
    cmake --build build/tsan -j "$JOBS" || return
  else
    mapfile -t targets < <(threaded_test_targets)
    # Several suites start threads, so finding none means the search is broken.
    ((${#targets[@]})) || { say "found no GoogleTest suite that starts threads"; return 1; }
    say "suites that start threads: ${targets[*]}"
    pattern="^($(IFS='|'; echo "${targets[*]}"))\$"
    cmake --build build/tsan -j "$JOBS" --target "${targets[@]}" || return
  fi
  TSAN_OPTIONS=$options ctest --test-dir build/tsan "${CTEST_ARGS[@]}" -R "$pattern"
}

# The suites on Debian's CPython 3.14 in a root of the unstable suite. The
# nested run's lines are marked, since it prints steps and a summary of its own.
# A user other than root runs sid.sh through sudo, keeping the variables that
# sid.sh looks at for the run in the root (SID_HOST_VARIABLES; sudo would
# drop them).
sid() {
  if ((EUID == 0)); then
    bash scripts/sid.sh "$@"
  else
    local kept=() name
    while IFS= read -r name; do kept+=("$name=${!name}"); done < <(
      compgen -e | grep -E "$SID_HOST_VARIABLES" || true)
    as_root env "${kept[@]}" bash scripts/sid.sh "$@"
  fi
}

sid_test() {
  sid test 2>&1 | sed -u 's/^/  sid | /'
}

# Root, or sudo without a password, runs the steps; in CI they run whatever
# the user (and fail when neither is there); elsewhere they are skipped.
sid_steps() {
  if ((EUID != 0)) && ! in_ci && ! sudo -n true 2>/dev/null; then
    skip_step "CPython 3.14 on Debian sid" "needs root (debootstrap, mount, chroot); run: sudo scripts/sid.sh"
    return 0
  fi
  step "Debian sid root for CPython 3.14 (scripts/sid.sh root: reuse it or make it with debootstrap)" sid root &&
    step "CPython 3.14 on Debian sid: ./run test --no-sanitizers in the root (scripts/sid.sh test)" sid_test
}

# The free-threaded CPython 3.14 that the module targets, built from the
# source archive that PEXAL_CPYTHON_SOURCE names (scripts/cpython.sh: once per
# archive and kind, in the cache outside the tree). Its runs use a copy of the
# tree in the same cache, whose .venv and build/ stay from one run to the
# next; the copy's lock lets one run at a time use it.
# Each interpreter's prefix stays locked, shared, from the moment
# cpython.sh hands it over until the steps that run it are over (ft_unlock),
# so that no other run builds it anew in the meantime: this command opens
# the prefix's lock file and cpython.sh takes the lock on that open file
# (its descriptor 6).
FT_PREFIX= FT_TSAN_PREFIX= FT_COPY= FT_LOCKS=()
# The cache is found once (resolve_cache_dir) and cpython.sh is handed its
# canonical path, so that both take the lock of one prefix.
ft_interpreter() {
  local kind=$1 prefix fd
  resolve_cache_dir || return 1
  prefix=$(cpython_prefix "$kind") && check_lock_file "$prefix.lock" || return 1
  exec {fd}>>"$prefix.lock" || return 1
  FT_LOCKS+=("$fd")
  prefix=$(PEXAL_CACHE=$CACHE_DIR bash scripts/cpython.sh "$kind" 6>&"$fd") || return 1
  if [[ $kind == ft ]]; then FT_PREFIX=$prefix; else FT_TSAN_PREFIX=$prefix; fi
  say "$prefix/bin/python3.14t: $("$prefix/bin/python3.14t" -VV | head -n 1)"
}

ft_unlock() {
  local fd
  for fd in "${FT_LOCKS[@]}"; do exec {fd}>&-; done
  FT_LOCKS=()
}

ft_copy() {
  resolve_cache_dir || return 1
  FT_COPY=$CACHE_DIR/ft-tree
  check_lock_file "$FT_COPY.lock" || return 1
  exec 5>>"$FT_COPY.lock"
  if ! flock -n 5; then
    say "waiting for another run that uses $FT_COPY"
    flock 5
  fi
  sync_tree_copy "$FT_COPY" && say "copied $PEXAL_ROOT to $FT_COPY"
}

# ./run test --no-sanitizers in the copy, with the free-threaded interpreter
# first on PATH, where the set-up picks python3.14t before any other. The
# nested run's lines are marked, like the sid step's.
ft_run() {
  (cd "$FT_COPY" && PATH=$FT_PREFIX/bin:$OUTER_PATH ./run test --no-sanitizers) 2>&1 | sed -u 's/^/  3.14t | /'
}

# ThreadSanitizer on the free-threaded interpreter built with
# --with-thread-sanitizer: the extension built with -fsanitize=thread against
# it (in the copy's build/tsan-py, beside a venv of that interpreter in
# build/tsan-venv), then pytest on the test files that start threads or
# processes, whose programs inherit the environment and so the extension and
# the options. Suppressions: CPython's own for the free-threaded build and
# ours (scripts/sanitizers/tsan-python.supp, code that is not instrumented).
# Every process writes its reports to a file of its own; any report fails the
# step, whatever the tests made of it.
FT_TSAN_FILES=()
ft_tsan_files() {
  mapfile -t FT_TSAN_FILES < <(grep -lE '\<(threading|concurrent|fork|subprocess)\>' tests/python/test_*.py | sort)
  ((${#FT_TSAN_FILES[@]})) || { say "found no Python test that starts threads or processes"; return 1; }
}

ft_tsan() {
  local copy=$FT_COPY python=$FT_TSAN_PREFIX/bin/python3.14t
  local venv=$copy/build/tsan-venv dir=$copy/build/tsan-py reports=$copy/build/tsan-py.reports
  local supp=$copy/build/tsan-py.supp options stamp rc=0
  ft_tsan_files || return 1
  cat "$FT_TSAN_PREFIX/pexal-tsan/suppressions_free_threading.txt" "$SUPPRESSIONS/tsan-python.supp" >"$supp" || return 1
  # Reports go to files (log_path), so that tests reading a program's
  # standard error see none; the interpreter's own start-up is covered too.
  options="suppressions=$supp:halt_on_error=0:second_deadlock_stack=1:allocator_may_return_null=1:log_path=$reports/tsan"
  rm -rf "$reports" && mkdir -p "$reports" || return 1
  # pip and the configure run this interpreter too; what TSan finds in them
  # is not ours, so their reports go to files that nothing counts.
  local -x TSAN_OPTIONS="suppressions=$supp:exitcode=0:log_path=$copy/build/tsan-setup.reports/tsan"
  stamp=$({ cat scripts/requirements.txt; "$python" -VV; } | sha256sum | cut -d' ' -f1)
  if [[ ! -f $venv/pexal-setup.stamp || $(<"$venv/pexal-setup.stamp") != "$stamp" ]]; then
    say "making $venv with $python"
    # pip itself runs on the uninstrumented twin, many times faster: both
    # interpreters take the same cp314t wheels.
    rm -rf "$venv" && "$python" -m venv --without-pip "$venv" &&
      "$FT_PREFIX/bin/python3.14t" -m pip install --disable-pip-version-check -q \
        --target "$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_path("purelib"))')" \
        -r scripts/requirements.txt &&
      printf '%s\n' "$stamp" >"$venv/pexal-setup.stamp" || return 1
  fi
  # The build tree lives in the cache and outlasts this checkout, whose venv
  # holds the ninja on PATH: the configure names the ninja of this run every
  # time, or a tree first configured from a checkout since removed would keep
  # a ninja that no longer exists.
  local ninja
  ninja=$(command -v ninja) || { say "no ninja on PATH"; return 1; }
  mkdir -p "$dir" &&
    cmake -S "$copy" -B "$dir" -G Ninja "-DCMAKE_MAKE_PROGRAM=$ninja" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DPEXAL_SANITIZE=thread -DPEXAL_TESTS=OFF -DPEXAL_BENCHMARKS=OFF -DPEXAL_PYTHON=ON \
      "-DPython_EXECUTABLE=$venv/bin/python" "-DPython3_EXECUTABLE=$venv/bin/python" >"$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; return 1; }
  cmake --build "$dir" -j "$JOBS" || return 1
  local so
  so=$(find "$dir" -name 'pexal_core*.so' -print -quit)
  [[ -n $so ]] || { say "$dir holds no pexal_core extension"; return 1; }
  say "extension under test: $so; tests: ${FT_TSAN_FILES[*]}"
  (cd "$copy" && TSAN_OPTIONS=$options PYTHONPATH=$(dirname "$so") "$venv/bin/python" -m pytest "${FT_TSAN_FILES[@]}" -q \
    -p no:cacheprovider --capture=sys) || rc=$?
  local found=("$reports"/tsan.*)
  if [[ -e ${found[0]} ]]; then
    say "ThreadSanitizer reports (${#found[@]} processes):"
    cat "${found[@]}"
    ((rc)) || rc=1
  else
    say "no ThreadSanitizer report"
  fi
  return "$rc"
}

ft_missing() {
  say "PEXAL_CPYTHON_SOURCE names no CPython 3.14 source archive; CI needs one (.ci/run sets it when ../shared/cpython/Python-3.14.7.tar.xz exists)"
  return 1
}

# Without an archive the steps are skipped, except in CI, where they fail.
ft_steps() {
  local name="free-threaded CPython 3.14 (PEXAL_CPYTHON_SOURCE)"
  if [[ -z ${PEXAL_CPYTHON_SOURCE:-} ]]; then
    if in_ci; then
      step "$name" ft_missing || true
    else
      skip_step "$name" "PEXAL_CPYTHON_SOURCE names no CPython 3.14 source archive (e.g. Python-3.14.7.tar.xz)"
    fi
    return 0
  fi
  if step "CPython 3.14t (scripts/cpython.sh ft: reuse it or build it with --disable-gil)" ft_interpreter ft &&
    step "copy of the tree for the free-threaded runs ($(pexal_cache_dir)/ft-tree)" ft_copy; then
    step "CPython 3.14t: ./run test --no-sanitizers on the copy" ft_run || true
    step "CPython 3.14t with ThreadSanitizer (scripts/cpython.sh ft-tsan: reuse it or build it)" ft_interpreter ft-tsan &&
      step "tsan on CPython 3.14t: pytest on the tests that start threads or processes" ft_tsan || true
  fi
  ft_unlock
}

main() {
  local start=$SECONDS
  mkdir -p build
  step "include layers (scripts/check_layers.py)" "$VENV_PY" scripts/check_layers.py || true
  step "call-outs (scripts/check_callouts.py)" "$VENV_PY" scripts/check_callouts.py || true
  step "what the scripts trust in the cache (tests/scripts/test_cache_safety.sh)" bash tests/scripts/test_cache_safety.sh || true
  step "configure against a system OpenBLAS (tests/scripts/test_blas_configure.sh)" bash tests/scripts/test_blas_configure.sh || true

  # One Release tree serves the C++ tests and the wheel that pip installs, so
  # the engine is compiled once.
  if step "build release and pip install . (C++ core, tests, extension into .venv)" \
    pip_install_project "${RELEASE_TREE_SETTINGS[@]}"; then
    step "ctest (release)" ctest --test-dir build/release "${CTEST_ARGS[@]}" || true
    # On this C library, whichever it is (the nested runs bring theirs).
    step "fork tests under load (scripts/fork_load.sh: the fork death tests in 8 processes at once)" \
      bash scripts/fork_load.sh build/release || true
    step "pytest (installed extension)" run_pytest "$VENV_PY" || true
  fi

  if ((SANITIZERS)); then
    # Once per run, not in the nested runs on other interpreters: it downloads
    # the build requirements and builds the extension anew.
    step "isolated pip install: no build path in the wheel, a product maps the scipy-openblas32 Python finds (scripts/check_isolated_install.sh)" \
      bash scripts/check_isolated_install.sh || true
    # -march=native compiles only this machine's kernels; the baseline build
    # compiles and runs the paths for CPUs without AVX-512 or F16C.
    if step "build portable (PEXAL_NATIVE=OFF, baseline x86-64)" build build/portable -DCMAKE_BUILD_TYPE=Release -DPEXAL_NATIVE=OFF -DPEXAL_TESTS=ON "${PYTHON_DEFINES[@]}"; then
      step "instructions (portable): no ymm, zmm or F16C" check_instructions portable "!$YMM" "!$ZMM" "!$F16C" || true
      step "ctest (portable)" ctest --test-dir build/portable "${CTEST_ARGS[@]}" || true
      step "pytest (portable extension)" pytest_build portable || true
    fi
    # The AVX/AVX2/F16C tier: what -march=native gives on CPUs without AVX-512.
    if step "build avx2 (PEXAL_MARCH=x86-64-v3: AVX, AVX2, F16C)" build build/avx2 -DCMAKE_BUILD_TYPE=Release -DPEXAL_MARCH=x86-64-v3 -DPEXAL_TESTS=ON "${PYTHON_DEFINES[@]}"; then
      step "instructions (avx2): ymm and F16C, no zmm" check_instructions avx2 "$YMM" "$F16C" "!$ZMM" || true
      step "ctest (avx2)" ctest --test-dir build/avx2 "${CTEST_ARGS[@]}" || true
      step "pytest (avx2 extension)" pytest_build avx2 || true
    fi
    if step "build asan (AddressSanitizer + UBSan)" build build/asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEXAL_SANITIZE=address -DPEXAL_TESTS=ON "${PYTHON_DEFINES[@]}"; then
      step "ctest (asan)" ctest_asan || true
      step "pytest (asan extension)" pytest_asan || true
    fi
    step "tsan (ThreadSanitizer: build and ctest)" tsan || true
    ft_steps || true
    sid_steps || true
  else
    skip_step "isolated pip install, portable, avx2, sanitizer, free-threaded and Debian sid configurations" "--no-sanitizers"
  fi

  print_steps
  if ((STEP_FAILED)); then
    say "test FAILED after $(fmt_seconds $((SECONDS - start)))"
    return 1
  fi
  say "test passed in $(fmt_seconds $((SECONDS - start)))"
}

# Run, not sourced (tests/scripts sources it to try its functions).
if [[ ${BASH_SOURCE[0]} == "$0" ]]; then main; fi
