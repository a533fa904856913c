#!/usr/bin/env bash
# Checks the Debian package made by `make package` in BUILD (build-package/ by
# default): its fields and files, the installed vantrel-scan run on the demo
# tree from a scratch root (dpkg -x), its manual pages, copyright file,
# changelog, icons and desktop entry, and that installing it
# into a scratch dpkg database and purging it leaves nothing behind.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$(pwd)
build=$(realpath "${1:-build-package}")

fail() { echo "check-package: $*" >&2; exit 1; }

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[ -n "$version" ] || fail "no project version in $build/CMakeCache.txt"
deb=$(ls "$build"/vantrel_"$version"_*.deb 2> /dev/null | head -1)
[ -n "$deb" ] || fail "no vantrel_${version}_*.deb in $build"
echo "check-package: $deb"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = vantrel ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)', the project's is $version"
depends=$(field Depends)
for needed in libqt6widgets6 libqt6gui6 libqt6core6 libsystemd0 fonts-wqy-microhei; do
  [[ ", $depends" == *", $needed"* ]] || fail "Depends lacks $needed: $depends"
done

# A maintainer with an address.
with_address='^[^<]+ <[^@<>]+@[^@<>]+>$'
[[ "$(field Maintainer)" =~ $with_address ]] || fail "Maintainer has no address: '$(field Maintainer)'"

# Exactly these files, nothing else.
expected="./usr/bin/vantrel
./usr/bin/vantrel-scan
./usr/lib/systemd/system/vantrel-scan@.service
./usr/lib/systemd/system/vantrel-scan@.timer
./usr/lib/systemd/system/vantrel-watch@.service
./usr/share/applications/vantrel.desktop
./usr/share/doc/vantrel/changelog.gz
./usr/share/doc/vantrel/copyright
./usr/share/icons/hicolor/128x128/apps/vantrel.png
./usr/share/icons/hicolor/256x256/apps/vantrel.png
./usr/share/icons/hicolor/32x32/apps/vantrel.xpm
./usr/share/icons/hicolor/48x48/apps/vantrel.png
./usr/share/locale/zh/LC_MESSAGES/vantrel.mo
./usr/share/man/man1/vantrel-scan.1.gz
./usr/share/man/man1/vantrel.1.gz
./usr/share/man/zh_CN/man1/vantrel-scan.1.gz
./usr/share/man/zh_CN/man1/vantrel.1.gz"
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
[ "$files" = "$expected" ] || fail "unexpected files in the package:
$files"

scratch=$(mktemp -d /tmp/vantrel-package.XXXXXX)
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root
dpkg -x "$deb" "$root"
scan=$root/usr/bin/vantrel-scan

[ "$("$scan" --version)" = "vantrel-scan $version" ] || fail "--version says '$("$scan" --version)'"

# The demo tree: the known virus files and the container deleted, the infected
# source cleaned, exit status 1; a second scan finds nothing.
tree=$scratch/tree
scripts/make-demo-tree.sh "$tree" > /dev/null
status=0
"$scan" "$tree" > "$scratch/out" 2> "$scratch/err" || status=$?
[ $status -eq 1 ] || fail "scan of the demo tree: exit status $status, expected 1: $(cat "$scratch/err")"
for line in "已删除: $tree/Support/acadapp.fas" "已删除: $tree/Drawings/Old/txt.shx" \
            "已删除: $tree/Support/mnl.lsp" "已删除: $tree/Support/acad.vlx" \
            "已清除: $tree/Support/acad.lsp" "扫描完成"; do
  grep -qxF "$line" "$scratch/out" || fail "no line '$line' in the output:
$(cat "$scratch/out")"
done
for gone in Support/acadapp.fas Drawings/Old/txt.shx Support/mnl.lsp Support/acad.vlx; do
  [ ! -e "$tree/$gone" ] || fail "$gone is still there"
done
[ -f "$tree/Support/acad.lsp.VIR.\$\$\$" ] || fail "no untouched copy of acad.lsp"
status=0
"$scan" "$tree" > "$scratch/out" 2> "$scratch/err" || status=$?
[ $status -eq 0 ] || fail "second scan of the demo tree: exit status $status, expected 0: $(cat "$scratch/err")"

# The units run the installed program and are the ones checked by check-units.sh.
for unit in "$root"/usr/lib/systemd/system/*; do
  cmp -s "$unit" "packaging/systemd/$(basename "$unit")" || fail "$unit is not packaging/systemd/$(basename "$unit")"
done
# The messages follow the locale: Chinese from the installed catalogue under
# a Chinese one, English otherwise.
# (--bogus: a usage error, exit status 2.)
if locale -a 2> /dev/null | grep -qix 'zh_CN.utf-\?8'; then
  said=$(LC_ALL= LANGUAGE= LANG=zh_CN.UTF-8 "$scan" --bogus 2>&1 || true)
  [[ "$said" == *"未知选项 '--bogus'"* ]] || fail "no Chinese message under zh_CN.UTF-8: $said"
fi
said=$(LC_ALL=C.UTF-8 "$scan" --bogus 2>&1 || true)
[[ "$said" == *"unknown option '--bogus'"* ]] || fail "no English message under C.UTF-8: $said"

# The manual pages: the project's version, and no complaint from man.
# The Chinese pages (man1 under zh_CN) alongside.
for page in man1/vantrel-scan man1/vantrel zh_CN/man1/vantrel-scan zh_CN/man1/vantrel; do
  name=${page##*/}
  title=$(echo "$name" | tr a-z A-Z)
  zcat "$root/usr/share/man/$page.1.gz" | grep -q "^\.TH $title 1 .*Vantrel $version" \
    || fail "the manual page $page does not carry version $version"
  if command -v man > /dev/null; then
    # The Chinese output lines need a UTF-8 output device.
    warnings=$(LC_ALL=C.UTF-8 man --warnings -l "$root/usr/share/man/$page.1.gz" 2>&1 > /dev/null)
    [ -z "$warnings" ] || fail "man warns about the manual page $page: $warnings"
  fi
