# Sourced by scripts that need an X server nobody looks at (tools/run without a display,
# bench/whole_program.sh). start_private_x starts Xvfb on the first free display number from :90,
# exports DISPLAY, and stops the server when the calling script exits (it sets the EXIT trap).
# Another user may take a number between the look and the start; the next number is tried then.

start_private_x() {
  local number=90 tries=0
  while [ "$tries" -lt 20 ]; do
    while [ -e "/tmp/.X11-unix/X$number" ] || [ -e "/tmp/.X$number-lock" ]; do
      number=$((number + 1))
    done
    Xvfb ":$number" -screen 0 1280x1024x24 -nolisten tcp -noreset >/dev/null 2>&1 &
    PRIVATE_X_SERVER=$!
    trap 'kill "$PRIVATE_X_SERVER" 2>/dev/null; wait "$PRIVATE_X_SERVER" 2>/dev/null || true' EXIT
    local waited
    for waited in $(seq 1 200); do
      if [ -e "/tmp/.X11-unix/X$number" ]; then
        export DISPLAY=":$number"
        return 0
      fi
      kill -0 "$PRIVATE_X_SERVER" 2>/dev/null || break
      sleep 0.05
    done
    kill "$PRIVATE_X_SERVER" 2>/dev/null || true
    wait "$PRIVATE_X_SERVER" 2>/dev/null || true
    number=$((number + 1))
    tries=$((tries + 1))
  done
  echo "$0: the private X server did not start" >&2
  return 1
}
