# Sourced by every command that builds (tools/run, tools/test, tools/compare, tools/results,
# bench/whole_program.sh): one way to configure a build folder, so that one command's folder serves
# the next, and one lock per folder, so that two commands never configure or build it at once.
# Run from the source tree's top.

# The release build's configuration: the folder the commands share, and its arguments.
ReleaseFolder=build/release
ReleaseArguments=(-DCMAKE_BUILD_TYPE=Release)

# configure DIR ARGS...: CMake once per folder and set of arguments, which it writes to
# DIR/configured-with; later runs leave it to Ninja, which re-runs CMake itself when a
# CMakeLists.txt or a globbed folder changes. A folder configured without that record (by hand, or
# by an older command) is kept when its cache holds every -DNAME=VALUE argument as given; any other
# is made anew, since CMake cannot switch a folder's compiler.
configure() {
  local dir=$1
  shift
  local wanted="$*" had=""
  if [[ -f $dir/build.ninja ]]; then
    if [[ -f $dir/configured-with ]]; then
      had=$(<"$dir/configured-with")
    elif cache_holds "$dir" "$@"; then
      had=$wanted
      printf '%s' "$wanted" >"$dir/configured-with"
    fi
  fi
  [[ $had == "$wanted" ]] && return 0
  rm -rf "$dir"
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  printf '%s' "$wanted" >"$dir/configured-with"
}

# cache_holds DIR ARGS...: whether DIR/CMakeCache.txt gives each -DNAME=VALUE argument's NAME that
# VALUE (any other kind of argument cannot be checked, and fails).
cache_holds() {
  local dir=$1 argument name value
  shift
  [[ -f $dir/CMakeCache.txt ]] || return 1
  for argument in "$@"; do
    [[ $argument == -D?*=* ]] || return 1
    name=${argument#-D}
    value=${name#*=}
    name=${name%%=*}
    name=${name%%:*}  # -DNAME:TYPE=VALUE
    [[ $(awk -v name="$name" 'index($0, name ":") == 1 { sub(/^[^=]*=/, ""); print; exit }'            "$dir/CMakeCache.txt") == "$value" ]] || return 1
  done
}

# lock_build DIR: waits for DIR's lock (DIR.lock, beside it) and holds it on descriptor 9 until
# unlock_build or the end of the shell. Processes started meanwhile inherit it: start nothing that
# outlives the build while holding it.
lock_build() {
  mkdir -p "$(dirname "$1")"
  exec 9>"$1.lock"
  flock 9
}
unlock_build() { exec 9>&-; }

# configure_release [DIR]: the release build's folder (build/release unless given) configured as
# every command configures it.
configure_release() { configure "${1:-$ReleaseFolder}" "${ReleaseArguments[@]}"; }
