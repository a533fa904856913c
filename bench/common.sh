# Helpers shared by the benchmark scripts (sourced, not run).

# Makes sure the seeded tree of FILES files exists (built once, kept in
# bench/out) and sets $tree to it.
ensure_tree() {
  local files=$1 seed=$2
  tree=bench/out/tree-$files-$seed
  if [ ! -e "$tree.done" ]; then
    rm -rf "$tree"
    mkdir -p bench/out
    python3 bench/gen_tree.py "$tree" --files "$files" --seed "$seed"
    touch "$tree.done"
  fi
}

# Scans $tree once with SCAN into LOG (warming the caches); stops the benchmark
# when the scan changed anything, as later runs would then time another tree.
warm_clean_tree() {
  local scan=$1 log=$2
  if ! "$scan" "$tree" > "$log"; then
    echo "vantrel-scan changed the tree or failed (see $log)" >&2
    exit 1
  fi
}

# Milliseconds one command takes, its output dropped.
elapsed() {
  local start end
  start=$(date +%s%N)
  "$@" > /dev/null
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

# The median of the numbers on standard input, one per line.
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
