#!/usr/bin/env bash
# Times a vantrel-scan run against find's walk of the same tree (one stat per
# file: the floor of a walk that knows each file's size and owner), in
# alternating runs, and prints the ratio of the medians and the scanner's peak
# memory. Warm (cache filled): goal a ratio of at most 1.0, with the processor
# times' ratio beside it, and the walk alone (the same tree with the files the
# checks read renamed out of their reach) against find. Cold (caches
# dropped before every run; needs root, skipped otherwise): goal at most 0.6,
# with the sequential walk (-j 1) and the same find as 8 processes (what the
# disk gives to many requests at once) timed beside it.
#
# Deep trees: 10,000 files spread over one chain of 2,000 and of 4,000
# folders (paths of about 18,000 and 36,000 bytes), warm, against the same
# find: goal a ratio of at most 1.5 and under 16 MB at every depth.
#
#   bench/walk.sh [--files N] [--seed S] [--runs R] [--deep-only]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh

files=100000 seed=1 runs=7 deep_only=0
while [ $# -gt 0 ]; do
  case $1 in
    --files) files=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --deep-only) deep_only=1; shift ;;
    *) echo "usage: $0 [--files N] [--seed S] [--runs R] [--deep-only]" >&2; exit 2 ;;
  esac
done

build=build-bench
cmake -S . -B $build -DCMAKE_BUILD_TYPE=Release -DVANTREL_GUI=OFF -DVANTREL_TESTS=OFF > /dev/null
cmake --build $build -j 2 --target vantrel-scan > /dev/null
# VANTREL_SCAN times another build (an earlier one, to compare) instead.
scan=${VANTREL_SCAN:-$build/src/cli/vantrel-scan}

# Peak resident memory of one run, in KiB.
peak_kib() { /usr/bin/time -f %M "$@" 2>&1 > /dev/null | tail -1; }

for depth in 2000 4000; do
  ensure_tree 10000 "$seed" "$depth"
  find "$tree" -type f -printf '%U %s\n' > /dev/null
  warm_clean_tree "$scan" bench/out/walk-deep.log
  deep_scan=() deep_find=() deep_peak=()
  for ((i = 0; i < runs; i++)); do
    deep_scan+=("$(elapsed "$scan" -q "$tree")")
    deep_find+=("$(elapsed find "$tree" -type f -printf '%U %s\n')")
    deep_peak+=("$(peak_kib "$scan" -q "$tree")")
  done
  ds=$(printf '%s\n' "${deep_scan[@]}" | median)
  df=$(printf '%s\n' "${deep_find[@]}" | median)
  dp=$(printf '%s\n' "${deep_peak[@]}" | sort -n | tail -1)
  fp=$(peak_kib find "$tree" -type f -printf '%U %s\n')
  echo "deep $depth:     vantrel-scan ${ds} ms, find ${df} ms, medians of $runs (${deep_scan[*]}; ${deep_find[*]})"
  awk -v s="$ds" -v f="$df" -v p="$dp" -v q="$fp" 'BEGIN {
    printf "deep ratio:    %.2f (goal: at most 1.50); peak %.1f MB (goal: under 16; find %.1f MB)\n",
      s / f, p / 1024, q / 1024 }'
done
[ "$deep_only" = 0 ] || exit 0

ensure_tree "$files" "$seed"

# Warm the caches; a scan of this tree must find nothing, or later runs would
# time a different tree.
find "$tree" -type f -printf '%U %s\n' > /dev/null
warm_clean_tree "$scan" bench/out/walk-scan.log


# Milliseconds of wall clock and of processor time (user + system) one command
# takes, its output dropped. On a busy machine the wall clock also counts the
# waits for a processor; the processor time does not.
wall_and_cpu() {
  local TIMEFORMAT='%3R %3U %3S' t
  t=$({ time "$@" > /dev/null 2>&1; } 2>&1)
  awk -v t="$t" 'BEGIN { split(t, f, " "); printf "%d %d\n", f[1] * 1000, (f[2] + f[3]) * 1000 }'
}

scan_times=() find_times=() scan_cpu=() find_cpu=()
for ((i = 0; i < runs; i++)); do
  read -r wall cpu < <(wall_and_cpu "$scan" -q "$tree")
  scan_times+=("$wall") scan_cpu+=("$cpu")
  read -r wall cpu < <(wall_and_cpu find "$tree" -type f -printf '%U %s\n')
  find_times+=("$wall") find_cpu+=("$cpu")
