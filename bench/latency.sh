#!/usr/bin/env bash
# vantrel-scan on a slow share: the seeded tree served through slowfs, a FUSE
# pass-through that answers every request after a fixed delay (up to 128
# requests at once), at 1, 2, 5, 10 and 20 ms per request, with listings that
# carry each entry's attributes (plus) and listings of names only, where every
# status is a request of its own (names). Times vantrel-scan -j 1, the default
# vantrel-scan, find and the same find as 8 processes (bench/walk.sh's
# baselines), in alternating runs, each on a fresh mount with the caches
# dropped, and prints the medians, their ratios and the requests slowfs
# answered. Goal: the default at most 0.65 times the 8 finds at every delay,
# with both kinds of listing. Needs root (to mount and drop the caches),
# /dev/fuse, fuse3 and libfuse3-dev; skipped otherwise.
#
#   bench/latency.sh [--files N] [--seed S] [--runs R] [--delays "MS ..."]
#                    [--listings "plus names"] [--quick]
#
# --quick: 2,000 files, one run (unless --files or --runs say otherwise).
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/common.sh

files="" seed=1 runs="" delays="1 2 5 10 20" listings="plus names" quick=0
while [ $# -gt 0 ]; do
  case $1 in
    --files) files=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --delays) delays=$2; shift 2 ;;
    --listings) listings=$2; shift 2 ;;
    --quick) quick=1; shift ;;
    *)
      echo "usage: $0 [--files N] [--seed S] [--runs R] [--delays \"MS ...\"] [--listings \"plus names\"] [--quick]" >&2
      exit 2
      ;;
  esac
done
if [ "$quick" = 1 ]; then
  files=${files:-2000} runs=${runs:-1}
else
  files=${files:-20000} runs=${runs:-5}
fi

skip() {
  echo "latency.sh: skipped ($*)"
  exit 0
}
[ "$(id -u)" = 0 ] || skip "needs root, to mount the slow file system and drop the caches"
[ -w /proc/sys/vm/drop_caches ] || skip "/proc/sys/vm/drop_caches is not writable"
if [ ! -c /dev/fuse ] || [ ! -r /dev/fuse ] || [ ! -w /dev/fuse ]; then skip "/dev/fuse is missing or not usable"; fi
command -v fusermount3 > /dev/null || skip "fusermount3 is missing: install fuse3"
pkg-config --exists fuse3 || skip "libfuse3 is missing: install libfuse3-dev"

build="build-bench"
cmake -S . -B $build -DCMAKE_BUILD_TYPE=Release -DVANTREL_GUI=OFF -DVANTREL_TESTS=OFF > /dev/null
cmake --build $build -j 2 --target vantrel-scan > /dev/null
scan=$PWD/$build/src/cli/vantrel-scan
slowfs=$PWD/$build/slowfs
if [ ! -x "$slowfs" ] || [ bench/latency/slowfs.c -nt "$slowfs" ]; then
  # shellcheck disable=SC2046 # pkg-config prints several words
  cc -O2 -Wall -Wextra -Werror -o "$slowfs" bench/latency/slowfs.c $(pkg-config --cflags --libs fuse3) -lpthread
fi

ensure_tree "$files" "$seed"
source_tree=$PWD/$tree
warm_clean_tree "$scan" bench/out/latency-scan.log

# One mount point of our own, so that other FUSE users of the machine and other
# runs of this script are left alone; unmounted and removed on every way out.
work=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-latency.XXXXXX")
mnt=$work/mnt
mkdir "$mnt"
fs_pid=
unmount() {
  if mountpoint -q "$mnt"; then
    fusermount3 -u "$mnt" 2> /dev/null || umount -l "$mnt" 2> /dev/null || true
  fi
  if [ -n "$fs_pid" ]; then
    # slowfs ends by itself once unmounted; a stuck one is ended.
    for _ in $(seq 50); do kill -0 "$fs_pid" 2> /dev/null || break; sleep 0.1; done
    kill "$fs_pid" 2> /dev/null || true
    wait "$fs_pid" 2> /dev/null || true
    fs_pid=
  fi
}
cleanup() {
  unmount
  rm -rf "$work"
}
trap cleanup EXIT
trap 'cleanup; exit 130' INT
trap 'cleanup; exit 143' TERM

