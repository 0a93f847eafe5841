# Sourced by scripts that need an X server nobody looks at (tools/run without a display,
# bench/whole_program.sh). start_private_x starts Xvfb, exports DISPLAY, and stops the server when
# the calling script exits (it sets the EXIT trap).
#
# What runs on the server gets a temporary folder of its own (TMPDIR), removed with the server: a
# driver killed outright leaves its files there, and they go when the server does.
#
# The server picks its own display number (-displayfd): it takes the first number whose lock it
# can create and says which once it accepts connections, so two scripts started together get two
# servers, and neither takes the other's socket for its own.

start_private_x() {
  local dir number=""
  PRIVATE_X_TMPDIR=$(mktemp -d "${TMPDIR:-/tmp}/qv_private_tmp.XXXXXX") || return 1
  dir=$(mktemp -d "${TMPDIR:-/tmp}/qv_private_x.XXXXXX") || { rm -rf "$PRIVATE_X_TMPDIR"; return 1; }
  mkfifo "$dir/display"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset 3>"$dir/display" >/dev/null 2>&1 &
  PRIVATE_X_SERVER=$!
  trap 'kill "$PRIVATE_X_SERVER" 2>/dev/null; wait "$PRIVATE_X_SERVER" 2>/dev/null || true; rm -rf "$PRIVATE_X_TMPDIR"' EXIT
  # One line with the number once the server is up; end of file if it could not start.
  read -r -t 30 number <"$dir/display" || true
  rm -rf "$dir"
  if ! [[ "$number" =~ ^[0-9]+$ ]]; then
    echo "$0: the private X server did not start" >&2
    return 1
  fi
  export DISPLAY=":$number"
  export TMPDIR=$PRIVATE_X_TMPDIR
}
