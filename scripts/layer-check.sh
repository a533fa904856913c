#!/usr/bin/env bash
# Checks that the core's folders use only the layers below them: an include of
# a folder listed after the including file's own folder fails the check.
set -euo pipefail
cd "$(dirname "$0")/../src/core"
layers=(base platform walk lisp scan)
rank() {
  local i
  for i in "${!layers[@]}"; do [ "${layers[$i]}" = "$1" ] && { echo "$i"; return; }; done
  echo -1
}
status=0
for file in $(find "${layers[@]}" -name '*.h' -o -name '*.cpp' | sort); do
  own=$(rank "${file%%/*}")
  while IFS= read -r used; do
    folder=${used%%/*}
    [ "$folder" = "$used" ] && continue
    theirs=$(rank "$folder")
    if [ "$theirs" -lt 0 ] || [ "$theirs" -gt "$own" ]; then
      echo "layer-check: src/core/$file includes $used, a layer above its own" >&2
      status=1
    fi
  done < <(sed -n 's/^#include "\([^"]*\)".*/\1/p' "$file")
done
[ $status -eq 0 ] && echo "layer-check: every core folder uses only the layers below it"
exit $status
