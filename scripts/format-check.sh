#!/usr/bin/env bash
# Checks the C++ sources against .clang-format without changing them; lists
# what differs and fails when anything does. CLANG_FORMAT picks the program.
set -euo pipefail
cd "$(dirname "$0")/.."
clang_format=${CLANG_FORMAT:-clang-format-14}
# The files under version control; every C++ file below the top outside the
# build directories when this is not a git checkout.
if git rev-parse --is-inside-work-tree > /dev/null 2>&1; then
  mapfile -t files < <(git ls-files '*.cpp' '*.h')
else
  mapfile -t files < <(find . -path './build*' -prune -o -path ./.git -prune -o \( -name '*.cpp' -o -name '*.h' \) -print | sort)
fi
[ ${#files[@]} -gt 0 ] || { echo "format-check: no C++ files found" >&2; exit 1; }
"$clang_format" --dry-run -Werror "${files[@]}"
echo "format-check: ${#files[@]} files match .clang-format"
