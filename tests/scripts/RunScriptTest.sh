#!/usr/bin/env bash
# Tests of scripts/run that need no desktop: the option check, --help, the
# stop and its exit status, the clean-up of folders left by killed runs, the
# QR code it prints, and (with the real host in a loopback-only network
# namespace) the hints for taken ports and a taken data folder, the host's
# reason for no link, and the second host the README and --help show.
#
#   RunScriptTest.sh CASE      (exit 0 passed, 1 failed, 77 skipped)
#
# The script is sourced for its pieces: its functions are the seams
# (prepare_program, need_desktop) a case replaces to run without building or
# starting a desktop.
# The variables the sourced script sets, and the snippets run by a child bash,
# are beyond what shellcheck follows here.
# shellcheck disable=SC2016,SC2154
set -uo pipefail
source_dir="${QMZ_SOURCE_DIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)}"
binary_dir="${QMZ_BINARY_DIR:-$source_dir/build}"
run_script="$source_dir/scripts/run"

# The real host's case runs in a network namespace with only loopback: it
# enters one first (as root of a new user namespace), or skips.
if [[ ("${1:-}" == real_host || "${1:-}" == second_host) && -z "${QMZ_IN_NAMESPACE:-}" ]]; then
  unshare --user --map-root-user --net true 2>/dev/null || {
    echo "SKIPPED: cannot enter a network namespace here" >&2
    exit 77
  }
  exec unshare --user --map-root-user --net env QMZ_IN_NAMESPACE=1 bash "${BASH_SOURCE[0]}" "$@"
fi

script_test_name=run-test
# shellcheck source=tests/scripts/ScriptTestSupport.sh
source "$(dirname "${BASH_SOURCE[0]}")/ScriptTestSupport.sh"

# Every tool the start path would call before the host runs, replaced by one
# that records its call: a refused option or --help must call none of them.
fake_tools() {
  mkdir -p "$scratch/bin"
  for tool in apt-get dpkg-query sudo cmake ninja Xvfb xdpyinfo openbox; do
    printf '#!/bin/sh\necho "%s $*" >>"%s/calls"\nexit 1\n' "$tool" "$scratch" >"$scratch/bin/$tool"
    chmod +x "$scratch/bin/$tool"
  done
}

