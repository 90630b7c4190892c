#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds Orvandi with its tests and runs every test: a release build (build/),
# the same tests under AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan/), the engine's tests under ThreadSanitizer (build-tsan/), and a
# bounded libFuzzer run of each fuzz target (build-fuzz/), the Debian package's
# checks, and the Windows stage: a cross build for 64-bit Windows with every
# test run under Wine, the installer and the zip, and the installer tried
# under Wine (scripts/windows/test.sh). The first run builds the Windows
# dependency cache (scripts/windows/build-deps.sh) in the background during
# the Linux stages.
# FUZZ_SECONDS sets the fuzzing time of all the targets together (default 60).
# Each stage's time is printed after it, and the total at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
begin=$SECONDS
stage_start=$SECONDS
stage() {
  [[ -z ${stage_name:-} ]] || echo "time: $stage_name: $((SECONDS - stage_start)) s"
  stage_name=$1 stage_start=$SECONDS
  [[ -z $1 ]] || echo "== $1"
}
stage "installing what is missing"
# Every package of every stage first: the Windows tools, then (while the
# Windows dependencies start building, below) the Linux stages' packages.
bash scripts/windows/build-deps.sh --install
jobs=$(nproc)

# The Windows dependency cache (Qt above all: most of a run on a new machine)
# is built in the background while the Linux stages run, at the lowest
# priority: it takes the processors where they leave them idle, and the
# Windows stage waits only for what is left of it. With the cache in place it
# returns at once. It runs in a process group of its own (set -m), to be
# stopped whole if the run ends early, but in this session: a session of its
# own would be a scheduling group of its own, whose share nice would not lower.
mkdir -p build
deps_log=$PWD/build/windows-deps.log
set -m
nice -n 19 bash scripts/windows/build-deps.sh >"$deps_log" 2>&1 </dev/null &
deps_pid=$!
set +m
stop_deps() { kill -TERM -- "-$deps_pid" 2>/dev/null || true; }
trap stop_deps EXIT
bash scripts/install-deps.sh test package package-checks

stage "release build and tests"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=ON
cmake --build build -j "$jobs"
ctest --test-dir build --output-on-failure -j "$jobs" | tee build/ctest.log

stage "address and undefined-behaviour sanitizers"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
  -DORVANDI_SANITIZE=address,undefined
cmake --build build-asan -j "$jobs"
ctest --test-dir build-asan --output-on-failure -j "$jobs" | tee build-asan/ctest.log

stage "thread sanitizer (the engine and the command line)"
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
  -DORVANDI_WINDOW=OFF -DORVANDI_SANITIZE=thread
cmake --build build-tsan -j "$jobs"
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir build-tsan --output-on-failure -j "$jobs" | tee build-tsan/ctest.log

stage "fuzzing the decoder and the joins for ${FUZZ_SECONDS:-60} s"
CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVANDI_WINDOW=OFF -DORVANDI_FUZZ=ON -DORVANDI_SANITIZE=address,undefined
cmake --build build-fuzz -j "$jobs" --target orvandi_fuzz_decode orvandi_fuzz_join_jpeg orvandi_fuzz_join_png
# Each target first runs every committed input (the corpus with its
# subfolders, the findings, the other projects' photos: about a minute in
# all, the PNG join's most of it), then fuzzes for its share of the time: half for the JPEG join, whose paths are the most, a
# quarter each for the PNG join and the decode. New inputs go to
# build-fuzz/corpus/TARGET; the committed ones stay as they are. A finding
# is saved in build-fuzz/findings/ and fails the run.
fuzz_total=${FUZZ_SECONDS:-60}
fuzz_share() { case $1 in join_jpeg) echo $((fuzz_total / 2)) ;; join_png) echo $((fuzz_total / 4)) ;;
  decode) echo $((fuzz_total - fuzz_total / 2 - fuzz_total / 4)) ;; esac; }
for target in join_jpeg join_png decode; do
  mkdir -p "build-fuzz/corpus/$target" build-fuzz/findings
  log=build-fuzz/fuzz-$target.log
  build-fuzz/orvandi_fuzz_$target -max_total_time="$(fuzz_share $target)" -max_len=32768 -timeout=30 \
    -print_final_stats=1 -artifact_prefix="build-fuzz/findings/$target-" "build-fuzz/corpus/$target" \
    tests/fuzz/corpus tests/fuzz/findings tests/photos 2>"$log" || { tail -n 60 "$log"; exit 1; }
  echo "$target: $(grep -E '^Done' "$log")"
  grep -E '^stat::' "$log"
done
echo "fuzzing: no findings"

stage "the Debian package and the desktop files"
bash scripts/package.sh
lintian --fail-on error,warning --info dist/orvandi_*.deb
appstreamcli validate-tree --no-net build-deb/orvandi-*/debian/orvandi  # offline: the site's addresses are not fetched
desktop-file-validate packaging/linux/org.orvandi.Orvandi.desktop
echo "package: lintian, appstreamcli and desktop-file-validate found nothing"

stage "Windows: the dependency cache (built during the stages above)"
if ! wait "$deps_pid"; then
  echo "the Windows dependencies failed to build:" >&2
  tail -n 60 "$deps_log" >&2
  exit 1
fi
trap - EXIT
cat "$deps_log"

stage "Windows: cross build, tests under Wine, installer"
bash scripts/windows/test.sh
stage ""
echo "time: all stages: $((SECONDS - begin)) s"

count() { grep -o 'tests failed out of [0-9]*' "$1" | grep -o '[0-9]*$'; }
if [[ -s build-windows/run-again.txt ]]; then
  echo "windows: run once more after Wine started them without a word: $(paste -sd ' ' build-windows/run-again.txt)"
fi
echo "windows (under Wine): $(count build-windows/ctest.log) passed, 0 failed"
echo "all: $(($(count build/ctest.log) + $(count build-asan/ctest.log) + $(count build-tsan/ctest.log) + 1 + \
  $(count build-windows/ctest.log))) passed, 0 failed"