done
# man picks the Chinese page under a Chinese locale, the English one otherwise.
if command -v man > /dev/null && locale -a 2> /dev/null | grep -qix 'zh_CN.utf-\?8'; then
  for name in vantrel-scan vantrel; do
    page=$(LC_ALL= LANGUAGE= LANG=zh_CN.UTF-8 MANPATH="$root/usr/share/man" MANPAGER=cat man $name 2> /dev/null)
    [[ "$page" == *"名称"* ]] || fail "man $name under zh_CN.UTF-8 does not show the Chinese page"
    page=$(LC_ALL=C.UTF-8 MANPATH="$root/usr/share/man" MANPAGER=cat man $name 2> /dev/null)
    [[ "$page" == *"SEE ALSO"* ]] || fail "man $name under C.UTF-8 does not show the English page"
  done
fi

# The copyright file in Debian's format; the changelog's latest entry is this version.
doc=$root/usr/share/doc/vantrel
head -1 "$doc/copyright" | grep -q "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" \
  || fail "the copyright file is not in Debian's format"
grep -q "^Copyright: " "$doc/copyright" || fail "the copyright file names no copyright holder"
[ "$(zcat "$doc/changelog.gz" | head -1)" = "vantrel ($version) unstable; urgency=medium" ] \
  || fail "the changelog's latest entry is not version $version: $(zcat "$doc/changelog.gz" | head -1)"

# The icons: the design, and PNGs of the sizes their folders name.
for size in 48 128 256; do
  png=$root/usr/share/icons/hicolor/${size}x${size}/apps/vantrel.png
  # The width and height of the PNG header, big-endian words at offset 16.
  [ "$(od -An -tu4 --endian=big -j16 -N8 "$png" | xargs)" = "$size $size" ] || fail "$png is not $size x $size"
done

# The desktop entry starts the installed program with the installed icon.
desktop=$root/usr/share/applications/vantrel.desktop
grep -qx "Exec=vantrel" "$desktop" || fail "the desktop entry does not run vantrel"
grep -qx "Icon=vantrel" "$desktop" || fail "the desktop entry does not name the icon vantrel"
for key in "Name[zh_CN]" "Comment[zh_CN]"; do
  [[ "$(grep -F -- "$key=" "$desktop")" == "$key="?* ]] || fail "the desktop entry has no $key"
done
if command -v desktop-file-validate > /dev/null; then
  desktop-file-validate "$desktop" || fail "desktop-file-validate rejects the desktop entry"
fi

# The window's program finds its libraries and starts (offscreen, stopped
# after two seconds by timeout's status 124).
! ldd "$root/usr/bin/vantrel" | grep -q "not found" || fail "vantrel lacks libraries: $(ldd "$root/usr/bin/vantrel" | grep 'not found')"
status=0
QT_QPA_PLATFORM=offscreen timeout 2 "$root/usr/bin/vantrel" > /dev/null 2>&1 || status=$?
[ $status -eq 124 ] || fail "vantrel ended at once with status $status"

# Install and purge with a scratch dpkg database: nothing may remain.
admin=$scratch/dpkg-root
mkdir -p "$admin/var/lib/dpkg/info" "$admin/var/lib/dpkg/updates"
touch "$admin/var/lib/dpkg/status" "$admin/var/lib/dpkg/available"
# dpkg looks for ldconfig and start-stop-daemon even when it runs neither.
dpkg_root=(env PATH="$PATH:/usr/sbin:/sbin" dpkg --root="$admin" --force-depends --force-script-chrootless --force-not-root --log=/dev/null)
out=$("${dpkg_root[@]}" -i "$deb" 2>&1) || fail "dpkg -i into the scratch root failed: $out"
[ -x "$admin/usr/bin/vantrel-scan" ] || fail "dpkg -i into the scratch root installed no vantrel-scan"
out=$("${dpkg_root[@]}" --purge vantrel 2>&1) || fail "dpkg --purge in the scratch root failed: $out"
left=$(cd "$admin" && find . -path ./var/lib/dpkg -prune -o -type f -print)
[ -z "$left" ] || fail "left behind after purge: $left"

echo "check-package: vantrel $version: fields, files, scan of the demo tree, manual page, window start, install and purge all good"
