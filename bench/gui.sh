#!/usr/bin/env bash
# Times the scan window's scan of the benchmark tree (Start pressed, until the
# scan is over) against vantrel-scan on the same warm tree, in alternating
# runs, and prints the ratio of the medians. The window runs under Xvfb when
# xvfb-run is installed, else on the offscreen platform. Goal: at most 1.3.
#
#   bench/gui.sh [--files N] [--seed S] [--runs R] [--platform xvfb|offscreen]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh

files=100000 seed=1 runs=7 platform=
args=("$@")
while [ $# -gt 0 ]; do
  case $1 in
    --files) files=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --platform) platform=$2; shift 2 ;;
    *) echo "usage: $0 [--files N] [--seed S] [--runs R] [--platform xvfb|offscreen]" >&2; exit 2 ;;
  esac
done
if [ -z "$platform" ]; then
  if command -v xvfb-run > /dev/null; then platform=xvfb; else platform=offscreen; fi
fi

# One X server for all the runs: the script runs itself again inside it.
if [ "$platform" = xvfb ] && [ -z "${VANTREL_IN_XVFB:-}" ]; then
  VANTREL_IN_XVFB=1 exec xvfb-run -a -s "-screen 0 1280x1024x24" "$0" "${args[@]}" --platform xvfb
fi
if [ "$platform" = offscreen ]; then export QT_QPA_PLATFORM=offscreen; fi

build=build-bench-gui
cmake -S . -B $build -DCMAKE_BUILD_TYPE=Release -DVANTREL_TESTS=OFF > /dev/null
cmake --build $build -j 2 --target vantrel-scan vantrel-gui-bench > /dev/null
scan=$build/src/cli/vantrel-scan
window=$build/bench/gui/vantrel-gui-bench

ensure_tree "$files" "$seed"

# Warm the caches; a scan of this tree must find nothing, or later runs would
# time a different tree.
warm_clean_tree "$scan" bench/out/gui-scan.log

# Milliseconds the window's scan takes (measured inside, from the click on
# Start until the handler returns: the program's start-up is not counted).
window_ms() { "$window" "$tree" 2> /dev/null | awk '{ printf "%d\n", $1 * 1000 }'; }

window_ms > /dev/null
scan_times=() window_times=()
for ((i = 0; i < runs; i++)); do
  scan_times+=("$(elapsed "$scan" "$tree")")
  window_times+=("$(window_ms)")
done
s=$(printf '%s\n' "${scan_times[@]}" | median)
w=$(printf '%s\n' "${window_times[@]}" | median)

echo "tree:          $tree ($(grep -c '^' bench/out/gui-scan.log) log lines per scan)"
echo "window ($platform): ${w} ms median of $runs (${window_times[*]})"
echo "vantrel-scan:  ${s} ms median of $runs (${scan_times[*]})"
awk -v w="$w" -v s="$s" 'BEGIN { printf "ratio:         %.2f (goal: at most 1.30)\n", w / s }'
