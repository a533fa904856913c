#!/usr/bin/env bash
# Rebuilds the clean corpus in bench/out/corpus from bench/corpus/sources.txt:
# the .lsp and .mnl files of each source repository at its listed commit, in
# bench/out/corpus/OWNER+NAME/ under their paths in the repository.
#
# A source is read from a local mirror when one exists (MIRRORS, default
# /work/.mirror, holding OWNER+NAME/repo as a bare or a working clone),
# otherwise cloned from https://github.com/OWNER/NAME into bench/out/clones.
set -euo pipefail
cd "$(dirname "$0")/../.."

MIRRORS=${MIRRORS:-/work/.mirror}
OUT=bench/out/corpus
rm -rf "$OUT"
mkdir -p "$OUT"

total=0
while read -r repo commit; do
  case "$repo" in ''|'#'*) continue ;; esac
  key=${repo/\//+}
  gitdir=
  for candidate in "$MIRRORS/$key/repo/.git" "$MIRRORS/$key/repo"; do
    if git --git-dir="$candidate" cat-file -e "$commit^{commit}" 2>/dev/null; then gitdir=$candidate; break; fi
  done
  if [ -z "$gitdir" ]; then
    gitdir=bench/out/clones/$key.git
    [ -d "$gitdir" ] || git clone -q --bare "https://github.com/$repo" "$gitdir"
  fi
  n=0
  while IFS= read -r -d '' path; do
    case "${path,,}" in *.lsp|*.mnl) ;; *) continue ;; esac
    mkdir -p "$OUT/$key/$(dirname "$path")"
    git --git-dir="$gitdir" cat-file blob "$commit:$path" > "$OUT/$key/$path"
    n=$((n + 1))
  done < <(git --git-dir="$gitdir" ls-tree -r -z --name-only "$commit")
  printf '%-45s %4d files\n' "$repo" "$n"
  total=$((total + n))
done < bench/corpus/sources.txt
echo "corpus: $total files in $OUT"
