#!/usr/bin/env bash
# Builds a small sample tree in DIR: known virus files, the virus container,
# an infected LISP source and clean files, for a first look at vantrel-scan.
set -euo pipefail
dir=${1:?usage: make-demo-tree.sh DIR}
mkdir -p "$dir/Support" "$dir/Drawings/Old" "$dir/Menus"

# A file of SIZE bytes that starts with the bytes given (printf format).
sized() { printf "$2" > "$1"; truncate -s "$3" "$1"; }

# Known virus files: listed size, known head.
sized "$dir/Support/acadapp.fas" '\r\n FAS4-FI' 4421
sized "$dir/Drawings/Old/txt.shx" ';|\r\n\r\n    ' 3055
sized "$dir/Support/mnl.lsp" ' fgh65u(de' 8545

# The container: three marker bytes at fixed offsets in a file over 3000 bytes.
head -c 5000 /dev/zero > "$dir/Support/acad.vlx"
printf '\x03' | dd of="$dir/Support/acad.vlx" bs=1 seek=1024 conv=notrunc status=none
printf '\x51' | dd of="$dir/Support/acad.vlx" bs=1 seek=1040 conv=notrunc status=none
printf '\x01' | dd of="$dir/Support/acad.vlx" bs=1 seek=1056 conv=notrunc status=none

# An infected LISP source: the user's lines, then the virus code.
printf '(defun c:hello () (princ "hello"))\r\n(setq x 1)\r\n(setq flagx t)\r\n(setq bz "(setq flagx t)")\r\n)\r\n' \
  > "$dir/Support/acad.lsp"

# Clean files: a listed size with another head, a plain source, a drawing.
sized "$dir/Support/tools.fas" 'FAS4 clean' 4421
printf '(defun c:zoomall () (command "zoom" "all"))\r\n' > "$dir/Menus/acad.mnl"
head -c 2048 /dev/urandom > "$dir/Drawings/plan.dwg"
echo "$dir"
