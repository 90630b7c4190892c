#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Pairs of photos of different sizes and orientations laid out by
orvandi-merge, every fit, alignment, gap, border and background in both
directions and every format, against a canvas built here: djpeg's decode of
each photo (turned as its EXIF orientation shows it, by numpy), placed where
the layout puts it, the background everywhere else, and for a photo scaled
down Pillow's LANCZOS of that decode. BMP and PNG must match the canvas
exactly but for the scaled photo (at least 38 dB against Pillow's); a JPEG
encoded anew must come close to it and be said to be so (at least 27 dB: these
small photos are mostly edges, between photos and a coloured background too,
where halved chroma costs most).

    layout_oracle_test.py PROGRAM
"""
import io
import itertools
import math
import os
import subprocess
import sys
import tempfile

import numpy as np
from PIL import Image

PROGRAM = sys.argv[1]


def texture(width, height, seed, grain=1.0):
    """Smooth gradients with some texture, as a photo has; `grain` the
    texture's size (a large photo's detail is larger in pixels)."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:height, 0:width].astype(np.float64)
    channels = []
    for c in range(3):
        fx, fy, phase = rng.uniform(0.02, 0.15) / grain, rng.uniform(0.02, 0.15) / grain, rng.uniform(0, 6)
        v = 128 + 80 * np.sin(fx * x + phase) * np.cos(fy * y) + 30 * np.sin((x + 2 * y) * 0.05 * (c + 1) / grain)
        channels.append(v)
    noise = rng.normal(0, 4 / grain, (height, width, 3))
    return np.clip(np.stack(channels, -1) + noise, 0, 255).astype(np.uint8)


def save_jpeg(path, pixels, orientation=1, gray=False, subsampling=2):
    image = Image.fromarray(pixels)
    if gray:
        image = image.convert("L")
    exif = Image.Exif()
    if orientation != 1:
        exif[0x0112] = orientation
    image.save(path, quality=92, subsampling=subsampling, exif=exif.tobytes())


def djpeg(path):
    """djpeg's decode, as RGB rows."""
    ppm = subprocess.run(["djpeg", "-pnm", path], check=True, capture_output=True).stdout
    return np.asarray(Image.open(io.BytesIO(ppm)).convert("RGB"))


def shown(pixels, orientation):
    """The rows turned as the EXIF orientation shows them."""
    turns = {
        1: lambda a: a,
        2: lambda a: a[:, ::-1],
        3: lambda a: a[::-1, ::-1],
        4: lambda a: a[::-1],
        5: lambda a: a.transpose(1, 0, 2),
        6: lambda a: np.rot90(a, -1),
        7: lambda a: a.transpose(1, 0, 2)[::-1, ::-1],
        8: lambda a: np.rot90(a, 1),
    }
    return np.ascontiguousarray(turns[orientation](pixels))


def psnr(a, b):
    mse = np.mean((a.astype(np.float64) - b.astype(np.float64)) ** 2)
    return math.inf if mse == 0 else 10 * math.log10(255 * 255 / mse)


# The pairs coded alike (both 4:2:0 colour, of one size).
JOINABLE = {("p7.jpg", "p8.jpg")}

COLOURS = {"white": (255, 255, 255), "black": (0, 0, 0), "#336699": (0x33, 0x66, 0x99)}


