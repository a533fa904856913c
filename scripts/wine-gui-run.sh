#!/usr/bin/env bash
# Runs a Windows program that opens windows under Wine, on a virtual X display
# of its own (Wine cannot create a window without a display driver):
#   wine-gui-run.sh PREFIX PROGRAM.exe [ARGUMENT...]
# The prefix is $WINEPREFIX-gui when WINEPREFIX is set (so that a run as
# another user gets a prefix of its own), else PREFIX; it is kept apart from
# the console suites' prefix because a Wine server and its desktop process
# stay bound to the display they started on. When root runs this with
# VANTREL_WINE_USER set, Wine runs as that user (HOME and the prefix must be
# that user's). The server is ended after the run, and the program's exit
# status is passed on.
set -uo pipefail
[ $# -ge 2 ] || { echo "usage: wine-gui-run.sh PREFIX PROGRAM [ARGUMENT...]" >&2; exit 2; }
prefix=$1
shift
[ -n "${WINEPREFIX:-}" ] && prefix=$WINEPREFIX-gui

export WINEPREFIX=$prefix
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-"mscoree,mshtml="}  # no Mono or Gecko prompts
export LANG=${LANG:-C.UTF-8}

as_user=()
if [ -n "${VANTREL_WINE_USER:-}" ] && [ "$(id -u)" -eq 0 ]; then
  as_user=(setpriv --reuid="$(id -u "$VANTREL_WINE_USER")" --regid="$(id -g "$VANTREL_WINE_USER")"
           --clear-groups --)
fi

mkdir -p "$(dirname "$prefix")"
(
  flock 9
  if [ ! -f "$prefix/system.reg" ]; then
    DISPLAY= "${as_user[@]}" wineboot --init > /dev/null 2>&1
    status=$?
    "${as_user[@]}" wineserver -w
    if [ $status -ne 0 ] || [ ! -f "$prefix/system.reg" ]; then
      echo "wine-gui-run.sh: wineboot --init failed in $prefix (exit $status)" >&2
      exit 1
    fi
  fi
) 9> "$prefix.lock" || exit 1

# One run at a time per prefix: its server belongs to one display.
exec 9> "$prefix.run.lock"
flock 9
status=0
"${as_user[@]}" xvfb-run -a -s "-screen 0 1280x1024x24" wine "$@" || status=$?
"${as_user[@]}" wineserver -k 2> /dev/null || true
if [ $status -eq 53 ]; then
  echo "wine-gui-run.sh: $1 did not start under Wine (exit 53: a missing DLL, or not a Windows program)" >&2
fi
exit $status
