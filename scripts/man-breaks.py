#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Puts line-break points into Chinese manual pages.

groff 1.22 breaks lines only at spaces, so a paragraph of Chinese, which has
none, runs past the terminal or, where it meets a Latin word, is stretched
with wide gaps. This puts groff's zero-width break point (backslash colon)
between two Han characters wherever Chinese typesetting allows a break:
never before closing punctuation (，。、）...) nor after opening
punctuation (（“...). Edit the pages as plain text, then run

    scripts/man-breaks.py packaging/linux/man/zh_CN/*.1          rewrites them
    scripts/man-breaks.py --check packaging/linux/man/zh_CN/*.1  fails where one lacks them

Break points already there are taken out first, so it can be run again at
any time. Text lines that meet between two Chinese characters are joined,
since groff would put a space between them. Comment lines and .TH are left
as they are.
"""
import sys

BREAK = "\\:"
# Never at the start of a line.
CLOSING = set("，。、；：！？）」』】〉》”’…—·%")
# Never at the end of a line.
OPENING = set("（「『【〈《“‘")


def is_han(c):
    o = ord(c)
    return 0x4E00 <= o <= 0x9FFF or 0x3400 <= o <= 0x4DBF or 0xF900 <= o <= 0xFAFF


def is_cjk(c):
    return is_han(c) or c in CLOSING or c in OPENING


def may_break(a, b):
    return is_cjk(a) and is_cjk(b) and b not in CLOSING and a not in OPENING


def strip(line):
    out = []
    i = 0
    while i < len(line):
        if line.startswith(BREAK, i) and out and i + 2 < len(line) and is_cjk(out[-1]) and is_cjk(line[i + 2]):
            i += 2
            continue
        out.append(line[i])
        i += 1
    return "".join(out)


def with_breaks(line):
    if line.startswith('.\\"') or line.startswith(".TH") or line.startswith("'\\\""):
        return line
    line = strip(line)
    out = []
    for i, c in enumerate(line):
        if i > 0 and may_break(line[i - 1], c):
            out.append(BREAK)
        out.append(c)
    return "".join(out)


def is_text(line):
    return line != "" and line[0] not in ".'"


def joined(lines):
    """Text lines that meet between two Chinese characters become one: groff
    would put a space where they meet."""
    out = []
    for line in lines:
        if out and is_text(out[-1]) and is_text(line) and is_cjk(out[-1][-1]) and is_cjk(line[0]):
            out[-1] += line
        else:
            out.append(line)
    return out


def main(argv):
    check = argv[:1] == ["--check"]
    paths = argv[1:] if check else argv
    if not paths:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    status = 0
    for path in paths:
        with open(path, encoding="utf-8") as f:
            text = f.read()
        wanted = "\n".join(with_breaks(line) for line in joined(text.split("\n")))
        if wanted == text:
            continue
        if check:
            print(f"{path}: lacks line-break points; run scripts/man-breaks.py {path}", file=sys.stderr)
            status = 1
        else:
            with open(path, "w", encoding="utf-8") as f:
                f.write(wanted)
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
