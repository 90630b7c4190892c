#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The benchmark: orvandi-merge against the peer that does the same job, per
# output format, on one core and on all cores, and the peak memory of every
# format with one job and on all cores. It prints a table at the end.
#
#   bench/run.sh            the full run (RUNS=3 rounds; about 11 minutes on 15 cores)
#   QUICK=1 bench/run.sh    a smoke run: one round, fewer photos (about 3.5 minutes)
#
# Speed (interleaved rounds: each round runs every contender once, in turn,
# with the outputs removed first; each figure is the median of its rounds):
#   one core, orvandi-merge --jobs 1 and the peer both under taskset -c $PIN:
#     BMP   against djpeg -bmp decoding every photo (and djpeg to PPM, decoding alone),
#     JPEG  against jpegtran's lossless join of each pair (-crop to the joined
#           size, then -drop the second photo in, with -optimize),
#     PNG   against vips arrayjoin to .png[filter=all];
#   all cores, orvandi-merge's default jobs against the same peer run one
#   process a pair, $(nproc) at a time (PNG: vips' default .png); BMP also
#   against djpeg a process a photo, to the tmpfs and to the disk;
#   a pair on every core (2 x $(nproc) links to the photos): BMP and the join;
#   eight progressive 48 MP photos on all cores against --jobs 1;
#   JPEG outputs of at most 500 KiB (--max-size 500K, one above the other:
#   encoded anew) against the plain re-encode one above the other, on all
#   cores and on one, on the first four pairs (the later ones do not fit in
#   500 KiB even at quality 10);
#   pairs from two cameras (every second photo encoded anew at quality 80,
#   other tables) joined exact (the tables' common divisors) against
#   --requantize, with both outputs' sizes beside the photos'.
# Memory: each format's peak (ru_maxrss, /usr/bin/time -f %M's figure) for
# baseline and progressive photos of 12 and 108 MP, with one job and on all
# cores, side by side (a JPEG output joined losslessly) and one above the
# other (3000 and 9000 rows are not whole MCU rows: a JPEG output encoded anew),
# each beside the same batch with one malloc arena and beside what the memory
# gate counted for it (build/orvandi-counted).
#
# The photos: 4000 x 3000 at quality 92, cropped from the photographs of two
# Debian wallpaper packages, and photos of 8000 x 6000 (progressive) and
# 12000 x 9000 tiled from them (vips arrayjoin, quality 92, 4:2:0), made once
# into bench/work/ (git-ignored). Outputs go to a tmpfs folder (the disk
# rows' to a folder in bench/work/). Settings:
# RUNS (rounds), QUICK=1, PIN (the CPU of the one-core rows; default the
# last), BUDGET_MIB (the decoders' budget the memory goals are held against;
# default the engine's rule: a quarter of the memory available when the batch
# starts, at least 512 MiB), BUILD_JOBS (default 6). The figures and the table
# (table.txt, and table.md for docs/benchmark.md) are left in bench/work/results/.
# shellcheck disable=SC2016  # the single-quoted commands are expanded by the sh that runs them
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
work=$root/bench/work
quick=${QUICK:-0}
if [[ $quick == 1 ]]; then runs=${RUNS:-1}; else runs=${RUNS:-3}; fi
cores=$(nproc)
pin=${PIN:-$((cores - 1))}
started=$SECONDS

need=()
for pkg in imagemagick libjpeg-turbo-progs libvips-tools time util-linux; do
  [[ $(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true) == "install ok installed" ]] || need+=("$pkg")
