#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The manual pages as man shows them on a terminal: in English under
C.UTF-8 and in Chinese under zh_CN.UTF-8 (a locale compiled for the test
into a temporary folder), at 80 and 60 columns: no troff warning, no line
wider than the terminal (a Han character takes two columns), and in the
Chinese pages, which are set ragged right, no run of spaces inside a line
(justification gaps), and the Chinese pages carry
their line-break points (scripts/man-breaks.py).

    manual_pages_test.py REPO
"""
import os
import re
import subprocess
import sys
import tempfile
import unicodedata


def columns(line):
    return sum(2 if unicodedata.east_asian_width(c) in "WF" else 1 for c in line)


def check_page(page, env, width, ragged):
    env = dict(env, MANWIDTH=str(width), MAN_KEEP_FORMATTING="", MANROFFSEQ="", MANPAGER="cat", PAGER="cat")
    run = subprocess.run(["man", "--warnings", "-l", page], env=env, capture_output=True, text=True)
    faults = []
    if run.returncode != 0:
        faults.append(f"man failed ({run.returncode})")
    faults += [f"troff: {line}" for line in run.stderr.splitlines() if line.strip()]
    lines = run.stdout.splitlines()
    for n, line in enumerate(lines, 1):
        if columns(line) > width:
            faults.append(f"line {n} is {columns(line)} columns wide: {line.strip()}")
        # A page set ragged right has no gaps: two spaces in a row only
        # after a paragraph's tag (an option, an exit status) and in the
        # header and footer lines.
        body = re.sub(r"^\S{1,15}\s{2,}", "", line.strip())
        if ragged and 1 < n < len(lines) and "  " in body:
            faults.append(f"line {n} has a gap: {line.strip()}")
    return [f"{os.path.relpath(page)} at {width} columns: {f}" for f in faults]


def main(repo):
    man = os.path.join(repo, "packaging", "linux", "man")
    english = sorted(os.path.join(man, p) for p in os.listdir(man) if p.endswith(".1"))
    chinese = sorted(os.path.join(man, "zh_CN", p) for p in os.listdir(os.path.join(man, "zh_CN")) if p.endswith(".1"))
    faults = []
    with tempfile.TemporaryDirectory() as locales:
        made = subprocess.run(["localedef", "-i", "zh_CN", "-f", "UTF-8", os.path.join(locales, "zh_CN.UTF-8")],
                              capture_output=True, text=True)
        if made.returncode not in (0, 1):  # 1: made, with warnings
            print(f"cannot compile the zh_CN.UTF-8 locale: {made.stderr}", file=sys.stderr)
            return 1
        base = {k: v for k, v in os.environ.items() if not k.startswith("LC_") and k not in ("LANG", "LANGUAGE")}
        c = dict(base, LC_ALL="C.UTF-8")
        zh = dict(base, LOCPATH=locales, LC_ALL="zh_CN.UTF-8", LANG="zh_CN.UTF-8")
        for width in (80, 60):
            for page in english:
                faults += check_page(page, c, width, ragged=False)
            for page in chinese:
                faults += check_page(page, zh, width, ragged=True)
    breaks = subprocess.run([sys.executable, os.path.join(repo, "scripts", "man-breaks.py"), "--check", *chinese],
                            capture_output=True, text=True)
    faults += breaks.stderr.splitlines()
    for fault in faults:
        print(fault)
    pages = len(english) + len(chinese)
    print(f"{pages} pages at 2 widths: {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