case_options() {
  fake_tools
  local empty_build="$scratch/no-build"
  mkdir -p "$empty_build"
  # option | message
  local cases=(
    "--bogus|unknown option '--bogus'"
    "--lan-port|--lan-port needs a port number (1-65535)"
    "--lan-port=0|--lan-port needs a port number (1-65535)"
    "--ai-port 65536|--ai-port needs a port number (1-65535)"
    "--ai-port -5|--ai-port needs a port number (1-65535)"
    "--lan-port --ai-port 47911|--lan-port needs a port number (1-65535)"
    "--data-dir=|--data-dir needs a folder"
    "--ai-port 47921 extra|unknown option 'extra'"
  )
  local entry options message out status
  for entry in "${cases[@]}"; do
    options=${entry%%|*} message=${entry#*|}
    rm -f "$scratch/calls"
    status=0
    # shellcheck disable=SC2086 # the options are split on purpose
    out=$(env -u DISPLAY PATH="$scratch/bin:$PATH" QMZ_BUILD_DIR="$empty_build" \
      bash "$run_script" $options 2>&1 </dev/null) || status=$?
    ((status == 2)) || fail "'$options': status $status, want 2"
    expect_contains "$out" "run: $message" "'$options'"
    expect_contains "$out" "Try 'scripts/run --help'." "'$options'"
    expect_lacks "$out" "virtual desktop" "'$options'"
    [[ ! -s "$scratch/calls" ]] || fail "'$options' called: $(cat "$scratch/calls")"
  done

  # Accepted options set what the script needs to find the pairing link.
  # shellcheck source=/dev/null
  source "$run_script"
  XDG_DATA_HOME=relative HOME=/home/someone check_options --lan-port=47920 --headless --ai-port 00080 ||
    fail "accepted options refused"
  [[ "$ai_port" == 80 && "$data_dir" == /home/someone/.local/share/QuillmereHost ]] ||
    fail "accepted options: ai_port=$ai_port data_dir=$data_dir"
  (cd "$scratch" && check_options --data-dir data/../host && [[ "$data_dir" == "$scratch/host" ]]) ||
    fail "a relative --data-dir is taken from the working folder"
  check_options --bogus --help 2>/dev/null && fail "an unknown option before --help is accepted"
  if ! check_options --help --bogus || [[ "$run_action" != help ]]; then fail "--help first wins"; fi
}

case_help() {
  fake_tools
  local empty_build="$scratch/no-build" out status=0
  mkdir -p "$empty_build"
  out=$(env -u DISPLAY PATH="$scratch/bin:$PATH" QMZ_BUILD_DIR="$empty_build" bash "$run_script" --help 2>&1) ||
    status=$?
  ((status == 0)) || fail "--help unbuilt: status $status"
  expect_contains "$out" "Usage: scripts/run" "--help unbuilt"
  expect_contains "$out" "not built yet" "--help unbuilt"
  [[ ! -s "$scratch/calls" ]] || fail "--help called: $(cat "$scratch/calls")"
  [[ -z "$(ls -A "$empty_build")" ]] || fail "--help wrote into the build folder"

  [[ -x "$binary_dir/src/quillmere-host" ]] || skip "quillmere-host is not built in $binary_dir"
  rm -f "$scratch/calls"
  status=0
  out=$(env -u DISPLAY PATH="$scratch/bin:$PATH" QMZ_BUILD_DIR="$binary_dir" bash "$run_script" -h 2>&1) || status=$?
  ((status == 0)) || fail "--help built: status $status"
  expect_contains "$out" "Usage: scripts/run" "--help built"
  expect_contains "$out" "--lan-port PORT" "--help built lists the host's options"
  [[ ! -s "$scratch/calls" ]] || fail "--help called: $(cat "$scratch/calls")"
}

# A stand-in host: says it runs, and on SIGTERM takes a moment before its
# last line, as the real one does while it closes its servers. It waits in
# `wait`, which a signal ends at once, and looks for its cue to give up only
# a few times a second: on a loaded machine every process it starts counts.
write_fake_host() {
  cat >"$scratch/fake-host" <<'EOF'
#!/usr/bin/env bash
# With FAKE_HOST_HOLD set, its stop lasts until that file exists (20 s at most).
stop() {
  echo stopping >"${0%/*}/host-stopping"
  if [[ -n "${FAKE_HOST_HOLD:-}" ]]; then
    for ((i = 0; i < 200; ++i)); do [[ -e "$FAKE_HOST_HOLD" ]] && break; sleep 0.1; done
  else
    sleep 0.3
  fi
  echo "[Host] stopped"
  exit 0
}
trap stop TERM
echo "[Host] running: device server port 1, assistant server port 2; stop with Ctrl+C or SIGTERM"
while :; do
  if [[ -n "${FAKE_HOST_EXIT:-}" && -e "$FAKE_HOST_EXIT.now" ]]; then echo "[Host] giving up"; exit 3; fi
  sleep 0.25 &
  wait $!
done
EOF
  chmod +x "$scratch/fake-host"
}

# Starts scripts/run (its own process group and SIGINT at its default, as a
# terminal's foreground job, even when this test was started in the
# background with SIGINT ignored, which a shell cannot undo for itself) on
# the stand-in host; sets run_pid, output in $scratch/run.out. With
# FAKE_ROOT set in the environment, no display is reachable and the virtual
# desktop comes from FAKE_ROOT/scripts/with-desktop.
start_run() {
  # Emptied here, before the run starts in the background: the caller waits
  # for a line in this file, and must not find the previous run's.
  : >"$scratch/run.out"
  set -m
  env --default-signal=INT TMPDIR="$scratch/tmp" XDG_DATA_HOME="$scratch/data" "$@" bash -c '
    source "$1"
    host=$2
    prepare_program() { program=$host; }
    if [[ -n "${FAKE_ROOT:-}" ]]; then
      root=$FAKE_ROOT
      need_desktop() { return 0; }
    else
      need_desktop() { return 1; }
    fi
    main --ai-port 1' run "$run_script" "$scratch/fake-host" >"$scratch/run.out" 2>&1 </dev/null &
  run_pid=$!
  set +m
}

# How long a stand-in run may take to get going, and to end once told to:
# well inside the case's CTest time limit, and far beyond what a run takes
# on a machine running a whole test suite beside busy loops.
run_limit=45

# Waits for the run to end, or kills it after run_limit seconds so the case
# says so instead of running into its time limit without a word; sets status
# (137: killed) and out. The watchdog has a process group of its own, so its
# sleep ends with it and holds the case's output open no longer.
wait_run() {
  local watchdog
  set -m
  (sleep "$run_limit" && kill -KILL -- "-$run_pid") 2>/dev/null &
  watchdog=$!
  set +m
  status=0
  wait "$run_pid" || status=$?
  kill -- "-$watchdog" 2>/dev/null
  wait "$watchdog" 2>/dev/null
  out=$(cat "$scratch/run.out")
}

# One way a run ends, "how|exit status wanted": a CTest case each, so that
# one case's time limit covers one run's start and stop.
stop_case() {
  local how=${1%%|*} want=${1#*|} status out
  write_fake_host
  mkdir -p "$scratch/tmp" "$scratch/data/QuillmereHost"
  echo 0123 >"$scratch/data/QuillmereHost/ai_token"
  case "$how" in
    "host exits 3") start_run FAKE_HOST_EXIT="$scratch/exit" ;;
    "HUP twice") start_run FAKE_HOST_HOLD="$scratch/second-hup-sent" ;;
    *) start_run ;;
  esac
  wait_for "$scratch/run.out" "Stop with Ctrl+C" "$run_limit" ||
    fail "$how: the run never got going within $run_limit s: $(cat "$scratch/run.out")"
  case "$how" in
    TERM) kill -TERM "$run_pid" ;;
    HUP) kill -HUP "$run_pid" ;;
    # A terminal that closes hangs up twice: the second comes while the host
    # stops (it stops only once the second was sent).
    "HUP twice")
      kill -HUP "$run_pid"
      wait_for "$scratch/host-stopping" stopping "$run_limit" || fail "$how: the host was never told to stop"
      kill -HUP "$run_pid"
      touch "$scratch/second-hup-sent"
      ;;
    "INT to the group") kill -INT -- "-$run_pid" ;;
    "host exits 3") touch "$scratch/exit.now" ;;
  esac
  wait_run
  ((status == want)) ||
    fail "$how: status $status, want $want (137: it did not end within $run_limit s); output:"$'\n'"$out"
  if [[ "$how" == "host exits 3" ]]; then
    expect_contains "$out" "[Host] giving up" "$how"
    expect_contains "$out" "the host ended by itself (status 3)" "$how"
  else
    [[ "$(tail -n1 <<<"$out")" == "[Host] stopped" ]] ||
      fail "$how: the host's last line is not the last one shown:"$'\n'"$out"
  fi
  expect_contains "$out" "Pairing link:         (not available: is the assistant server on port 1?)" "$how"
  [[ -z "$(ls -A "$scratch/tmp")" ]] || fail "$how: left $(ls "$scratch/tmp")"
}

