#!/usr/bin/env python3
"""Converts the program's XPM icon into a Windows .ico: one 32 x 32 image with
16 colours (4 bits per pixel) and a transparency mask.

    xpm-to-ico.py resources/vantrel.xpm resources/vantrel.ico
    xpm-to-ico.py --check resources/vantrel.xpm resources/vantrel.ico

--check writes nothing and fails when the .ico is not what the XPM gives.
Only the XPM subset the icon uses is read: one character per pixel, colours
"#RRGGBB" or "None" (transparent).
"""
import re
import struct
import sys


def read_xpm(path):
    with open(path, encoding="ascii") as f:
        strings = re.findall(r'"((?:[^"\\]|\\.)*)"', f.read())
    width, height, ncolors, cpp = (int(v) for v in strings[0].split()[:4])
    if cpp != 1:
        raise ValueError("only one character per pixel is supported")
    colours = {}
    for line in strings[1:1 + ncolors]:
        key, rest = line[0], line[1:].split()
        value = rest[rest.index("c") + 1]
        if value.lower() == "none":
            colours[key] = None
        elif re.fullmatch(r"#[0-9A-Fa-f]{6}", value):
            colours[key] = tuple(int(value[i:i + 2], 16) for i in (1, 3, 5))
        else:
            raise ValueError("unsupported colour %r" % value)
    rows = strings[1 + ncolors:1 + ncolors + height]
    if len(rows) != height or any(len(r) != width for r in rows):
        raise ValueError("pixel rows do not match %dx%d" % (width, height))
    return width, height, colours, rows


def ico_bytes(width, height, colours, rows):
    opaque = sorted({c for c in colours.values() if c is not None})
    # Index 0 is black, which transparent pixels also take (AND mask set).
    palette = [(0, 0, 0)] + [c for c in opaque if c != (0, 0, 0)]
    if len(palette) > 16:
        raise ValueError("more than 16 colours")
    palette += [(0, 0, 0)] * (16 - len(palette))
    index = {c: palette.index(c) for c in opaque}

    xor_stride = (width * 4 + 31) // 32 * 4
    and_stride = (width + 31) // 32 * 4
    xor = bytearray()
    mask = bytearray()
    for row in reversed(rows):  # bottom-up
        nibbles = [0 if colours[ch] is None else index[colours[ch]] for ch in row]
        nibbles += [0] * (xor_stride * 2 - len(nibbles))
        xor += bytes((nibbles[i] << 4) | nibbles[i + 1] for i in range(0, len(nibbles), 2))
        line = bytearray(and_stride)
        for x, ch in enumerate(row):
            if colours[ch] is None:
                line[x // 8] |= 0x80 >> (x % 8)
        mask += line
    header = struct.pack("<IiiHHIIiiII", 40, width, height * 2, 1, 4, 0, len(xor) + len(mask), 0, 0, 16, 0)
    pal = b"".join(struct.pack("<BBBB", b, g, r, 0) for r, g, b in palette)
    image = header + pal + bytes(xor) + bytes(mask)
    directory = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", width % 256, height % 256, 16, 0, 1, 4, len(image), 6 + 16)
    return directory + entry + image


def main(argv):
    check = argv[1:2] == ["--check"]
    args = argv[2:] if check else argv[1:]
    if len(args) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    data = ico_bytes(*read_xpm(args[0]))
    if check:
        try:
            with open(args[1], "rb") as f:
                same = f.read() == data
        except OSError:
            same = False
        if not same:
            print("%s is not the conversion of %s: run scripts/xpm-to-ico.py %s %s"
                  % (args[1], args[0], args[0], args[1]), file=sys.stderr)
            return 1
        return 0
    with open(args[1], "wb") as f:
        f.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