def expected(photos, vertical, fit, align, gap, border, background):
    """The canvas and each photo's rectangle and whether it was scaled."""
    sizes = [(p.shape[1], p.shape[0]) for p in photos]
    scaled = [False, False]
    if fit == "scale":
        side = 0 if vertical else 1  # the side brought to the other's: width one above the other
        if sizes[0][side] != sizes[1][side]:
            big = 0 if sizes[0][side] > sizes[1][side] else 1
            other = sizes[1 - big][side]
            w, h = sizes[big]
            if vertical:
                new = (other, max(1, int(math.floor(h * other / w + 0.5))))
            else:
                new = (max(1, int(math.floor(w * other / h + 0.5))), other)
            resized = Image.fromarray(photos[big]).resize(new, Image.LANCZOS)
            photos = list(photos)
            photos[big] = np.asarray(resized)
            sizes[big] = new
            scaled[big] = True
    if vertical:
        wide = max(s[0] for s in sizes)
        width, height = 2 * border + wide, 2 * border + sizes[0][1] + gap + sizes[1][1]
    else:
        tall = max(s[1] for s in sizes)
        width, height = 2 * border + sizes[0][0] + gap + sizes[1][0], 2 * border + tall
    canvas = np.empty((height, width, 3), np.uint8)
    canvas[:, :] = COLOURS[background]
    rects = []
    at = border
    for p, (w, h) in zip(photos, sizes):
        span, part = (wide, w) if vertical else (tall, h)
        offset = {"start": 0, "center": (span - part) // 2, "end": span - part}[align]
        x, y = (border + offset, at) if vertical else (at, border + offset)
        canvas[y:y + h, x:x + w] = p
        rects.append((x, y, w, h))
        at += (h if vertical else w) + gap
    return canvas, rects, scaled


def refusals(tmp):
    """What the options refuse: a picture too large for the format before
    anything is written, values that are none of the option's, and photos
    of different sizes without --fit, with the option's hint."""
    faults = []
    folder = os.path.join(tmp, "wide")
    os.mkdir(folder)
    save_jpeg(os.path.join(folder, "a1.jpg"), texture(64, 16, 1))
    save_jpeg(os.path.join(folder, "a2.jpg"), texture(64, 16, 2))
    save_jpeg(os.path.join(folder, "b1.jpg"), texture(20000, 16, 3))
    save_jpeg(os.path.join(folder, "b2.jpg"), texture(20000, 16, 4))
    env = dict(os.environ, LANG="C.UTF-8", LC_ALL="", LC_MESSAGES="")
    out = os.path.join(tmp, "wide-out")
    # 2 x 20000 + 10000 + 2 x 10000 = 70000 pixels across: the second pair is
    # too wide for JPEG, and the first, which fits, is not written either.
    run = subprocess.run([PROGRAM, "--format", "jpg", "--fit", "pad", "--gap", "10000", "--border", "10000", "--output",
                          out, folder],
                         capture_output=True, text=True, env=env)
    if run.returncode != 1 or (os.path.isdir(out) and os.listdir(out)) or "65500" not in run.stderr.replace(",", ""):
        faults.append(f"too wide: exit {run.returncode}, {os.listdir(out) if os.path.isdir(out) else []}, "
                      f"{run.stderr.strip()!r}")
    for args, words in [(["--fit", "crop"], "unknown fit \"crop\""), (["--align", "top"], "unknown alignment"),
                        (["--gap", "-1"], "--gap takes a whole number from 0 to 10000, not \"-1\""),
                        (["--border=10001"], "--border takes a whole number"), (["--background", "red"],
                                                                               "unknown colour \"red\""),
                        (["--gap"], "--gap needs N")]:
        run = subprocess.run([PROGRAM, folder] + args, capture_output=True, text=True, env=env)
        if run.returncode != 2 or words not in run.stderr:
            faults.append(f"{' '.join(args)}: exit {run.returncode}, {run.stderr.strip()!r}")
    run = subprocess.run([PROGRAM, "--output", out, folder], capture_output=True, text=True, env=env)
    if run.returncode != 1 or "--fit scale or --fit pad" not in run.stderr:
        faults.append(f"sizes that differ: exit {run.returncode}, {run.stderr.strip()!r}")
    return faults


def main():
    faults = []
    cases = 0
    with tempfile.TemporaryDirectory() as tmp:
        folder = os.path.join(tmp, "photos")
        os.mkdir(folder)
        # Landscape beside portrait; a photo stored landscape and shown
        # upright beside a grey one; a tall photo that libjpeg decodes at a
        # quarter before it is scaled; two of one size, which no fit changes.
        save_jpeg(os.path.join(folder, "p1.jpg"), texture(64, 48, 1))
        save_jpeg(os.path.join(folder, "p2.jpg"), texture(40, 61, 2), subsampling=0)
        save_jpeg(os.path.join(folder, "p3.jpg"), texture(72, 40, 3), orientation=6)
        save_jpeg(os.path.join(folder, "p4.jpg"), texture(56, 56, 4), gray=True)
        save_jpeg(os.path.join(folder, "p5.jpg"), texture(33, 48, 5))
        save_jpeg(os.path.join(folder, "p6.jpg"), texture(240, 420, 6, grain=8))
        save_jpeg(os.path.join(folder, "p7.jpg"), texture(48, 32, 7))
        save_jpeg(os.path.join(folder, "p8.jpg"), texture(48, 32, 8))
        # Turned as shown after libjpeg's reduced decode.
        save_jpeg(os.path.join(folder, "p9.jpg"), texture(420, 240, 9, grain=8), orientation=8)
        save_jpeg(os.path.join(folder, "q1.jpg"), texture(33, 48, 10))
        orientations = {"p3.jpg": 6, "p9.jpg": 8}
        decoded = {}
        for name in sorted(os.listdir(folder)):
            decoded[name] = shown(djpeg(os.path.join(folder, name)), orientations.get(name, 1))
        pairs = [("p1.jpg", "p2.jpg"), ("p3.jpg", "p4.jpg"), ("p5.jpg", "p6.jpg"), ("p7.jpg", "p8.jpg"),
                 ("p9.jpg", "q1.jpg")]

        table = itertools.product(["scale", "pad"], ["start", "center", "end"], [0, 16, 5], [0, 3],
                                  [False, True], ["bmp", "png", "jpg"])
        for fit, align, gap, border, vertical, fmt in table:
            if fit == "scale" and align != "center":
                continue  # nothing is aligned when both sides across the join agree
            background = ["white", "black", "#336699"][cases % 3]
            out = os.path.join(tmp, f"out{cases}")
            args = [PROGRAM, "--fit", fit, "--align", align, "--gap", str(gap), "--border", str(border),
                    "--background", background, "--format", fmt, "--output", out, folder]
            if vertical:
                args.insert(1, "--vertical")
            cases += 1
            run = subprocess.run(args, capture_output=True, text=True, env=dict(os.environ, LANG="C.UTF-8"))
            what = " ".join(args[1:-3])
            if run.returncode != 0:
                faults.append(f"{what}: exit {run.returncode}: {run.stderr.strip()}")
                continue
            lines = dict(line.split("\t") if "\t" in line else (line, "")
                         for line in run.stdout.splitlines())
            for first, second in pairs:
                name = f"{first}-{second}.{fmt}"
                path = os.path.join(out, name)
                canvas, rects, scaled = expected([decoded[first], decoded[second]], vertical, fit, align, gap,
                                                 border, background)
                got = np.asarray(Image.open(path).convert("RGB"))
                label = f"{what} {name}"
                if got.shape != canvas.shape:
                    faults.append(f"{label}: {got.shape[1]}x{got.shape[0]}, not {canvas.shape[1]}x{canvas.shape[0]}")
                    continue
                if fmt == "jpg":
                    # Coded alike (4:2:0, MCUs of 16 x 16), the photos keep their blocks where each
                    # lies on the MCU grid and each side that meets another part is whole MCUs.
                    def on_grid(x, y, w, h):
                        return (x % 16 == 0 and y % 16 == 0 and (x + w == canvas.shape[1] or w % 16 == 0)
                                and (y + h == canvas.shape[0] or h % 16 == 0))
                    lossless = (first, second) in JOINABLE and not any(scaled) and all(on_grid(*r) for r in rects)
                    said = lines.get(path, "?")
                    if said != ("lossless" if lossless else "re-encoded"):
                        faults.append(f"{label}: said {said!r}")
                    if psnr(got, canvas) < float(os.environ.get("MIN_DB", 27)):
                        faults.append(f"{label}: {psnr(got, canvas):.1f} dB against the canvas")
                    continue
                mask = np.zeros(canvas.shape[:2], bool)
                for (x, y, w, h), s in zip(rects, scaled):
                    if s:
                        mask[y:y + h, x:x + w] = True
                        db = psnr(got[y:y + h, x:x + w], canvas[y:y + h, x:x + w])
                        if db < 38:
                            faults.append(f"{label}: the scaled photo {db:.1f} dB against Pillow's LANCZOS")
                wrong = np.argwhere((got != canvas).any(-1) & ~mask)
                if len(wrong):
                    yy, xx = wrong[0]
                    faults.append(f"{label}: {len(wrong)} pixels differ, first at ({xx}, {yy}): "
                                  f"{tuple(got[yy, xx])} for {tuple(canvas[yy, xx])}")
        faults += refusals(tmp)
    for fault in faults:
        print(fault)
    print(f"{cases} layouts, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