done
scan_ms=$(printf '%s\n' "${scan_times[@]}" | median)
find_ms=$(printf '%s\n' "${find_times[@]}" | median)
scan_cpu_ms=$(printf '%s\n' "${scan_cpu[@]}" | median)
find_cpu_ms=$(printf '%s\n' "${find_cpu[@]}" | median)
peak_kb=$(peak_kib "$scan" -q "$tree")

echo "tree:          $tree ($(grep -c '^' bench/out/walk-scan.log) log lines per scan)"
echo "vantrel-scan:  ${scan_ms} ms median of $runs (${scan_times[*]})"
echo "find:          ${find_ms} ms median of $runs (${find_times[*]})"
awk -v s="$scan_ms" -v f="$find_ms" 'BEGIN { printf "ratio:         %.2f (goal: at most 1.00)\n", s / f }'
echo "processor time: vantrel-scan ${scan_cpu_ms} ms, find ${find_cpu_ms} ms, medians of $runs (${scan_cpu[*]}; ${find_cpu[*]})"
awk -v s="$scan_cpu_ms" -v f="$find_cpu_ms" 'BEGIN { printf "processor time ratio: %.2f\n", s / f }'
echo "peak memory:   ${peak_kb} KiB (vantrel-scan)"

# The walk alone: a copy of the tree with every file a check reads renamed
# out of the checks' reach, so that only the walk, the owner lookup and the
# choice by name are timed against find. The difference from the ratio above
# is the checks' own reading (the sources read whole, the candidates hashed).
unread=$tree-unread
if [ ! -e "$unread.done" ]; then
  rm -rf "$unread"
  cp -a "$tree" "$unread"
  find "$unread" -type f \( -iname '*.lsp' -o -iname '*.mnl' -o -iname '*.fas' -o -iname '*.vlx' \
    -o -iname '*.shx' -o -iname '*.gif' -o -iname '*.tmp' \) -exec sh -c 'for f; do mv "$f" "$f.unread"; done' sh {} +
  touch "$unread.done"
fi
find "$unread" -type f -printf '%U %s\n' > /dev/null
walk_cpu=() walk_find_cpu=()
for ((i = 0; i < runs; i++)); do
  read -r _ cpu < <(wall_and_cpu "$scan" -q "$unread")
  walk_cpu+=("$cpu")
  read -r _ cpu < <(wall_and_cpu find "$unread" -type f -printf '%U %s\n')
  walk_find_cpu+=("$cpu")
done
awk -v s="$(printf '%s\n' "${walk_cpu[@]}" | median)" -v f="$(printf '%s\n' "${walk_find_cpu[@]}" | median)" \
  'BEGIN { printf "walk alone:    processor time ratio %.2f (no file read by a check; vantrel-scan %d ms, find %d ms)\n", s / f, s, f }'

# Cold: every run starts from empty caches, as a first scan of a drive does.
if [ "$(id -u)" != 0 ] || [ ! -w /proc/sys/vm/drop_caches ]; then
  echo "cold:          skipped (dropping the caches needs root: sync; echo 3 > /proc/sys/vm/drop_caches)"
  exit 0
fi
cold() {
  sync
  echo 3 > /proc/sys/vm/drop_caches
  elapsed "$@"
}
cold_scan=() cold_seq=() cold_find=() cold_par=()
for ((i = 0; i < runs; i++)); do
  cold_find+=("$(cold find "$tree" -type f -printf '%U %s\n')")
  cold_scan+=("$(cold "$scan" -q "$tree")")
  cold_seq+=("$(cold "$scan" -q -j 1 "$tree")")
  cold_par+=("$(cold parallel_find "$tree")")
done
cs=$(printf '%s\n' "${cold_scan[@]}" | median)
cq=$(printf '%s\n' "${cold_seq[@]}" | median)
cf=$(printf '%s\n' "${cold_find[@]}" | median)
cp=$(printf '%s\n' "${cold_par[@]}" | median)
echo "cold vantrel-scan:      ${cs} ms median of $runs (${cold_scan[*]})"
echo "cold vantrel-scan -j 1: ${cq} ms median of $runs (${cold_seq[*]})"
echo "cold find:              ${cf} ms median of $runs (${cold_find[*]})"
echo "cold find, 8 processes: ${cp} ms median of $runs (${cold_par[*]})"
awk -v s="$cs" -v q="$cq" -v f="$cf" -v p="$cp" \
  'BEGIN { printf "cold ratio:    %.2f (goal: at most 0.60); -j 1: %.2f; 8 finds: %.2f\n", s / f, q / f, p / f }'
