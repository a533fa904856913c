# Helpers shared by the benchmark scripts (sourced, not run).

# Makes sure the seeded tree of FILES files exists (built once, kept in
# bench/out) and sets $tree to it; with DEPTH, the files are spread over one
# chain of DEPTH folders.
ensure_tree() {
  local files=$1 seed=$2 depth=${3:-0}
  tree=bench/out/tree-$files-$seed
  [ "$depth" = 0 ] || tree=bench/out/deep-$depth-$files-$seed
  if [ ! -e "$tree.done" ]; then
    rm -rf "$tree"
    mkdir -p bench/out
    python3 bench/gen_tree.py "$tree" --files "$files" --seed "$seed" --depth "$depth"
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

# What the disk gives to many requests at once: the same find as walk.sh's
# baseline, as 8 processes over the top folders of DIR (the files directly in
# DIR aside).
parallel_find() {
  find "$1" -mindepth 1 -maxdepth 1 -type d -print0 |
    xargs -0 -P 8 -I{} find {} -type f -printf '%U %s\n'
}

# The median of the numbers on standard input, one per line.
median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# A block of ordinary, clean LISP code with CR LF line ends (400 routines);
# the LISP benchmarks repeat it into their large sources.
clean_lisp_block() {
  for i in $(seq 1 400); do
    printf ';;; Routine %d: draws and labels a part\r\n' "$i"
    printf '(defun c:part%d (/ pt1 pt2 ang dist old_cmd)\r\n' "$i"
    printf '  (setq old_cmd (getvar "cmdecho"))\r\n'
    printf '  (setvar "cmdecho" 0)\r\n'
    printf '  (setq pt1 (getpoint "\\nFirst corner: ")\r\n'
    printf '        pt2 (getcorner pt1 "\\nOther corner: "))\r\n'
    printf '  (setq ang (angle pt1 pt2) dist (distance pt1 pt2))\r\n'
    printf '  (command "_.rectang" pt1 pt2)\r\n'
    printf '  (command "_.text" "_j" "_mc" (polar pt1 ang (/ dist 2.0)) 2.5 0 "PART-%d")\r\n' "$i"
    printf '  (setvar "cmdecho" old_cmd)\r\n'
    printf '  (princ)\r\n'
    printf '  )\r\n'
    printf '\r\n'
  done
}
