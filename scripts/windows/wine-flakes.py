#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Sorts the tests that failed in a ctest run under Wine by how they failed.

    wine-flakes.py LastTest.log

prints a line for each failed test: "silent NAME" where the program printed
nothing at all and ended within a second (Wine now and then fails to start
a program so, in no particular test), "failed NAME" for any other failure.
"""
import re
import sys


def failures(log):
    name, output, seconds, in_output = None, [], None, False
    for line in log.splitlines():
        started = re.match(r"^\d+/\d+ Test: (.+)$", line)
        if started:
            name, output, seconds, in_output = started.group(1), [], None, False
            continue
        if name is None:
            continue
        if line == "Output:":
            in_output = True
            continue
        if in_output:
            if line == "<end of output>":
                in_output = False
            elif not line.startswith("------"):
                output.append(line)
            continue
        timed = re.match(r"^Test time =\s*([\d.]+) sec", line)
        if timed:
            seconds = float(timed.group(1))
        elif line.startswith("Test Failed") or line.startswith("Test Passed"):
            if line.startswith("Test Failed"):
                silent = not any(o.strip() for o in output) and seconds is not None and seconds < 1.0
                yield ("silent" if silent else "failed"), name
            name = None


def main(argv):
    if len(argv) != 1:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    with open(argv[0], encoding="utf-8", errors="replace") as f:
        for kind, name in failures(f.read()):
            print(kind, name)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
