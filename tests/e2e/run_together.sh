#!/usr/bin/env bash
# Started together without a display: four private X servers get four displays, each served by
# the server its own script started; two tools/run both finish, each on a server of its own, and
# both append their series to one results store.
# tools/run builds build/release, so this runs from that build folder only.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/qv_run_together.XXXXXX")
trap 'touch "$work/done"; wait; rm -rf "$work"' EXIT
fail() {
  echo "run_together: $*" >&2
  exit 1
}
unset DISPLAY

# ---- Private servers --------------------------------------------------------------------------
# Each script holds its server until told, so all four are up at once.
for i in 1 2 3 4; do
  (
    source "$source_dir/tools/private_x.sh"
    start_private_x
    echo "$DISPLAY $PRIVATE_X_SERVER" >"$work/x$i.tmp"
    mv "$work/x$i.tmp" "$work/x$i"
    while [ ! -e "$work/done" ]; do sleep 0.05; done
  ) 2>"$work/x$i.err" &
done
for i in 1 2 3 4; do
  for _ in $(seq 1 600); do
    [ -e "$work/x$i" ] && break
    sleep 0.05
  done
  [ -e "$work/x$i" ] || fail "private server $i did not start: $(cat "$work/x$i.err")"
done
displays=()
for i in 1 2 3 4; do
  read -r display pid <"$work/x$i"
  kill -0 "$pid" 2>/dev/null || fail "the server of script $i ($display, pid $pid) is not running"
  # The display is this server's: the process listening on its socket.
  listening=$(ss -xlp)
  grep -q "/tmp/.X11-unix/X${display#:} .*pid=$pid," <<<"$listening" ||
    fail "$display is not served by its script's server $pid: $(grep "/tmp/.X11-unix/X${display#:} " <<<"$listening")"
  displays+=("$display")
done
[ "$(printf '%s\n' "${displays[@]}" | sort -u | wc -l)" -eq 4 ] || fail "shared displays: ${displays[*]}"
touch "$work/done"
wait
rm -f "$work/done"

# ---- Two tools/run ----------------------------------------------------------------------------
for name in a b; do
  "$source_dir/tools/run" --runs 1 --json "$work/$name.json" --tag "together-$name" \
    --store "$work/store/results.sqlite" >"$work/$name.out" 2>"$work/$name.err" &
  eval "pid_$name=$!"
done
for name in a b; do
  eval "pid=\$pid_$name"
  wait "$pid" || fail "tools/run $name failed: $(tail -3 "$work/$name.err")"
  grep -q '^Result: ' "$work/$name.out" || fail "tools/run $name printed no result: $(cat "$work/$name.out")"
done
display_a=$(grep -o '"display": *"[^"]*"' "$work/a.json")
display_b=$(grep -o '"display": *"[^"]*"' "$work/b.json")
[ -n "$display_a" ] || fail "no display in the record"
[ "$display_a" != "$display_b" ] || fail "both runs on one display: $display_a"
# Both series in the one store they shared, each once.
listed=$("$source_dir/tools/results" --store "$work/store/results.sqlite" list --format csv) ||
  fail "the store cannot be listed"
tags=$(tail -n +2 <<<"$listed" | cut -d, -f5 | sort | tr '\n' ' ')
[ "$tags" = "together-a together-b " ] || fail "the store holds other series than the two: $listed"
echo "run_together: ${displays[*]}; tools/run on ${display_a#*: } and ${display_b#*: }"
