#!/usr/bin/env python3
"""Builds a seeded tree that looks like a CAD office's folders, for timing walks.

Most files are drawings, plots, images and office documents, made sparse (their
sizes are real, their blocks are not). A few per cent are LISP sources (.lsp,
.mnl) and candidates that the checks read: .fas/.shx/.lsp files of the listed
virus sizes with other heads, ACAD.VLX/LOGO.GIF files that fail the container
test. Nothing in the tree is a virus file, a container or an infected source,
so a scan changes nothing and runs repeat.

With --depth N the folders are one chain N deep instead, with the files spread
over its levels: paths of about 9 bytes a level, longer than the system takes
whole, so everything is made through open folders.
"""
import argparse
import os
import random
import sys

VIRUS_SIZES = [3055, 4421, 5914, 6269, 8545, 9922, 11761, 16435, 21513, 33001, 38992]
VIRUS_HEADS = [b";|\r\n\r\n    ", b"\r\n FAS4-FI", b" fgh65u(de"]

# (extension, weight, smallest size, largest size) of the files nobody reads.
PLAIN = [
    (".dwg", 30, 20_000, 3_000_000),
    (".bak", 14, 20_000, 3_000_000),
    (".dwl", 3, 50, 200),
    (".dxf", 4, 50_000, 8_000_000),
    (".pdf", 8, 30_000, 4_000_000),
    (".plt", 3, 10_000, 2_000_000),
    (".jpg", 6, 20_000, 3_000_000),
    (".png", 3, 2_000, 500_000),
    (".txt", 4, 10, 20_000),
    (".xlsx", 4, 8_000, 400_000),
    (".docx", 4, 10_000, 600_000),
    (".ctb", 2, 4_000, 6_000),
    (".lin", 1, 500, 20_000),
    (".pat", 1, 500, 60_000),
    (".shx", 2, 1_000, 80_000),
    (".fas", 1, 2_000, 60_000),
    (".log", 2, 100, 100_000),
    ("", 1, 0, 5_000),
]
WORDS = ["plan", "site", "floor", "section", "detail", "elev", "roof", "grid", "survey", "xref", "title",
         "block", "pump", "valve", "pipe", "beam", "slab", "wall", "door", "stair", "road", "drain", "cable",
         "panel", "lot", "zone", "A", "B", "C", "rev", "old", "new", "final", "draft", "楼层", "总图"]
FOLDERS = ["Projects", "Drawings", "Support", "Plot Styles", "Fonts", "Xrefs", "Archive", "2019", "2020", "2021",
           "2022", "2023", "Clients", "Templates", "Backup", "Temp", "Issued", "Working", "Details", "Sheets",
           "图纸", "资料"]


def name(rng, extension):
    parts = [rng.choice(WORDS) for _ in range(rng.randint(1, 3))]
    return "-".join(parts) + "-" + str(rng.randint(1, 9999)) + extension


def lisp_text(rng, size):
    """Clean LISP source of exactly `size` bytes: no line is a marker of the virus code."""
    lines = []
    total = 0
    while total < size:
        n = rng.randint(1, 999)
        line = rng.choice([
            f"(defun c:tool{n} (/ pt ss) (setq pt (getpoint \"\\nPick: \")) (princ))",
            f"; tool {n}: draws a {rng.choice(WORDS)}",
            f"  (command \"_.zoom\" \"_e\") (setq n{n} {n})",
            f"(setvar \"osmode\" {n % 512})",
            "",
        ]) + "\r\n"
        lines.append(line)
        total += len(line.encode())
    return "".join(lines).encode()[:size]


def write(folder_fd, file_name, data, size=None):
    """Writes a new file by its name in an open folder (paths of deep trees are
    longer than the system takes); False when the name is taken."""
    try:
        fd = os.open(file_name, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644, dir_fd=folder_fd)
    except FileExistsError:
        return False
    with os.fdopen(fd, "wb") as f:
        f.write(data)
        if size is not None and size > len(data):
            f.truncate(size)
    return True


EXTENSIONS = [p[0] for p in PLAIN]
WEIGHTS = [p[1] for p in PLAIN]
RANGES = {p[0]: (p[2], p[3]) for p in PLAIN}


