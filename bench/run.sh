#!/usr/bin/env bash
# Runs every benchmark of bench/ in turn; each prints its own figures.
set -euo pipefail
cd "$(dirname "$0")"
for b in walk.sh lisp.sh family.sh gui.sh watch.sh latency.sh; do
  [ -x "$b" ] && { echo "== $b"; ./"$b" "$@"; }
done
