#!/usr/bin/env bash
# The family rules against the LISP reading pass and `wc -l`: a 200 MB clean
# LISP source and a 1 GiB file of one line, each read by vantrel-family-scan
# with the reading pass alone (--lines), with the reading pass looking for the
# family rules' texts on its way and the rules where one stands, as a scanner
# runs them (--family), and with the tokenizer and the family rules on the
# whole file (--full), and counted by wc -l, in alternating runs. Prints the median times, the ratios
# and the peak resident memory of the family runs.
# Goals for --family: at most about the reading pass's time (ratio <= 1.2), at
# most 2 times wc -l, under 16 MB. --full is shown for information.
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh

RUNS=${RUNS:-7}
BUILD=build-bench-family
OUT=bench/out/family

cmake -S . -B "$BUILD" -DCMAKE_BUILD_TYPE=Release -DVANTREL_GUI=OFF -DVANTREL_TESTS=OFF > /dev/null
cmake --build "$BUILD" -j 2 --target vantrel-family-scan > /dev/null
TOOL=$PWD/$BUILD/bench/family/vantrel-family-scan

rm -rf "$OUT"
trap 'rm -rf "$OUT"' EXIT
mkdir -p "$OUT"

avail_kb=$(df -Pk "$OUT" | awk 'NR==2 {print $4}')
if [ "$avail_kb" -lt $((2 * 1024 * 1024)) ]; then
  echo "family.sh: less than 2 GiB free on $(df -P "$OUT" | awk 'NR==2 {print $6}'), skipped"
  exit 1
fi

block=$OUT/block.lsp
clean_lisp_block > "$block"
src=$OUT/big.lsp
: > "$src"
while [ "$(stat -c %s "$src")" -lt 200000000 ]; do cat "$block" >> "$src"; done
truncate -s 200000000 "$src"
rm "$block"

one=$OUT/one.lsp
head -c $((1024 * 1024 * 1024)) /dev/zero | tr '\0' 'x' > "$one"

# Runs a command, prints "SECONDS PEAK_KB".
measure() {
  local start end rss
  start=$EPOCHREALTIME
  /usr/bin/time -f %M -o "$OUT/rss" "$@" > /dev/null || true
  end=$EPOCHREALTIME
  rss=$(tail -n 1 "$OUT/rss")
  echo "$start $end $rss" | awk '{ printf "%.6f %d\n", $2 - $1, $3 }'
}

compare() {
  local name=$1 file=$2
  local -a tw tl tf tu rs
  cat "$file" > /dev/null  # warm the page cache
  # The file is clean: a match would time a different path.
  if ! "$TOOL" --family "$file" > /dev/null; then
    echo "the family rules matched $file" >&2
    exit 1
  fi
  for _ in $(seq 1 "$RUNS"); do
    read -r t _ < <(measure wc -l "$file"); tw+=("$t")
    read -r t _ < <(measure "$TOOL" --lines "$file"); tl+=("$t")
    read -r t r < <(measure "$TOOL" --family "$file"); tf+=("$t"); rs+=("$r")
    read -r t r < <(measure "$TOOL" --full "$file"); tu+=("$t"); rs+=("$r")
  done
  local mw ml mf mu peak rl rw ru
  mw=$(printf '%s\n' "${tw[@]}" | median)
  ml=$(printf '%s\n' "${tl[@]}" | median)
  mf=$(printf '%s\n' "${tf[@]}" | median)
  mu=$(printf '%s\n' "${tu[@]}" | median)
  ru=$(awk -v f="$mu" -v l="$ml" 'BEGIN { printf "%.2f", f / l }')
  peak=$(printf '%s\n' "${rs[@]}" | sort -n | tail -n 1)
  rl=$(awk -v f="$mf" -v l="$ml" 'BEGIN { printf "%.2f", f / l }')
  rw=$(awk -v f="$mf" -v w="$mw" 'BEGIN { printf "%.2f", f / w }')
  printf '%-20s wc -l %.3f s  reading pass %.3f s  family %.3f s  full tokenizing %.3f s (%sx the reading pass)\n' \
    "$name" "$mw" "$ml" "$mf" "$mu" "$ru"
  printf '%-20s family/reading pass %s (goal <= 1.2)  family/wc -l %s (goal <= 2)  peak RSS %.1f MB (goal < 16)\n' \
    "" "$rl" "$rw" "$(awk -v k="$peak" 'BEGIN { print k / 1024 }')"
  if awk -v a="$rl" -v b="$rw" -v k="$peak" 'BEGIN { exit !(a <= 1.2 && b <= 2 && k < 16 * 1024) }'; then
    echo "  goals met"
  else
    echo "  GOALS MISSED"
  fi
}

compare "200 MB LISP source" "$src"
compare "1 GiB one-line file" "$one"
