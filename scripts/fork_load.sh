#!/usr/bin/env bash
# The fork tests under load: the death tests of test_blas_fork_lock and the
# BlasLibrary death tests of test_matmul, repeated in several processes at
# once. A fault that shows only when a fork meets another thread at the wrong
# moment (a thread ending, a load under way) shows in one run of many on a
# quiet machine; a busy one, where threads are preempted anywhere, makes it
# show in most runs of this step.
#   FORK_LOAD_PROCESSES  processes at once (default 8)
#   FORK_LOAD_REPEATS    repeats of the fork-lock death tests in each (default 40);
#                        the BlasLibrary death tests, which take about ten times
#                        as long, run once every fourth repeat
# Each program that a death test runs has an alarm of its own (60 s for the
# fork-lock tests, 120 s for the others), so a hang fails its test; a test
# stops at its first failed run and a process at its first failed test, so a
# hang fails the step about one alarm later. A process still running after
# FORK_LOAD_SECONDS (default 600) is ended and counts as failed.
# Usage: scripts/fork_load.sh BUILD_DIR
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

dir=${1:?usage: scripts/fork_load.sh BUILD_DIR}
processes=${FORK_LOAD_PROCESSES:-8}
repeats=${FORK_LOAD_REPEATS:-40}
limit=${FORK_LOAD_SECONDS:-600}
for program in test_blas_fork_lock test_matmul; do
  [[ -x $dir/$program ]] || die "$dir/$program is not built"
done

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

# One process's share: the repeats, stopping at the first that fails. Prints
# nothing but the failures (--gtest_brief) and which repeat it was.
repeat_the_tests() {
  local r
  for ((r = 1; r <= repeats; r++)); do
    "$dir/test_blas_fork_lock" --gtest_filter='*DeathTest*' --gtest_brief=1 --gtest_fail_fast ||
      { printf 'failed in repeat %d of test_blas_fork_lock\n' "$r"; return 1; }
    if ((r % 4 == 1)); then
      "$dir/test_matmul" --gtest_filter='BlasLibraryDeathTest.*' --gtest_brief=1 --gtest_fail_fast ||
        { printf 'failed in repeat %d of the BlasLibrary death tests\n' "$r"; return 1; }
    fi
  done
}

say "$processes processes, each repeating the fork tests $repeats times"
pids=()
for ((i = 0; i < processes; i++)); do
  timeout --kill-after=10 "$limit" bash -c "$(declare -p dir repeats); $(declare -f repeat_the_tests); repeat_the_tests" \
    >"$logs/$i" 2>&1 &
  pids+=($!)
done

failed=0
for i in "${!pids[@]}"; do
  rc=0
  wait "${pids[$i]}" || rc=$?
  if ((rc == 124 || rc == 137)); then
    say "process $i still ran after ${limit} s: ended"
  fi
  if ((rc != 0)); then
    failed=$((failed + 1))
    say "process $i failed (exit $rc):"
    sed 's/^/    /' "$logs/$i"
  fi
done
if ((failed)); then
  say "the fork tests failed in $failed of $processes processes"
  exit 1
fi
say "the fork tests passed in all $processes processes"
