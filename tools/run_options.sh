# Sourced by tools/run: check_run_options refuses a bad option in one line on standard error before
# anything is installed or built, which on a fresh clone takes long. The driver checks the same
# rules again once it is built (tools/drive/options.cpp, parse_drive_options and check_writable);
# the end-to-end test of the driver runs both over one table of bad options and wants the same
# message from each.

# Prints "tools/run: MESSAGE" and fails.
run_option_error() {
  echo "tools/run: $1" >&2
  return 1
}

# The reason a file could not be written there, as the system words it; "" when it can.
run_path_problem() {
  local path=$1 folder
  [ "$path" = "-" ] && return 0
  if [ -d "$path" ]; then echo "Is a directory"; return 0; fi
  folder=$(dirname -- "$path")
  if [ ! -e "$folder" ]; then echo "No such file or directory"; return 0; fi
  if [ ! -d "$folder" ]; then echo "Not a directory"; return 0; fi
  if [ ! -w "$folder" ] || { [ -e "$path" ] && [ ! -w "$path" ]; }; then echo "Permission denied"; fi
  return 0
}

check_run_options() {
  local json="" picture="" argument name value problem
  while [ $# -gt 0 ]; do
    argument=$1
    shift
    case "$argument" in
      --) break ;;
      --tap|--check) continue ;;
      -*) ;;
      *) run_option_error "unexpected argument '$argument' (program arguments go after --)"; return ;;
    esac
    name=${argument%%=*}
    case "$name" in
      --runs|--json|--screenshot|--program) ;;
      *) run_option_error "unknown option '$argument'"; return ;;
    esac
    if [ "$name" != "$argument" ]; then
      value=${argument#*=}
    elif [ $# -gt 0 ]; then
      value=$1
      shift
    else
      run_option_error "$name needs a value"; return
    fi
    [ -n "$value" ] || { run_option_error "$name needs a value"; return; }
    case "$name" in
      --runs)
        if ! [[ "$value" =~ ^[0-9]{1,9}$ ]] || [ $((10#$value)) -lt 1 ]; then
          run_option_error "--runs needs a whole number from 1 to 999999999, not '$value'"; return
        fi ;;
      --json) json=$value ;;
      --screenshot) picture=$value ;;
    esac
  done
  if [ -n "$picture" ] && [[ "$picture" != ?*.png && "$picture" != ?*.PNG ]]; then
    run_option_error "--screenshot writes a PNG picture: its name must end in .png, not '$picture'"; return
  fi
  if [ -n "$picture" ] && [ -n "$json" ] && [ "$json" != "-" ] &&
     { [ "$(realpath -m -- "$json")" = "$(realpath -m -- "$picture")" ] || [ "$json" -ef "$picture" ]; }; then
    run_option_error "--json and --screenshot name the same file '$picture'"; return
  fi
  for value in "$json" "$picture"; do
    [ -n "$value" ] || continue
    problem=$(run_path_problem "$value")
    [ -z "$problem" ] || { run_option_error "cannot write '$value': $problem"; return; }
  done
}
