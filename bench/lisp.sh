#!/usr/bin/env bash
# The LISP reading pass against `wc -l`: a 200 MB clean LISP source with CR LF
# line ends, the same with LF line ends, and a 1 GiB file of one line, each
# alone in a folder, scanned by vantrel-scan (the file is clean, so nothing
# changes) and counted by wc -l in the same run, in alternating runs. Prints
# the median time ratios and vantrel-scan's peak resident memory. Goals: at
# most 1.5x wc -l for the sources, 2x for the one line, under 16 MB.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh

RUNS=${RUNS:-7}
BUILD=build-bench-lisp
OUT=bench/out/lisp

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVANTREL_GUI=OFF -DVANTREL_TESTS=OFF > /dev/null
cmake --build "$BUILD" -j 2 --target vantrel-scan > /dev/null
SCAN=$PWD/$BUILD/src/cli/vantrel-scan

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

# Runs a command, prints "SECONDS PEAK_KB".
measure() {
  local start end rss
  start=$EPOCHREALTIME
  /usr/bin/time -f %M -o "$OUT/rss" "$@" > /dev/null
  end=$EPOCHREALTIME
  rss=$(tail -n 1 "$OUT/rss")
  echo "$start $end $rss" | awk '{ printf "%.6f %d\n", $2 - $1, $3 }'
}

compare() {
  local name=$1 dir=$2 file=$3 goal=$4
  local -a tw ts rs
  cat "$file" > /dev/null  # warm the page cache
  wc -l "$file" > /dev/null
  # The file is clean: a scan that finds something would time a different file.
  if ! "$SCAN" "$dir" > /dev/null; then
    echo "vantrel-scan failed or changed $file" >&2
    exit 1
  fi
  for _ in $(seq 1 "$RUNS"); do
    read -r t _ < <(measure wc -l "$file"); tw+=("$t")
    read -r t r < <(measure "$SCAN" -q "$dir"); ts+=("$t"); rs+=("$r")
  done
  local mw ms peak ratio
  mw=$(printf '%s\n' "${tw[@]}" | median)
  ms=$(printf '%s\n' "${ts[@]}" | median)
  peak=$(printf '%s\n' "${rs[@]}" | sort -n | tail -n 1)
  ratio=$(awk -v s="$ms" -v w="$mw" 'BEGIN { printf "%.2f", s / w }')
  printf '%-24s wc -l %.3f s  vantrel-scan %.3f s  ratio %s (goal <= %s)  peak RSS %.1f MB (goal < 16)\n' \
    "$name" "$mw" "$ms" "$ratio" "$goal" "$(awk -v k="$peak" 'BEGIN { print k / 1024 }')"
  echo "  runs: wc -l ${tw[*]}; vantrel-scan ${ts[*]}"
  if awk -v r="$ratio" -v g="$goal" -v k="$peak" 'BEGIN { exit !(r <= g && k < 16 * 1024) }'; then
    echo "  goals met"
  else
    echo "  GOALS MISSED"
  fi
}

compare "200 MB source, CR LF" "$OUT/source" "$src" 1.5
compare "200 MB source, LF" "$OUT/lf" "$lf" 1.5
compare "1 GiB one-line file" "$OUT/oneline" "$one" 2
