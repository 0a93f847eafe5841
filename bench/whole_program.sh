#!/usr/bin/env bash
# Whole-program benchmark: runs the real benchmark several times on a private X server (the keys
# pressed by qv_drive) and reports the median result, next to
# - the same program with the display refresh off until its end (quorvane_no_display): the ratio
#   says what the display costs the program thread;
# - the plain loop that makes the same draws and cell writes with no runtime, and the register
#   loop, the fastest straightforward form of the same work (bench/plain_loop.cpp), both built
#   with the same flags: the ratios are the runtime's cost over the bare work.
# All four run in turn in every round, so a drift of the machine's speed touches them alike.
# Last, the start-up: exec to the title on screen, and the idle load at the title and at the
# final prompt (bench/startup.cpp).
#
#   bench/whole_program.sh [runs]   (default 5; the release build in build/release, or $QV_BUILD)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
build=${QV_BUILD:-build/release}
[ -f "$build/build.ninja" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" --target quorvane quorvane_no_display quorvane_short qv_drive \
  bench_plain_loop bench_startup >/dev/null

source tools/private_x.sh
start_private_x

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

run_program() {
  "$build/tools/qv_drive" --tap "$1" | awk '/^Result:/ { print $2 }'
}
# One run of a reference loop, in seconds of elapsed time, as the program's result counts them.
run_loop() {
  "$build/bench/bench_plain_loop" --benchmark_filter="^$1\$" --benchmark_format=csv 2>/dev/null |
    awk -F, -v name="\"$1\"" '$1 == name { print $3 / 1000 }'
}
shown=()
hidden=()
plain=()
register=()
for i in $(seq 1 "$runs"); do
  shown+=("$(run_program "$build/quorvane")")
  hidden+=("$(run_program "$build/bench/quorvane_no_display")")
  plain+=("$(run_loop BM_PlainBenchmarkLoop)")
  register+=("$(run_loop BM_RegisterLoop)")
  echo "run $i: display on ${shown[-1]} s, display off ${hidden[-1]} s," \
    "plain loop ${plain[-1]} s, register loop ${register[-1]} s"
done
program=$(printf '%s\n' "${shown[@]}" | median)
no_display=$(printf '%s\n' "${hidden[@]}" | median)
plain_median=$(printf '%s\n' "${plain[@]}" | median)
register_median=$(printf '%s\n' "${register[@]}" | median)

echo "medians of $runs runs: program $program s, display off $no_display s," \
  "plain loop $plain_median s, register loop $register_median s"
awk -v p="$program" -v n="$no_display" -v b="$plain_median" -v r="$register_median" 'BEGIN {
  printf "ratio display on / display off: %.3f\n", p / n
  printf "ratio program / plain loop: %.3f\n", p / b
  printf "ratio program / register loop: %.3f\n", p / r
}'

"$build/bench/bench_startup" --benchmark_format=console 2>/dev/null | grep -E '^BM_'
