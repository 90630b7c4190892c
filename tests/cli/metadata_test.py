#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""What orvandi-merge's outputs carry of their photos, read back by readers
of their own: exiftool's tags (the EXIF as the first photo's but for the
edits: the orientation upright, the sizes the joined picture's, the
thumbnail gone; no GPS tag under --no-location), the ICC profile byte for
byte (exiftool and Pillow), PNG's chunks as Pillow and a plain chunk walk
see them, BMP's density fields; the quantization tables of --quality as
Pillow (libjpeg) makes them at that quality; --max-size on a table of
sizes and photos (each output at most the size, within one quality step
of the highest that fits); --keep-date's modification time.

    metadata_test.py PROGRAM
"""
import io
import json
import os
import struct
import subprocess
import sys
import tempfile
import zlib

from PIL import Image, ImageCms

PROGRAM = sys.argv[1]
faults = []


def fault(text):
    faults.append(text)
    print("FAULT:", text)


def run(*args, expect=0):
    done = subprocess.run([PROGRAM, *args], capture_output=True, text=True, env={**os.environ, "LANG": "C.UTF-8"})
    if done.returncode != expect:
        fault(f"{' '.join(args)}: exit {done.returncode}, not {expect}: {done.stderr.strip()}")
    return done


def exif_tags(path):
    out = subprocess.run(["exiftool", "-j", "-a", "-G1", "-n", "-b", path], capture_output=True, check=True, text=True)
    return json.loads(out.stdout)[0]


def icc_bytes(path):
    return subprocess.run(["exiftool", "-b", "-icc_profile", path], capture_output=True, check=True).stdout


def png_chunks(path):
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    chunks, at = [], 8
    while at < len(data):
        (n,) = struct.unpack(">I", data[at:at + 4])
        kind = data[at + 4:at + 8].decode("latin-1")
        body = data[at + 8:at + 8 + n]
        (crc,) = struct.unpack(">I", data[at + 8 + n:at + 12 + n])
        if zlib.crc32(data[at + 4:at + 8 + n]) != crc:
            fault(f"{path}: chunk {kind} has a wrong CRC")
        chunks.append((kind, body))
        at += 12 + n
    return chunks


def picture(seed, width, height, noisy=False):
    image = Image.new("RGB", (width, height))
    pixels = image.load()
    state = seed * 2654435761 % 2**32
    for y in range(height):
        for x in range(width):
            if noisy:
                state = (state * 1103515245 + 12345) % 2**31
                pixels[x, y] = (state & 255, state >> 8 & 255, state >> 16 & 255)
            else:
                pixels[x, y] = ((x * 3 + seed * 40) % 256, (y * 5 + seed * 10) % 256, (x + y) * 2 % 256)
    return image


PROFILE = ImageCms.ImageCmsProfile(ImageCms.createProfile("sRGB")).tobytes()
GPS = {1: "N", 2: (52.0, 30.0, 1.5), 3: "E", 4: (13.0, 24.0, 2.0), 6: 35.5}


def camera_exif(orientation=1, dpi=None, gps=True):
    exif = Image.Exif()
    exif[0x010F] = "Maker of cameras"
    exif[0x0110] = "Model 7"
    exif[0x0112] = orientation
    exif[0x0132] = "2026:05:17 10:11:12"
    if dpi:
        exif[0x011A], exif[0x011B], exif[0x0128] = dpi, dpi, 2
    exif.get_ifd(0x8769)[0x9003] = "2026:05:17 10:11:12"  # DateTimeOriginal
    exif.get_ifd(0x8769)[0x829A] = (1, 250)  # ExposureTime
    if gps:
        exif[0x8825] = GPS
    return exif


# The EXIF tags an output keeps as its photo has them: all but those the
# join edits or drops (the thumbnail's IFD1, the sizes, the orientation).
EDITED = {"IFD0:Orientation", "ExifIFD:ExifImageWidth", "ExifIFD:ExifImageHeight"}


def exif_of(tags):
    return {k: v for k, v in tags.items() if k.split(":")[0] in ("IFD0", "ExifIFD", "GPS", "InteropIFD")}


def check_exif(out, photo, width, height, located, what):
    got, want = exif_of(exif_tags(out)), exif_of(exif_tags(photo))
    if not located:
        want = {k: v for k, v in want.items() if not k.startswith("GPS:")}
        everywhere = [k for k in exif_tags(out) if "GPS" in k]
        if everywhere:
            fault(f"{what}: GPS tags under --no-location: {everywhere}")
        with open(out, "rb") as f:
            data = f.read()
        if struct.pack(">II", 52, 1) in data or struct.pack("<II", 52, 1) in data:
            fault(f"{what}: the latitude's bytes are still in the file")
    for key in sorted(set(got) | set(want)):
        if key in EDITED:
            continue
        if got.get(key) != want.get(key):
            fault(f"{what}: {key} is {got.get(key)!r}, the photo's {want.get(key)!r}")
    if got.get("IFD0:Orientation") != 1:
        fault(f"{what}: orientation {got.get('IFD0:Orientation')}, not upright")
    for key, size in (("ExifIFD:ExifImageWidth", width), ("ExifIFD:ExifImageHeight", height)):
        if key in got and got[key] != size:
            fault(f"{what}: {key} {got[key]}, not {size}")
    if any(k.startswith("IFD1:") for k in exif_tags(out)):
        fault(f"{what}: the thumbnail's IFD is still linked")


def write_photo(path, image, **options):
    image.save(path, "JPEG", **options)


def metadata_cases(tmp):
    # A photo of a 300 dpi scan with a profile, a camera's EXIF (with a
    # thumbnail and GPS) and a photo of other tables beside it.
    folder = os.path.join(tmp, "photos")
    os.makedirs(folder)
    thumbnail = io.BytesIO()
    picture(3, 32, 24).save(thumbnail, "JPEG")
    first = camera_exif(dpi=300)
    first.get_ifd(0x8769)[0xA002], first.get_ifd(0x8769)[0xA003] = 96, 64  # the photo's own sizes
    write_photo(os.path.join(folder, "a.jpg"), picture(1, 96, 64), quality=90, icc_profile=PROFILE,
                exif=first, dpi=(300, 300))
    write_photo(os.path.join(folder, "b.jpg"), picture(2, 96, 64), quality=75, exif=camera_exif(orientation=6))
    a = os.path.join(folder, "a.jpg")
    # JPEG joined in the DCT domain and encoded anew (--quality) alike.
    for located in (True, False):
        for fmt, more in (("jpg", []), ("jpg", ["--quality", "85"]), ("png", []), ("bmp", [])):
            out_dir = os.path.join(tmp, f"{fmt}-{located}-{len(more)}")
            args = ["--format", fmt, "--output", out_dir, "--orientation", "stored", *more]
            if not located:
                args.append("--no-location")
            run(*args, folder)
            out = os.path.join(out_dir, "a.jpg-b.jpg." + fmt)
            what = f"{fmt}{' ' + ' '.join(more) if more else ''}{'' if located else ' --no-location'}"
            if fmt == "bmp":
                with open(out, "rb") as f:
                    head = f.read(54)
                density = struct.unpack("<ii", head[38:46])
                if density != (11811, 11811):
                    fault(f"{what}: density {density}, not 300 dpi (11811 a metre)")
                continue
            check_exif(out, a, 192, 64, located, what)
            if icc_bytes(out) != PROFILE:
                fault(f"{what}: the profile is not the photo's, byte for byte")
            with Image.open(out) as image:
                if image.info.get("icc_profile") != PROFILE:
                    fault(f"{what}: Pillow reads another profile")
                dpi = image.info.get("dpi")
                if not dpi or round(dpi[0]) != 300 or round(dpi[1]) != 300:
                    fault(f"{what}: Pillow reads {dpi} dpi")
            if fmt == "png":
                chunks = png_chunks(out)
                kinds = [k for k, _ in chunks]
                ihdr, idat = kinds.index("IHDR"), kinds.index("IDAT")
                for kind in ("iCCP", "pHYs", "eXIf"):
                    if kinds.count(kind) != 1 or not ihdr < kinds.index(kind) < idat:
                        fault(f"{what}: {kind} is not once between IHDR and IDAT: {kinds}")
                phys = dict(chunks).get("pHYs")
                if phys != struct.pack(">IIB", 11811, 11811, 1):
                    fault(f"{what}: pHYs {phys!r}")
                name, rest = dict(chunks)["iCCP"].split(b"\0", 1)
                if rest[0] != 0 or zlib.decompress(rest[1:]) != PROFILE:
                    fault(f"{what}: iCCP does not hold the profile, compressed")

    # The density from EXIF where the JFIF marker tells none (a camera's
    # 72 dpi as a rule; here 200), and a grey photo's RGB profile dropped.
    folder = os.path.join(tmp, "exif-density")
    os.makedirs(folder)
    write_photo(os.path.join(folder, "a.jpg"), picture(1, 64, 48), exif=camera_exif(dpi=200, gps=False))
    write_photo(os.path.join(folder, "b.jpg"), picture(2, 64, 48))
    run("--format", "png", "--output", os.path.join(tmp, "exif-density-out"), folder)
    phys = dict(png_chunks(os.path.join(tmp, "exif-density-out", "a.jpg-b.jpg.png"))).get("pHYs")
    if phys != struct.pack(">IIB", 7874, 7874, 1):
        fault(f"EXIF's 200 dpi: pHYs {phys!r}")
    folder = os.path.join(tmp, "grey")
    os.makedirs(folder)
    write_photo(os.path.join(folder, "a.jpg"), picture(1, 64, 48).convert("L"), icc_profile=PROFILE)
    write_photo(os.path.join(folder, "b.jpg"), picture(2, 64, 48).convert("L"))
    run("--format", "png", "--output", os.path.join(tmp, "grey-out"), folder)
    kinds = [k for k, _ in png_chunks(os.path.join(tmp, "grey-out", "a.jpg-b.jpg.png"))]
    if "iCCP" in kinds:
        fault("an RGB profile went into a grey PNG")


def quality_cases(tmp):
    folder = os.path.join(tmp, "quality")
    os.makedirs(folder)
    write_photo(os.path.join(folder, "a.jpg"), picture(1, 96, 64), quality=95)
    write_photo(os.path.join(folder, "b.jpg"), picture(2, 96, 64), quality=95)
    for q in (30, 75, 100):
        out_dir = os.path.join(tmp, f"quality-{q}")
        done = run("--format", "jpg", "--quality", str(q), "--output", out_dir, folder)
        if f"re-encoded at quality {q}" not in done.stdout:
            fault(f"--quality {q} says {done.stdout.strip()!r}")
        reference = io.BytesIO()
        picture(1, 8, 8).save(reference, "JPEG", quality=q)
        with Image.open(os.path.join(out_dir, "a.jpg-b.jpg.jpg")) as ours, Image.open(reference) as theirs:
            if ours.quantization != theirs.quantization:
                fault(f"--quality {q}: the tables are not libjpeg's at quality {q}")


def size_cases(tmp):
    # Photos smooth and noisy, sizes that fit at a high, a middle and a low quality.
    photos = {"smooth": (picture(1, 320, 240), picture(2, 320, 240)),
              "noisy": (picture(1, 160, 120, noisy=True), picture(2, 160, 120, noisy=True))}
    sizes = {"smooth": ["60K", "20K", "9000"], "noisy": ["150K", "20K", "6000"]}
    for kind, (first, second) in photos.items():
        folder = os.path.join(tmp, "size-" + kind)
        os.makedirs(folder)
        write_photo(os.path.join(folder, "a.jpg"), first, quality=97)
        write_photo(os.path.join(folder, "b.jpg"), second, quality=97)
        for size in sizes[kind]:
            limit = int(size[:-1]) * 1024 if size.endswith("K") else int(size)
            out_dir = os.path.join(tmp, f"size-{kind}-{size}")
            done = run("--format", "jpg", "--max-size", size, "--output", out_dir, folder)
            out = os.path.join(out_dir, "a.jpg-b.jpg.jpg")
            if not os.path.exists(out):
                continue
            words = done.stdout.strip().rsplit(" ", 1)
            quality = int(words[-1]) if "re-encoded at quality" in done.stdout else 0
            if os.path.getsize(out) > limit:
                fault(f"{kind} at most {size}: {os.path.getsize(out)} bytes")
            if not 10 <= quality <= 100:
                fault(f"{kind} at most {size}: says {done.stdout.strip()!r}")
                continue
            # Within one step of the highest quality that fits: two steps up does not.
            if quality < 99:
                above = os.path.join(tmp, f"size-{kind}-{size}-above")
                run("--format", "jpg", "--quality", str(quality + 2), "--output", above, folder)
                bigger = os.path.getsize(os.path.join(above, "a.jpg-b.jpg.jpg"))
                if bigger <= limit:
                    fault(f"{kind} at most {size}: quality {quality + 2} fits too ({bigger} bytes)")
    # A pair that does not fit at quality 10 is refused, its sizes named;
    # the pair after it is written.
    folder = os.path.join(tmp, "size-refused")
    os.makedirs(folder)
    write_photo(os.path.join(folder, "1.jpg"), picture(1, 320, 240, noisy=True), quality=97)
    write_photo(os.path.join(folder, "2.jpg"), picture(2, 320, 240, noisy=True), quality=97)
    write_photo(os.path.join(folder, "3.jpg"), picture(1, 320, 240), quality=97)
    write_photo(os.path.join(folder, "4.jpg"), picture(2, 320, 240), quality=97)
    out_dir = os.path.join(tmp, "size-refused-out")
    done = run("--format", "jpg", "--max-size", "10K", "--output", out_dir, folder, expect=1)
    if os.path.exists(os.path.join(out_dir, "1.jpg-2.jpg.jpg")):
        fault("the pair that does not fit was written")
    if not os.path.exists(os.path.join(out_dir, "3.jpg-4.jpg.jpg")):
        fault("the pair after the refused one was not written")
    if "quality 10" not in done.stderr or "10.0 KB" not in done.stderr:
        fault(f"the refusal does not name the sizes: {done.stderr.strip()!r}")


def usage_cases(tmp):
    folder = os.path.join(tmp, "usage")
    os.makedirs(folder)
    for args in (["--format", "png", "--quality", "80"], ["--format", "bmp", "--max-size", "2M"],
                 ["--format", "png", "--requantize"], ["--format", "jpg", "--quality", "0"],
                 ["--format", "jpg", "--quality", "101"], ["--format", "jpg", "--max-size", "2G"],
                 ["--format", "jpg", "--max-size", "0K"], ["--format", "jpg", "--max-size"],
                 ["--format", "jpg", "--max-size", "2M", "--quality", "9"]):
        run(*args, folder, expect=2)


def date_cases(tmp):
    folder = os.path.join(tmp, "dated")
    os.makedirs(folder)
    write_photo(os.path.join(folder, "a.jpg"), picture(1, 32, 32))
    write_photo(os.path.join(folder, "b.jpg"), picture(2, 32, 32))
    when = 1_500_000_000_123_456_789
    os.utime(os.path.join(folder, "a.jpg"), ns=(when, when))
    for fmt in ("jpg", "png", "bmp"):
        out_dir = os.path.join(tmp, "dated-" + fmt)
        run("--format", fmt, "--keep-date", "--output", out_dir, folder)
        got = os.stat(os.path.join(out_dir, "a.jpg-b.jpg." + fmt)).st_mtime_ns
        if got != when:
            fault(f"--keep-date {fmt}: modified at {got}, the photo at {when}")
        run("--format", fmt, "--output", out_dir + "-now", folder)
        if os.stat(os.path.join(out_dir + "-now", "a.jpg-b.jpg." + fmt)).st_mtime_ns == when:
            fault(f"{fmt} without --keep-date took the photo's time")


with tempfile.TemporaryDirectory() as tmp:
    for case in (metadata_cases, quality_cases, size_cases, usage_cases, date_cases):
        os.makedirs(os.path.join(tmp, case.__name__))
        case(os.path.join(tmp, case.__name__))
sys.exit(1 if faults else 0)
