#!/usr/bin/env bash
# The LISP reading pass against `wc -l`: a 200 MB clean LISP source with CR LF
# line ends, the same with LF line ends, and a 1 GiB file of one line, each
# alone in a folder, scanned by vantrel-scan (the file is clean, so nothing
# changes) and counted by wc -l in the same run. Each command is timed as a
# user waits for it, from its start to its exit, in pairs that take turns
# at going first, the file in the page cache for both. Prints the median of
# the pairs' time ratios (and their mean), the ratio of the processor times
# beside it (on a busy machine the wall clock also counts waiting for a
# processor) and vantrel-scan's peak resident memory. Goals: at most 1.5x wc -l for the sources, 2x for the one line,
# under 16 MB.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh

RUNS=${RUNS:-10}
BUILD=build-bench-lisp
OUT=bench/out/lisp

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVANTREL_GUI=OFF -DVANTREL_TESTS=OFF > /dev/null
cmake --build "$BUILD" -j 2 --target vantrel-scan > /dev/null
# VANTREL_SCAN times another build (an earlier one, to compare) instead.
SCAN=${VANTREL_SCAN:-$PWD/$BUILD/src/cli/vantrel-scan}

rm -rf "$OUT"
trap 'rm -rf "$OUT"' EXIT
mkdir -p "$OUT/source" "$OUT/lf" "$OUT/oneline"

# Need room for 200 MB + 1 GiB (and some slack).
avail_kb=$(df -Pk "$OUT" | awk 'NR==2 {print $4}')
if [ "$avail_kb" -lt $((2 * 1024 * 1024 + 200 * 1024)) ]; then
  echo "lisp.sh: less than 2 GiB free on $(df -P "$OUT" | awk 'NR==2 {print $6}'), skipped"
  exit 1
fi

block=$OUT/block.lsp
clean_lisp_block > "$block"
src=$OUT/source/big.lsp
: > "$src"
while [ "$(stat -c %s "$src")" -lt 200000000 ]; do cat "$block" >> "$src"; done
truncate -s 200000000 "$src"  # may cut the last line short: still a clean line
rm "$block"
lf=$OUT/lf/big.lsp
tr -d '\r' < "$src" > "$lf"

one=$OUT/oneline/one.lsp
head -c $((1024 * 1024 * 1024)) /dev/zero | tr '\0' 'x' > "$one"

# Seconds a command takes from its start to its exit (what a user waits
# for), then the processor seconds it used (user and system), as the shell
# times it: no other process stands between. The file is read just before,
# so that both commands of a pair meet it in the page cache alike (another
# program may have dropped the caches meanwhile).
timed() {
  local file=$1 TIMEFORMAT='%3R %3U %3S'
  shift
  cat "$file" > /dev/null
  { time "$@" > /dev/null 2>&1; } 2>&1 | awk '{ printf "%.3f %.3f\n", $1, $2 + $3 }'
}

compare() {
  local name=$1 dir=$2 file=$3 goal=$4
  local -a tw ts ratios
  # The file is clean: a scan that finds something would time a different file.
  if ! "$SCAN" "$dir" > /dev/null; then
    echo "vantrel-scan failed or changed $file" >&2
    exit 1
  fi
  # Pairs of runs, in turn wc -l first and vantrel-scan first.
  local i w s wcpu scpu
  local -a cw cs
  for ((i = 0; i < RUNS; i++)); do
    if ((i % 2 == 0)); then
      read -r w wcpu < <(timed "$file" wc -l "$file")
      read -r s scpu < <(timed "$file" "$SCAN" -q "$dir")
    else
      read -r s scpu < <(timed "$file" "$SCAN" -q "$dir")
      read -r w wcpu < <(timed "$file" wc -l "$file")
    fi
    tw+=("$w") ts+=("$s") cw+=("$wcpu") cs+=("$scpu")
    ratios+=("$(awk -v s="$s" -v w="$w" 'BEGIN { printf "%.3f", s / w }')")
  done
  local mw ms ratio mean peak cpu
  mw=$(printf '%s\n' "${tw[@]}" | median)
  ms=$(printf '%s\n' "${ts[@]}" | median)
  ratio=$(printf '%s\n' "${ratios[@]}" | median)
  mean=$(printf '%s\n' "${ratios[@]}" | awk '{ t += $1 } END { printf "%.2f", t / NR }')
  cpu=$(awk -v s="$(printf '%s\n' "${cs[@]}" | median)" -v w="$(printf '%s\n' "${cw[@]}" | median)" \
    'BEGIN { printf "%.2f", (w > 0 ? s / w : 0) }')
  # Memory from a run of its own, not timed.
  cat "$file" > /dev/null
  peak=$(/usr/bin/time -f %M "$SCAN" -q "$dir" 2>&1 > /dev/null | tail -n 1)
  printf '%-24s wc -l %.3f s  vantrel-scan %.3f s  ratio %.2f, mean %s (goal <= %s)  peak RSS %.1f MB (goal < 16)\n' \
    "$name" "$mw" "$ms" "$ratio" "$mean" "$goal" "$(awk -v k="$peak" 'BEGIN { print k / 1024 }')"
  echo "  pairs: wc -l ${tw[*]}; vantrel-scan ${ts[*]}; ratios ${ratios[*]}"
  echo "  processor time (user + system), ratio of the medians: $cpu"
  if awk -v r="$ratio" -v g="$goal" -v k="$peak" 'BEGIN { exit !(r <= g && k < 16 * 1024) }'; then
    echo "  goals met"
  else
    echo "  GOALS MISSED"
  fi
}

compare "200 MB source, CR LF" "$OUT/source" "$src" 1.5
compare "200 MB source, LF" "$OUT/lf" "$lf" 1.5
compare "1 GiB one-line file" "$OUT/oneline" "$one" 2