case_stop_term() { stop_case "TERM|0"; }
case_stop_int() { stop_case "INT to the group|0"; }
case_stop_hup() { stop_case "HUP|0"; }
case_stop_hup_twice() { stop_case "HUP twice|0"; }
case_host_exit() { stop_case "host exits 3|3"; }

# Ctrl+C just as the virtual desktop has started: its display told, it is
# still ending (slowly, as on a loaded machine) and then ends normally. The
# run stops there, starts no host, stops the desktop and ends with status 0.
case_stop_desktop_start() {
  write_fake_host
  mkdir -p "$scratch/tmp" "$scratch/data/QuillmereHost" "$scratch/root/scripts"
  cat >"$scratch/root/scripts/with-desktop" <<EOF
#!/usr/bin/env bash
echo "\$1" >>"$scratch/desktop-calls"
[[ "\$1" == start ]] || exit 0
interrupted=0
trap 'interrupted=1' INT
echo DISPLAY=:98
exec >&-
echo ending >"$scratch/desktop-ending"
while ((!interrupted)); do sleep 0.25 & wait \$!; done
EOF
  chmod +x "$scratch/root/scripts/with-desktop"
  start_run FAKE_ROOT="$scratch/root"
  wait_for "$scratch/desktop-ending" ending "$run_limit" ||
    fail "the desktop never started within $run_limit s: $(cat "$scratch/run.out")"
  kill -INT -- "-$run_pid"
  local status out
  wait_run
  ((status == 0)) || fail "status $status, want 0 (137: it did not end within $run_limit s); output:"$'\n'"$out"
  expect_contains "$out" "starting a virtual desktop" "Ctrl+C while the desktop starts"
  expect_lacks "$out" "[Host]" "Ctrl+C while the desktop starts"
  [[ "$(cat "$scratch/desktop-calls")" == $'start\nstop' ]] ||
    fail "desktop calls: $(cat "$scratch/desktop-calls"), want start and stop"
  [[ -z "$(ls -A "$scratch/tmp")" ]] || fail "Ctrl+C while the desktop starts: left $(ls "$scratch/tmp")"
}

