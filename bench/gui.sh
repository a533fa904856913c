#!/usr/bin/env bash
# Times the scan window's scan of the benchmark tree (Start pressed, until the
# scan is over) against vantrel-scan on the same warm tree, in alternating
# runs, and prints the ratio of the medians. The window runs under Xvfb when
# xvfb-run is installed, else on the offscreen platform. Goal: at most 1.5.
#
#   bench/gui.sh [--files N] [--seed S] [--runs R] [--platform xvfb|offscreen]
set -euo pipefail
cd "$(dirname "$0")/.."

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

# The tree is built once per size and seed and kept for later runs.
tree=bench/out/tree-$files-$seed
if [ ! -e "$tree.done" ]; then
  rm -rf "$tree"
  mkdir -p bench/out
  python3 bench/gen_tree.py "$tree" --files "$files" --seed "$seed"
  touch "$tree.done"
fi

# Warm the caches; a scan of this tree must find nothing, or later runs would
# time a different tree.
if ! "$scan" "$tree" > bench/out/gui-scan.log; then
  echo "vantrel-scan changed the tree or failed (see bench/out/gui-scan.log)" >&2
  exit 1
fi

# Milliseconds vantrel-scan takes, its output dropped.
scan_ms() {
  local start end
  start=$(date +%s%N)
  "$scan" "$tree" > /dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}
# Milliseconds the window's scan takes (measured inside, from the click on
# Start until the handler returns: the program's start-up is not counted).
window_ms() { "$window" "$tree" 2> /dev/null | awk '{ printf "%d\n", $1 * 1000 }'; }
median() { sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

window_ms > /dev/null
scan_times=() window_times=()
for ((i = 0; i < runs; i++)); do
  scan_times+=("$(scan_ms)")
  window_times+=("$(window_ms)")
done
s=$(printf '%s\n' "${scan_times[@]}" | median)
w=$(printf '%s\n' "${window_times[@]}" | median)

echo "tree:          $tree ($(grep -c '^' bench/out/gui-scan.log) log lines per scan)"
echo "window ($platform): ${w} ms median of $runs (${window_times[*]})"
echo "vantrel-scan:  ${s} ms median of $runs (${scan_times[*]})"
awk -v w="$w" -v s="$s" 'BEGIN { printf "ratio:         %.2f (goal: at most 1.50)\n", w / s }'
