#!/usr/bin/env bash
# The bench command: builds the C++ benchmarks (targets named bench_*) in
# build/bench and runs each; then installs the extension and runs the Python
# benchmarks benchmarks/bench_*.py (the other modules there are their shared
# helpers) that run without arguments; those that need some are left out with
# a note of how to run them.
# Usage: scripts/bench.sh [REGEX]  (only benchmark programs whose name matches)
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

export PATH=$VENV/bin:$PATH
cd "$PEXAL_ROOT"
lock_build_tree
filter=${1:-.}
dir=build/bench

mkdir -p "$dir"
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPEXAL_TESTS=OFF -DPEXAL_BENCHMARKS=ON -DPEXAL_PYTHON=OFF >"$dir.configure.log" 2>&1 ||
  { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" -j "$JOBS"

ran=0
while IFS= read -r program; do
  name=$(basename "$program")
  [[ $name =~ $filter ]] || continue
  printf '\n== pexal: %s\n' "$name"
  "$program"
  ran=1
done < <(find "$dir" -maxdepth 1 -type f -executable -name 'bench_*' | sort)

# Python benchmarks that need arguments, with what they need: this command
# cannot supply them.
declare -A NEEDS_ARGUMENTS=(
  [bench_builds.py]="two or more build directories of the extension: .venv/bin/python benchmarks/bench_builds.py DIR DIR..."
)

scripts=()
for script in benchmarks/bench_*.py; do
  name=$(basename "$script")
  [[ -f $script && $name =~ $filter ]] || continue
  if [[ -n ${NEEDS_ARGUMENTS[$name]:-} ]]; then
    say "left out $name, which needs ${NEEDS_ARGUMENTS[$name]}"
    continue
  fi
  scripts+=("$script")
done
if ((${#scripts[@]})); then
  pip_install_reusing_release
  for script in "${scripts[@]}"; do
    printf '\n== pexal: %s\n' "$script"
    "$VENV_PY" "$script"
    ran=1
  done
fi

((ran)) || say "no benchmarks matched '$filter'"
