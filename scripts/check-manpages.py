#!/usr/bin/env python3
"""Keeps each manual page and its Chinese translation together.

Every docs/PAGE.1.in has a docs/PAGE.zh_CN.1.in, which
  - has the same sections in the same order (their Chinese titles: TITLES);
  - holds, in each section, every option (--name, -x), signal, variable or
    field name (LC_ALL, VANTREL_PATH), number (exit statuses, limits, modes)
    and action word (已删除 ...) of the English section;
  - lists the same entries in each section (the tags of .TP and .TQ): the same
    options, variables, exit statuses and action words, in the same order.
Both pages render with groff without a warning, at the width man gives an
80-column terminal and at a narrower one, and keep every Chinese character:
groff 1.22 drops the rest of a Chinese line it cannot break, without a word.

With BUILD, a build tree whose manpages target was built, its pages are
installed into a scratch prefix and asked for by name: man shows the Chinese
page under zh_CN.UTF-8 and the English one under C.UTF-8.

    check-manpages.py [BUILD]
"""
import os
import re
import signal
import subprocess
import sys
import tempfile

DOCS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "docs")

TITLES = {
    "NAME": "名称",
    "SYNOPSIS": "概要",
    "DESCRIPTION": "描述",
    "OPTIONS": "选项",
    "OUTPUT": "输出",
    "WATCH MODE": "监视模式",
    "ENVIRONMENT": "环境",
    "EXIT STATUS": "退出状态",
    "SIGNALS": "信号",
    "FILES": "文件",
    "EXAMPLES": "示例",
    "SEE ALSO": "另见",
}

# Line lengths groff is asked to fill: what man gives an 80-column terminal,
# and a narrower window.
WIDTHS = (78, 58)
# groff takes well under a second for a page, but loops for ever on some
# lines of Chinese it cannot break.
SECONDS = 30

HAN = re.compile(r"[\u4e00-\u9fff]+")
# Options are written with \- (a real minus); a plain - is a hyphen in a word.
LONG_OPTION = re.compile(r"\\-\\-[a-z0-9]+(?:\\-[a-z0-9]+)*")
SHORT_OPTION = re.compile(r"(?<![\w-])\\-[A-Za-z](?!\w)")
NAME = re.compile(r"\b(?:SIG[A-Z]+|[A-Z][A-Z0-9]*_[A-Z0-9_]*[A-Z0-9])\b")
NUMBER = re.compile(r"(?<![\w.])\d+(?:\.\d+)?(?!\w)")
# Escapes that change only the look: fonts, special characters, break points.
LOOK = re.compile(r"\\f(?:\[[^]]*\]|\(..|.)|\\\(..|\\\[[^]]*\]|\\[:&%c]")

failures = []


def fail(message):
    failures.append(message)
    print(f"check-manpages: {message}", file=sys.stderr)


def plain(line):
    return LOOK.sub("", line)


def kept(text):
    """The words in Latin letters and digits that a translation keeps."""
    text = plain(text)
    found = set(LONG_OPTION.findall(text)) | set(SHORT_OPTION.findall(text))
    found |= set(NAME.findall(text)) | set(NUMBER.findall(text))
    return {word.replace("\\-", "-") for word in found}


def tag_words(tag):
    """What names an entry: its kept words; or, for a one-word tag in Latin
    letters (.B LANG, .I /usr/share/...), that word too."""
    found = kept(tag)
    words = plain(tag).split()
    if len(words) == 2 and not HAN.search(words[1]):
        found.add(words[1].replace("\\-", "-"))
    return found


def lacks(english, chinese, words=kept):
    """What of the English text the Chinese one lacks: kept words, and the
    runs of Chinese (the action words) that it does not hold."""
    missing = sorted(words(english) - words(chinese))
    return missing + [run for run in HAN.findall(plain(english)) if run not in plain(chinese)]


def sections(path):
    """(title, lines, tags) of each .SH section, comments left out."""
    result = []
    with open(path, encoding="utf-8") as page:
        lines = [line.rstrip("\n") for line in page if not line.startswith('.\\"')]
    for i, line in enumerate(lines):
        if line.startswith(".SH"):
            result.append((line[3:].strip().strip('"'), [], []))
        elif result:
            result[-1][1].append(line)
            if i > 0 and lines[i - 1] in (".TP", ".TQ"):
                result[-1][2].append(line)
    return result


def compare(english, chinese):
    where = os.path.basename(chinese)
    ours = sections(chinese)
    theirs = sections(english)
    wanted = [TITLES.get(title, f"(no Chinese title for {title} in TITLES)") for title, _, _ in theirs]
    if [title for title, _, _ in ours] != wanted:
        fail(f"{where}: sections {[t for t, _, _ in ours]}, the English page's are {wanted}")
        return
    for (title, en_lines, en_tags), (_, zh_lines, zh_tags) in zip(theirs, ours):
        section = f"{TITLES[title]} ({title})"
        missing = lacks("\n".join(en_lines), "\n".join(zh_lines))
        if missing:
            fail(f"{where}: {section} lacks {' '.join(missing)}")
        if len(en_tags) != len(zh_tags):
            fail(f"{where}: {section} has {len(zh_tags)} entries, the English page {len(en_tags)}")
        for en_tag, zh_tag in zip(en_tags, zh_tags):
            missing = lacks(en_tag, zh_tag, tag_words)
            if missing:
                fail(f"{where}: {section}: the entry {zh_tag!r} stands where the English page has {en_tag!r} "
                     f"(it lacks {' '.join(missing)})")


