#!/usr/bin/env bash
# Takes docs/screenshot.png: the scan window after scanning the demo tree,
# drawn under Xvfb. Needs the packages of scripts/install-deps.sh.
#
#   scripts/screenshot.sh [BUILD_DIR]    (default: build)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}

cmake -S . -B "$build" > /dev/null
cmake --build "$build" -j 2 --target vantrel-gui-bench > /dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
scripts/make-demo-tree.sh "$work/CAD" > /dev/null
mkdir -p docs
xvfb-run -a -s "-screen 0 1280x1024x24" \
  "$build/bench/gui/vantrel-gui-bench" --grab docs/screenshot.png "$work/CAD" 2> /dev/null > /dev/null
echo "docs/screenshot.png"
