#!/usr/bin/env bash
# The commands that build share build/release: configured once, the same way, by whichever comes
# first, so that the next builds nothing the first built. Checked on a scratch project with the
# commands' own configure functions, then that no command configures a folder its own way.
set -euo pipefail
source_dir=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/qv_build_folder.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0
fail() {
  echo "build_folder: $*" >&2
  failures=$((failures + 1))
}

cd "$work"
cat >CMakeLists.txt <<'CMAKE'
cmake_minimum_required(VERSION 3.16)
project(scratch NONE)
CMAKE
source "$source_dir/tools/build_folder.sh"

# ---- One configuration ----------------------------------------------------------------------------
# A folder configured as the commands do it is left as it is by the next command.
configure_release
[[ -f build/release/configured-with ]] || fail "configure_release left no record of its arguments"
touch build/release/built-before
configure_release
[[ -e build/release/built-before ]] || fail "a folder configured the same way was made anew"
# The sanitizer builds' way of configuring (another folder, other arguments) is the same function.
configure build/other -DCMAKE_BUILD_TYPE=Debug
touch build/other/built-before
configure build/other -DCMAKE_BUILD_TYPE=Debug
[[ -e build/other/built-before ]] || fail "a second folder configured the same way was made anew"

# A folder configured by hand (no record) with the same build type is kept; with another, remade.
rm -rf build/release
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
touch build/release/built-before
configure_release
[[ -e build/release/built-before ]] || fail "a release folder configured by hand was made anew"
[[ $(<build/release/configured-with) == "${ReleaseArguments[*]}" ]] ||
  fail "a kept folder's record says '$(<build/release/configured-with)'"
rm -rf build/release
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
touch build/release/built-before
configure_release
[[ ! -e build/release/built-before ]] || fail "a Debug folder was kept as the release build"
grep -q '^CMAKE_BUILD_TYPE:[A-Z]*=Release$' build/release/CMakeCache.txt ||
  fail "the remade folder is not a release build"

# ---- One lock -------------------------------------------------------------------------------------
lock_build build/release
if flock --nonblock build/release.lock true; then
  fail "lock_build did not hold build/release.lock"
fi
unlock_build
flock --nonblock build/release.lock true || fail "unlock_build did not let the lock go"

# ---- Every command goes through them --------------------------------------------------------------
# Each command that builds configures through tools/build_folder.sh and runs CMake's configure step
# nowhere else.
for command in tools/run tools/test tools/compare tools/results bench/whole_program.sh; do
  file=$source_dir/$command
  grep -q 'source tools/build_folder.sh' "$file" || fail "$command does not use tools/build_folder.sh"
  if grep -nE '^[^#]*cmake[^#]*(-S|-B)[[:space:]]' "$file"; then
    fail "$command configures a build folder its own way"
  fi
  if grep -nE '^[^#]*(flock|[0-9]>[^&]*\.lock)' "$file"; then
    fail "$command takes a lock its own way"
  fi
done

if ((failures)); then
  exit 1
fi
echo "build_folder: every check passed"
