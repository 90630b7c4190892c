#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The formats as the packaged files tell them are the program's own (its
list of formats, which `orvandi-merge --list-formats` prints: a name and a
label a line): the bash completion offers exactly their names after
--format, and each manual page names every one of them, in the program's
order, where it lists them (the synopsis, the option, the page's title
line) and says something of each.

    format_words_test.py REPO PROGRAM
"""
import os
import re
import subprocess
import sys


def page_text(path):
    with open(path, encoding="utf-8") as f:
        return f.read().replace("\\:", "")  # the Chinese pages' break points


def listed(line):
    # `.RB [ \-\-format " " bmp | jpg | png ]` -> [bmp, jpg, png]
    tail = line.split('" "', 1)[1].strip().rstrip("]").strip()
    return [word.strip() for word in tail.split("|")]


def check_merge_page(path, names, labels, chinese):
    faults = []
    text = page_text(path)
    lines = text.splitlines()
    lists = [listed(line) for line in lines if re.match(r'^\.(RB \[|BR) \\-\\-format " "', line)]
    if len(lists) != 2:
        faults.append(f"{len(lists)} lists of formats (the synopsis and the option expected)")
    faults += [f"lists the formats {' | '.join(l)}, not {' | '.join(names)}" for l in lists if l != names]
    title = lines[lines.index(next(l for l in lines if l.startswith(".SH "))) + 1]
    in_words = ("、".join(labels[:-1]) + " 或 " if chinese else ", ".join(labels[:-1]) + " or ") + labels[-1]
    if in_words not in title:
        faults.append(f"its title line does not name {in_words}: {title}")
    option = text.split('.BR \\-\\-format " "', 1)[-1].split(".TP", 1)[0]
    faults += [f"the --format option says nothing of {name}" for name in names if not re.search(rf"\b{name}\b", option)]
    return faults


def check_window_page(path, labels):
    text = page_text(path)
    return [f"does not name the format {label}" for label in labels if label not in text]


def check_completion(repo, program):
    script = os.path.join(repo, "packaging", "linux", "orvandi-merge.bash-completion")
    env = dict(os.environ, PATH=os.path.dirname(os.path.abspath(program)) + os.pathsep + os.environ.get("PATH", ""))
    run = subprocess.run(
        ["bash", "-c", f'source "{script}"; COMP_WORDS=(orvandi-merge --format "$1"); COMP_CWORD=2; '
                       '_orvandi_merge orvandi-merge "$1" --format; printf "%s\\n" "${COMPREPLY[@]}"', "bash", ""],
        env=env, capture_output=True, text=True)
    return run.stdout.split(), run.stderr


def main(repo, program):
    run = subprocess.run([program, "--list-formats"], capture_output=True, text=True)
    formats = [line.split("\t") for line in run.stdout.splitlines()]
    if run.returncode != 0 or not formats or any(len(f) != 2 for f in formats):
        print(f"{program} --list-formats: status {run.returncode}: {run.stdout!r} {run.stderr!r}")
        return 1
    names = [f[0] for f in formats]
    labels = [f[1] for f in formats]
    faults = []
    man = os.path.join(repo, "packaging", "linux", "man")
    for chinese, folder in ((False, man), (True, os.path.join(man, "zh_CN"))):
        path = os.path.join(folder, "orvandi-merge.1")
        faults += [f"{os.path.relpath(path, repo)}: {f}" for f in check_merge_page(path, names, labels, chinese)]
        path = os.path.join(folder, "orvandi.1")
        faults += [f"{os.path.relpath(path, repo)}: {f}" for f in check_window_page(path, labels)]
    offered, errors = check_completion(repo, program)
    if offered != names:
        faults.append(f"the completion offers {offered} after --format, not {names} {errors}")
    for fault in faults:
        print(fault)
    print(f"{len(names)} formats ({' '.join(names)}): {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1], sys.argv[2]))
