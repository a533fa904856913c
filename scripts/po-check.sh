#!/usr/bin/env bash
# The catalogue against the sources. Every text marked for translation in
# src/ (Tr, TrFormat, N_) must be in po/zh_CN.po, translated and not fuzzy,
# and po/zh_CN.po must hold no other; each translation must take the same
# format arguments as its English text (msgfmt --check-format on the c-format
# texts). English needs no catalogue: the texts in the sources are the
# English ones, which every lookup falls back to.
#   po-check.sh OUT   writes OUT/vantrel.pot and OUT/zh_CN.merged.po
# A new or changed text: copy OUT/zh_CN.merged.po over po/zh_CN.po, translate
# its empty msgstr entries and drop the "#~" ones.
set -euo pipefail
# The tools read and write UTF-8, whatever the caller's locale.
export LC_ALL=C.UTF-8 LANGUAGE=
cd "$(dirname "$0")/.."
out=${1:?usage: po-check.sh OUT}
mkdir -p "$out"

fail() { echo "po-check: $*" >&2; exit 1; }

mapfile -t sources < <(find src -name '*.cpp' -o -name '*.h' | LC_ALL=C sort)
xgettext --no-wrap --from-code=UTF-8 --language=C++ --keyword= --keyword=Tr:1 --keyword=TrFormat:1 --keyword=N_:1 \
  --flag=TrFormat:1:c-format --flag=N_:1:pass-c-format --add-comments=TRANSLATORS: \
  --package-name=vantrel --msgid-bugs-address=maintainers@vantrel.example \
  -o "$out/vantrel.pot" "${sources[@]}"

msgmerge --quiet --no-fuzzy-matching --no-wrap -o "$out/zh_CN.merged.po" po/zh_CN.po "$out/vantrel.pot"
missing=$(msgattrib --untranslated --no-obsolete --no-wrap "$out/zh_CN.merged.po" | grep '^msgid "' | grep -v '^msgid ""$' || true)
fuzzy=$(msgattrib --only-fuzzy --no-obsolete --no-wrap "$out/zh_CN.merged.po" | grep '^msgid "' | grep -v '^msgid ""$' || true)
extra=$(msgattrib --only-obsolete --no-wrap "$out/zh_CN.merged.po" | grep '^#~ msgid "' || true)
[ -z "$missing" ] || fail "po/zh_CN.po lacks the translation of:
$missing"
[ -z "$fuzzy" ] || fail "po/zh_CN.po has fuzzy translations of:
$fuzzy"
[ -z "$extra" ] || fail "po/zh_CN.po has texts the sources no longer use:
$extra"
msgfmt --check -o /dev/null "$out/zh_CN.merged.po" || fail "po/zh_CN.po: the format arguments differ (above)"