case_stale_folders() {
  # shellcheck source=/dev/null
  source "$run_script"
  work_parent="$scratch/tmp"
  mkdir -p "$work_parent"
  local gone
  true &
  gone=$!
  wait "$gone"
  local me_start
  me_start=$(process_start_time $$)

  mkdir "$work_parent/qmz-run-gone" "$work_parent/qmz-run-alive" "$work_parent/qmz-run-reused" \
    "$work_parent/qmz-run-old" "$work_parent/qmz-run-new" "$work_parent/qmz-run-desktop" "$work_parent/other"
  echo "$gone 1" >"$work_parent/qmz-run-gone/owner"
  echo "$$ $me_start" >"$work_parent/qmz-run-alive/owner"
  echo "$$ $((me_start + 1))" >"$work_parent/qmz-run-reused/owner"  # same PID, another process
  touch -d '2 days ago' "$work_parent/qmz-run-old"
  # A gone run whose desktop watchdog has not stopped the desktop yet.
  echo "$gone 1" >"$work_parent/qmz-run-desktop/owner"
  mkdir "$work_parent/qmz-run-desktop/desktop"
  echo $$ >"$work_parent/qmz-run-desktop/desktop/watchdog.pid"

  make_work_folder || fail "make_work_folder failed"
  local kept="" dir
  for dir in "$work_parent"/*; do
    [[ "$dir" == "$work" ]] || kept+="$(basename "$dir") "
  done
  [[ "$kept" == "other qmz-run-alive qmz-run-desktop qmz-run-new " ]] || fail "kept: $kept"
  [[ "$(cat "$work/owner")" == "$$ $me_start" ]] || fail "owner: $(cat "$work/owner")"

  # Once the watchdog is gone, the next start removes the rest.
  echo "$gone" >"$work_parent/qmz-run-desktop/desktop/watchdog.pid"
  clean_stale_work_folders
  [[ ! -e "$work_parent/qmz-run-desktop" ]] || fail "a folder whose watchdog is gone was kept"
}

# Turns the half blocks back into modules: a plain PBM image, each module
# scaled to 4x4 pixels (dark = 1).
half_blocks_to_pbm() {
  python3 -c '
import sys
rows = []
for line in sys.stdin.read().splitlines():
    top, bottom = [], []
    for ch in line:
        t, b = {"\u2588": (0, 0), "\u2580": (0, 1), "\u2584": (1, 0), " ": (1, 1)}[ch]
        top.append(t); bottom.append(b)
    rows += [top, bottom]
if len({len(r) for r in rows}) != 1:
    sys.exit("rows of different widths")
scale, margin = 4, 4
width = len(rows[0]) + 2 * margin
out = ["P1", f"{width * scale} {(len(rows) + 2 * margin) * scale}"]
blank = [0] * width
for row in [blank] * margin + [[0] * margin + r + [0] * margin for r in rows] + [blank] * margin:
    line = " ".join(str(v) for v in row for _ in range(scale))
    out += [line] * scale
print("\n".join(out))
'
}

case_qr_code() {
  command -v qrencode >/dev/null || skip "qrencode is not installed (scripts/install-deps installs it)"
  command -v zbarimg >/dev/null || skip "zbarimg is not installed (package zbar-tools)"
  command -v python3 >/dev/null || skip "python3 is not installed"
  # shellcheck source=/dev/null
  source "$run_script"
  local payload="quillmere://pair?v=1&host=192.168.1.20&port=47910&code=012345&pin_sha256=3q2%2B7w%3D%3D&preferred_route=lan&lan_host=192.168.1.20&hardware_id=ab12"
  local drawn
  drawn=$(print_qr "$payload")  # not a terminal: no colour codes
  [[ "$drawn" != *$'\e'* ]] || fail "colour codes on a pipe"
  half_blocks_to_pbm <<<"$drawn" >"$scratch/qr.pbm" || { fail "not half blocks:"$'\n'"$drawn"; return; }
  local decoded
  decoded=$(zbarimg --quiet --raw "$scratch/qr.pbm" 2>/dev/null)
  [[ "$decoded" == "$payload" ]] || fail "decoded '$decoded', want '$payload'"
}

# The real host in a network namespace with only loopback: no LAN address,
# so the host says why there is no link; a second run finds its ports taken.
case_real_host() {
  local host="$binary_dir/src/quillmere-host"
  [[ -x "$host" ]] || skip "quillmere-host is not built in $binary_dir"
  ip link set lo up 2>/dev/null || skip "cannot bring up loopback in the namespace"

  local run_one='
    source "$1"
    host=$2
    prepare_program() { program=$host; }
    need_desktop() { return 1; }
    main --data-dir "$3" --lan-port 47910 --ai-port 47911'
  set -m
  # Nothing of the host's may land in the real home or runtime folder.
  export XDG_CONFIG_HOME="$scratch/config" XDG_CACHE_HOME="$scratch/cache" XDG_RUNTIME_DIR="$scratch/runtime"
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  env -u DISPLAY TMPDIR="$scratch" bash -c "$run_one" run "$run_script" "$host" "$scratch/data" \
    >"$scratch/first.out" 2>&1 </dev/null &
  local first=$!
  set +m
  wait_for "$scratch/first.out" "Stop with Ctrl+C" 60 || fail "the host never got going: $(cat "$scratch/first.out")"
  expect_contains "$(cat "$scratch/first.out")" \
    "Pairing link:         (not available: no non-loopback IPv4 address found)" "no LAN address"

  local status=0 out
  out=$(env -u DISPLAY TMPDIR="$scratch" bash -c "$run_one" run "$run_script" "$host" "$scratch/data2" 2>&1 </dev/null) ||
    status=$?
  ((status == 1)) || fail "second run: status $status, want 1"
  # The host's own line as it wrote it, then the script's one-line hint.
  [[ "$(tail -n2 <<<"$out")" == "ZiziZuv failed: cannot listen on 0.0.0.0:47910: Address already in use
run: another host is probably running; give this one other ports with --lan-port PORT --ai-port PORT (see scripts/run --help)" ]] ||
    fail "second run: the host's line and the hint are not the last two:"$'\n'"$out"

  kill -TERM "$first"
  status=0
  wait "$first" || status=$?
  ((status == 0)) || fail "stopped run: status $status"
  [[ "$(tail -n1 "$scratch/first.out")" == "[Host] stopped" ]] || fail "stopped run: $(cat "$scratch/first.out")"
}

# A second host beside a first one of the same user: other ports alone are
# refused for the data folder, with a hint that names --data-dir; the command
# the README and --help give runs as written.
case_second_host() {
  local host="$binary_dir/src/quillmere-host"
  [[ -x "$host" ]] || skip "quillmere-host is not built in $binary_dir"
  ip link set lo up 2>/dev/null || skip "cannot bring up loopback in the namespace"

  local documented help
  documented=$(grep -o 'scripts/run --lan-port 47920 [^`]*' "$source_dir/README.md") ||
    fail "the README shows no command for a second host"
  help=$(env -u DISPLAY QMZ_BUILD_DIR="$scratch/no-build" bash "$run_script" --help 2>&1)
  expect_contains "$help" "$documented" "--help"
  expect_contains "$documented" "--data-dir" "the README's command"

  local run_main='
    source "$1"
    host=$2
    shift 2
    prepare_program() { program=$host; }
    need_desktop() { return 1; }
    main "$@"'
  # The user's own folders, in the scratch folder: the first host takes the
  # default data folder and ports, as a plain scripts/run does.
  export HOME="$scratch/home" XDG_CONFIG_HOME="$scratch/config" XDG_CACHE_HOME="$scratch/cache"
  export XDG_RUNTIME_DIR="$scratch/runtime"
  unset XDG_DATA_HOME
  mkdir -p "$HOME" "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  set -m
  env -u DISPLAY TMPDIR="$scratch" bash -c "$run_main" run "$run_script" "$host" \
    >"$scratch/first.out" 2>&1 </dev/null &
  local first=$!
  set +m
  wait_for "$scratch/first.out" "Stop with Ctrl+C" 60 || fail "the first host never got going: $(cat "$scratch/first.out")"

  local status=0 out
  out=$(env -u DISPLAY TMPDIR="$scratch" bash -c "$run_main" run "$run_script" "$host" \
    --lan-port 47920 --ai-port 47921 2>&1 </dev/null) || status=$?
  ((status == 1)) || fail "other ports alone: status $status, want 1"
  expect_contains "$(tail -n2 <<<"$out" | head -n1)" \
    "the data folder $HOME/.local/share/QuillmereHost is in use by another host (process " "other ports alone"
  [[ "$(tail -n1 <<<"$out")" == "run: another host uses this data folder; give this one a folder of its own with --data-dir DIR, and other ports with --lan-port PORT --ai-port PORT (see scripts/run --help)" ]] ||
    fail "other ports alone: the hint is not the last line:"$'\n'"$out"

  # The documented command, word for word (the shell would expand the ~).
  local words
  read -r -a words <<<"${documented#scripts/run }"
  words=("${words[@]/#\~/$HOME}")
  set -m
  env -u DISPLAY TMPDIR="$scratch" bash -c "$run_main" run "$run_script" "$host" "${words[@]}" \
    >"$scratch/second.out" 2>&1 </dev/null &
  local second=$!
  set +m
  wait_for "$scratch/second.out" "Stop with Ctrl+C" 60 ||
    fail "the documented second host never got going: $(cat "$scratch/second.out")"
  expect_contains "$(cat "$scratch/second.out")" "assistant server port 47921" "the documented second host"

  local pid
  for pid in "$second" "$first"; do
    kill -TERM "$pid"
    status=0
    wait "$pid" || status=$?
    ((status == 0)) || fail "stopped run $pid: status $status"
  done
  [[ "$(tail -n1 "$scratch/second.out")" == "[Host] stopped" ]] || fail "second run: $(cat "$scratch/second.out")"
}

run_case "$@"
