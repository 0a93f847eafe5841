# Sourced by bench/whole_program.sh: per-thread processor time of a running program, from the
# nanoseconds on the processor that /proc/PID/task/TID/schedstat counts (the tick counts of
# /proc/.../stat are too coarse and, on virtual machines, unreliable).
#
# loop_shares PROGRAM_PID SERVER_PID waits until the program's busiest thread runs most of the
# time (the benchmark's loop has started), then samples SHARE_SECONDS (default 2) and prints three
# shares of one core in per cent: the busiest thread (the program thread), every other thread of
# the program (the display path: main thread, refresh, GL driver threads), and the X server.
# It prints nothing when the program ends before its loop was seen.

# "TID NANOSECONDS" for every thread of PID, one a line.
thread_times() {
  local task
  for task in /proc/"$1"/task/*; do
    [ -r "$task/schedstat" ] || continue
    read -r ns _ < "$task/schedstat" 2>/dev/null || continue
    echo "${task##*/} $ns"
  done
}

# The processor nanoseconds of every thread of PID together.
process_time() {
  thread_times "$1" | awk '{ s += $2 } END { printf "%.0f\n", s }'
}

# Reads two samples of thread_times (files) and the elapsed nanoseconds; prints the busiest
# thread's time and the others' together.
split_busiest() {
  awk 'FNR == NR { before[$1] = $2; next }
       ($1 in before) { d = $2 - before[$1]; total += d; if (d > top) top = d }
       END { printf "%.0f %.0f\n", top, total - top }' "$1" "$2"
}

now_ns() { date +%s%N; }

loop_shares() {
  local pid=$1 server=$2 seconds=${SHARE_SECONDS:-2}
  local dir
  dir=$(mktemp -d)
  local waited=0 busy=0
  # The loop has started when the busiest thread ran more than a quarter of two half-second
  # windows in a row; at the title screen the whole process takes a few per cent, and on a busy
  # machine the program thread may get well under a whole core.
  while [ "$waited" -lt 600 ] && kill -0 "$pid" 2>/dev/null; do
    thread_times "$pid" > "$dir/a"
    local t0
    t0=$(now_ns)
    sleep 0.5
    thread_times "$pid" > "$dir/b"
    local t1 top
    t1=$(now_ns)
    read -r top _ < <(split_busiest "$dir/a" "$dir/b")
    if awk -v t="$top" -v e="$((t1 - t0))" 'BEGIN { exit !(t > 0.25 * e) }'; then
      busy=$((busy + 1))
      [ "$busy" -ge 2 ] && break
    else
      busy=0
    fi
    waited=$((waited + 1))
  done
  if [ "$busy" -lt 2 ]; then
    rm -rf "$dir"
    return 0
  fi
  thread_times "$pid" > "$dir/a"
  local s0 t0
  s0=$(process_time "$server")
  t0=$(now_ns)
  sleep "$seconds"
  thread_times "$pid" > "$dir/b"
  local s1 t1
  s1=$(process_time "$server")
  t1=$(now_ns)
  # A sample cut short by the program's end is no sample.
  if kill -0 "$pid" 2>/dev/null; then
    split_busiest "$dir/a" "$dir/b" | awk -v e="$((t1 - t0))" -v s="$((s1 - s0))" \
      '{ printf "%.1f %.1f %.1f\n", 100 * $1 / e, 100 * $2 / e, 100 * s / e }'
  fi
  rm -rf "$dir"
}
