# The pieces every script test shares. Sourcing defines them and does
# nothing else; the test then defines its case_NAME functions and ends with
# `run_case "$@"`.
#
#   fail / skip    say what failed (and go on) / why the case cannot run (exit 77)
#   expect_contains, expect_lacks, wait_for
#   run_case       runs one case with $scratch, a private folder removed at the end

# shellcheck shell=bash
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}
skip() {
  echo "SKIPPED: $*" >&2
  exit 77
}
expect_contains() {  # text needle what
  [[ "$1" == *"$2"* ]] || fail "$3: expected '$2' in:"$'\n'"$1"
}
expect_lacks() {  # text needle what
  [[ "$1" != *"$2"* ]] || fail "$3: did not expect '$2' in:"$'\n'"$1"
}
# The file is read by the shell itself, ten times a second: a look that
# starts processes takes its time from the run waited for on a loaded
# machine, the more the longer the wait.
wait_for() {  # file needle seconds: true once the file holds the text
  local deadline=$((SECONDS + $3)) content
  for (( ; ; )); do
    content=""
    { IFS= read -r -d '' content <"$1"; } 2>/dev/null
    [[ "$content" != *"$2"* ]] || return 0
    ((SECONDS < deadline)) || return 1
    sleep 0.1
  done
}

# Runs case_$1; exit 0 passed, 1 failed, 2 no such case, 77 skipped.
run_case() {
  local name="${1:-}"
  declare -F "case_$name" >/dev/null || { echo "usage: $(basename "$0") CASE" >&2; exit 2; }
  scratch=$(mktemp -d "/tmp/qmz-${script_test_name:-script-test}-XXXXXX")
  trap 'rm -rf -- "$scratch"' EXIT
  "case_$name"
  ((failures == 0)) || exit 1
  echo "passed: $name"
}
