#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""scripts/windows/wine-flakes.py on a log that ctest itself writes: a test
that failed without a word within a second is "silent", one that printed
something or took longer "failed", and one that passed is not listed.

    wine_flakes_test.py REPO
"""
import os
import subprocess
import sys
import tempfile

PROJECT = """cmake_minimum_required(VERSION 3.25)
project(flakes NONE)
enable_testing()
add_test(NAME Quiet.Fails COMMAND sh -c "exit 1")
add_test(NAME Ways/Loud.Fails/1 COMMAND sh -c "echo what went wrong; exit 1")
add_test(NAME Slow.Quiet COMMAND sh -c "sleep 1.3; exit 1")
add_test(NAME Passes COMMAND sh -c "exit 0")
add_test(NAME Quiet.Passes COMMAND sh -c "echo fine")
"""


def main(repo):
    with tempfile.TemporaryDirectory() as top:
        with open(os.path.join(top, "CMakeLists.txt"), "w") as f:
            f.write(PROJECT)
        build = os.path.join(top, "build")
        subprocess.run(["cmake", "-S", top, "-B", build], check=True, capture_output=True)
        subprocess.run(["ctest", "--test-dir", build, "-j", "4"], capture_output=True)  # fails, as meant
        log = os.path.join(build, "Testing", "Temporary", "LastTest.log")
        run = subprocess.run([sys.executable, os.path.join(repo, "scripts", "windows", "wine-flakes.py"), log],
                             capture_output=True, text=True, check=True)
    got = sorted(run.stdout.splitlines())
    wanted = sorted(["silent Quiet.Fails", "failed Ways/Loud.Fails/1", "failed Slow.Quiet"])
    if got != wanted:
        print(f"got {got}, wanted {wanted}")
        return 1
    print("1 passed, 0 failed")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
