#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests and the window need,
# when any of them is missing. Needs root (or sudo) only when it installs.
#   install-deps.sh           the Linux build, tests, fuzzing, window, benchmarks
#   install-deps.sh windows   the Windows cross build and Wine to test it
set -euo pipefail

linux_packages=(
  build-essential cmake make
  libgtest-dev libbenchmark-dev
  qt6-base-dev qt6-base-dev-tools libgl-dev
  clang-14 libclang-rt-14-dev
  xvfb xauth fonts-wqy-microhei
  hyperfine python3 time
)

# MinGW-w64 with POSIX threads (GCC 12, mingw-w64 10), Wine 8 (64-bit only,
# no recommends), GoogleTest's sources, zip for the package; a virtual display,
# a Chinese font and Python for the window's tests, icon check and screenshot.
windows_packages=(
  cmake make
  g++-mingw-w64-x86-64-posix mingw-w64-tools
  wine wine64 fonts-wine
  googletest zip util-linux
  xvfb xauth fonts-wqy-microhei python3
)

case "${1:-}" in
  "") packages=("${linux_packages[@]}") ;;
  windows) packages=("${windows_packages[@]}") ;;
  *) echo "usage: install-deps.sh [windows]" >&2; exit 2 ;;
esac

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