# Mounts the tree afresh (nothing cached from an earlier run), serving each
# request after DELAY ms with LISTING listings.
mount_slow() {
  local delay=$1 listing=$2
  rm -f "$work/stats"
  "$slowfs" --delay "$delay" --listing "$listing" --stats "$work/stats" "$source_tree" "$mnt" > /dev/null 2> "$work/slowfs.log" &
  fs_pid=$!
  for _ in $(seq 100); do
    mountpoint -q "$mnt" && return 0
    kill -0 "$fs_pid" 2> /dev/null || break
    sleep 0.05
  done
  echo "latency.sh: slowfs did not mount $mnt:" >&2
  cat "$work/slowfs.log" >&2
  exit 1
}

# Runs a command with its errors in $work/command.log and notes a failure in
# $work/failed (it runs timed, in a subshell that cannot stop the script).
checked() {
  "$@" 2> "$work/command.log" || echo "$* failed (exit status $?):" > "$work/failed"
}

# One timed run of a command on a fresh mount with the caches dropped: prints
# "ms requests most_in_flight". Stops the benchmark when the command failed, as
# its time would then say nothing.
run_once() {
  local delay=$1 listing=$2 ms
  shift 2
  rm -f "$work/failed"
  mount_slow "$delay" "$listing"
  sync
  echo 3 > /proc/sys/vm/drop_caches
  ms=$(elapsed checked "$@")
  unmount
  if [ -e "$work/failed" ]; then
    cat "$work/failed" "$work/command.log" >&2
    exit 1
  fi
  if [ ! -s "$work/stats" ]; then
    echo "latency.sh: slowfs ended before the run did:" >&2
    cat "$work/slowfs.log" >&2
    exit 1
  fi
  echo "$ms $(awk '$1 == "requests" { r = $2 } $1 == "most_in_flight" { m = $2 } END { print r, m }' "$work/stats")"
}

scan_seq() { "$scan" -q -j 1 "$mnt"; }
scan_default() { "$scan" -q "$mnt"; }
find_seq() { find "$mnt" -type f -printf '%U %s\n'; }
find_par() { parallel_find "$mnt"; }
commands=(scan_seq scan_default find_seq find_par)

# Column N of the lines on standard input: its median, or its largest value.
column_median() { awk -v c="$1" '{ print $c }' | median; }
column_max() { awk -v c="$1" '$c > m { m = $c } END { print m + 0 }'; }

echo "tree: $tree ($files files), $runs run(s) each, a fresh mount and the caches dropped before every run"
echo "times: medians in ms; requests: slowfs's count, median; in flight: the most at once, over the runs"
for listing in $listings; do
  echo
  echo "listings: $listing"
  echo "| ms/request | -j 1 | default | find | 8 finds | default / 8 finds | default / find | -j 1 / find | 8 finds / find | requests -j 1, default, find | in flight default, 8 finds |"
  echo "|---|---|---|---|---|---|---|---|---|---|---|"
  for delay in $delays; do
    for c in "${commands[@]}"; do : > "$work/$c"; done
    for ((i = 0; i < runs; i++)); do
      for c in "${commands[@]}"; do run_once "$delay" "$listing" "$c" >> "$work/$c"; done
    done
    declare -A med=() req=() most=()
    for c in "${commands[@]}"; do
      med[$c]=$(column_median 1 < "$work/$c")
      req[$c]=$(column_median 2 < "$work/$c")
      most[$c]=$(column_max 3 < "$work/$c")
    done
    awk -v d="$delay" -v q="${med[scan_seq]}" -v s="${med[scan_default]}" -v f="${med[find_seq]}" -v p="${med[find_par]}" \
      -v rq="${req[scan_seq]}" -v rs="${req[scan_default]}" -v rf="${req[find_seq]}" \
      -v ms="${most[scan_default]}" -v mp="${most[find_par]}" \
      'function ratio(a, b) { return b > 0 ? sprintf("%.2f", a / b) : "-" }
       BEGIN { printf "| %s | %d | %d | %d | %d | %s | %s | %s | %s | %d, %d, %d | %d, %d |\n",
               d, q, s, f, p, ratio(s, p), ratio(s, f), ratio(q, f), ratio(p, f), rq, rs, rf, ms, mp }'
  done
done
echo
echo "goal: default / 8 finds at most 0.65 at every delay, with both kinds of listing"
