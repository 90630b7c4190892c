#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds Orvandi into build/ and starts its window in the folder this was run
# from. Only what starting needs: the build dependencies and the two programs
# (no test tools, no test programs; scripts/test.sh brings those).
set -euo pipefail
here=$PWD
cd "$(dirname "$0")/.."
repo=$PWD
bash scripts/install-deps.sh build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)" --target orvandi orvandi-merge
cd "$here"
exec "$repo/build/orvandi" "$@"
