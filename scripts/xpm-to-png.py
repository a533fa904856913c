#!/usr/bin/env python3
"""Scales the program's 32 x 32 XPM icon to the larger sizes a desktop asks
for, as PNG files (8-bit RGBA): each pixel of the result is the average of
the part of the design it covers, so whole multiples (128, 256) keep the
design's hard edges and 48 blends only where a design pixel is split.

    xpm-to-png.py resources/vantrel.xpm resources/icons
    xpm-to-png.py --check resources/vantrel.xpm resources/icons

writes (or, with --check, compares without writing, failing on a
difference) DIR/vantrel-48.png, DIR/vantrel-128.png and DIR/vantrel-256.png.
"""
import os
import struct
import sys
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from importlib import import_module

read_xpm = import_module("xpm-to-ico").read_xpm

SIZES = (48, 128, 256)


def scaled(width, height, colours, rows, size):
    """RGBA rows of the design scaled to size x size, alpha-weighted."""
    out = []
    for y in range(size):
        y0, y1 = y * height / size, (y + 1) * height / size
        line = bytearray()
        for x in range(size):
            x0, x1 = x * width / size, (x + 1) * width / size
            sums = [0.0, 0.0, 0.0, 0.0]
            for sy in range(int(y0), min(height, int(-(-y1 // 1)))):
                cover_y = min(y1, sy + 1) - max(y0, sy)
                for sx in range(int(x0), min(width, int(-(-x1 // 1)))):
                    weight = cover_y * (min(x1, sx + 1) - max(x0, sx))
                    colour = colours[rows[sy][sx]]
                    if weight <= 0 or colour is None:
                        continue
                    for i in range(3):
                        sums[i] += colour[i] * weight
                    sums[3] += weight
            area = (x1 - x0) * (y1 - y0)
            alpha = sums[3] / area
            rgb = [round(sums[i] / sums[3]) if sums[3] else 0 for i in range(3)]
            line += bytes(rgb + [round(alpha * 255)])
        out.append(bytes(line))
    return out


def png_bytes(size, rgba_rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + row for row in rgba_rows)
    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def pixels(data):
    """The header and the unfiltered rows of a PNG this script wrote (or None):
    compared instead of the bytes, which another zlib may pack otherwise."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    at, header, idat = 8, None, b""
    while at + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[at:at + 8])
        body = data[at + 8:at + 8 + length]
        if kind == b"IHDR":
            header = body
        elif kind == b"IDAT":
            idat += body
        at += 12 + length
    try:
        return header, zlib.decompress(idat)
    except zlib.error:
        return None


def main(argv):
    check = argv[1:2] == ["--check"]
    args = argv[2:] if check else argv[1:]
    if len(args) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    design = read_xpm(args[0])
    status = 0
    for size in SIZES:
        path = os.path.join(args[1], "vantrel-%d.png" % size)
        data = png_bytes(size, scaled(*design, size))
        if not check:
            with open(path, "wb") as f:
                f.write(data)
            continue
        try:
            with open(path, "rb") as f:
                same = pixels(f.read()) == pixels(data)
        except OSError:
            same = False
        if not same:
            print("%s is not the design scaled to %d pixels: run scripts/xpm-to-png.py %s %s"
                  % (path, size, args[0], args[1]), file=sys.stderr)
            status = 1
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv))
