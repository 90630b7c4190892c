#!/usr/bin/env bash
# Builds Orvandi into build/ and starts it on a small demo folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh build test
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release
cmake --build build -j "$(nproc)"
demo=build/demo
rm -rf "$demo"
build/make-demo-photos "$demo"
exec build/orvandi-merge "$demo"
