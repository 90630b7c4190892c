#!/usr/bin/env bash
# Cross-builds Orvandi for 64-bit Windows into build-windows/ (the dependency
# cache first, see build-deps.sh) and runs every test under Wine.
#   ORVANDI_WINDOWS_BUILD  build folder (default build-windows)
#   extra arguments go to ctest
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
build=${ORVANDI_WINDOWS_BUILD:-build-windows}
jobs=$(nproc)

bash scripts/windows/build-deps.sh
deps=$(bash scripts/windows/build-deps.sh --print-dir)
source scripts/windows/wine-env.sh
orvandi_wine_env "$deps"

# One persistent Wine server for the whole run (the build's test discovery
# included): without it every program pays for starting Wine anew. It ends on
# any exit.
# A server left running in this prefix (by an earlier run) is replaced.
if ! wineserver -p 2>/dev/null; then
  wineserver -k 2>/dev/null || true
  for _ in 1 2 3 4 5 6 7 8 9 10; do wineserver -p 2>/dev/null && break; sleep 0.5; done
fi
trap 'wineserver -k 2>/dev/null || true' EXIT
# The first program in a prefix starts Wine's services; do that here, not
# inside the first test.
wine cmd /c exit

echo "== Windows build ($build)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" -DORVANDI_WINDOWS_DEPS_DIR="$deps"
cmake --build "$build" -j "$jobs"

echo "== Windows tests under Wine"
QT_QPA_PLATFORM=offscreen ctest --test-dir "$build" --output-on-failure -j "$jobs" "$@" |
  tee "$build/ctest.log"
