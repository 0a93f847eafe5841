#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the benchmark need, when any is missing.
set -euo pipefail
packages=(
  g++ clang cmake ninja-build pkg-config
  freeglut3-dev libglew-dev libgl1-mesa-dev libglu1-mesa-dev libgl1-mesa-dri
  libx11-dev libxi-dev libxtst-dev libxext-dev
  libgtest-dev googletest libbenchmark-dev
  libpng-dev nlohmann-json3-dev
  xvfb xauth xfonts-base x11-utils openbox i3-wm twm
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
