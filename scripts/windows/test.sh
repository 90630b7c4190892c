#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The Windows stage of the tests: cross-builds Orvandi for 64-bit Windows into
# build-windows/ (the dependency cache first, see build-deps.sh), runs every
# test under Wine, makes the installer and the zip from that build
# (scripts/package-windows.sh) and tries the installer under Wine: a silent
# install, a merge by the installed program, a silent uninstall that leaves
# nothing behind.
#   ORVANDI_WINDOWS_BUILD  build folder (default build-windows)
#   extra arguments go to ctest
set -euo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
build=${ORVANDI_WINDOWS_BUILD:-build-windows}
jobs=$(nproc)

start=$SECONDS
bash scripts/windows/build-deps.sh
deps=$(bash scripts/windows/build-deps.sh --print-dir)
echo "Windows dependencies: $((SECONDS - start)) s"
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
# inside the first test. A prefix that Wine has still to bring up to date
# (after an upgrade of Wine, say) can fail that first start: update it and
# try once more.
if ! wine cmd /c exit; then
  wineboot -u >/dev/null 2>&1 || true
  wine cmd /c exit
fi

echo "== Windows build ($build)"
start=$SECONDS
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON \
  -DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-w64-x86_64.cmake" -DORVANDI_WINDOWS_DEPS_DIR="$deps"
cmake --build "$build" -j "$jobs"
echo "Windows build: $((SECONDS - start)) s"

echo "== Windows tests under Wine"
# Left out under Wine (each test says why): Batch.MoreThan32767PicturesAllMerge.
# Now and then (in a few runs of the stage in ten, in no particular test) Wine
# fails to start a program: it prints nothing at all and ends within a
# second. Only tests that failed so run once more, and fail the stage if they
# fail again; any other failure fails it at once. Their first failure stays
# in the log, and build-windows/run-again.txt names them for the summary.
run_tests() { QT_QPA_PLATFORM=offscreen ctest --test-dir "$build" --output-on-failure "$@"; }
rm -f "$build/run-again.txt"
if ! run_tests -j "$jobs" "$@" | tee "$build/ctest.log"; then
  python3 scripts/windows/wine-flakes.py "$build/Testing/Temporary/LastTest.log" >"$build/failed.txt"
  if grep -q '^failed ' "$build/failed.txt" || ! grep -q '^silent ' "$build/failed.txt"; then
    echo "Windows tests failed under Wine: $(sed -n 's/^failed //p' "$build/failed.txt" | paste -sd ' ')" >&2
    exit 1
  fi
  sed -n 's/^silent //p' "$build/failed.txt" >"$build/run-again.txt"
  echo "== once more, the test(s) that Wine started without a word: $(paste -sd ' ' "$build/run-again.txt")"
  run_tests --rerun-failed "$@" | tee "$build/ctest-again.log"
fi

echo "== Windows installer and zip"
bash scripts/package-windows.sh --programs "$build"

echo "== the installer under Wine"
version=$(sed -n 's/^project(orvandi VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
setup=$repo/dist/orvandi-$version-windows-x64-setup.exe
key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Orvandi'
drive_c=$WINEPREFIX/drive_c
target=$drive_c/orvandi-install-check
rm -rf "$target"
fail() { echo "installer check: $*" >&2; exit 1; }
wine "$setup" /S '/D=C:\orvandi-install-check\Orvandi'
for program in orvandi.exe orvandi-merge.exe uninstall.exe platforms/qwindows.dll qt.conf; do
  [[ -f $target/Orvandi/$program ]] || fail "$program was not installed"
done
wine reg query "$key" /v UninstallString >/dev/null 2>&1 || fail "no entry in the list of installed programs"
[[ -f "$drive_c/users/$(id -un)/AppData/Roaming/Microsoft/Windows/Start Menu/Programs/Orvandi.lnk" ]] ||
  fail "no Start-menu shortcut"
# The installed command line merges a folder with Chinese names, finding its
# DLLs beside it (no WINEPATH).
photos=$target/照片
mkdir -p "$photos"
cp "$repo/tests/fuzz/corpus/baseline420.jpg" "$photos/照片 1.jpg"
cp "$repo/tests/fuzz/corpus/baseline420.jpg" "$photos/照片 2.jpg"
WINEPATH= wine "$target/Orvandi/orvandi-merge.exe" 'C:\orvandi-install-check\照片' >/dev/null ||
  fail "the installed orvandi-merge.exe did not merge"
[[ -s "$photos/照片 1.jpg-照片 2.jpg.bmp" ]] || fail "the installed orvandi-merge.exe wrote no output"
# The uninstaller runs in place (_?=) so that its end can be waited for; it
# leaves only itself, which NSIS cannot remove while running that way.
wine "$target/Orvandi/uninstall.exe" /S '_?=C:\orvandi-install-check\Orvandi'
rm -f "$target/Orvandi/uninstall.exe"
rmdir "$target/Orvandi" 2>/dev/null || fail "the uninstaller left files: $(cd "$target/Orvandi" && find . -type f | head)"
if wine reg query "$key" >/dev/null 2>&1; then fail "the uninstaller left its entry in the list"; fi
rm -rf "$target"
echo "installer: silent install, a merge by the installed program, silent uninstall: all as expected"
