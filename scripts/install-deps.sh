#!/usr/bin/env bash
# Installs the Debian 12 packages the build, the tests, the window, the package
# and the checks need, when any of them is missing. Says nothing when all are
# installed. Needs root (or sudo) only when it installs.
#   install-deps.sh           the Linux build, tests, fuzzing, window, package,
#                             checks and benchmarks
#   install-deps.sh windows   the Windows cross build and Wine to test it
set -euo pipefail

linux_packages=(
  # build and tests; libsystemd for vantrel-scan --journal; the message
  # catalogue (gettext) and the locales that the language tests run under
  # (made below)
  build-essential cmake make libgtest-dev pkgconf libsystemd-dev gettext locales
  # the scan window and its tests
  qt6-base-dev qt6-base-dev-tools libgl-dev xvfb xauth fonts-wqy-microhei qt6-translations-l10n
  # fuzzing, the clang release build, the formatting check
  clang-14 libclang-rt-14-dev clang-format-14
  # the Debian package (CPack finds the libraries with dpkg-shlibdeps and the
  # programs with file) and the unprivileged test run (setpriv)
  dpkg-dev file util-linux
  # benchmarks (bench/latency.sh builds its slow FUSE file system with
  # libfuse3 and mounts it with fuse3's fusermount3)
  python3 time pkg-config libfuse3-dev fuse3
  # the systemd units' check (systemd-analyze), the fleet examples' checks
  # (jq, and ansible-playbook from ansible-core: Debian's ansible package adds
  # some 250 MB of collections the example does not use)
  systemd jq ansible-core
  # the manual pages' check (groff renders them, man picks one by locale)
  groff-base man-db
)

# MinGW-w64 with POSIX threads (GCC 12, mingw-w64 10), Wine 8 (64-bit only,
# no recommends), GoogleTest's sources, zip for the package; a virtual display,
# a Chinese font and Python for the window's tests, icon check and screenshot.
windows_packages=(
  cmake make gettext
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

sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"

# The locales the language tests run under: Chinese and English.
make_locales() {
  command -v locale-gen > /dev/null || return 0
  local wanted=() name
  for name in zh_CN en_US; do
    locale -a 2> /dev/null | grep -qix "$name.utf-\?8" || wanted+=("$name.UTF-8")
  done
  [ ${#wanted[@]} -eq 0 ] && return 0
  echo "Making the locales: ${wanted[*]}"
  for name in "${wanted[@]}"; do
    $sudo sed -i "s/^# *\($name UTF-8\)/\1/" /etc/locale.gen
    grep -qx "$name UTF-8" /etc/locale.gen || echo "$name UTF-8" | $sudo tee -a /etc/locale.gen > /dev/null
  done
  $sudo locale-gen > /dev/null
}

missing=()
for p in "${packages[@]}"; do
  if [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" != "install ok installed" ]; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
[ -z "${1:-}" ] && make_locales
exit 0
