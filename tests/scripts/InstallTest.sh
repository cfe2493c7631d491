#!/usr/bin/env bash
# An installed host runs wherever its prefix is: installed with
# `cmake --install --prefix` and then moved, or staged with DESTDIR, it finds
# its resources beside its own programs (<prefix>/share/quillmere-host), not
# in the build; with the build folder and the source tree's resources hidden,
# the tray program and the headless host start, serve and stop in order.
# Resources that are truly missing end the tray program with one line and
# status 1.
#
#   InstallTest.sh CASE      (exit 0 passed, 1 failed, 77 skipped)
#
# The case runs in a mount and network namespace of its own (as root of a
# new user namespace): the build is hidden there under an empty file system,
# and the hosts listen on a loopback of their own.
# shellcheck disable=SC2016 # the snippets are run by a child bash
set -uo pipefail
source_dir="${QMZ_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
binary_dir="${QMZ_BINARY_DIR:-$source_dir/build}"

script_test_name=install-test
# shellcheck source=tests/scripts/ScriptTestSupport.sh
source "$(dirname "${BASH_SOURCE[0]}")/ScriptTestSupport.sh"

if [[ -z "${QMZ_IN_NAMESPACE:-}" ]]; then
  [[ -x "$binary_dir/src/quillmere-host" ]] || skip "quillmere-host is not built in $binary_dir"
  command -v Xvfb >/dev/null || skip "Xvfb is not installed"
  unshare --user --map-root-user --net --mount true 2>/dev/null ||
    skip "cannot enter a user, mount and network namespace here"
  exec unshare --user --map-root-user --net --mount env QMZ_IN_NAMESPACE=1 bash "${BASH_SOURCE[0]}" "$@"
fi

# Runs the installed command on a private desktop until it serves (it
# creates the file the update swap waits for) or ends, then stops it with
# SIGTERM. Sets status (the host's exit status) and out (what it wrote).
run_installed() {  # program options...
  local snippet='
    notice=$1/served
    rm -f -- "$notice"
    QMZ_SWAP_STARTED_FILE=$notice "${@:2}" >"$1/host.out" 2>&1 </dev/null &
    host=$!
    deadline=$((SECONDS + 90))
    while [[ ! -e $notice ]] && kill -0 "$host" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
    kill -TERM "$host" 2>/dev/null
    status=0
    wait "$host" || status=$?
    [[ -e $notice ]] || echo "(it never said that it serves)" >>"$1/host.out"
    exit "$status"'
  status=0
  "$source_dir/scripts/with-desktop" -- bash -c "$snippet" run "$scratch" "$@" >"$scratch/desktop.out" 2>&1 ||
    status=$?
  ((status != 77)) || skip "no private desktop here: $(cat "$scratch/desktop.out")"
  out=$(cat "$scratch/host.out" 2>/dev/null)
}

case_relocated() {
  ip link set lo up 2>/dev/null || skip "cannot bring up loopback in the namespace"
  command -v cmake >/dev/null || skip "cmake is not installed"
  # Installed to one prefix and moved to another; staged with DESTDIR under
  # a prefix it never reaches.
  cmake --install "$binary_dir" --prefix "$scratch/installed" >/dev/null || fail "cmake --install failed"
  mv -- "$scratch/installed" "$scratch/moved"
  DESTDIR="$scratch/staged" cmake --install "$binary_dir" --prefix /opt/quillmere >/dev/null ||
    fail "cmake --install with DESTDIR failed"
  ((failures == 0)) || return

  # Nothing of the build within reach: its folder and the source tree's
  # resources are empty here.
  mount -t tmpfs -o mode=0755 qmz-hidden "$binary_dir" || skip "cannot hide the build folder"
  mount -t tmpfs -o mode=0755 qmz-hidden "$source_dir/resources" || skip "cannot hide the source tree's resources"

  export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/config" XDG_CACHE_HOME="$scratch/cache"
  export XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/runtime"
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"

  # prefix | mode
  local cases=("$scratch/moved|tray" "$scratch/moved|--headless" "$scratch/staged/opt/quillmere|tray")
  local entry prefix mode
  for entry in "${cases[@]}"; do
    prefix=${entry%%|*} mode=${entry#*|}
    if [[ "$mode" == tray ]]; then run_installed "$prefix/bin/quillmere-host"; else run_installed "$prefix/bin/quillmere-host" "$mode"; fi
    ((status == 0)) || fail "$prefix ($mode): status $status, want 0; it wrote:"$'\n'"$out"
    expect_contains "$out" "[Host] stopped" "$prefix ($mode)"
    expect_contains "$(tail -n1 <<<"$out")" "[Host] stopped" "$prefix ($mode) ends with its stop"
  done

  # The tray program's resources gone: one line that says where they were
  # looked for, and status 1 (no abort).
  rm -rf -- "$scratch/moved/share/quillmere-host/ZiziZuv_ZiziZuvApp.bundle"
  run_installed "$scratch/moved/bin/quillmere-host"
  ((status == 1)) || fail "resources missing: status $status, want 1; it wrote:"$'\n'"$out"
  expect_contains "$out" "cannot find the program's resources: no ZiziZuv_ZiziZuvApp.bundle in $scratch/moved/share/quillmere-host" \
    "resources missing"
  (($(grep -c . <<<"${out%(it never said that it serves)}") == 1)) ||
    fail "resources missing: more than one line:"$'\n'"$out"
}

run_case "$@"
