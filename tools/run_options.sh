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

# Whether $1 names a file two paths share ("" paths never do).
run_same_file() {
  [ -n "$1" ] && [ -n "$2" ] && [ "$1" != "-" ] &&
    { [ "$(realpath -m -- "$1")" = "$(realpath -m -- "$2")" ] || [ "$1" -ef "$2" ]; }
}

# The options, one case each in the order the driver takes them; a new option is one more case
# (and its name in the list of options with a value).
check_run_options() {
  local json="" json_versus="" picture="" csv="" versus="" runs=1 until="" until_text="" regression=""
  local argument name value problem a b
  while [ $# -gt 0 ]; do
    argument=$1
    shift
    case "$argument" in
      --) break ;;
      --tap|--check|--fail-on-noise|--no-store) continue ;;
      --fail-on-regression) regression=1; continue ;;
      -*) ;;
      *) run_option_error "unexpected argument '$argument' (program arguments go after --)"; return ;;
    esac
    name=${argument%%=*}
    case "$name" in
      --runs|--json|--json-versus|--screenshot|--csv|--program|--versus|--warmup|--until-decided|--threshold|--store|--tag) ;;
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
        fi
        runs=$((10#$value)) ;;
      --json) json=$value ;;
      --json-versus)
        [ "$value" != "-" ] || { run_option_error "--json-versus needs a file: only --json can go to standard output"; return; }
        json_versus=$value ;;
      --screenshot) picture=$value ;;
      --csv)
        [ "$value" != "-" ] || { run_option_error "--csv needs a file: only --json can go to standard output"; return; }
        csv=$value ;;
      --versus)
        if [ ! -e "$value" ]; then
          run_option_error "--versus: cannot run '$value': No such file or directory"; return
        elif [ ! -f "$value" ] || [ ! -x "$value" ]; then
          run_option_error "--versus: cannot run '$value': not an executable file"; return
        fi
        versus=$value ;;
      --warmup)
        [[ "$value" =~ ^[0-9]{1,9}$ ]] ||
          { run_option_error "--warmup needs a whole number from 0 to 999999999, not '$value'"; return; } ;;
      --until-decided)
        if ! [[ "$value" =~ ^[0-9]{1,9}$ ]] || [ $((10#$value)) -lt 1 ]; then
          run_option_error "--until-decided needs a whole number from 1 to 999999999, not '$value'"; return
        fi
        until=$((10#$value))
        until_text=$value ;;
      --threshold)
        if ! [[ "$value" =~ ^([0-9]+\.?[0-9]*|\.[0-9]+)$ ]] || ! awk -v v="$value" 'BEGIN { exit !(v + 0 <= 100) }'; then
          run_option_error "--threshold needs a number from 0 to 100, not '$value'"; return
        fi ;;
      --tag)
        if [[ "$value" == *[[:cntrl:]]* ]]; then
          run_option_error "--tag needs a name without control characters"; return
        fi ;;
    esac
  done
  if [ -z "$versus" ]; then
    [ -z "$json_versus" ] || { run_option_error "--json-versus needs --versus"; return; }
    [ -z "$until" ] || { run_option_error "--until-decided needs --versus"; return; }
    [ -z "$regression" ] || { run_option_error "--fail-on-regression needs --versus"; return; }
  fi
  if [ -n "$until" ] && [ "$until" -lt "$runs" ]; then
    run_option_error "--until-decided needs at least as many runs as --runs ($runs), not '$until_text'"; return
  fi
  if [ -n "$versus" ] && [ -n "$json" ] && [ -z "$json_versus" ]; then
    [ "$json" != "-" ] || { run_option_error "--json - with --versus needs --json-versus FILE for the second record"; return; }
    # The second record beside the first: "-versus" before the name's extension.
    local base=${json##*/}
    if [[ "$base" == ?*.* ]]; then json_versus="${json%.*}-versus.${json##*.}"; else json_versus="$json-versus"; fi
  fi
  if [ -n "$picture" ] && [[ "$picture" != ?*.png && "$picture" != ?*.PNG ]]; then
    run_option_error "--screenshot writes a PNG picture: its name must end in .png, not '$picture'"; return
  fi
  local -a names=(--json --json-versus --screenshot --csv) paths=("$json" "$json_versus" "$picture" "$csv")
  for a in 0 1 2 3; do
    for ((b = a + 1; b < 4; ++b)); do
      if run_same_file "${paths[a]}" "${paths[b]}"; then
        run_option_error "${names[a]} and ${names[b]} name the same file '${paths[b]}'"; return
      fi
    done
  done
  for value in "$json" "$json_versus" "$picture" "$csv"; do
    [ -n "$value" ] || continue
    problem=$(run_path_problem "$value")
    [ -z "$problem" ] || { run_option_error "cannot write '$value': $problem"; return; }
  done
}
