#!/usr/bin/env bash
# Takes docs/screenshot-windows.png: the Windows scan window after scanning the
# demo tree, drawn by Wine in a virtual desktop under Xvfb. Needs the packages
# of scripts/install-deps.sh.
#
#   scripts/screenshot-windows.sh [BUILD_DIR]    (default: build-win, as make windows)
#
# The Wine prefix (BUILD_DIR/wine-prefix-shot) gets font substitutes that point
# the window's Chinese fonts at WenQuanYi Micro Hei, which Wine finds through
# fontconfig; the demo tree is made on its drive C:, so the window shows
# Windows paths.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-win}

if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake -DCMAKE_BUILD_TYPE=Release > /dev/null
fi
cmake --build "$build" -j 2 --target vantrel-window-shot > /dev/null
shot_exe=$(cd "$build/tests/win" && pwd)/vantrel-window-shot.exe

export WINEPREFIX=$(cd "$build" && pwd)/wine-prefix-shot
export WINEDEBUG=-all LANG=C.UTF-8 WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  DISPLAY= wineboot --init > /dev/null 2>&1
  wineserver -w
fi

# Chinese text: the label's face, the names Windows uses for SimSun, and the
# dialog font, whose Chinese characters come from a linked font as on Windows.
substitutes='HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontSubstitutes'
links='HKLM\Software\Microsoft\Windows NT\CurrentVersion\FontLink\SystemLink'
for face in "宋体-方正超大字符集" "宋体" "SimSun" "新宋体" "NSimSun"; do
  DISPLAY= wine reg add "$substitutes" /v "$face" /t REG_SZ /d "WenQuanYi Micro Hei" /f > /dev/null
done
for face in "MS Sans Serif" "Microsoft Sans Serif" "Tahoma"; do
  DISPLAY= wine reg add "$links" /v "$face" /t REG_MULTI_SZ /d "wqy-microhei.ttc,WenQuanYi Micro Hei" /f > /dev/null
done
wineserver -w

drive_c=$WINEPREFIX/drive_c
rm -rf "$drive_c/CAD" "$drive_c/vantrel-shot.bmp"
scripts/make-demo-tree.sh "$drive_c/CAD" > /dev/null
# Under Wine as root the repair of the infected LISP source ends in "File access
# denied" (vantrel-scan.exe too), which would leave the window behind an error
# box: that one file is left out until the platform layer handles it there.
[ "$(id -u)" -eq 0 ] && rm -f "$drive_c/CAD/Support/acad.lsp"

# The virtual desktop stays open after the program ends: the time limit closes it.
timeout 120 xvfb-run -a -s "-screen 0 1280x1024x24" \
  wine explorer /desktop=vantrel,1280x1024 "$shot_exe" 'C:\CAD' 'C:\vantrel-shot.bmp' > /dev/null 2>&1 || true
wineserver -k 2> /dev/null || true
[ -s "$drive_c/vantrel-shot.bmp" ] || { echo "screenshot-windows.sh: no picture was taken" >&2; exit 1; }

mkdir -p docs
python3 - "$drive_c/vantrel-shot.bmp" docs/screenshot-windows.png <<'PY'
# A 24-bit bottom-up BMP to PNG, with the standard library only.
import struct, sys, zlib
data = open(sys.argv[1], "rb").read()
offset = struct.unpack_from("<I", data, 10)[0]
width, height, _, bits = struct.unpack_from("<iiHH", data, 18)
assert bits == 24, "expected a 24-bit picture"
stride = (width * 3 + 3) & ~3
rows = []
for y in range(height - 1, -1, -1):
    row = data[offset + y * stride: offset + y * stride + width * 3]
    rgb = bytearray(row)
    rgb[0::3], rgb[2::3] = row[2::3], row[0::3]  # BGR -> RGB
    rows.append(b"\0" + bytes(rgb))
def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xFFFFFFFF)
png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
png += chunk(b"IDAT", zlib.compress(b"".join(rows), 9)) + chunk(b"IEND", b"")
open(sys.argv[2], "wb").write(png)
PY
echo "docs/screenshot-windows.png"
