#!/usr/bin/env bash
# Whole-program benchmark: runs the real benchmark several times on private X servers (the keys
# pressed by qv_drive) and reports the median result, next to
# - the same program with the display refresh off until its end (quorvane_no_display): the ratio
#   says what the display costs the program thread;
# - the same program with everything on one core (X server, driver and program pinned with
#   taskset -c 0): the ratio one core / two cores says what the display costs when it cannot run
#   beside the program;
# - the same program in full screen on a 1920x1080 server (quorvane_full_screen): the ratio full
#   screen / window says what the scaling to the screen costs;
# - the plain loop that makes the same draws and cell writes with no runtime, and the register
#   loop, the fastest straightforward form of the same work (bench/plain_loop.cpp), both built
#   with the same flags: the ratios are the runtime's cost over the bare work.
# All of them run in turn in every round, so a drift of the machine's speed touches them alike.
# During the loop of each displayed run, the processor time of every thread is sampled
# (bench/thread_shares.sh): the display path's share is every thread of the program but the
# program thread, plus the X server, as a share of one core.
# Last, the start-up: exec to the title on screen, and the idle load at the title and at the
# final prompt (bench/startup.cpp).
#
#   bench/whole_program.sh [runs]   (default 5; the release build in build/release, or $QV_BUILD;
#                                    X display numbers tried from $QV_FIRST_DISPLAY, default 90)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
build=${QV_BUILD:-build/release}
# Configured and built as every command does it (tools/build_folder.sh), under the folder's lock.
# Another folder given in QV_BUILD is configured only when it has never been: it may hold a
# configuration of its own.
source tools/build_folder.sh
lock_build "$build"
if [[ $build == "$ReleaseFolder" || ! -f $build/build.ninja ]]; then
  configure_release "$build"
fi
cmake --build "$build" --target quorvane quorvane_no_display quorvane_full_screen quorvane_short \
  qv_drive bench_plain_loop bench_startup >/dev/null
unlock_build
source bench/thread_shares.sh

