#!/usr/bin/env bash
# Whole-program benchmark: runs the real benchmark several times on a private X server (the keys
# pressed by qv_drive) and reports the median result, next to the median of the plain loop that
# makes the same draws and cell writes with no runtime, built with the same flags and run in the
# same session. The ratio of the two medians is the runtime's cost over the bare work.
#
#   bench/whole_program.sh [runs]        (default 5; needs a release build in build/release)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
build=build/release
cmake --build "$build" --target quorvane qv_drive bench_plain_loop >/dev/null

number=90
while [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ]; do number=$((number + 1)); done
Xvfb ":$number" -screen 0 1280x1024x24 -nolisten tcp -noreset >/dev/null 2>&1 &
server=$!
trap 'kill "$server" 2>/dev/null; wait "$server" 2>/dev/null || true' EXIT
for _ in $(seq 1 200); do [ -e "/tmp/.X11-unix/X$number" ] && break; sleep 0.05; done

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

results=()
for i in $(seq 1 "$runs"); do
  line=$(DISPLAY=":$number" "$build/tools/qv_drive" "$build/quorvane" | grep '^Result:')
  value=$(echo "$line" | awk '{ print $2 }')
  echo "run $i: $value s"
  results+=("$value")
done
program=$(printf '%s\n' "${results[@]}" | median)

plain=$("$build/bench/bench_plain_loop" --benchmark_repetitions="$runs" --benchmark_format=csv 2>/dev/null |
  awk -F, '/_median"/ { print $3 / 1000 }')
echo "program median: $program s over $runs runs"
echo "plain loop median: $plain s"
awk -v p="$program" -v b="$plain" 'BEGIN { printf "ratio program / plain loop: %.2f\n", p / b }'
