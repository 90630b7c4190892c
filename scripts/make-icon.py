#!/usr/bin/env python3
"""Draws Orvandi's icon: two photos joined side by side, 32 x 32 pixels in at
most 256 colours, written as a palette PNG. Run it to remake
src/window/resources/orvandi.png."""
import math
import struct
import sys
import zlib

SIZE = 32


def pixel(x, y):
    """RGBA of the icon at (x, y)."""
    top, bottom = 5, 26
    left, middle, right = 1, 16, 30
    if not (left <= x <= right and top <= y <= bottom):
        return (0, 0, 0, 0)
    if x in (left, right) or y in (top, bottom):
        return (64, 64, 72, 255)  # outer frame
    if x == middle:
        return (250, 250, 250, 255)  # the seam between the two photos
    t = (y - top) / (bottom - top)
    if x < middle:  # a meadow under a blue sky
        hill = 19 + 2.5 * math.sin((x - left) / 3.0)
        if y > hill:
            return (int(60 + 40 * t), int(150 + 40 * (1 - t)), 60, 255)
        return (int(90 + 80 * t), int(150 + 70 * t), 235, 255)
    # a sunset behind a mountain
    sun = math.hypot(x - 25, y - 11)
    if y > 16 + abs(x - 22) * 0.9:
        return (70, 50, 80, 255)
    if sun < 3.2:
        return (255, 236, 120, 255)
    return (250, int(120 + 90 * t), int(60 + 40 * t), 255)


def png(pixels):
    palette = sorted(set(pixels))
    if len(palette) > 256:
        raise SystemExit("more than 256 colours")
    index = {c: i for i, c in enumerate(palette)}
    rows = b"".join(
        b"\0" + bytes(index[pixels[y * SIZE + x]] for x in range(SIZE)) for y in range(SIZE))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body))

    return (b"\x89PNG\r\n\x1a\n"
            + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 3, 0, 0, 0))
            + chunk(b"PLTE", b"".join(bytes(c[:3]) for c in palette))
            + chunk(b"tRNS", bytes(c[3] for c in palette))
            + chunk(b"IDAT", zlib.compress(rows, 9))
            + chunk(b"IEND", b""))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else "src/window/resources/orvandi.png"
    data = png([pixel(x, y) for y in range(SIZE) for x in range(SIZE)])
    with open(out, "wb") as f:
        f.write(data)


if __name__ == "__main__":
    main()
