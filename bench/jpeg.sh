#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The JPEG rows: orvandi-merge --format jpg against jpegtran's two steps per
# pair (crop the first photo out to the joined size, then drop the second
# one in), one pair after another and one process per core, on the first 8
# photos; every output's djpeg -nosmooth decode compared with jpegtran's and
# the first with the photos' own decodes side by side; sizes against the photos.
#
#   bench/jpeg.sh PHOTO_FOLDER ORVANDI_MERGE WORK_FOLDER   (run.sh calls it)
set -euo pipefail
source_photos=$1 merge=$2 work=$3
runs=${RUNS:-5}
cores=$(nproc)
dir=$work/jpg
rm -rf "$dir" && mkdir -p "$dir/photos" "$dir/ours" "$dir/jpegtran"
mapfile -t all < <(cd "$source_photos" && ls -1 | grep -i -E '^[^-]*\.jpe?g$' | sort -V)
pictures=("${all[@]:0:8}")
((${#pictures[@]} == 8)) || { echo "need 8 photos in $source_photos" >&2; exit 1; }
for p in "${pictures[@]}"; do cp "$source_photos/$p" "$dir/photos/"; done
read -r width height < <(identify -format '%w %h\n' "$dir/photos/${pictures[0]}")

pairs=$dir/pairs.txt
: >"$pairs"
for ((k = 0; k < 8; k += 2)); do
  a=${pictures[k]} b=${pictures[k + 1]}
  printf '%s\0%s\0%s\0%s\0' "$dir/photos/$a" "$dir/photos/$b" "$dir/jpegtran/$a-$b.jpg" "$dir/jpegtran/$a-$b.tmp" >>"$pairs"
done
two_steps="jpegtran -crop $((2 * width))x${height}+0+0 -outfile \"\$3\" \"\$0\" && jpegtran -drop +${width}+0 \"\$1\" -outfile \"\$2\" \"\$3\" && rm \"\$3\""
jt_one="xargs -0 -n 4 sh -c '$two_steps' <'$pairs'"
jt_all="xargs -0 -n 4 -P $cores sh -c '$two_steps' <'$pairs'"
clean="rm -f '$dir'/ours/* '$dir'/jpegtran/*; sync"

json=$dir/times.json
python3 - "$json" "$runs" "$clean" \
  "orvandi --format jpg --jobs 1" "'$merge' --format jpg --jobs 1 --output '$dir/ours' '$dir/photos' >/dev/null" \
  "orvandi --format jpg all cores" "'$merge' --format jpg --output '$dir/ours' '$dir/photos' >/dev/null" \
  "jpegtran two steps one after another" "$jt_one" \
  "jpegtran two steps one process per core" "$jt_all" <<'PY'
import json, statistics, subprocess, sys, time
out, runs, clean, rest = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4:]
commands = list(zip(rest[::2], rest[1::2]))
times = {name: [] for name, _ in commands}
for round in range(runs + 1):  # the first round warms the caches and is not counted
    for name, command in commands:
        subprocess.run(clean, shell=True, check=True)
        start = time.perf_counter()
        subprocess.run(command, shell=True, check=True)
        if round:
            times[name].append(time.perf_counter() - start)
json.dump({name: statistics.median(t) for name, t in times.items()}, open(out, "w"))
PY

# The outputs: the same pixels as jpegtran's lossless joins, and as the photos' own decodes.
eval "$clean"
"$merge" --format jpg --output "$dir/ours" "$dir/photos" >/dev/null
eval "$jt_all"
differing=0
ours_bytes=0 jt_bytes=0 photo_bytes=0
for ((k = 0; k < 8; k += 2)); do
  name=${pictures[k]}-${pictures[k + 1]}.jpg  # the output of both
  cmp -s <(djpeg -nosmooth -ppm "$dir/ours/$name") <(djpeg -nosmooth -ppm "$dir/jpegtran/$name") ||
    { echo "DIFFERENT from jpegtran's: $name"; differing=1; }
  ((ours_bytes += $(stat -c %s "$dir/ours/$name")))
  ((jt_bytes += $(stat -c %s "$dir/jpegtran/$name")))
  ((photo_bytes += $(stat -c %s "$dir/photos/${pictures[k]}") + $(stat -c %s "$dir/photos/${pictures[k + 1]}")))
done
djpeg -nosmooth -ppm -outfile "$dir/first.ppm" "$dir/photos/${pictures[0]}"
djpeg -nosmooth -ppm -outfile "$dir/second.ppm" "$dir/photos/${pictures[1]}"
convert "$dir/first.ppm" "$dir/second.ppm" +append "$dir/pair.ppm"
djpeg -nosmooth -ppm -outfile "$dir/ours.ppm" "$dir/ours/${pictures[0]}-${pictures[1]}.jpg"
ae=$(compare -metric AE "$dir/ours.ppm" "$dir/pair.ppm" null: 2>&1 || true)
[[ $ae == 0 ]] || differing=1
rm -f "$dir"/*.ppm
((differing == 0)) && echo "jpg: all 4 outputs decode (djpeg -nosmooth) as jpegtran's joins do; the first as its photos' own decodes side by side: $ae pixels differ"

peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }
eval "$clean"
mem_one=$(peak "$merge" --format jpg --jobs 1 --output "$dir/ours" "$dir/photos")
eval "$clean"

python3 - "$json" "$ours_bytes" "$jt_bytes" "$photo_bytes" "$mem_one" <<'PY'
import json, sys
t = json.load(open(sys.argv[1]))
ours, jt, photos, mem = (int(v) for v in sys.argv[2:6])
print()
print(f"{'(JPEG output, 8 photos, medians)':40} {'seconds':>8}")
for name, v in t.items():
    print(f"{name:40} {v:8.3f}")
print()
one = t["orvandi --format jpg --jobs 1"] / t["jpegtran two steps one after another"]
allc = t["orvandi --format jpg all cores"] / t["jpegtran two steps one process per core"]
print(f"orvandi --format jpg --jobs 1 / jpegtran one after another   {one:.3f}   (target <= 0.5)")
print(f"orvandi --format jpg all cores / jpegtran one per core       {allc:.3f}")
print(f"jpg sizes: orvandi {ours / photos:.4f} x the photos (target <= 1.03), jpegtran {jt / photos:.4f} x; "
      f"peak memory --jobs 1 {mem / 1024:.1f} MiB")
PY
