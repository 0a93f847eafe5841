#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmark need, when any is missing.
# The check is one query of the package database, so it costs nothing when all are there.
set -euo pipefail
packages=(
  g++ clang cmake ninja-build pkg-config
  freeglut3-dev libglew-dev libgl1-mesa-dev libglu1-mesa-dev libgl1-mesa-dri
  libx11-dev libxi-dev libxtst-dev libxext-dev libxres-dev
  libgtest-dev googletest libbenchmark-dev
  libpng-dev nlohmann-json3-dev
  xvfb xauth xfonts-base x11-utils openbox i3-wm twm picom faketime
  librsvg2-bin
)
declare -A installed=()
while read -r name status; do
  [[ "$status" == ii ]] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [[ -n "${installed[$p]:-}" ]] || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
