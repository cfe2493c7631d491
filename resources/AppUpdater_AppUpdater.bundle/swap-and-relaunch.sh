#!/bin/bash
# Puts a stored version of the host in place of the running one and starts it.
#
#   swap-and-relaunch.sh --wait-pid PID --source BUNDLE --target BUNDLE --log FILE
#                        [--version V] [--outcome FILE] [--verify-codesign] [-- ARGUMENT...]
#
# Waits until PID has ended (a zombie counts as ended: its parent may never
# reap it), (optionally) checks the source bundle's seal, replaces the target
# with a copy of the source (the source stays), starts
# Contents/MacOS/quillmere-host of the target with the ARGUMENTs after "--"
# (those the old host was started with) and records every step in the log.
# The replaced bundle is kept until the new program has run for a few
# seconds or has said that it started (by creating the file named in
# QMZ_SWAP_STARTED_FILE); a program that ends before either is put aside, the
# old bundle is put back and started again. When any step after PID ended
# fails, the old bundle stays (or is put back) and its program is started
# again: the host has quit by then, and a failed swap must not leave the user
# without one. A failure is also written to the --outcome file (the version
# on the first line, the reason on the second) for the next start to show.
# Arguments are only ever used as quoted values, never evaluated. With
# --verify-codesign the seal checker and key come from QMZ_SWAP_SEAL_CHECKER
# and QMZ_SWAP_RELEASE_KEY; without them the target is left alone.
set -u
umask 077

wait_pid=""
source_bundle=""
target_bundle=""
log_file=/dev/null
outcome_file=""
version=""
verify=0

while [ "$#" -gt 0 ]; do
  case "$1" in
    --wait-pid) wait_pid="${2-}"; shift 2 || exit 2 ;;
    --source) source_bundle="${2-}"; shift 2 || exit 2 ;;
    --target) target_bundle="${2-}"; shift 2 || exit 2 ;;
    --log) log_file="${2-}"; shift 2 || exit 2 ;;
    --outcome) outcome_file="${2-}"; shift 2 || exit 2 ;;
    --version) version="${2-}"; shift 2 || exit 2 ;;
    --verify-codesign) verify=1; shift ;;
    --) shift; break ;;
    *) exit 2 ;;
  esac
done
relaunch_arguments=("$@")

# How long a new program must run before the old bundle goes, in tenths of
# a second, unless it says earlier that it started.
settle_tenths=50

log() {
  printf '%s %s\n' "$(date -u '+%Y-%m-%dT%H:%M:%SZ')" "$*" >>"$log_file"
}

# Writes the outcome file in one rename, so a start never reads half of it.
record_failure() {
  [ -n "$outcome_file" ] || return 0
  local partial="$outcome_file.partial.$$"
  { printf '%s\n' "$version"; printf '%s\n' "$*"; } >"$partial" 2>/dev/null && mv -f -- "$partial" "$outcome_file" ||
    rm -f -- "$partial"
}

# True once process $1 has ended: gone, or a zombie nobody has reaped yet.
process_ended() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 0
  # The state follows the last ")": the command name may hold spaces or ")".
  stat="${stat##*) }"
  case "${stat%% *}" in
    Z|X|x) return 0 ;;
  esac
  return 1
}

host_ended=0
old_bundle="$target_bundle"  # where the old host's bundle is, should it be needed again
started_pid=""

# Starts "$2/Contents/MacOS/quillmere-host" detached from us with the old
# host's arguments; $1 says which. Sets started_pid.
start_host() {
  local program="$2/Contents/MacOS/quillmere-host"
  started_pid=""
  if [ ! -f "$program" ] || [ ! -x "$program" ]; then
    log "no program to start at $program"
    return 1
  fi
  # A background command of a script starts with SIGINT and SIGQUIT ignored,
  # which the host and its children would keep: put them back first.
  ( trap - INT QUIT
    unset QMZ_SWAP_SEAL_CHECKER QMZ_SWAP_RELEASE_KEY
    [ -n "${3-}" ] && export QMZ_SWAP_STARTED_FILE="$3" || unset QMZ_SWAP_STARTED_FILE
    exec setsid -- "$program" "${relaunch_arguments[@]}" </dev/null >/dev/null 2>&1 ) &
  started_pid=$!
  log "relaunched $1 $program (pid $started_pid)"
}

