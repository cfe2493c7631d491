#!/bin/bash
# Puts a stored version of the host in place of the running one and starts it.
#
#   swap-and-relaunch.sh --wait-pid PID --source BUNDLE --target BUNDLE --log FILE [--verify-codesign]
#
# Waits until PID has ended, (optionally) checks the source bundle's seal,
# replaces the target with a copy of the source (the source stays), starts
# Contents/MacOS/quillmere-host of the target and records every step in the
# log. When a step after PID ended fails, the old bundle stays (or is put
# back) and its program is started again: the host has quit by then, and a
# failed swap must not leave the user without one. Arguments are only ever
# used as quoted values, never evaluated. With --verify-codesign the seal
# checker and key come from QMZ_SWAP_SEAL_CHECKER and QMZ_SWAP_RELEASE_KEY;
# without them the target is left alone.
set -u
umask 077

wait_pid=""
source_bundle=""
target_bundle=""
log_file=/dev/null
verify=0

while [ "$#" -gt 0 ]; do
  case "$1" in
    --wait-pid) wait_pid="${2-}"; shift 2 || exit 2 ;;
    --source) source_bundle="${2-}"; shift 2 || exit 2 ;;
    --target) target_bundle="${2-}"; shift 2 || exit 2 ;;
    --log) log_file="${2-}"; shift 2 || exit 2 ;;
    --verify-codesign) verify=1; shift ;;
    *) exit 2 ;;
  esac
done

log() {
  printf '%s %s\n' "$(date -u '+%Y-%m-%dT%H:%M:%SZ')" "$*" >>"$log_file"
}

host_ended=0
old_bundle="$target_bundle"  # where the old host's bundle is, should it be needed again

# Starts "$2/Contents/MacOS/quillmere-host" detached from us; $1 says which.
start_host() {
  local program="$2/Contents/MacOS/quillmere-host"
  unset QMZ_SWAP_SEAL_CHECKER QMZ_SWAP_RELEASE_KEY
  if [ ! -f "$program" ] || [ ! -x "$program" ]; then
    log "no program to start at $program"
    return 1
  fi
  # A background command of a script starts with SIGINT and SIGQUIT ignored,
  # which the host and its children would keep: put them back first.
  ( trap - INT QUIT; exec setsid -- "$program" </dev/null >/dev/null 2>&1 ) &
  log "relaunched $1 $program (pid $!)"
}

fail() {
  log "failed: $*"
  if [ "$host_ended" -eq 1 ]; then
    start_host "the previous host" "$old_bundle" || true
  fi
  exit 1
}

log "swap started: source=\"$source_bundle\" target=\"$target_bundle\" wait-pid=$wait_pid verify=$verify"

case "$wait_pid" in
  ''|*[!0-9]*) fail "--wait-pid is not a process number" ;;
esac
[ -n "$target_bundle" ] || fail "--target is required"
case "$target_bundle" in /*) ;; *) fail "target is not an absolute path" ;; esac

# The host quits shortly after starting us; give it ten minutes at most.
waited=0
while [ -e "/proc/$wait_pid" ]; do
  if [ "$waited" -ge 3000 ]; then
    fail "process $wait_pid did not end"
  fi
  sleep 0.2
  waited=$((waited + 1))
done
host_ended=1
log "process $wait_pid has ended"

[ -n "$source_bundle" ] || fail "--source is required"
case "$source_bundle" in /*) ;; *) fail "source is not an absolute path" ;; esac
[ "$source_bundle" != "$target_bundle" ] || fail "source and target are the same bundle"
[ -d "$source_bundle" ] || fail "source bundle missing"

if [ "$verify" -eq 1 ]; then
  checker="${QMZ_SWAP_SEAL_CHECKER-}"
  key="${QMZ_SWAP_RELEASE_KEY-}"
  [ -n "$checker" ] && [ -x "$checker" ] || fail "no seal checker to verify the source with"
  if ! "$checker" verify --public-key "$key" -- "$source_bundle" >>"$log_file" 2>&1; then
    fail "the source bundle's seal does not verify; target left untouched"
  fi
  log "seal verified"
fi

target_parent=$(dirname -- "$target_bundle")
target_name=$(basename -- "$target_bundle")
staged="$target_parent/.$target_name.swap-new.$$"
previous="$target_parent/.$target_name.swap-old.$$"

rm -rf -- "$staged" "$previous"
cp -a -- "$source_bundle" "$staged" || { rm -rf -- "$staged"; fail "cannot copy the source next to the target"; }
if [ ! -f "$staged/Contents/MacOS/quillmere-host" ] || [ ! -x "$staged/Contents/MacOS/quillmere-host" ]; then
  rm -rf -- "$staged"
  fail "no program in the source; target left untouched"
fi
log "copied the source"

if [ -e "$target_bundle" ] || [ -L "$target_bundle" ]; then
  mv -- "$target_bundle" "$previous" || { rm -rf -- "$staged"; fail "cannot move the old target aside"; }
fi
if ! mv -- "$staged" "$target_bundle"; then
  rm -rf -- "$staged"
  if [ -e "$previous" ] && ! mv -- "$previous" "$target_bundle"; then
    old_bundle="$previous"
    fail "cannot put the new bundle in place, nor the old one back"
  fi
  fail "cannot put the new bundle in place; old target restored"
fi
rm -rf -- "$previous"
log "target replaced"

start_host "the new host" "$target_bundle" || exit 1
exit 0
