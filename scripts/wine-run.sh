#!/usr/bin/env bash
# Runs a Windows program under Wine, for ctest (the cross build's emulator) and
# for the Windows make targets:
#   wine-run.sh [--default-prefix DIR] PROGRAM.exe [ARGUMENT...]
#   wine-run.sh [--default-prefix DIR] --init
# Quiet (WINEDEBUG=-all) and headless. The prefix is $WINEPREFIX or, when that
# is unset, DIR; it is created on first use (wineboot --init, once, under a
# lock). --init prepares the prefix and starts Wine's own services (wineboot)
# with no output attached: the first Wine program of a server starts them, and
# they would keep that program's output open, so that ctest would wait on it
# for as long as the server lives. Run --init once after starting a server and
# before ctest (scripts/windows-test.sh does). When root runs this with
# VANTREL_WINE_USER set, Wine runs as that user (HOME and the prefix must be
# that user's). The program's exit status is passed on; 53, which is all Wine
# says when a DLL is missing or the program cannot start, gets a line on
# standard error.
set -uo pipefail

default_prefix=""
if [ "${1:-}" = "--default-prefix" ]; then
  default_prefix=$2
  shift 2
fi
[ $# -ge 1 ] || { echo "usage: wine-run.sh [--default-prefix DIR] (--init | PROGRAM [ARGUMENT...])" >&2; exit 2; }

export WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-${default_prefix:-$PWD/wine-prefix}}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml="}  # no Mono or Gecko prompts
export LANG=${LANG:-C.UTF-8}
unset DISPLAY WAYLAND_DISPLAY

as_user=()
if [ -n "${VANTREL_WINE_USER:-}" ] && [ "$(id -u)" -eq 0 ]; then
  as_user=(setpriv --reuid="$(id -u "$VANTREL_WINE_USER")" --regid="$(id -g "$VANTREL_WINE_USER")"
           --clear-groups --)
fi

if [ ! -f "$WINEPREFIX.ready" ]; then
  (
    flock 9
    if [ ! -f "$WINEPREFIX.ready" ]; then
      "${as_user[@]}" wineboot --init > /dev/null 2>&1
      status=$?
      if [ $status -ne 0 ]; then
        echo "wine-run.sh: wineboot --init failed in $WINEPREFIX (exit $status)" >&2
        exit 1
      fi
      touch "$WINEPREFIX.ready"
    fi
  ) 9>> "$WINEPREFIX.lock" || exit 1
fi
if [ "$1" = "--init" ]; then
  "${as_user[@]}" wineboot < /dev/null > /dev/null 2>&1
  exit
fi

"${as_user[@]}" wine "$@"
status=$?
if [ $status -eq 53 ]; then
  echo "wine-run.sh: $1 did not start under Wine (exit 53: a missing DLL, or not a Windows program)" >&2
fi
exit $status