done
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
if [[ ${#need[@]} -gt 0 ]]; then
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}" </dev/null
fi
bash scripts/install-deps.sh build
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --target orvandi-merge orvandi-counted --parallel "${BUILD_JOBS:-6}" >/dev/null
merge=$root/build/orvandi-merge
counted=$root/build/orvandi-counted

# --- The photos, made once ---------------------------------------------------
make_photos() {
  local dest=$1 debs=$work/debs
  mkdir -p "$debs" "$dest.tmp"
  (cd "$debs" && apt-get download lomiri-wallpapers-16.04 mate-backgrounds >/dev/null 2>&1)
  for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$debs/x"; done
  local i=0 src
  # Photographs only (the packages' drawings decode faster than photos do).
  while IFS= read -r src; do
    ((i += 1))
    printf -v name 'photo%02d.jpg' "$i"
    convert "$src" -resize '4000x3000^' -gravity center -extent 4000x3000 \
      -sampling-factor 2x2 -quality 92 "$dest.tmp/$name"
    ((i < 20)) || break
  done < <(find "$debs/x" -type f -iname '*.jpg' -size +300k | grep -v -i -E 'blinds|Elephants\.jpg' | sort)
  ((i == 20)) || { echo "only $i photographs found" >&2; exit 1; }
  mv "$dest.tmp" "$dest"
}
# COUNT photos of ACROSS x ACROSS of the 4000 x 3000 ones each (each begins
# at another photo), at the same quality and sampling; OPTIONS for jpegsave.
tile() {
  local dest=$1 count=$2 across=$3 options=$4 i k tiles
  mkdir -p "$dest.tmp"
  for ((i = 0; i < count; i++)); do
    tiles=()
    for ((k = 0; k < across * across; k++)); do tiles+=("$work/photos/${photos12[(i * 5 + k) % ${#photos12[@]}]}"); done
    printf -v name 'photo%02d.jpg' "$((i + 1))"
    vips arrayjoin "${tiles[*]}" "$dest.tmp/${name}[Q=92,subsample-mode=on,strip$options]" --across "$across"
  done
  mv "$dest.tmp" "$dest"
}
progressive_copies() {  # the same coefficients, in progressive scans
  local from=$1 dest=$2 p
  mkdir -p "$dest.tmp"
  for p in "$from"/*.jpg; do jpegtran -progressive -copy none -outfile "$dest.tmp/${p##*/}" "$p"; done
  mv "$dest.tmp" "$dest"
}
[[ -d $work/photos ]] || make_photos "$work/photos"
photos12=()
for p in "$work"/photos/photo*.jpg; do photos12+=("${p##*/}"); done
[[ -d $work/progressive ]] || progressive_copies "$work/photos" "$work/progressive"
[[ -d $work/p48 ]] || tile "$work/p48" 8 2 ,interlace
[[ -d $work/b108 ]] || tile "$work/b108" 4 3 ""
[[ -d $work/p108 ]] || progressive_copies "$work/b108" "$work/p108"
portrait_copies() {  # the photos turned upright: 2992 x 4000 (jpegtran drops the partial MCU column)
  local dest=$1 p
  mkdir -p "$dest.tmp"
  for p in "$work"/photos/*.jpg; do jpegtran -rotate 90 -trim -copy none -outfile "$dest.tmp/${p##*/}" "$p"; done
  mv "$dest.tmp" "$dest"
}
[[ -d $work/portrait ]] || portrait_copies "$work/portrait"
# Two cameras: the photos as they are, every second one decoded and encoded
# anew at quality 80 (other quantization tables, the same size and sampling).
two_cameras() {
  local dest=$1 p k
  mkdir -p "$dest.tmp"
  for p in "$work"/photos/photo*.jpg; do
    k=${p##*/photo}
    k=${k%.jpg}
    if ((10#$k % 2 == 0)); then
      djpeg "$p" | cjpeg -quality 80 -sample 2x2 -optimize >"$dest.tmp/${p##*/}"
    else
      cp "$p" "$dest.tmp/${p##*/}"
    fi
  done
  mv "$dest.tmp" "$dest"
}
[[ -d $work/cameras ]] || two_cameras "$work/cameras"

# A folder of links to the first COUNT photos of another (the engine pairs a whole folder).
sets=$work/sets
rm -rf "$sets" && mkdir -p "$sets"
subset() {
  local name=$1 from=$2 count=$3 p
  mkdir -p "$sets/$name"
  local list=("$from"/*.jpg)  # photoNN.jpg: in list order
  for p in "${list[@]:0:count}"; do ln -s "$p" "$sets/$name/${p##*/}"; done
  echo "$sets/$name"
}
if [[ $quick == 1 ]]; then n_speed=8 n_png=4 n_p48=4 n_12=4 n_108=2; else n_speed=20 n_png=8 n_p48=8 n_12=20 n_108=4; fi
speed=$(subset speed "$work/photos" $n_speed)
# The pairs whose outputs fit in 500 KiB at all (at quality 10 two of these
# 4000 x 3000 photos one above the other take 0.4-0.9 MB): the first four.
small=$(subset small "$work/photos" 8)
# A pair on every core: 2 x cores links, the 20 photos over and over.
every=$sets/every
mkdir -p "$every"
for ((i = 0; i < 2 * cores; i++)); do
  printf -v name 'e%03d.jpg' "$i"
  ln -s "$work/photos/${photos12[i % ${#photos12[@]}]}" "$every/$name"
done
# Pairs of a landscape photo and another one upright, for --fit scale: the
# upright one scaled down to 3000 rows.
mixed=$sets/mixed
mkdir -p "$mixed"
for ((i = 0; i < n_speed; i += 2)); do
  printf -v first 'pair%02da.jpg' "$i"
  printf -v second 'pair%02db.jpg' "$i"
  ln -s "$work/photos/${photos12[i]}" "$mixed/$first"
  ln -s "$work/portrait/${photos12[i + 1]}" "$mixed/$second"
done
cameras=$(subset cameras "$work/cameras" $n_speed)
png=$(subset png "$work/photos" $n_png)
p48=$(subset p48 "$work/p48" $n_p48)
declare -A mem_sets=(
  [b12]=$(subset b12 "$work/photos" $n_12) [p12]=$(subset p12 "$work/progressive" $n_12)
  [b108]=$(subset b108 "$work/b108" $n_108) [p108]=$(subset p108 "$work/p108" $n_108))
read -r width height < <(identify -format '%w %h\n' "$work/photos/${photos12[0]}")

# Outputs go to a tmpfs folder, removed before each run; the disk rows' to
# a folder on the disk that holds bench/work.
out=$(mktemp -d /dev/shm/orvandi-bench.XXXXXX)
disk=$(mktemp -d "$work/disk.XXXXXX")
trap 'rm -rf "$out" "$disk"' EXIT
clean="rm -rf '$out'/* '$disk'/*; mkdir -p '$out/o' '$out/p' '$disk/o' '$disk/p'"
data=$work/results
mkdir -p "$data"
sizes=$data/sizes.txt
: >"$sizes"
for key in "${!mem_sets[@]}"; do
  links=("${mem_sets[$key]}"/*.jpg)
  echo "pairs_$key $((${#links[@]} / 2))" >>"$sizes"
done

echo "photos: $n_speed of ${width}x$height for BMP and JPEG, $n_png for PNG, $n_p48 progressive of 8000x6000;"
echo "memory: $n_12 of 12 MP and $n_108 of 108 MP, baseline and progressive; cores: $cores (one-core rows on CPU $pin); rounds: $runs"

# Each pair as NUL-separated arguments: first photo, second photo, then an output name in $out/p.
pairs_of() {
  local folder=$1 k
  local list=("$folder"/*.jpg)
  for ((k = 0; k + 1 < ${#list[@]}; k += 2)); do
    printf '%s\0%s\0%s\0' "${list[k]}" "${list[k + 1]}" "$out/p/${list[k]##*/}-${list[k + 1]##*/}"
  done
}
pairs_of "$speed" >"$data/speed-pairs"
pairs_of "$png" >"$data/png-pairs"
pairs_of "$every" >"$data/every-pairs"
sed "s|$out/p/|$disk/p/|g" "$data/speed-pairs" >"$data/disk-pairs"
# Each photo as NUL-separated arguments: the photo, then an output name (djpeg a process a photo).
photos_of() {
  local p
  for p in "$1"/*.jpg; do printf '%s\0%s\0' "$p" "$2/${p##*/}"; done
}
photos_of "$speed" "$out/p" >"$data/speed-photos"
photos_of "$speed" "$disk/p" >"$data/disk-photos"
photos_of "$every" "$out/p" >"$data/every-photos"
pairs_of "$mixed" >"$data/mixed-pairs"
# ImageMagick's way: the upright photo resized to the other's height, then both appended.
magick_scale_pair="convert \"\$0\" \\( \"\$1\" -resize x$height \\) +append \"\$2.bmp\""
djpeg_pair='djpeg -bmp -outfile "$2.1.bmp" "$0" && djpeg -bmp -outfile "$2.2.bmp" "$1"'
# djpeg's BMP writer turns the picture upside down through a whole-picture
# buffer; its PPM output (rows as they come) is the decoding floor.
djpeg_ppm_pair='djpeg -outfile "$2.1.ppm" "$0" && djpeg -outfile "$2.2.ppm" "$1"'
djpeg_photo='djpeg -bmp -outfile "$1.bmp" "$0"'
# The lossless join in jpegtran's two steps: the first photo cropped out to
# the joined size, then the second dropped in; -optimize where the output is made.
jpegtran_pair="jpegtran -crop $((2 * width))x$height+0+0 -outfile \"\$2.tmp\" \"\$0\" && jpegtran -optimize -drop +$width+0 \"\$1\" -outfile \"\$2.jpg\" \"\$2.tmp\" && rm \"\$2.tmp\""
vips_all_filters='vips arrayjoin "$0 $1" "$2.png[filter=all]" --across 2'
vips_default='vips arrayjoin "$0 $1" "$2.png" --across 2'
one="taskset -c $pin"
each() { echo "xargs -0 -n 3 $1 sh -c '$2' <'$3'"; }  # a process a pair; $1: "" or -P N
each_photo() { echo "xargs -0 -n 2 -P $cores sh -c '$1' <'$2'"; }  # a process a photo

commands=$data/speed.tsv
{
  printf '1c-bmp-orvandi\t%s\n' "$one '$merge' --jobs 1 --output '$out/o' '$speed'"
  printf '1c-bmp-djpeg\t%s\n' "$one $(each "" "$djpeg_pair" "$data/speed-pairs")"
  printf '1c-bmp-djpeg_ppm\t%s\n' "$one $(each "" "$djpeg_ppm_pair" "$data/speed-pairs")"
  printf '1c-jpg-orvandi\t%s\n' "$one '$merge' --format jpg --jobs 1 --output '$out/o' '$speed'"
  printf '1c-jpg-jpegtran\t%s\n' "$one $(each "" "$jpegtran_pair" "$data/speed-pairs")"
  printf '1c-png-orvandi\t%s\n' "$one '$merge' --format png --jobs 1 --output '$out/o' '$png'"
  printf '1c-png-vips\t%s\n' "$one $(each "" "$vips_all_filters" "$data/png-pairs")"
  printf 'all-bmp-orvandi\t%s\n' "'$merge' --output '$out/o' '$speed'"
  printf 'all-bmp-djpeg\t%s\n' "$(each "-P $cores" "$djpeg_pair" "$data/speed-pairs")"
  printf 'all-bmp-djpeg_photo\t%s\n' "$(each_photo "$djpeg_photo" "$data/speed-photos")"
  printf 'disk-bmp-orvandi\t%s\n' "'$merge' --output '$disk/o' '$speed'"
  printf 'disk-bmp-djpeg_photo\t%s\n' "$(each_photo "$djpeg_photo" "$data/disk-photos")"
  printf 'every-bmp-orvandi\t%s\n' "'$merge' --output '$out/o' '$every'"
  printf 'every-bmp-djpeg_photo\t%s\n' "$(each_photo "$djpeg_photo" "$data/every-photos")"
  printf 'every-jpg-orvandi\t%s\n' "'$merge' --format jpg --output '$out/o' '$every'"
  printf 'every-jpg-jpegtran\t%s\n' "$(each "-P $cores" "$jpegtran_pair" "$data/every-pairs")"
  printf 'all-jpg-orvandi\t%s\n' "'$merge' --format jpg --output '$out/o' '$speed'"
  printf 'all-jpg-jpegtran\t%s\n' "$(each "-P $cores" "$jpegtran_pair" "$data/speed-pairs")"
  printf 'all-png-orvandi\t%s\n' "'$merge' --format png --output '$out/o' '$png'"
  printf 'all-png-vips\t%s\n' "$(each "-P $cores" "$vips_default" "$data/png-pairs")"
  printf 'all-jpg-reencode\t%s\n' "'$merge' --format jpg --vertical --output '$out/o' '$small'"
  printf 'all-jpg-maxsize\t%s\n' "'$merge' --format jpg --vertical --max-size 500K --output '$out/o' '$small'"
  printf '1c-jpg-reencode\t%s\n' "$one '$merge' --format jpg --vertical --jobs 1 --output '$out/o' '$small'"
  printf '1c-jpg-maxsize\t%s\n' "$one '$merge' --format jpg --vertical --max-size 500K --jobs 1 --output '$out/o' '$small'"
  printf 'all-jpg-exact\t%s\n' "'$merge' --format jpg --output '$out/o' '$cameras'"
  printf 'all-jpg-requantize\t%s\n' "'$merge' --format jpg --requantize --output '$out/o' '$cameras'"
  printf 'p48-all\t%s\n' "'$merge' --output '$out/o' '$p48'"
  printf '1c-bmp-pad\t%s\n' "$one '$merge' --fit pad --gap 16 --jobs 1 --output '$out/o' '$speed'"
  printf 'all-bmp-pad\t%s\n' "'$merge' --fit pad --gap 16 --output '$out/o' '$speed'"
  printf '1c-bmp-scale\t%s\n' "$one '$merge' --fit scale --jobs 1 --output '$out/o' '$mixed'"
  printf '1c-bmp-magick\t%s\n' "$one $(each "" "$magick_scale_pair" "$data/mixed-pairs")"
  printf 'all-bmp-scale\t%s\n' "'$merge' --fit scale --output '$out/o' '$mixed'"
  printf 'all-bmp-magick\t%s\n' "$(each "-P $cores" "$magick_scale_pair" "$data/mixed-pairs")"
  printf 'p48-jobs1\t%s\n' "'$merge' --jobs 1 --output '$out/o' '$p48'"
} >"$commands"

# The photos read once, so that every contender starts from the page cache.
cat "$work"/photos/*.jpg "$work"/p48/*.jpg "$work"/b108/*.jpg "$work"/p108/*.jpg "$work"/progressive/*.jpg >/dev/null
echo "speed: $runs rounds of $(wc -l <"$commands") runs"
python3 bench/bench.py rounds "$data/times.json" "$runs" "$clean" "$commands"

# --- Same pictures as the peers', and sizes ----------------------------------
checks=() failed=0
check() { checks+=("$1"); }
fail() { checks+=("FAILED: $1"); failed=1; }
eval "$clean"
"$merge" --output "$out/o" "$speed" >/dev/null
eval "$(each "-P $cores" "$djpeg_pair" "$data/speed-pairs")"
differing=0 count=0
while IFS= read -r -d '' a && IFS= read -r -d '' b && IFS= read -r -d '' name; do
  ((count += 1))
  convert "$name.1.bmp" "$name.2.bmp" +append "$out/pair.ppm"
  ae=$(compare -metric AE "$out/o/${name##*/}.bmp" "$out/pair.ppm" null: 2>&1 || true)
  [[ $ae == 0 ]] || { differing=1; echo "DIFFERENT: ${name##*/}.bmp from djpeg's decodes side by side ($ae pixels)"; }
done <"$data/speed-pairs"
if ((differing)); then fail "BMP outputs differ from djpeg's decodes"; else
  check "all $count BMP outputs are djpeg's decodes of their photos side by side (compare -metric AE = 0)"
fi

eval "$clean"
kinds=$("$merge" --format jpg --output "$out/o" "$speed" | cut -f2 | sort | uniq -c | awk '{printf "%s%d %s", (NR > 1 ? ", " : ""), $1, $2}')
eval "$(each "-P $cores" "$jpegtran_pair" "$data/speed-pairs")"
differing=0 ours=0 theirs=0 photos=0
while IFS= read -r -d '' a && IFS= read -r -d '' b && IFS= read -r -d '' name; do
  cmp -s <(djpeg -nosmooth -ppm "$out/o/${name##*/}.jpg") <(djpeg -nosmooth -ppm "$name.jpg") ||
    { differing=1; echo "DIFFERENT: ${name##*/}.jpg from jpegtran's join"; }
  ((ours += $(stat -c %s "$out/o/${name##*/}.jpg"))) || true
  ((theirs += $(stat -c %s "$name.jpg"))) || true
  ((photos += $(stat -L -c %s "$a") + $(stat -L -c %s "$b"))) || true
done <"$data/speed-pairs"
printf 'jpg_orvandi %s\njpg_jpegtran %s\njpg_photos %s\njpg_pairs %s\njpg_kinds %s\n' \
  "$ours" "$theirs" "$photos" "$((n_speed / 2))" "$kinds" >>"$sizes"
if ((differing)); then fail "JPEG outputs differ from jpegtran's joins"; else
  check "all $((n_speed / 2)) JPEG outputs ($kinds) decode (djpeg -nosmooth) as jpegtran's joins do"
fi

# Two cameras: the exact join's and the requantized one's sizes; at most
# 500 KiB: every output within it, and the qualities reached.
for mode in exact requantize; do
  eval "$clean"
  args=(--format jpg --output "$out/o")
  [[ $mode == requantize ]] && args+=(--requantize)
  kinds=$("$merge" "${args[@]}" "$cameras" | cut -f2 | sort | uniq -c | awk '{printf "%s%d %s", (NR > 1 ? ", " : ""), $1, $2}')
  printf 'cameras_%s %s\ncameras_%s_kinds %s\n' "$mode" "$(cat "$out"/o/*.jpg | wc -c)" "$mode" "$kinds" >>"$sizes"
done
printf 'cameras_photos %s\n' "$(cat "$cameras"/*.jpg | wc -c)" >>"$sizes"
eval "$clean"
qualities=$("$merge" --format jpg --vertical --max-size 500K --output "$out/o" "$small" | sed 's/.*quality //' | sort -n | paste -sd, -)
largest=$(stat -c %s "$out"/o/*.jpg | sort -n | tail -1)
printf 'maxsize_qualities %s\nmaxsize_largest %s\n' "$qualities" "$largest" >>"$sizes"
if ((largest <= 500 * 1024)); then
  check "every --max-size 500K output is at most 512000 bytes (the largest $largest; qualities $qualities)"
else
  fail "a --max-size 500K output has $largest bytes"
fi

eval "$clean"
"$merge" --format png --output "$out/o" "$png" >/dev/null
eval "$(each "-P $cores" "$vips_all_filters" "$data/png-pairs")"
differing=0 ours=0 filtered=0 plain=0 magick=0
while IFS= read -r -d '' a && IFS= read -r -d '' b && IFS= read -r -d '' name; do
  ae=$(compare -metric AE "$out/o/${name##*/}.png" "$name.png" null: 2>&1 || true)
  [[ $ae == 0 ]] || { differing=1; echo "DIFFERENT: ${name##*/}.png from vips' ($ae pixels)"; }
  ((ours += $(stat -c %s "$out/o/${name##*/}.png"))) || true
  ((filtered += $(stat -c %s "$name.png"))) || true
  rm "$name.png"
  vips arrayjoin "$a $b" "$name.png" --across 2
  ((plain += $(stat -c %s "$name.png"))) || true
  convert "$a" "$b" +append "PNG24:$name.im.png"
  ((magick += $(stat -c %s "$name.im.png"))) || true
done <"$data/png-pairs"
printf 'png_orvandi %s\npng_vips_filter_all %s\npng_vips_default %s\npng_imagemagick %s\npng_pairs %s\n' \
  "$ours" "$filtered" "$plain" "$magick" "$((n_png / 2))" >>"$sizes"
if ((differing)); then fail "PNG outputs differ from vips'"; else
  check "all $((n_png / 2)) PNG outputs hold vips' pixels (compare -metric AE = 0)"
fi
eval "$clean"

# --- Peak memory ---------------------------------------------------------------
commands=$data/memory.tsv
: >"$commands"
for key in b12 p12 b108 p108; do
  for jobs in 1 all; do
    for layout in side vertical; do
      for format in bmp png jpg; do
        args=(--format "$format" --output "'$out/o'")
        [[ $jobs == 1 ]] && args+=(--jobs 1)
        [[ $layout == vertical ]] && args+=(--vertical)
        printf 'mem|%s|%s|%s|%s\t%s\n' "$key" "$jobs" "$format" "$layout" "'$merge' ${args[*]} '${mem_sets[$key]}'" >>"$commands"
        # The same with one pool in glibc's allocator, and what the memory gate counted.
        printf 'arena1|%s|%s|%s|%s\t%s\n' "$key" "$jobs" "$format" "$layout" "MALLOC_ARENA_MAX=1 '$merge' ${args[*]} '${mem_sets[$key]}'" >>"$commands"
        printf 'count|%s|%s|%s|%s\t%s\n' "$key" "$jobs" "$format" "$layout" "'$counted' ${args[*]} '${mem_sets[$key]}'" >>"$commands"
      done
    done
  done
done
echo "memory: $(wc -l <"$commands") batches"
python3 bench/bench.py peaks "$data/peaks.json" "$clean" "$commands"

printf 'checks %s\n' "$(IFS='|'; echo "${checks[*]}")" >>"$sizes"
python3 bench/bench.py report "$data/times.json" "$data/peaks.json" "$sizes" "$data/table.md" | tee "$data/table.txt"
echo
echo "$(date -u '+%Y-%m-%d %H:%M UTC'), $cores cores, $runs rounds, $((SECONDS - started)) s in all; figures in $data (table.md: the tables for docs/benchmark.md)"
exit "$failed"
