#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Times orvandi-merge against ImageMagick on the same pairs of photo-sized
# JPEGs, checks that their outputs are pixel-identical, and prints the ratios
# and the peak memory of each; then PNG outputs of the first 8 photos against
# vips (time) and ImageMagick (size).
#
#   bench/run.sh [PHOTO_FOLDER]
#
# Without a folder it makes one (bench/work/photos): 20 pictures of
# 4000 x 3000 pixels at quality 92, cropped from the photographs of two
# Debian wallpaper packages. RUNS sets the number of timed rounds (default 5).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=$root/bench/work
runs=${RUNS:-5}
cores=$(nproc)

need=()
for pkg in imagemagick libjpeg-turbo-progs libvips-tools time; do
  [[ $(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true) == "install ok installed" ]] || need+=("$pkg")
done
if [[ ${#need[@]} -gt 0 ]]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" </dev/null
fi
bash scripts/install-deps.sh build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target orvandi-merge >/dev/null
merge=$root/build/orvandi-merge

make_photos() {
  local dest=$1 debs=$work/debs
  mkdir -p "$debs" "$dest"
  (cd "$debs" && apt-get download lomiri-wallpapers-16.04 mate-backgrounds >/dev/null 2>&1)
  for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$debs/x"; done
  local i=0 src
  # Photographs only (the packages' drawings decode faster than photos do).
  while IFS= read -r src; do
    ((i += 1))
    printf -v name 'photo%02d.jpg' "$i"
    convert "$src" -resize '4000x3000^' -gravity center -extent 4000x3000 \
      -sampling-factor 2x2 -quality 92 "$dest/$name"
    ((i < 20)) || break
  done < <(find "$debs/x" -type f -iname '*.jpg' -size +300k | grep -v -i -E 'blinds|Elephants\.jpg' | sort)
  ((i == 20)) || { echo "only $i photographs found" >&2; exit 1; }
}

photos=${1:-$work/photos}
if [[ $# -eq 0 && ! -f $photos/photo20.jpg ]]; then make_photos "$photos"; fi
mapfile -t pictures < <(cd "$photos" && ls -1 | grep -i -E '\.jpe?g$' | sort -V)
count=${#pictures[@]}
((count >= 2 && count % 2 == 0)) || { echo "need an even number of photos in $photos" >&2; exit 1; }
echo "photos: $count in $photos ($(identify -format '%wx%h' "$photos/${pictures[0]}"), $(du -sh "$photos" | cut -f1))"
echo "cores: $cores"

# orvandi-merge writes into the photo folder, ImageMagick into its own.
im=$work/imagemagick
mkdir -p "$im"
pairs=$work/pairs.txt
: >"$pairs"
for ((k = 0; k < count; k += 2)); do
  printf '%s\0%s\0%s\0' "$photos/${pictures[k]}" "$photos/${pictures[k + 1]}" \
    "BMP3:$im/${pictures[k]}-${pictures[k + 1]}.bmp" >>"$pairs"
done
# PNG: the first 8 photos (links in a folder of their own, where
# orvandi-merge writes), each pair also joined by vips into a folder of its own.
png8=$work/png8 vips_out=$work/vips
rm -rf "$png8" && mkdir -p "$png8" "$vips_out"
for ((k = 0; k < 8 && k < count; k++)); do ln -s "$photos/${pictures[k]}" "$png8/${pictures[k]}"; done
vips_pairs=$work/vips-pairs.txt
: >"$vips_pairs"
for ((k = 0; k + 1 < 8 && k + 1 < count; k += 2)); do
  printf '%s %s\0%s\0' "$png8/${pictures[k]}" "$png8/${pictures[k + 1]}" \
    "$vips_out/${pictures[k]}-${pictures[k + 1]}.png" >>"$vips_pairs"
done
vips_one="xargs -0 -n 2 sh -c 'vips arrayjoin \"\$0\" \"\$1\" --across 2' <'$vips_pairs'"
vips_all="xargs -0 -n 2 -P $cores sh -c 'vips arrayjoin \"\$0\" \"\$1\" --across 2' <'$vips_pairs'"

clean="rm -f '$photos'/*.bmp '$im'/*.bmp '$png8'/*.png '$vips_out'/*.png; sync"
im_one="xargs -0 -n 3 sh -c 'convert \"\$0\" \"\$1\" +append \"\$2\"' <'$pairs'"
im_all="xargs -0 -n 3 -P $cores sh -c 'convert \"\$0\" \"\$1\" +append \"\$2\"' <'$pairs'"
decode="cd '$photos' && for f in *.jpg; do djpeg -outfile /dev/null \"\$f\"; done"

# The size check alone: the same headers, and a last picture of another size
# so that the batch stops after checking.
check=$work/check
rm -rf "$check" && mkdir -p "$check"
for ((k = 0; k < count - 1; k++)); do ln -s "$photos/${pictures[k]}" "$check/${pictures[k]}"; done
convert "$photos/${pictures[count - 1]}" -resize 50% "$check/${pictures[count - 1]}"

# Rounds in which every command runs once, each after "$clean", so that a
# machine that speeds up or slows down meanwhile touches all of them alike;
# each figure is the median of its runs.
json=$work/times.json
python3 - "$json" "$runs" "$clean" \
  "orvandi --jobs 1" "'$merge' --jobs 1 '$photos' >/dev/null" \
  "orvandi all cores" "'$merge' '$photos' >/dev/null" \
  "imagemagick one after another" "$im_one" \
  "imagemagick one process per core" "$im_all" \
  "djpeg every picture once" "$decode" \
  "orvandi png --jobs 1" "'$merge' --format png --jobs 1 '$png8' >/dev/null" \
  "orvandi png all cores" "'$merge' --format png '$png8' >/dev/null" \
  "vips png one after another" "$vips_one" \
  "vips png one process per core" "$vips_all" \
  "size check only" "'$merge' '$check' >/dev/null 2>&1 || true" <<'PY'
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

# Same pixels: every pair through both, compared pixel by pixel.
eval "$clean"
"$merge" "$photos" >/dev/null
eval "$im_all"
differing=0
for ((k = 0; k < count; k += 2)); do
  name="${pictures[k]}-${pictures[k + 1]}.bmp"
  ae=$(compare -metric AE "$photos/$name" "$im/$name" null: 2>&1 || true)
  [[ $ae == 0 ]] || { echo "DIFFERENT: $name ($ae pixels)"; differing=1; }
done
((differing == 0)) && echo "pixels: all $((count / 2)) outputs identical to ImageMagick's (compare -metric AE = 0)"
# And the first pair against libjpeg-turbo's own djpeg, side by side.
djpeg -bmp -outfile "$work/first.bmp" "$photos/${pictures[0]}"
djpeg -bmp -outfile "$work/second.bmp" "$photos/${pictures[1]}"
convert "$work/first.bmp" "$work/second.bmp" +append "BMP3:$work/djpeg-pair.bmp"
ae=$(compare -metric AE "$photos/${pictures[0]}-${pictures[1]}.bmp" "$work/djpeg-pair.bmp" null: 2>&1 || true)
echo "pixels: the first output against djpeg's decodes side by side: $ae differing"
[[ $ae == 0 ]] || differing=1
rm -f "$work/first.bmp" "$work/second.bmp" "$work/djpeg-pair.bmp"

# PNG: the same pixels as the BMP outputs, and the size against ImageMagick's
# PNG of the same pair (PNG24, or PNG8 for gray pairs, at its defaults).
"$merge" --format png "$png8" >/dev/null
"$merge" "$png8" >/dev/null
png_ours=0 png_im=0 png_same=1
for ((k = 0; k + 1 < 8 && k + 1 < count; k += 2)); do
  name="${pictures[k]}-${pictures[k + 1]}"
  ae=$(compare -metric AE "$png8/$name.png" "$png8/$name.bmp" null: 2>&1 || true)
  [[ $ae == 0 ]] || { echo "DIFFERENT: $name.png against its BMP ($ae pixels)"; differing=1 png_same=0; }
  kind=PNG24
  [[ $(identify -format '%[channels]' "$png8/${pictures[k]}") == gray* &&
    $(identify -format '%[channels]' "$png8/${pictures[k + 1]}") == gray* ]] && kind=PNG8
  convert "$png8/${pictures[k]}" "$png8/${pictures[k + 1]}" +append "$kind:$work/im-$name.png"
  png_ours=$((png_ours + $(stat -c %s "$png8/$name.png")))
  png_im=$((png_im + $(stat -c %s "$work/im-$name.png")))
  rm -f "$work/im-$name.png"
done
((png_same)) && echo "pixels: the PNG outputs of the first 8 photos equal their BMP outputs"
mem_png=$(/usr/bin/time -f %M "$merge" --format png --jobs 1 "$png8" 2>&1 >/dev/null | tail -n 1)
rm -f "$png8"/*.png "$png8"/*.bmp

peak() { /usr/bin/time -f %M "$@" 2>&1 >/dev/null | tail -n 1; }
eval "$clean"
mem_one=$(peak "$merge" --jobs 1 "$photos")
eval "$clean"
mem_all=$(peak "$merge" "$photos")
mem_im=$(peak convert "$photos/${pictures[0]}" "$photos/${pictures[1]}" +append "BMP3:$im/one.bmp")
eval "$clean"

# Progressive copies of the same photos: libjpeg holds such a picture's
# coefficients whole, so here memory follows the pairs under way, up to the
# decoders' budget.
prog=$work/progressive
if [[ ! -f $prog/${pictures[count - 1]} ]]; then
  mkdir -p "$prog"
  for p in "${pictures[@]}"; do jpegtran -progressive -copy none -outfile "$prog/$p" "$photos/$p"; done
fi
timed() { /usr/bin/time -f '%e %M' "$@" 2>&1 >/dev/null | tail -n 1; }
prog_runs() {  # the median seconds and the largest peak of three runs
  local s m out=()
  for _ in 1 2 3; do rm -f "$prog"/*.bmp; sync; out+=("$(timed "$@")"); done
  printf '%s\n' "${out[@]}" | sort -n | sed -n 2p | cut -d' ' -f1
  printf '%s\n' "${out[@]}" | cut -d' ' -f2 | sort -n | tail -n 1
}
mapfile -t prog_one < <(prog_runs "$merge" --jobs 1 "$prog")
mapfile -t prog_all < <(prog_runs "$merge" "$prog")
mapfile -t prog_djpeg < <(prog_runs sh -c "for f in '$prog'/*.jpg; do djpeg -outfile /dev/null \"\$f\"; done")
rm -f "$prog"/*.bmp

python3 - "$json" "$mem_one" "$mem_all" "$mem_im" "${prog_one[@]}" "${prog_all[@]}" "${prog_djpeg[0]}" \
  "$png_ours" "$png_im" "$mem_png" <<'PY'
import json, sys
t = json.load(open(sys.argv[1]))
one, allc = t["orvandi --jobs 1"], t["orvandi all cores"]
im1, imn = t["imagemagick one after another"], t["imagemagick one process per core"]
dj, chk = t["djpeg every picture once"], t["size check only"]
mib = lambda kb: int(kb) / 1024
print()
print(f"{'(medians of the rounds)':40} {'seconds':>8}")
for name, v in t.items():
    print(f"{name:40} {v:8.3f}")
print()
print(f"orvandi --jobs 1 / imagemagick one after another   {one / im1:.3f}   (target <= 0.25)")
print(f"orvandi --jobs 1 / djpeg every picture once        {one / dj:.3f}   (target <= 1.2)")
print(f"orvandi all cores / imagemagick one per core       {allc / imn:.3f}   (target <= 0.25)")
print(f"size check only / orvandi --jobs 1                 {chk / one * 100:.2f}%  (target < 1%)")
print(f"peak memory: orvandi --jobs 1 {mib(sys.argv[2]):.1f} MiB, all cores {mib(sys.argv[3]):.1f} MiB, "
      f"imagemagick one pair {mib(sys.argv[4]):.1f} MiB   (target <= 16 MiB)")
p1, m1, pa, ma, pd = float(sys.argv[5]), sys.argv[6], float(sys.argv[7]), sys.argv[8], float(sys.argv[9])
print(f"progressive: --jobs 1 {p1:.3f} s, {mib(m1):.1f} MiB peak; all cores {pa:.3f} s, {mib(ma):.1f} MiB peak "
      f"(decoders' budget 512 MiB); djpeg every picture once {pd:.3f} s")
pn1, pna = t["orvandi png --jobs 1"], t["orvandi png all cores"]
vp1, vpa = t["vips png one after another"], t["vips png one process per core"]
ours, im = int(sys.argv[10]), int(sys.argv[11])
print(f"png: orvandi --jobs 1 / vips one after another     {pn1 / vp1:.3f}   (target <= 0.5)")
print(f"png: orvandi all cores / vips one per core         {pna / vpa:.3f}")
print(f"png: size / imagemagick's                          {ours / im:.3f}   (target <= 1.05; "
      f"{ours / 2**20:.1f} MiB against {im / 2**20:.1f} MiB)")
print(f"png: peak memory, --jobs 1                         {mib(sys.argv[12]):.1f} MiB")
PY

# The JPEG output against jpegtran, on the first 8 photos.
bash "$root/bench/jpeg.sh" "$photos" "$merge" "$work"
