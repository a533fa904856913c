#!/usr/bin/env bash
# Runs the Windows test suites of a cross build under Wine through ctest:
#   windows-test.sh BUILD_DIR [CTEST_ARGUMENT...]
# Once as the calling user with the prefix BUILD_DIR/wine-prefix and, when the
# caller is root, once more as the unprivileged user $WINE_TEST_USER (nobody)
# with its own HOME and prefix in a temporary folder: as root, Wine opens
# read-only files for writing and so hides what a user sees. Each run keeps a
# wineserver alive for its duration and ends it afterwards.
set -euo pipefail
build=$(cd "${1:?usage: windows-test.sh BUILD_DIR [CTEST_ARGUMENT...]}" && pwd)
shift
here=$(cd "$(dirname "$0")" && pwd)
jobs=${JOBS:-2}
test_user=${WINE_TEST_USER:-nobody}
export LANG=C.UTF-8 WINEDEBUG=-all
unset DISPLAY WAYLAND_DISPLAY

user_home=""
server_prefix=""
server_user=()
stop_server() {
  if [ -n "$server_prefix" ]; then
    WINEPREFIX=$server_prefix "${server_user[@]}" wineserver -k 2> /dev/null || true
    server_prefix=""
  fi
}
cleanup() {
  stop_server
  if [ -n "$user_home" ]; then rm -rf "$user_home"; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# run_suites LABEL USER PREFIX [CTEST_ARGUMENT...]: USER empty for the calling user.
run_suites() {
  local label=$1 user=$2 prefix=$3
  shift 3
  server_user=()
  if [ -n "$user" ]; then
    server_user=(setpriv --reuid="$(id -u "$user")" --regid="$(id -g "$user")" --clear-groups --)
  fi
  echo "== Windows tests under Wine, $label (prefix $prefix)"
  # A server of an interrupted run would hold the prefix: end it first.
  server_prefix=$prefix
  stop_server
  server_prefix=$prefix
  # One server for the whole run; it forks and returns once its socket is up.
  # Then the prefix is made (the first time) and Wine's services started.
  WINEPREFIX=$prefix setsid "${server_user[@]}" wineserver -p 300 < /dev/null > /dev/null 2>&1
  WINEPREFIX=$prefix VANTREL_WINE_USER=$user "$here/wine-run.sh" --init
  local status=0
  # A test that fails is run once more: under load, Wine's client connection
  # to its server is sometimes reset ("recvmsg: Connection reset by peer"),
  # which fails a test that never ran. A real failure fails twice.
  (cd "$build" && WINEPREFIX=$prefix VANTREL_WINE_USER=$user \
     ctest --output-on-failure --repeat until-pass:2 -j "$jobs" "$@") || status=$?
  stop_server
  return $status
}

status=0
run_suites "as $(id -un)" "" "$build/wine-prefix" "$@" || status=$?

if [ "$(id -u)" -eq 0 ]; then
  user_home=$(mktemp -d /tmp/vantrel-wine-user.XXXXXX)
  chown "$test_user:" "$user_home"
  HOME=$user_home run_suites "as the unprivileged user $test_user" "$test_user" "$user_home/prefix" "$@" \
    || status=$?
fi
exit $status
