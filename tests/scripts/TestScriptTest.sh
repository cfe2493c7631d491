#!/usr/bin/env bash
# Tests of scripts/test: --help and a mistaken option do nothing but speak;
# no option (as .ci/run calls it) installs, builds, fuzzes and runs CTest, in
# that order. The script runs from a copy of the tree's scripts with every
# tool it calls replaced by one that records its call.
#
#   TestScriptTest.sh CASE      (exit 0 passed, 1 failed)
set -uo pipefail
source_dir="${QMZ_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"

script_test_name=test-script
# shellcheck source=tests/scripts/ScriptTestSupport.sh
source "$(dirname "${BASH_SOURCE[0]}")/ScriptTestSupport.sh"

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

# --help prints the usage; anything else is refused with it, status 2. Either
# way nothing is installed, built or run.
case_options() {
  make_tree
  # options, one per line (an empty line is an empty option) | status | what it says
  local cases=(
    $'--help|0|' $'-h|0|'
    $'--bogus|2|unknown option \'--bogus\'' $'--bogus\n--help|2|unknown option \'--bogus\''
    $'build|2|unknown option \'build\'' $'--|2|unknown option \'--\'' $'|2|unknown option \'\''
  )
  local entry arguments want says usage other shown
  for entry in "${cases[@]}"; do
    IFS='|' read -r -d '' -a fields <<<"$entry" || true
    mapfile -t arguments <<<"${fields[0]}"
    want=${fields[1]} says=${fields[2]%$'\n'}
    shown="'${arguments[*]}'"
    run_in_tree bash "$tree/scripts/test" "${arguments[@]}"
    ((status == want)) || fail "$shown: status $status, want $want"
    # The usage goes where the answer belongs: standard output when asked
    # for, standard error with a refusal; the other stream stays empty.
    if ((want == 0)); then usage=$out other=$err; else usage=$err other=$out; fi
    expect_contains "$usage" "Usage: scripts/test" "$shown"
    expect_contains "$usage" "QMZ_BUILD_DIR" "$shown"
    [[ -z "$says" ]] || expect_contains "$usage" "test: $says" "$shown"
    [[ -z "$other" ]] || fail "$shown wrote to the other stream: $other"
    [[ ! -s "$scratch/calls" ]] || fail "$shown called: $(cat "$scratch/calls")"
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

run_case "$@"
