#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmark need, when any is missing.
# The check is one query of the package database, so it costs nothing when all are there.
set -euo pipefail
packages=(
  g++ clang libclang-rt-14-dev lld cmake ninja-build pkg-config
  freeglut3-dev libglew-dev libgl1-mesa-dev libglu1-mesa-dev libgl1-mesa-dri
  libx11-dev libxi-dev libxtst-dev libxext-dev libxres-dev libxrandr-dev libxcomposite-dev
  libgtest-dev googletest libbenchmark-dev
  libpng-dev nlohmann-json3-dev libsqlite3-dev libpq-dev postgresql
  xvfb xauth xfonts-base x11-utils openbox i3-wm twm awesome picom faketime
  librsvg2-bin iproute2 util-linux chromium python3-jsonschema
)
# One query for all of them (tools/test runs this every time): each line is "NAME STATUS".
missing=()
declare -A installed=()
while read -r name status; do
  if [[ $status == "install ok installed" ]]; then installed[${name%%:*}]=1; fi
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
for p in "${packages[@]}"; do
  [[ -n ${installed[$p]:-} ]] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