fail() {
  log "failed: $*"
  record_failure "$*"
  if [ "$host_ended" -eq 1 ]; then
    start_host "the previous host" "$old_bundle" || true
  fi
  exit 1
}

log "swap started: source=\"$source_bundle\" target=\"$target_bundle\" version=\"$version\" wait-pid=$wait_pid verify=$verify arguments=${#relaunch_arguments[@]}"

case "$wait_pid" in
  ''|*[!0-9]*) fail "--wait-pid is not a process number" ;;
esac
[ -n "$target_bundle" ] || fail "--target is required"
case "$target_bundle" in /*) ;; *) fail "target is not an absolute path" ;; esac

# The host quits shortly after starting us; give it ten minutes at most.
waited=0
until process_ended "$wait_pid"; do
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
refused="$target_parent/.$target_name.swap-refused.$$"

rm -rf -- "$staged" "$previous" "$refused"
cp -a -- "$source_bundle" "$staged" || { rm -rf -- "$staged"; fail "cannot copy the source next to the target"; }
if [ ! -f "$staged/Contents/MacOS/quillmere-host" ] || [ ! -x "$staged/Contents/MacOS/quillmere-host" ]; then
  rm -rf -- "$staged"
  fail "no program in the source; target left untouched"
fi
log "copied the source"

had_target=0
if [ -e "$target_bundle" ] || [ -L "$target_bundle" ]; then
  mv -- "$target_bundle" "$previous" || { rm -rf -- "$staged"; fail "cannot move the old target aside"; }
  had_target=1
fi
if ! mv -- "$staged" "$target_bundle"; then
  rm -rf -- "$staged"
  if [ -e "$previous" ] && ! mv -- "$previous" "$target_bundle"; then
    old_bundle="$previous"
    fail "cannot put the new bundle in place, nor the old one back"
  fi
  fail "cannot put the new bundle in place; old target restored"
fi
log "target replaced"
[ "$had_target" -eq 1 ] || { start_host "the new host" "$target_bundle" || exit 1; exit 0; }

# The old bundle stays aside until the new program has shown it can run.
started_file="$(dirname -- "$log_file")/.swap-started.$$"
[ "$log_file" != /dev/null ] || started_file="$target_parent/.$target_name.swap-started.$$"
rm -f -- "$started_file"
if ! start_host "the new host" "$target_bundle" "$started_file"; then
  new_status="it could not be started"
else
  new_status=""
  tenths=0
  while :; do
    if process_ended "$started_pid"; then
      # Said it started, then ended on its own: that was its choice.
      [ -e "$started_file" ] && break
      wait "$started_pid" 2>/dev/null
      new_status="it ended at once (exit status $?)"
      break
    fi
    [ -e "$started_file" ] && break
    [ "$tenths" -lt "$settle_tenths" ] || break
    sleep 0.1
    tenths=$((tenths + 1))
  done
fi
rm -f -- "$started_file"
if [ -z "$new_status" ]; then
  rm -rf -- "$previous"
  log "the new host has started"
  exit 0
fi

# The new program cannot run here: the old bundle goes back.
log "the new host did not start: $new_status"
if ! mv -- "$target_bundle" "$refused"; then
  old_bundle="$previous"
  fail "the new host did not start ($new_status), and its bundle cannot be moved aside"
fi
if ! mv -- "$previous" "$target_bundle"; then
  old_bundle="$previous"
  fail "the new host did not start ($new_status), and the old bundle cannot be put back"
fi
rm -rf -- "$refused"
fail "the new host did not start ($new_status); the previous version was put back"
