#!/bin/bash
# Puts a stored version of the host in place of the running one and starts it.
#
#   swap-and-relaunch.sh --wait-pid PID --source BUNDLE --target BUNDLE --log FILE
#                        [--version V] [--outcome FILE] [--verify-codesign] [-- ARGUMENT...]
#
# Waits until PID has ended (a zombie counts as ended: its parent may never
# reap it), (optionally) checks the source bundle's seal, copies the source
# beside the target (the source stays) and exchanges the two folders in one
# step, so that the target path names a whole bundle, old or new, at every
# moment. It then starts Contents/MacOS/quillmere-host of the target with the
# ARGUMENTs after "--" (those the old host was started with) and records every
# step in the log.
# The new program is accepted only once it says that it serves, by creating
# the file named in QMZ_SWAP_STARTED_FILE, within QMZ_SWAP_START_WAIT_SECONDS
# (60 unless set). A program that ends before that, or does not say so in
# time, is stopped, the old bundle is exchanged back and started again. When
# any step after PID ended fails, the old bundle stays (or is put back) and
# its program is started again: the host has quit by then, and a failed swap
# must not leave the user without one. A failure is also written to the
# --outcome file (the version on the first line, the reason on the second)
# for the next start to show. SIGTERM, SIGHUP or SIGINT (a logout) finish the
# swap when the new program has said it serves, else put the old bundle back
# and start nothing; a signal that came before the new program was started
# never lets it start.
# Before the exchange a record beside the target (.NAME.swap-record.PID)
# names both bundles by inode, the started file, the outcome file and the
# version, and is on disk (file and folder synced); the new program's process
# and start time join it before that program runs. Should this script be
# killed, the next start of the program stops that process and puts the old
# bundle back unless the new program had said that it serves, and the
# leftover sweeps keep the old bundle until then. The started file lies
# beside the record, so the word goes only with it; a finished swap removes
# its record before anything else, and a failed one records its outcome
# before it changes anything. A program started by hand from the new bundle
# meanwhile counts as the new program (the launcher gives it the started
# file), and no bundle a running program was started from is removed. One
# started before the exchange (the launcher holds the bundle for it) ends
# the swap before the exchange, with the old bundle in place and no failure
# recorded.
# Hidden leftovers of earlier swaps beside the target are removed first
# (quillmere-release sweep, by the rules the host's own start follows).
# Arguments are only ever used as quoted values, never evaluated.
# QMZ_SWAP_SEAL_CHECKER names the release tool: it checks the source's seal
# (with --verify-codesign, against QMZ_SWAP_RELEASE_KEY) and exchanges the
# folders; without it the target is left alone.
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

