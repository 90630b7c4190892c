#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Builds a Windows icon (.ico) holding several sizes from PNG pictures.

    make-ico.py OUT.ico IN.png [IN.png ...] [--sizes 16,24,32,48,64,256]

Each square input of at most 256 x 256 pixels goes into the icon as it is (an
.ico entry may hold a whole PNG file). With --sizes, every listed size that no
input has is made from the inputs: from the smallest larger one by averaging
the pixels each target pixel covers, or, when all are smaller, by repeating the
largest one's pixels (sharp edges for a small drawn icon). Made entries are
32-bit RGBA PNGs. Python's standard library only."""
import struct
import sys
import zlib

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


class IconError(Exception):
    pass


def chunks(data, name):
    if data[:8] != PNG_SIGNATURE:
        raise IconError(f"{name}: not a PNG file")
    pos = 8
    while pos + 8 <= len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if len(body) != length:
            raise IconError(f"{name}: truncated PNG chunk {kind!r}")
        yield kind, body
        pos += 12 + length
        if kind == b"IEND":
            return
    raise IconError(f"{name}: PNG without its end")


def png_size(data, name):
    for kind, body in chunks(data, name):
        if kind == b"IHDR":
            return struct.unpack(">II", body[:8])
    raise IconError(f"{name}: PNG without a header")


def decode_png(data, name):
    """Returns (width, height, rows of RGBA tuples)."""
    header, palette, alpha, idat = None, [], b"", bytearray()
    for kind, body in chunks(data, name):
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"PLTE":
            palette = [tuple(body[i:i + 3]) for i in range(0, len(body), 3)]
        elif kind == b"tRNS":
            alpha = body
        elif kind == b"IDAT":
            idat += body
    if header is None:
        raise IconError(f"{name}: PNG without a header")
    width, height, depth, colour, _, _, interlace = header
    if interlace:
        raise IconError(f"{name}: interlaced PNGs are not supported")
    channels = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}.get(colour)
    if channels is None or not (depth == 8 or (colour in (0, 3) and depth in (1, 2, 4))):
        raise IconError(f"{name}: unsupported PNG (colour type {colour}, {depth}-bit)")
    raw = zlib.decompress(bytes(idat))
    bits = channels * depth
    stride = (width * bits + 7) // 8
    step = max(1, bits // 8)
    rows, previous, pos = [], bytearray(stride), 0
    for _ in range(height):
        kind, line = raw[pos], bytearray(raw[pos + 1:pos + 1 + stride])
        pos += 1 + stride
        for i in range(stride):
            a = line[i - step] if i >= step else 0
            b = previous[i]
            c = previous[i - step] if i >= step else 0
            if kind == 1:
                line[i] = (line[i] + a) & 255
            elif kind == 2:
                line[i] = (line[i] + b) & 255
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
            elif kind != 0:
                raise IconError(f"{name}: bad PNG filter {kind}")
        previous = line
        if depth < 8:
            per_byte = 8 // depth
            samples = [(line[x // per_byte] >> (8 - depth * (x % per_byte + 1))) & ((1 << depth) - 1)
                       for x in range(width)]
        else:
            samples = list(line)
        row = []
        for x in range(width):
            if colour == 3:
                index = samples[x]
                r, g, b_ = palette[index]
                row.append((r, g, b_, alpha[index] if index < len(alpha) else 255))
            elif colour == 0:
                v = samples[x] * 255 // ((1 << depth) - 1)
                row.append((v, v, v, 255))
            elif colour == 4:
                v, a_ = samples[2 * x:2 * x + 2]
                row.append((v, v, v, a_))
            elif colour == 2:
                row.append(tuple(samples[3 * x:3 * x + 3]) + (255,))
            else:
                row.append(tuple(samples[4 * x:4 * x + 4]))
        rows.append(row)
    return width, height, rows


def resample(width, height, rows, size):
    if width <= size:  # enlarge: repeat pixels
        return [[rows[y * height // size][x * width // size] for x in range(size)] for y in range(size)]
    out = []
    for ty in range(size):
        y0, y1 = ty * height // size, max(ty * height // size + 1, (ty + 1) * height // size)
        line = []
        for tx in range(size):
            x0, x1 = tx * width // size, max(tx * width // size + 1, (tx + 1) * width // size)
            area = [rows[y][x] for y in range(y0, y1) for x in range(x0, x1)]
            weight = sum(p[3] for p in area)
            if weight == 0:
                line.append((0, 0, 0, 0))
                continue
            # Colours weighted by their opacity, so transparent pixels do not darken edges.
            line.append(tuple(sum(p[c] * p[3] for p in area) // weight for c in range(3))
                        + (weight // len(area),))
        out.append(line)
    return out


def encode_png(size, rows):
    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))
    raw = b"".join(b"\x00" + bytes(v for p in row for v in p) for row in rows)
    return (PNG_SIGNATURE + chunk(b"IHDR", struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def build_icon(inputs, sizes):
    """inputs: list of (name, PNG bytes). Returns the .ico file's bytes."""
    entries = {}
    for name, data in inputs:
        width, height = png_size(data, name)
        if width != height or not 1 <= width <= 256:
            raise IconError(f"{name}: {width} x {height}; icon pictures are square, at most 256 x 256")
        entries[width] = data
    decoded = None
    for size in sizes:
        if size in entries:
            continue
        if decoded is None:
            decoded = {w: decode_png(d, n) for (n, d), w in
                       ((i, png_size(i[1], i[0])[0]) for i in inputs)}
        larger = [w for w in decoded if w > size]
        source = decoded[min(larger)] if larger else decoded[max(decoded)]
        entries[size] = encode_png(size, resample(*source, size))
    ordered = sorted(entries.items())
    out = struct.pack("<HHH", 0, 1, len(ordered))
    offset = 6 + 16 * len(ordered)
    for size, data in ordered:
        out += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in ordered)


def main(argv):
    args, sizes = [], []
    it = iter(argv)
    for arg in it:
        if arg == "--sizes":
            arg = "--sizes=" + next(it, "")
        if arg.startswith("--sizes="):
            try:
                sizes = [int(s) for s in arg[8:].split(",") if s]
            except ValueError:
                sizes = [0]
            if not sizes or any(not 1 <= s <= 256 for s in sizes):
                print("make-ico.py: --sizes takes sizes from 1 to 256, e.g. 16,32,48,256", file=sys.stderr)
                return 2
        else:
            args.append(arg)
    if len(args) < 2:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    out, names = args[0], args[1:]
    try:
        inputs = []
        for name in names:
            with open(name, "rb") as f:
                inputs.append((name, f.read()))
        icon = build_icon(inputs, sizes)
    except (OSError, IconError, zlib.error) as error:
        print(f"make-ico.py: {error}", file=sys.stderr)
        return 1
    temporary = out + ".tmp"
    with open(temporary, "wb") as f:
        f.write(icon)
    import os
    os.replace(temporary, out)  # whole or not at all
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