# ---- Private X servers ----------------------------------------------------------------------------
servers=()
stop_servers() {
  local pid
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${servers[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap stop_servers EXIT
next_display=${QV_FIRST_DISPLAY:-90}
# start_server SIZE [COMMAND PREFIX...]: an Xvfb of SIZE (WxH) on the first free display number;
# sets SERVER_DISPLAY and SERVER_PID. Another user may take a number between the look and the
# start; the next number is tried then.
start_server() {
  local size=$1 tries=0 waited
  shift
  while [ "$tries" -lt 20 ]; do
    while [ -e "/tmp/.X11-unix/X$next_display" ] || [ -e "/tmp/.X$next_display-lock" ]; do
      next_display=$((next_display + 1))
    done
    "$@" Xvfb ":$next_display" -screen 0 "${size}x24" -nolisten tcp -noreset >/dev/null 2>&1 &
    SERVER_PID=$!
    servers+=("$SERVER_PID")
    for waited in $(seq 1 200); do
      if [ -e "/tmp/.X11-unix/X$next_display" ]; then
        SERVER_DISPLAY=":$next_display"
        next_display=$((next_display + 1))
        return 0
      fi
      kill -0 "$SERVER_PID" 2>/dev/null || break
      sleep 0.05
    done
    kill "$SERVER_PID" 2>/dev/null || true
    next_display=$((next_display + 1))
    tries=$((tries + 1))
  done
  echo "$0: a private X server did not start" >&2
  exit 1
}
start_server 1280x1024
window_display=$SERVER_DISPLAY window_server=$SERVER_PID
start_server 1280x1024 taskset -c 0
pinned_display=$SERVER_DISPLAY pinned_server=$SERVER_PID
start_server 1920x1080
full_display=$SERVER_DISPLAY full_server=$SERVER_PID

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

run_program() {
  DISPLAY=$window_display "$build/tools/qv_drive" --tap "$1" | awk '/^Result:/ { print $2 }'
}
# run_sampled DISPLAY SERVER_PID PROGRAM [PREFIX...]: one driven run with the thread sample; sets
# RESULT and SHARES ("program thread, rest of the program, X server", or "" without a sample).
run_sampled() {
  local display=$1 server=$2 program=$3 out driver child
  shift 3
  out=$(mktemp)
  DISPLAY=$display "$@" "$build/tools/qv_drive" "$program" > "$out" &
  driver=$!
  child=""
  for _ in $(seq 1 600); do
    child=$(pgrep -P "$driver" | head -n 1 || true)
    [ -n "$child" ] && break
    sleep 0.05
  done
  SHARES=""
  [ -n "$child" ] && SHARES=$(loop_shares "$child" "$server")
  wait "$driver" || true
  RESULT=$(awk '/^Result:/ { print $2 }' "$out")
  rm -f "$out"
}
# One run of a reference loop, in seconds of elapsed time, as the program's result counts them.
run_loop() {
  "$build/bench/bench_plain_loop" --benchmark_filter="^$1\$" --benchmark_format=csv 2>/dev/null |
    awk -F, -v name="\"$1\"" '$1 == name { print $3 / 1000 }'
}
# The display path's share from SHARES: everything but the program thread.
display_share() { awk '{ printf "%.1f\n", $2 + $3 }' <<< "$1"; }
describe_shares() {
  if [ -z "$1" ]; then echo "(no sample)"; return; fi
  awk '{ printf "(program thread %.1f %%, rest of the program %.1f %%, X server %.1f %%)", $1, $2, $3 }' <<< "$1"
}

shown=() hidden=() pinned=() full=() plain=() register=()
shown_share=() pinned_share=() full_share=()
for i in $(seq 1 "$runs"); do
  run_sampled "$window_display" "$window_server" "$build/quorvane"
  shown+=("$RESULT") window_shares=$SHARES
  hidden+=("$(run_program "$build/bench/quorvane_no_display")")
  run_sampled "$pinned_display" "$pinned_server" "$build/quorvane" taskset -c 0
  pinned+=("$RESULT") one_core_shares=$SHARES
  run_sampled "$full_display" "$full_server" "$build/bench/quorvane_full_screen"
  full+=("$RESULT") full_shares=$SHARES
  plain+=("$(run_loop BM_PlainBenchmarkLoop)")
  register+=("$(run_loop BM_RegisterLoop)")
  [ -n "$window_shares" ] && shown_share+=("$(display_share "$window_shares")")
  [ -n "$one_core_shares" ] && pinned_share+=("$(display_share "$one_core_shares")")
  [ -n "$full_shares" ] && full_share+=("$(display_share "$full_shares")")
  echo "run $i: display on ${shown[-1]} s, display off ${hidden[-1]} s, one core ${pinned[-1]} s," \
    "full screen ${full[-1]} s, plain loop ${plain[-1]} s, register loop ${register[-1]} s"
  echo "  shares of a core during the loop: window $(describe_shares "$window_shares")," \
    "one core $(describe_shares "$one_core_shares"), full screen $(describe_shares "$full_shares")"
done
program=$(printf '%s\n' "${shown[@]}" | median)
no_display=$(printf '%s\n' "${hidden[@]}" | median)
one_core=$(printf '%s\n' "${pinned[@]}" | median)
full_screen=$(printf '%s\n' "${full[@]}" | median)
plain_median=$(printf '%s\n' "${plain[@]}" | median)
register_median=$(printf '%s\n' "${register[@]}" | median)
share_median() { if [ "$#" -eq 0 ]; then echo "n/a"; else printf '%s\n' "$@" | median; fi; }

echo "medians of $runs runs: program $program s, display off $no_display s, one core $one_core s," \
  "full screen $full_screen s, plain loop $plain_median s, register loop $register_median s"
awk -v p="$program" -v n="$no_display" -v o="$one_core" -v f="$full_screen" -v b="$plain_median" \
  -v r="$register_median" 'BEGIN {
  printf "ratio display on / display off: %.3f\n", p / n
  printf "ratio one core / two cores: %.3f\n", o / p
  printf "ratio full screen / window: %.3f\n", f / p
  printf "ratio program / plain loop: %.3f\n", p / b
  printf "ratio program / register loop: %.3f\n", p / r
}'
echo "display path during the loop, % of a core (medians):" \
  "window $(share_median "${shown_share[@]}")," \
  "one core $(share_median "${pinned_share[@]}")," \
  "full screen 1920x1080 $(share_median "${full_share[@]}")"

DISPLAY=$window_display "$build/bench/bench_startup" --benchmark_format=console 2>/dev/null | grep -E '^BM_'