def bounded(command, env):
    """The finished run of command, or None when it takes more than SECONDS;
    then it is killed with its children (groff runs troff and grotty)."""
    with subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                          start_new_session=True) as process:
        try:
            out, err = process.communicate(timeout=SECONDS)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            process.communicate()
            return None
    return subprocess.CompletedProcess(command, process.returncode, out, err)


def check_rendering(path):
    """No warning from groff, and every Chinese character of the source in the
    page (header and footer lines aside, as the .TH line is)."""
    with open(path, encoding="utf-8") as page:
        source = [line for line in page if not line.startswith(('.\\"', ".TH"))]
    expected = sum(len(chars) for chars in HAN.findall("".join(source)))
    for width in WIDTHS:
        run = bounded(["groff", "-man", "-ww", "-K", "utf8", "-Tutf8", f"-rLL={width}n", path],
                      dict(os.environ, LC_ALL="C.UTF-8"))
        if run is None:
            fail(f"{os.path.basename(path)} at {width} columns: groff did not finish in {SECONDS} s (a line "
                 "of Chinese it cannot break, with hyphenation off? add a break point \\:)")
            continue
        shown = re.sub(".\b", "", run.stdout.decode("utf-8", "replace")).strip("\n").split("\n")
        got = sum(len(chars) for chars in HAN.findall("\n".join(shown[1:-1])))
        if run.returncode != 0 or run.stderr:
            fail(f"{os.path.basename(path)} at {width} columns: groff says: {run.stderr.decode(errors='replace')}")
        if got != expected:
            fail(f"{os.path.basename(path)} at {width} columns: {expected - got} of its {expected} Chinese "
                 "characters are not shown (a line groff cannot break? add a break point \\:)")


def man(page, manpath, locale):
    env = {key: value for key, value in os.environ.items()
           if not key.startswith("LC_") and key not in ("LANG", "LANGUAGE", "MANOPT")}
    env.update(LANG=locale, MANPATH=manpath, MANPAGER="cat", MANWIDTH="80")
    run = subprocess.run(["man", page], capture_output=True, env=env, timeout=120)
    return re.sub(".\b", "", run.stdout.decode("utf-8", "replace"))


def check_installed(build, pages):
    """The pages that BUILD installs are the ones man shows by locale; returns
    their names."""
    locales = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.lower().split()
    if "zh_cn.utf8" not in locales:
        fail("the locale zh_CN.UTF-8 is missing (scripts/install-deps.sh makes it)")
        return []
    with tempfile.TemporaryDirectory(prefix="vantrel-man.") as prefix:
        run = subprocess.run(["cmake", "--install", os.path.join(build, "docs"), "--prefix", prefix],
                             capture_output=True, text=True)
        if run.returncode != 0:
            fail(f"cannot install the pages of {build} (is its manpages target built?): {run.stderr}")
            return []
        manpath = os.path.join(prefix, "share", "man")
        installed = sorted(name[:-len(".1.gz")] for name in os.listdir(os.path.join(manpath, "man1")))
        if not installed or not set(installed) <= set(pages):
            fail(f"{build} installs the pages {installed}; docs/ has {pages}")
        for page in installed:
            if not os.path.exists(os.path.join(manpath, "zh_CN", "man1", page + ".1.gz")):
                fail(f"{build} installs {page}(1) without its Chinese page")
            chinese = man(page, manpath, "zh_CN.UTF-8")
            english = man(page, manpath, "C.UTF-8")
            if not re.search("^名称$", chinese, re.M):
                fail(f"man {page} under zh_CN.UTF-8 does not show the Chinese page:\n{chinese[:300]}")
            if not re.search("^NAME$", english, re.M):
                fail(f"man {page} under C.UTF-8 does not show the English page:\n{english[:300]}")
        return installed


def main():
    if len(sys.argv) > 2:
        sys.exit("usage: check-manpages.py [BUILD]")
    names = sorted(os.listdir(DOCS))
    pages = [name[:-len(".1.in")] for name in names if name.endswith(".1.in") and ".zh_CN." not in name]
    for name in names:
        if name.endswith(".zh_CN.1.in") and name.replace(".zh_CN", "") not in names:
            fail(f"docs/{name} translates no English page")
    for page in pages:
        english = os.path.join(DOCS, page + ".1.in")
        chinese = os.path.join(DOCS, page + ".zh_CN.1.in")
        check_rendering(english)
        if not os.path.exists(chinese):
            fail(f"docs/{page}.1.in has no Chinese page docs/{page}.zh_CN.1.in")
            continue
        compare(english, chinese)
        check_rendering(chinese)
    installed = check_installed(sys.argv[1], pages) if len(sys.argv) == 2 else []
    if failures:
        sys.exit(1)
    print(f"check-manpages: {', '.join(pages)}: the English and Chinese pages agree and render whole; "
          + (f"man shows each of {', '.join(installed)} by locale" if installed else "no build given"))


if __name__ == "__main__":
    main()
