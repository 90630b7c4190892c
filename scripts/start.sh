#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds Orvandi into build/ and starts its window in the folder this was run from.
set -euo pipefail
here=$PWD
cd "$(dirname "$0")/.."
repo=$PWD
bash scripts/install-deps.sh build test
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)"
cd "$here"
exec "$repo/build/orvandi" "$@"
