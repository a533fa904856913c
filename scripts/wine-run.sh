#!/usr/bin/env bash
# Runs a Windows program under Wine for ctest (the cross build's emulator) and
# for the Windows make targets:
#   wine-run.sh [--default-prefix DIR] PROGRAM.exe [ARGUMENT...]
# Quiet (WINEDEBUG=-all), headless, with the prefix $WINEPREFIX or, when unset,
# DIR; the prefix is created on first use (wineboot --init, once, under a lock).
# The program's exit status is passed on; 53, which is all Wine says when a DLL
# is missing or the program cannot start, gets a line on standard error.
set -uo pipefail

default_prefix=""
if [ "${1:-}" = "--default-prefix" ]; then
  default_prefix=$2
  shift 2
fi
[ $# -ge 1 ] || { echo "usage: wine-run.sh [--default-prefix DIR] PROGRAM [ARGUMENT...]" >&2; exit 2; }

export WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-${default_prefix:-$PWD/wine-prefix}}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml="}  # no Mono or Gecko prompts
export LANG=${LANG:-C.UTF-8}
unset DISPLAY WAYLAND_DISPLAY

mkdir -p "$(dirname "$WINEPREFIX")"
(
  flock 9
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    wineboot --init > /dev/null 2>&1
    status=$?
    # wineboot returns before the registry is written; wait for the server.
    wineserver -w
    if [ $status -ne 0 ] || [ ! -f "$WINEPREFIX/system.reg" ]; then
      echo "wine-run.sh: wineboot --init failed in $WINEPREFIX (exit $status)" >&2
      exit 1
    fi
  fi
) 9> "$WINEPREFIX.lock" || exit 1

wine "$@"
status=$?
if [ $status -eq 53 ]; then
  echo "wine-run.sh: $1 did not start under Wine (exit 53: a missing DLL, or not a Windows program)" >&2
fi
exit $status
