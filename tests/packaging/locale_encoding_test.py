#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Messages follow the locale's character set: under zh_CN.GBK (made by
localedef in a folder of the test's own, through LOCPATH) the window's
one line without a display, its --help and orvandi-merge's refusals come
out in GBK, each exactly what the UTF-8 locale gives turned into GBK by
Python's own codec; the outputs' names on standard output stay the bytes
the system has. Without a display the window says so in one line and exits
1, also where DISPLAY names a display nobody serves.

    locale_encoding_test.py REPO ORVANDI ORVANDI_MERGE
"""
import os
import shutil
import subprocess
import sys
import tempfile


def run(program, args, env, cwd=None):
    return subprocess.run([program] + args, env=env, capture_output=True, cwd=cwd, timeout=60)


def main():
    repo, window, merge = sys.argv[1:4]
    faults = []
    with tempfile.TemporaryDirectory(prefix="orvandi-locale-") as root:
        locales = os.path.join(root, "locales")
        os.mkdir(locales)
        made = subprocess.run(["localedef", "-i", "zh_CN", "-f", "GBK", os.path.join(locales, "zh_CN.GBK")],
                              capture_output=True, text=True)
        if not os.path.isdir(os.path.join(locales, "zh_CN.GBK")):
            print(f"localedef made no zh_CN.GBK: {made.stderr}")
            return 1
        base = {k: v for k, v in os.environ.items()
                if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "LC_ALL", "LC_MESSAGES", "LC_CTYPE", "LANG")}
        base["LOCPATH"] = locales
        # glibc keeps the LOCPATH list it splits for the life of the process
        # (setlocale's argz): not ours to free, so a sanitizer build is told so.
        suppressions = os.path.join(root, "lsan.supp")
        with open(suppressions, "w") as out:
            out.write("leak:__argz_add_sep\n")
        base["LSAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("LSAN_OPTIONS"), f"suppressions={suppressions}", "print_suppressions=0"]))
        utf8 = dict(base, LANG="zh_CN.UTF-8")
        gbk = dict(base, LANG="zh_CN.GBK")

        # The window without a display: one line, exit 1; GBK where the locale is.
        for name, extra in (("no display", {}), ("a display nobody serves", {"DISPLAY": ":65000"})):
            plain, coded = run(window, [], dict(utf8, **extra)), run(window, [], dict(gbk, **extra))
            line = plain.stderr.decode("utf-8")
            if plain.returncode != 1 or coded.returncode != 1:
                faults.append(f"{name}: exit {plain.returncode} and {coded.returncode}, not 1")
            if line.count("\n") != 1 or not line.startswith("orvandi：") or "orvandi-merge" not in line:
                faults.append(f"{name}: not one line that says so: {line!r}")
            if coded.stderr != line.encode("gbk"):
                faults.append(f"{name}: under GBK {coded.stderr!r}, not {line.encode('gbk')!r}")
        helped = run(window, ["--help"], gbk)
        if helped.returncode != 0 or helped.stdout != run(window, ["--help"], utf8).stdout.decode("utf-8").encode("gbk"):
            faults.append(f"--help under GBK: exit {helped.returncode}, {helped.stdout[:80]!r}")

        # orvandi-merge: a refusal in GBK, and the outputs' names as they are.
        photos = os.path.join(root, "相册")
        os.mkdir(photos)
        for name in ("照片 1.jpg", "照片 2.jpg", "照片 3.jpg"):
            shutil.copy(os.path.join(repo, "tests", "photos", "testorig.jpg"), os.path.join(photos, name))
        plain, coded = run(merge, [photos], utf8), run(merge, [photos], gbk)
        expected = plain.stderr.decode("utf-8")
        if "图片数列必须为偶数" not in expected or coded.stderr != expected.encode("gbk") or coded.returncode != 1:
            faults.append(f"the count refusal under GBK: {coded.stderr!r}, not {expected.encode('gbk')!r}")
        os.remove(os.path.join(photos, "照片 3.jpg"))
        coded = run(merge, [photos], gbk)
        name = os.path.join(photos, "照片 1.jpg-照片 2.jpg.bmp")
        if coded.returncode != 0 or coded.stdout != (name + "\n").encode("utf-8"):
            faults.append(f"the outputs' names under GBK: {coded.stdout!r}, not the system's bytes")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