# How long a new program has to say that it serves, in seconds. Its start
# takes a few seconds; a busy machine may stretch that a lot.
start_wait_seconds=60
case "${QMZ_SWAP_START_WAIT_SECONDS-}" in
  ''|*[!0-9]*) ;;
  *) start_wait_seconds=$((10#$QMZ_SWAP_START_WAIT_SECONDS)) ;;
esac

log() {
  printf '%s %s\n' "$(date -u '+%Y-%m-%dT%H:%M:%SZ')" "$*" >>"$log_file"
}

# Writes the outcome file in one rename, synced, so a start never reads
# half of it and a power cut does not lose it.
record_failure() {
  [ -n "$outcome_file" ] || return 0
  local partial="$outcome_file.partial.$$"
  if { printf '%s\n' "$version"; printf '%s\n' "$*"; } >"$partial" 2>/dev/null && sync -- "$partial" 2>/dev/null &&
    mv -f -- "$partial" "$outcome_file"; then
    sync -- "$(dirname -- "$outcome_file")" 2>/dev/null
  else
    rm -f -- "$partial"
  fi
}

# Writes the swap's record (its lines are the arguments) under another name,
# syncs it, renames it into place and syncs the folder: under its own name a
# record is always whole and on disk, or absent. The partial name ends in
# the writing process's own number ($BASHPID: a subshell's is not $$); the
# sweeps remove one left behind.
write_record() {
  local partial="$target_parent/.$target_name.swap-recording.$BASHPID"
  printf '%s\n' "$@" >"$partial" 2>>"$log_file" && sync -- "$partial" 2>>"$log_file" &&
    mv -f -- "$partial" "$record" 2>>"$log_file" && sync -- "$target_parent" 2>>"$log_file" && return 0
  rm -f -- "$partial"
  return 1
}

# Removes the record, for good: from then on nothing can put the old bundle
# back. Done first when the swap is finished.
remove_record() {
  [ -n "$record" ] || return 0
  rm -f -- "$record" && sync -- "$target_parent" 2>/dev/null
  return 0
}

# True when a live process runs a program of bundle $1 (its
# Contents/MacOS): such a bundle is never removed. -ef compares the files
# themselves, whatever the path the process was started by.
bundle_in_use() {
  local program process
  for program in "$1"/Contents/MacOS/*; do
    [ -f "$program" ] || continue
    for process in /proc/[1-9]*; do
      [ "$process/exe" -ef "$program" ] && return 0
    done
  done
  return 1
}

# Removes bundle $1 unless a program started from it still runs; $2 says
# what it is.
remove_bundle() {
  if bundle_in_use "$1"; then
    log "kept $2 at $1: a program started from it still runs"
    return 0
  fi
  rm -rf -- "$1"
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
relaunch_on_failure=1        # a stop asked for by a signal starts no host
phase=waiting                # waiting, preparing (target untouched), judging (new bundle in place)
caught=""                    # a stop signal not yet acted on
staged=""                    # the copy of the source; after the exchange, the old bundle
started_file=""
record=""                    # the record a later start reads should we be killed
record_lines=()              # what it says before the new host is started
release_tool="${QMZ_SWAP_SEAL_CHECKER-}"

# A signal is acted on between steps (check_signal), never in the middle of
# one: the exchange must not be cut off from the record of what it did.
trap 'caught=TERM' TERM
trap 'caught=HUP' HUP
trap 'caught=INT' INT
trap '[ -z "$started_file" ] || rm -f -- "$started_file"' EXIT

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
  ( trap - INT QUIT TERM HUP
    unset QMZ_SWAP_SEAL_CHECKER QMZ_SWAP_RELEASE_KEY
    if [ -n "${3-}" ]; then
      # The record names this process (the program keeps its number and
      # start time through exec) before the program runs, so a later start
      # can stop it should this swap be killed.
      read -r own_stat <"/proc/$BASHPID/stat" || exit 1
      read -r -a fields <<<"${own_stat##*) }"
      write_record "${record_lines[@]}" "$BASHPID ${fields[19]}" || exit 1
      export QMZ_SWAP_STARTED_FILE="$3"
    else
      unset QMZ_SWAP_STARTED_FILE
    fi
    exec setsid -- "$program" "${relaunch_arguments[@]}" </dev/null >/dev/null 2>&1 ) &
  started_pid=$!
  log "relaunched $1 $program (pid $started_pid)"
}

fail() {
  record_failure "$*"
  failed "$*"
}

# Ends a failed swap whose outcome is recorded: the previous host runs again.
failed() {
  log "failed: $*"
  if [ "$host_ended" -eq 1 ] && [ "$relaunch_on_failure" -eq 1 ]; then
    start_host "the previous host" "$old_bundle" || true
  fi
  exit 1
}

# The release tool as the old host's bundle has it, wherever that bundle is
# now: once the folders are exchanged, the target holds the new release's.
old_release_tool() {
  case "$release_tool" in
    "$target_bundle"/*) printf '%s' "$old_bundle${release_tool#"$target_bundle"}" ;;
    *) printf '%s' "$release_tool" ;;
  esac
}

# Ends the new program (its own process group: setsid made it a leader),
# with SIGKILL when SIGTERM did not end it within 20 seconds.
stop_started_host() {
  [ -n "$started_pid" ] || return 0
  process_ended "$started_pid" && { wait "$started_pid" 2>/dev/null; return 0; }
  log "stopping the new host (pid $started_pid)"
  kill -TERM -- "-$started_pid" 2>/dev/null || kill -TERM -- "$started_pid" 2>/dev/null
  local until_second=$((SECONDS + 20))
  while ! process_ended "$started_pid" && [ "$SECONDS" -lt "$until_second" ]; do sleep 0.1; done
  process_ended "$started_pid" || kill -KILL -- "-$started_pid" 2>/dev/null || kill -KILL -- "$started_pid" 2>/dev/null
  wait "$started_pid" 2>/dev/null
  return 0
}

# The new bundle goes aside again and the old one back, in one exchange;
# the new one is then removed. $1 says why. The failure is recorded before
# anything changes, so a kill from here on still holds the release back.
put_back() {
  record_failure "$1; the previous version was put back"
  stop_started_host
  if ! "$(old_release_tool)" exchange -- "$staged" "$target_bundle" >>"$log_file" 2>&1; then
    fail "$1, and the old bundle cannot be put back"
  fi
  old_bundle="$target_bundle"
  phase=preparing
  remove_record
  remove_bundle "$staged" "the new bundle"
  failed "$1; the previous version was put back"
}

# The new host said that it serves: the record goes first, then the old
# bundle. $1 says how it ended. A host started by hand may have said so
# before ours was even started: our host's process joins the record from
# the background, and that write must land before the record goes, or it
# would bring the record back.
finish() {
  local tries=0
  while [ -n "$started_pid" ] && [ "$tries" -lt 100 ] && ! process_ended "$started_pid" &&
    [ "$(wc -l <"$record" 2>/dev/null || echo 5)" -lt 5 ]; do
    sleep 0.1
    tries=$((tries + 1))
  done
  remove_record
  remove_bundle "$staged" "the previous bundle"
  rm -f -- "$started_file"
  log "$1"
  exit 0
}

# Acts on a stop signal caught since the last step: a logout ends the
# session, so nothing is started; the target keeps a whole bundle.
check_signal() {
  [ -n "$caught" ] || return 0
  trap '' TERM HUP INT
  relaunch_on_failure=0
  local why="the swap was stopped by SIG$caught"
  case "$phase" in
    waiting) fail "$why before the host had ended; nothing was changed" ;;
    preparing)
      remove_record
      [ -z "$staged" ] || rm -rf -- "$staged"
      fail "$why; the previous version stays" ;;
    judging)
      [ -e "$started_file" ] && finish "$why after the new host had started; the swap is complete"
      [ -n "$started_pid" ] || put_back "$why before the new host was started"
      put_back "$why before the new host said that it serves" ;;
  esac
}

# What earlier swaps left when they were killed, by the rules the host's own
# start follows: copies and records beside the target and started files. A
# bundle an old swap left aside while the target is missing goes back
# instead; the old bundle of an unfinished swap stays, as does a hidden
# bundle whose record cannot be read.
remove_leftovers() {
  [ -n "$release_tool" ] && [ -x "$release_tool" ] || return 0
  "$release_tool" sweep -- "$target_bundle" "$started_folder" >>"$log_file" 2>&1 ||
    log "the release tool could not sweep what earlier swaps left"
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
  check_signal
  if [ "$waited" -ge 3000 ]; then
    fail "process $wait_pid did not end"
  fi
  sleep 0.2
  waited=$((waited + 1))
done
host_ended=1
phase=preparing
log "process $wait_pid has ended"

[ -n "$source_bundle" ] || fail "--source is required"
case "$source_bundle" in /*) ;; *) fail "source is not an absolute path" ;; esac
[ "$source_bundle" != "$target_bundle" ] || fail "source and target are the same bundle"
[ -d "$source_bundle" ] || fail "source bundle missing"

target_parent=$(dirname -- "$target_bundle")
target_name=$(basename -- "$target_bundle")
staged="$target_parent/.$target_name.swap-new.$$"
# The new program says that it serves by creating this file.
started_folder="$(dirname -- "$log_file")"
[ "$log_file" != /dev/null ] || started_folder="$target_parent"

remove_leftovers
check_signal

if [ "$verify" -eq 1 ]; then
  [ -n "$release_tool" ] && [ -x "$release_tool" ] || fail "no seal checker to verify the source with"
  if ! "$release_tool" verify --public-key "${QMZ_SWAP_RELEASE_KEY-}" -- "$source_bundle" >>"$log_file" 2>&1; then
    fail "the source bundle's seal does not verify; target left untouched"
  fi
  log "seal verified"
fi
check_signal

cp -a -- "$source_bundle" "$staged" || { rm -rf -- "$staged"; fail "cannot copy the source next to the target"; }
if [ ! -f "$staged/Contents/MacOS/quillmere-host" ] || [ ! -x "$staged/Contents/MacOS/quillmere-host" ]; then
  rm -rf -- "$staged"
  fail "no program in the source; target left untouched"
fi
log "copied the source"
check_signal

if [ ! -e "$target_bundle" ] && [ ! -L "$target_bundle" ]; then
  # Nothing to keep: the copy only needs its name.
  mv -T -- "$staged" "$target_bundle" || { rm -rf -- "$staged"; fail "cannot put the new bundle in place"; }
  log "target replaced"
  start_host "the new host" "$target_bundle" || exit 1
  exit 0
fi

if [ -z "$release_tool" ] || [ ! -x "$release_tool" ]; then
  rm -rf -- "$staged"
  fail "no release tool to exchange the bundles with; target left untouched"
fi

# Beside the record, so that the word goes only with it.
started_file="$target_parent/.$target_name.swap-started.$$"
rm -f -- "$started_file"
record="$target_parent/.$target_name.swap-record.$$"
if ! old_id=$(stat -c %i -- "$target_bundle") || ! new_id=$(stat -c %i -- "$staged") ||
  ! record_lines=("$old_id $new_id" "$started_file" "$outcome_file" "$version") || ! write_record "${record_lines[@]}"; then
  rm -f -- "$record"
  rm -rf -- "$staged"
  fail "cannot write the swap's record beside the target; target left untouched"
fi
check_signal

# The release tool exchanges only while no program of the old bundle runs
# or is starting (status 3): the user may start the program by hand at any
# moment after the old host ended, and that host, holding the data folder,
# would keep the new one from starting. The update is then not installed
# this time, and nothing held against it: the running host may offer it
# again.
exchanged=1
exchange_status=0
exchange_error=$("$release_tool" exchange-unless-running -- "$staged" "$target_bundle" 2>&1) || exchange_status=$?
[ "$exchange_status" -eq 0 ] || exchanged=0
[ -z "$exchange_error" ] || printf '%s\n' "$exchange_error" >>"$log_file"
if [ "$exchange_status" -eq 3 ] && [ "$(stat -c %i -- "$target_bundle" 2>/dev/null)" = "$old_id" ]; then
  remove_record
  rm -rf -- "$staged"
  log "a program of the previous version was started meanwhile; the bundles stay as they are and the update may be tried again"
  exit 0
fi
if [ "$exchanged" -eq 0 ] && [ "$(stat -c %i -- "$target_bundle" 2>/dev/null)" = "$new_id" ]; then
  # Ended by a signal after the exchange: the hidden bundle is the old one.
  log "the release tool failed after it had exchanged the bundles"
  exchanged=1
fi
if [ "$exchanged" -eq 0 ]; then
  remove_record
  rm -rf -- "$staged"
  # The tool's last words end in the system's reason ("...: Invalid argument").
  cause="${exchange_error##*$'\n'}"
  cause="${cause##*: }"
  [ -n "$cause" ] || cause="the release tool failed"
  # As mounted ("ext4", "fuse.sshfs", "nfs4"); stat's name for ext4 is "ext2/ext3".
  file_system=$(findmnt -n -o FSTYPE -T "$target_parent" 2>/dev/null) || file_system=""
  [ -n "$file_system" ] || file_system=$(stat -f -c %T -- "$target_parent" 2>/dev/null) || file_system="unknown"
  case "$cause" in
    "Invalid argument"|"Operation not supported"|"Function not implemented")
      fail "cannot exchange the new bundle with the old one: the file system of $target_parent ($file_system) cannot swap two folders in one step ($cause), so updates cannot be installed there; target left untouched" ;;
  esac
  fail "cannot exchange the new bundle with the old one in $target_parent ($file_system file system): $cause; target left untouched"
fi
# From here the old bundle is the hidden one, until it is removed or put back.
old_bundle="$staged"
phase=judging
log "target replaced"
# A stop asked for by now starts no new host.
check_signal

new_status=""
if ! start_host "the new host" "$target_bundle" "$started_file"; then
  new_status="it could not be started"
else
  until_second=$((SECONDS + start_wait_seconds))
  own_status=""
  while :; do
    [ -e "$started_file" ] && break
    if [ -z "$own_status" ] && process_ended "$started_pid"; then
      # Said it serves, then ended on its own: that was its choice.
      [ -e "$started_file" ] && break
      wait "$started_pid" 2>/dev/null
      own_status="it ended before it said that it serves (exit status $?)"
      if bundle_in_use "$target_bundle"; then
        # A host of the new release started by hand holds the data folder;
        # its word counts the same.
        log "the new host ended ($own_status) while another program of the new bundle runs; waiting for that one to say that it serves"
      fi
    fi
    if [ -n "$own_status" ] && ! bundle_in_use "$target_bundle"; then
      [ -e "$started_file" ] && break
      new_status="$own_status"
      break
    fi
    check_signal
    if [ "$SECONDS" -ge "$until_second" ]; then
      new_status="it did not say that it serves within $start_wait_seconds seconds"
      break
    fi
    sleep 0.1
  done
fi
[ -n "$new_status" ] || finish "the new host has started"

log "the new host did not start: $new_status"
put_back "the new host did not start ($new_status)"
