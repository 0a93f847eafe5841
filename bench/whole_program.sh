#!/usr/bin/env bash
# Whole-program benchmark: runs the real benchmark several times on a private X server (the keys
# pressed by qv_drive) and reports the median result, next to
# - the same program with the display refresh off until its end (quorvane_no_display): the ratio
#   says what the display costs the program thread;
# - the plain loop that makes the same draws and cell writes with no runtime, built with the same
#   flags and run in the same session: the ratio is the runtime's cost over the bare work.
# The two programs run alternately, so a drift of the machine's speed touches both alike.
#
#   bench/whole_program.sh [runs]   (default 5; the release build in build/release, or $QV_BUILD)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
build=${QV_BUILD:-build/release}
cmake --build "$build" --target quorvane quorvane_no_display qv_drive bench_plain_loop >/dev/null

source tools/private_x.sh
start_private_x

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

run_once() {
  "$build/tools/qv_drive" --tap "$1" | awk '/^Result:/ { print $2 }'
}
shown=()
hidden=()
for i in $(seq 1 "$runs"); do
  shown+=("$(run_once "$build/quorvane")")
  hidden+=("$(run_once "$build/bench/quorvane_no_display")")
  echo "run $i: display on ${shown[-1]} s, display off ${hidden[-1]} s"
done
program=$(printf '%s\n' "${shown[@]}" | median)
no_display=$(printf '%s\n' "${hidden[@]}" | median)

plain=$("$build/bench/bench_plain_loop" --benchmark_repetitions="$runs" --benchmark_format=csv 2>/dev/null |
  awk -F, '/_median"/ { print $3 / 1000 }')
echo "program median: $program s, display off: $no_display s, plain loop: $plain s ($runs runs each)"
awk -v p="$program" -v n="$no_display" -v b="$plain" 'BEGIN {
  printf "ratio display on / display off: %.3f\n", p / n
  printf "ratio program / plain loop: %.2f\n", p / b
}'
