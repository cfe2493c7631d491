#!/usr/bin/env bash
# Tests of scripts/test: --help and a mistaken option do nothing but speak;
# no option (as .ci/run calls it) installs, builds, fuzzes and runs CTest, in
# that order. The script runs from a copy of the tree's scripts with every
# tool it calls replaced by one that records its call.
#
#   TestScriptTest.sh CASE      (exit 0 passed, 1 failed)
set -uo pipefail
source_dir="${QMZ_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"

scratch=$(mktemp -d /tmp/qmz-test-script-XXXXXX)
trap 'rm -rf -- "$scratch"' EXIT

failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
expect_contains() {  # text needle what
  [[ "$1" == *"$2"* ]] || fail "$3: expected '$2' in:"$'\n'"$1"
}

# A tree of its own: scripts/test and .ci/run as they are, the scripts they
# call and the build tools as stand-ins that record their call (and the
# folder they ran in) in $scratch/calls.
make_tree() {
  tree="$scratch/tree"
  mkdir -p "$tree/scripts" "$tree/.ci" "$tree/build" "$scratch/bin"
  cp -- "$source_dir/scripts/test" "$tree/scripts/test"
  cp -- "$source_dir/.ci/run" "$tree/.ci/run"
  local tool
  for tool in "$tree/scripts/install-deps" "$tree/scripts/fuzz" "$scratch/bin/cmake" "$scratch/bin/ctest" \
    "$scratch/bin/apt-get" "$scratch/bin/sudo"; do
    # shellcheck disable=SC2016 # $* and $PWD are the stand-in's own
    printf '#!/bin/sh\necho "%s $* (in $PWD)" >>"%s/calls"\n' "$(basename "$tool")" "$scratch" >"$tool"
    chmod +x "$tool"
  done
}

run_in_tree() {  # command...: sets out and status
  rm -f "$scratch/calls"
  status=0
  out=$(cd "$scratch" && env -u QMZ_BUILD_DIR -u QMZ_FUZZ_SECONDS PATH="$scratch/bin:$PATH" QMZ_JOBS=3 \
    "$@" 2>"$scratch/stderr" </dev/null) || status=$?
  err=$(cat "$scratch/stderr")
}

case_help() {
  make_tree
  local how
  for how in --help -h; do
    run_in_tree bash "$tree/scripts/test" "$how"
    ((status == 0)) || fail "$how: status $status, want 0"
    expect_contains "$out" "Usage: scripts/test" "$how"
    expect_contains "$out" "QMZ_BUILD_DIR" "$how"
    [[ -z "$err" ]] || fail "$how wrote to standard error: $err"
    [[ ! -s "$scratch/calls" ]] || fail "$how called: $(cat "$scratch/calls")"
  done
}

case_refused() {
  make_tree
  # Each case is the options, one per line (an empty line is an empty option).
  local cases=($'--bogus' $'--bogus\n--help' $'build' $'--' $'') options
  for options in "${cases[@]}"; do
    mapfile -t arguments <<<"$options"
    run_in_tree bash "$tree/scripts/test" "${arguments[@]}"
    ((status == 2)) || fail "'${arguments[*]}': status $status, want 2"
    expect_contains "$err" "test: unknown option '${arguments[0]}'" "'${arguments[*]}'"
    expect_contains "$err" "Usage: scripts/test" "'${arguments[*]}'"
    [[ -z "$out" ]] || fail "'${arguments[*]}' wrote to standard output: $out"
    [[ ! -s "$scratch/calls" ]] || fail "'${arguments[*]}' called: $(cat "$scratch/calls")"
  done
}

case_whole_run() {
  make_tree
  local want
  want="install-deps  (in $scratch)
cmake -S $tree -B $tree/build -G Ninja -DCMAKE_BUILD_TYPE=Release (in $scratch)
cmake --build $tree/build -j 3 (in $scratch)
fuzz 20 (in $scratch)
ctest --output-on-failure -j 3 --timeout 300 (in $tree/build)"
  local how
  for how in scripts/test .ci/run; do
    run_in_tree bash "$tree/$how"
    ((status == 0)) || fail "$how: status $status, want 0: $err"
    [[ "$(cat "$scratch/calls" 2>/dev/null)" == "$want" ]] ||
      fail "$how called:"$'\n'"$(cat "$scratch/calls" 2>/dev/null)"$'\n'"want:"$'\n'"$want"
  done
}

case_name="${1:-}"
declare -F "case_$case_name" >/dev/null || { echo "usage: TestScriptTest.sh CASE" >&2; exit 2; }
"case_$case_name"
((failures == 0)) || exit 1
echo "passed: $case_name"
