#!/usr/bin/env bash
# What configure takes from a system OpenBLAS (PEXAL_BLAS=system): the soname
# that the extension loads it by, read with objdump, and the size of its
# integers, read from its openblas_config.h. Each case configures the project
# (no tests, no extension) in a new build directory against a stand-in
# OpenBLAS that pkg-config finds through an openblas.pc of its own: a shared
# library with a soname that is not its file's name, and the header, or none.
# Configure must name the soname, or stop and say why. Needs cmake, ninja,
# pkg-config and a C++ compiler (the tree's .venv has cmake and ninja).
# Exits non-zero when a case fails.
set -uo pipefail

TREE=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
[[ -d $TREE/.venv/bin ]] && PATH=$TREE/.venv/bin:$PATH
BASE=$(realpath "$(mktemp -d)") || exit 1
trap 'rm -rf "$BASE"' EXIT

PASSED=0 FAILED=0
pass() { PASSED=$((PASSED + 1)); printf 'ok    %s\n' "$1"; }
fail() {
  FAILED=$((FAILED + 1))
  printf 'FAIL  %s\n' "$1"
  printf '%s\n' "$2" | sed 's/^/      /'
}

# The stand-in library, found as libopenblas.so, a link to a file whose name
# the loader does not know; its soname is libopenblas.so.7.
mkdir -p "$BASE/lib" "$BASE/include" "$BASE/pc" "$BASE/bin" &&
  c++ -shared -fPIC -Wl,-soname,libopenblas.so.7 -o "$BASE/lib/libopenblasp-r9.9.so" -x c++ /dev/null &&
  ln -s libopenblasp-r9.9.so "$BASE/lib/libopenblas.so" || exit 1
cat >"$BASE/pc/openblas.pc" <<EOF
libdir=$BASE/lib/
includedir=$BASE/include/
Name: openblas
Description: a stand-in
Version: 9.9
Libs: -L\${libdir} -lopenblas
Cflags: -I\${includedir}
EOF
# objdumps that fail, and that show no soname.
printf '#!/bin/sh\nexit 1\n' >"$BASE/bin/objdump-fails"
printf '#!/bin/sh\nprintf "Dynamic Section:\\n  NEEDED  libc.so.6\\n"\n' >"$BASE/bin/objdump-silent"
chmod 755 "$BASE/bin/"*

# The lines of openblas_config.h about the integer size, as every build of
# OpenBLAS has them, and the line that a build with 64-bit integers adds.
HEADER_32='#define OPENBLAS_VERSION " OpenBLAS 9.9 "
#ifdef OPENBLAS_USE64BITINT
typedef BLASLONG blasint;
#else
typedef int blasint;
#endif'
HEADER_64="#define OPENBLAS_USE64BITINT 
$HEADER_32"

# name | objdump: "" for the one configure finds, "none" for none, or a
# stand-in of $BASE/bin | header: 32, 64 or none | "ok SONAME", or a fragment
# of the refusal
CASES=(
  "32-bit integers||32|ok libopenblas.so.7"
  "no objdump|none|32|no objdump was found"
  "an objdump that fails|objdump-fails|32|objdump-fails -p $BASE/lib/libopenblasp-r9.9.so failed"
  "an objdump that shows no soname|objdump-silent|32|objdump-silent -p $BASE/lib/libopenblasp-r9.9.so shows no SONAME"
  "64-bit integers||64|$BASE/include/openblas_config.h defines OPENBLAS_USE64BITINT"
  "no openblas_config.h||none|is not in the include directories that pkg-config gives for openblas"
)
# Usage: configure_case OBJDUMP HEADER: configures, with the output in OUTPUT
# and the status in STATUS.
configure_case() {
  local objdump=$1 header=$2 args=()
  rm -rf "$BASE/build" "$BASE/include/openblas_config.h"
  case $header in
    32) printf '%s\n' "$HEADER_32" >"$BASE/include/openblas_config.h" ;;
    64) printf '%s\n' "$HEADER_64" >"$BASE/include/openblas_config.h" ;;
  esac
  case $objdump in
    "") ;;
    none) args+=(-DCMAKE_OBJDUMP=) ;;
    *) args+=("-DCMAKE_OBJDUMP=$BASE/bin/$objdump") ;;
  esac
  STATUS=0
  OUTPUT=$(env -u PKG_CONFIG_PATH PKG_CONFIG_LIBDIR="$BASE/pc" cmake -S "$TREE" -B "$BASE/build" -G Ninja \
    -DPEXAL_BLAS=system -DPEXAL_TESTS=OFF -DPEXAL_BENCHMARKS=OFF -DPEXAL_PYTHON=OFF "${args[@]}" 2>&1) || STATUS=$?
}
# Usage: check NAME WANT: the last configure_case as WANT says.
check() {
  local label="PEXAL_BLAS=system: $1" want=$2 soname
  if [[ $want == ok\ * ]]; then
    soname=${want#ok }
    if ((STATUS != 0)); then
      fail "$label" "exit $STATUS"$'\n'"$OUTPUT"
    elif ! grep -qF -- "-DPEXAL_BLAS_SONAME=\\\"$soname\\\"" "$BASE/build/build.ninja"; then
      fail "$label" "the build does not load $soname:"$'\n'"$(grep -o 'PEXAL_BLAS_SONAME=[^ ]*' "$BASE/build/build.ninja" | sort -u)"
    else
      pass "$label: loaded as $soname"
    fi
  else
    # CMake folds a message's lines: compared with the spaces joined.
    if ((STATUS == 0)); then
      fail "$label" "configured, wanted it to stop"$'\n'"$OUTPUT"
    elif [[ $(tr -s ' \n' ' ' <<<"$OUTPUT") != *"$want"* ]]; then
      fail "$label" "stopped without saying: $want"$'\n'"$OUTPUT"
    else
      pass "$label: stops"
    fi
  fi
}
for case in "${CASES[@]}"; do
  IFS='|' read -r name objdump header want <<<"$case"
  configure_case "$objdump" "$header"
  check "$name" "$want"
done
# pkg-config leaves a system include directory (/usr/include) out of Cflags
# unless asked to keep it, which the FindPkgConfig of older CMake (3.25, say)
# does not do: the header is then found in the .pc file's includedir.
sed -i '/^Cflags:/d' "$BASE/pc/openblas.pc"
configure_case "" 32
check "Cflags that name no include directory" "ok libopenblas.so.7"

printf '\n%d passed, %d failed\n' "$PASSED" "$FAILED"
((FAILED == 0))