def make_file(rng, folder_fd, counts):
    """One file of the office mix in the open folder; False when its name was taken."""
    roll = rng.random()
    if roll < 0.025:
        # A LISP source, read through by the scanner.
        file_name = name(rng, rng.choice([".lsp", ".lsp", ".lsp", ".mnl", ".LSP"]))
        size = rng.randint(200, 30_000)
        if size in VIRUS_SIZES:
            size += 1
        data, fill, kind = lisp_text(rng, size), None, "lisp"
    elif roll < 0.03:
        # A candidate: a listed size, a head that is none of the three.
        extension = rng.choice([".fas", ".FAS", ".shx", ".lsp"])
        size = rng.choice(VIRUS_SIZES)
        file_name = name(rng, extension)
        if extension == ".lsp":
            data, fill = lisp_text(rng, size), None
        else:
            data, fill = (b"FAS4-FILE ; Do not change it!\r\n" if "fas" in extension.lower()
                          else b"AutoCAD-86 shapes 1.0\r\n\x1a"), size
        kind = "candidate"
    elif roll < 0.0305:
        # A container name whose bytes fail the test.
        file_name = rng.choice(["ACAD.VLX", "acad.vlx", "LOGO.GIF", "logo.gif"])
        data = bytes(rng.getrandbits(8) for _ in range(5000))
        data = data[:1024] + b"\x04" + data[1025:]
        fill, kind = None, "container"
    else:
        extension = rng.choices(EXTENSIONS, WEIGHTS)[0]
        low, high = RANGES[extension]
        size = int(rng.triangular(low, high, low + (high - low) / 10))
        if extension in (".fas", ".shx") and size in VIRUS_SIZES:
            size += 1
        file_name = name(rng, extension)
        data, fill, kind = b"", size, "plain"
    if not write(folder_fd, file_name, data, fill):
        return False
    counts[kind] += 1
    return True


def report(directory, made, folders, counts):
    print(f"{directory}: {made} files in {folders} folders "
          f"({counts['lisp']} LISP sources, {counts['candidate']} listed-size candidates, "
          f"{counts['container']} container names)")


def wide_tree(rng, directory, files):
    """Folders nested up to seven levels, about 25 files to a folder."""
    folders = [directory]
    os.makedirs(directory)
    frontier = [(directory, 0)]
    wanted = max(1, files // 25)
    while len(folders) < wanted and frontier:
        parent, depth = frontier.pop(rng.randrange(len(frontier)))
        for _ in range(rng.randint(2, 6)):
            if len(folders) >= wanted:
                break
            path = os.path.join(parent, rng.choice(FOLDERS) + ("" if rng.random() < 0.5 else f" {rng.randint(1, 99)}"))
            if os.path.exists(path):
                continue
            os.mkdir(path)
            folders.append(path)
            if depth < 6:
                frontier.append((path, depth + 1))

    fds = [os.open(folder, os.O_RDONLY | os.O_DIRECTORY) for folder in folders]
    counts = {"lisp": 0, "candidate": 0, "container": 0, "plain": 0}
    made = 0
    while made < files:
        if make_file(rng, rng.choice(fds), counts):
            made += 1
    for fd in fds:
        os.close(fd)
    report(directory, made, len(folders), counts)


def deep_tree(rng, directory, files, depth):
    """One chain of `depth` folders of 8-byte names below the top, the files
    spread evenly over its levels: paths of about 9 bytes a level."""
    os.makedirs(directory)
    counts = {"lisp": 0, "candidate": 0, "container": 0, "plain": 0}
    made = 0
    fd = os.open(directory, os.O_RDONLY | os.O_DIRECTORY)
    for level in range(depth + 1):
        while made < files * (level + 1) // (depth + 1):
            if make_file(rng, fd, counts):
                made += 1
        if level < depth:
            child = f"lvl{level:05d}"
            os.mkdir(child, dir_fd=fd)
            parent, fd = fd, os.open(child, os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
            os.close(parent)
    os.close(fd)
    report(directory, made, depth + 1, counts)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("dir", help="output directory (must not exist yet)")
    parser.add_argument("--files", type=int, default=100_000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--depth", type=int, default=0,
                        help="one chain of this many folders instead of the office's folders")
    args = parser.parse_args()
    rng = random.Random(args.seed)
    if os.path.exists(args.dir):
        sys.exit(f"{args.dir} exists already")
    if args.depth > 0:
        deep_tree(rng, args.dir, args.files, args.depth)
    else:
        wide_tree(rng, args.dir, args.files)


if __name__ == "__main__":
    main()
