#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Draws Orvandi's icon, two photos joined side by side, from one description:
a list of shapes on a 32 x 32 grid. It writes a scalable SVG and hicolor PNGs
at 16, 24, 32, 48, 64, 128 and 256 pixels (each pixel the average of a grid of
samples; palette PNGs where at most 256 colours come out, as for the 32 pixel
one the window shows in its caption). Run it to remake
src/window/resources/icons/; the window and the installed icon theme both use
these files."""
import math
import os
import struct
import sys
import zlib

SIZES = (16, 24, 32, 48, 64, 128, 256)
GRID = 32  # the description's units

# Colours and gradients: a vertical gradient is (top colour, bottom colour, top y, bottom y).
FRAME = (64, 64, 72)
SEAM = (250, 250, 250)
SKY = ((90, 150, 235), (170, 220, 235), 6, 26)
MEADOW = ((60, 190, 60), (100, 150, 60), 6, 26)
SUNSET = ((250, 120, 60), (250, 210, 100), 6, 26)
SUN = (255, 236, 120)
MOUNTAIN = (70, 50, 80)


def hill_polygon():
    """The meadow's outline: a sine curve over the left photo, closed below."""
    points = [(2 + i * 14 / 28, 19.5 + 2.5 * math.sin(i * 14 / 28 / 3.0)) for i in range(29)]
    return points + [(16, 26), (2, 26)]


# Shapes in painting order: ("rect", x, y, w, h, paint), ("polygon", points, paint),
# ("circle", cx, cy, r, paint); a paint is a colour or a gradient.
SHAPES = [
    ("rect", 1, 5, 30, 22, FRAME),
    ("rect", 2, 6, 14, 20, SKY),
    ("polygon", hill_polygon(), MEADOW),
    ("rect", 17, 6, 13, 20, SUNSET),
    ("circle", 25.5, 11.5, 3.2, SUN),
    ("polygon", [(17, 26), (17, 21.5), (22.5, 16.5), (30, 23.3), (30, 26)], MOUNTAIN),
    ("rect", 16, 6, 1, 20, SEAM),
]


def inside(shape, x, y):
    kind = shape[0]
    if kind == "rect":
        _, left, top, w, h, _ = shape
        return left <= x < left + w and top <= y < top + h
    if kind == "circle":
        _, cx, cy, r, _ = shape
        return math.hypot(x - cx, y - cy) < r
    points = shape[1]  # even-odd rule
    result = False
    for (x1, y1), (x2, y2) in zip(points, points[1:] + points[:1]):
        if (y1 > y) != (y2 > y) and x < x1 + (y - y1) * (x2 - x1) / (y2 - y1):
            result = not result
    return result


def colour(paint, y):
    if len(paint) == 3:
        return paint
    top, bottom, y0, y1 = paint
    t = min(max((y - y0) / (y1 - y0), 0.0), 1.0)
    return tuple(a + (b - a) * t for a, b in zip(top, bottom))


def sample(x, y):
    """RGBA (floats, alpha 0 or 1) of the description at a point."""
    for shape in reversed(SHAPES):
        if inside(shape, x, y):
            return colour(shape[-1], y) + (1.0,)
    return (0.0, 0.0, 0.0, 0.0)


def render(size):
    n = max(2, 256 // size)  # samples per pixel and axis
    scale = GRID / size
    pixels = []
    for py in range(size):
        for px in range(size):
            r = g = b = a = 0.0
            for sy in range(n):
                for sx in range(n):
                    cr, cg, cb, ca = sample((px + (sx + 0.5) / n) * scale, (py + (sy + 0.5) / n) * scale)
                    r, g, b, a = r + cr * ca, g + cg * ca, b + cb * ca, a + ca
            if a == 0:
                pixels.append((0, 0, 0, 0))
            else:  # colour unpremultiplied, alpha the covered share
                pixels.append((round(r / a), round(g / a), round(b / a), round(255 * a / (n * n))))
    return pixels


def png(size, pixels):
    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    palette = sorted(set(pixels))
    if len(palette) <= 256:
        index = {c: i for i, c in enumerate(palette)}
        rows = b"".join(b"\0" + bytes(index[c] for c in pixels[y * size:(y + 1) * size]) for y in range(size))
        chunks = (chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 3, 0, 0, 0))
                  + chunk(b"PLTE", b"".join(bytes(c[:3]) for c in palette))
                  + chunk(b"tRNS", bytes(c[3] for c in palette)))
    else:
        rows = b"".join(b"\0" + b"".join(bytes(c) for c in pixels[y * size:(y + 1) * size]) for y in range(size))
        chunks = chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
    return (b"\x89PNG\r\n\x1a\n" + chunks + chunk(b"IDAT", zlib.compress(rows, 9)) + chunk(b"IEND", b""))


def svg():
    def hexcolour(c):
        return "#%02x%02x%02x" % tuple(round(v) for v in c)

    defs, body = [], []
    for i, shape in enumerate(SHAPES):
        paint = shape[-1]
        if len(paint) == 3:
            fill = hexcolour(paint)
        else:
            top, bottom, y0, y1 = paint
            defs.append(f'<linearGradient id="g{i}" gradientUnits="userSpaceOnUse" x1="0" y1="{y0}" x2="0" y2="{y1}">'
                        f'<stop offset="0" stop-color="{hexcolour(top)}"/>'
                        f'<stop offset="1" stop-color="{hexcolour(bottom)}"/></linearGradient>')
            fill = f"url(#g{i})"
        if shape[0] == "rect":
            _, x, y, w, h, _ = shape
            body.append(f'<rect x="{x}" y="{y}" width="{w}" height="{h}" fill="{fill}"/>')
        elif shape[0] == "circle":
            _, cx, cy, r, _ = shape
            body.append(f'<circle cx="{cx}" cy="{cy}" r="{r}" fill="{fill}"/>')
        else:
            points = " ".join(f"{x:.3f},{y:.3f}" for x, y in shape[1])
            body.append(f'<polygon points="{points}" fill="{fill}"/>')
    return ('<?xml version="1.0" encoding="UTF-8"?>\n'
            f'<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 {GRID} {GRID}">\n'
            + "<defs>" + "".join(defs) + "</defs>\n" + "\n".join(body) + "\n</svg>\n")


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "src/window/resources/icons"
    os.makedirs(out, exist_ok=True)
    for size in SIZES:
        with open(os.path.join(out, f"orvandi-{size}.png"), "wb") as f:
            f.write(png(size, render(size)))
    with open(os.path.join(out, "orvandi.svg"), "w", encoding="utf-8") as f:
        f.write(svg())


if __name__ == "__main__":
    main()
