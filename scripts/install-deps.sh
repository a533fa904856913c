#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the window need,
# when any of them is missing. Needs root (or sudo) only when it installs.
set -euo pipefail

packages=(
  build-essential cmake make
  libgtest-dev libbenchmark-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev
  clang-14 libclang-rt-14-dev
  xvfb xauth fonts-wqy-microhei
  hyperfine python3 time
)

missing=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
