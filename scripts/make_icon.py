#!/usr/bin/env python3
"""Draws the program's icon and writes it as a Windows .ico file.

  python3 scripts/make_icon.py OUTPUT.ico [--png OUTPUT.png]

The icon is two beamed eighth notes in white on a rounded square of deep teal,
drawn from a handful of shapes (rounded rectangle, ellipses, bars) with each pixel's
coverage sampled on a grid, so edges are smooth at every size. The file holds 16,
32 and 48 pixel images as 32-bit BMP entries and a 256 pixel one as PNG, which is
what Windows expects from an application icon. --png also writes the 256 pixel
image on its own, for looking at. Standard library only.
"""

import math
import struct
import sys
import zlib

SIZES = (16, 32, 48, 256)
BACKGROUND = (0x0F, 0x6E, 0x78)  # deep teal
GLYPH = (0xFF, 0xFF, 0xFF)

# The shapes, in a unit square with y pointing down.
MARGIN = 0.02          # between the image edge and the rounded square
CORNER = 0.20          # corner radius of the square
HEADS = ((0.335, 0.725), (0.695, 0.645))  # note heads' centres
HEAD_RX, HEAD_RY, HEAD_TILT = 0.125, 0.088, math.radians(-22)
STEM_WIDTH = 0.055
BEAM_TOP = (0.215, 0.145)   # beam's upper edge at the left and right stems
BEAM_HEIGHT = 0.105


def stem_x(cx):
    """The stem's left and right edge for a head centred at cx: flush with the head's
    right side, as in printed music."""
    right = cx + HEAD_RX * 0.93
    return right - STEM_WIDTH, right


def in_rounded_square(x, y):
    lo, hi = MARGIN, 1 - MARGIN
    if not (lo <= x <= hi and lo <= y <= hi):
        return False
    cx = min(max(x, lo + CORNER), hi - CORNER)
    cy = min(max(y, lo + CORNER), hi - CORNER)
    return (x - cx) ** 2 + (y - cy) ** 2 <= CORNER ** 2


def in_glyph(x, y):
    cos_t, sin_t = math.cos(HEAD_TILT), math.sin(HEAD_TILT)
    for cx, cy in HEADS:
        dx, dy = x - cx, y - cy
        u, v = dx * cos_t + dy * sin_t, -dx * sin_t + dy * cos_t
        if (u / HEAD_RX) ** 2 + (v / HEAD_RY) ** 2 <= 1:
            return True
    (l0, r0), (l1, r1) = stem_x(HEADS[0][0]), stem_x(HEADS[1][0])
    for (left, right), (_, cy), top in ((( l0, r0), HEADS[0], BEAM_TOP[0]), ((l1, r1), HEADS[1], BEAM_TOP[1])):
        if left <= x <= right and top <= y <= cy:
            return True
    # The beam: a sloped bar from the left stem's outer edge to the right stem's.
    if l0 <= x <= r1:
        t = (x - l0) / (r1 - l0)
        top = BEAM_TOP[0] + t * (BEAM_TOP[1] - BEAM_TOP[0])
        if top <= y <= top + BEAM_HEIGHT:
            return True
    return False


def render(size):
    """Rows of (r, g, b, a) for a size x size image, top row first."""
    grid = 4 if size >= 64 else 8  # small images get finer sampling
    offsets = [(i + 0.5) / grid for i in range(grid)]
    rows = []
    for py in range(size):
        row = []
        for px in range(size):
            square = glyph = 0
            for oy in offsets:
                y = (py + oy) / size
                for ox in offsets:
                    x = (px + ox) / size
                    if in_rounded_square(x, y):
                        square += 1
                        if in_glyph(x, y):
                            glyph += 1
            n = grid * grid
            alpha = square / n
            if square:
                mix = glyph / square
                rgb = tuple(round(b + (g - b) * mix) for b, g in zip(BACKGROUND, GLYPH))
            else:
                rgb = (0, 0, 0)
            row.append(rgb + (round(alpha * 255),))
        rows.append(row)
    return rows


def png(rows):
    size = len(rows)
    raw = b"".join(b"\x00" + bytes(c for px in row for c in px) for row in rows)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)  # 8-bit RGBA
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def bmp(rows):
    """An icon's BMP entry: a BITMAPINFOHEADER of twice the height (image and mask),
    32-bit BGRA rows bottom-up, then the 1-bit AND mask (all zero: alpha decides)."""
    size = len(rows)
    header = struct.pack("<IiiHHIIiiII", 40, size, size * 2, 1, 32, 0, 0, 0, 0, 0, 0)
    pixels = b"".join(bytes((b, g, r, a)) for row in reversed(rows) for r, g, b, a in row)
    mask_row = ((size + 31) // 32) * 4
    return header + pixels + b"\x00" * (mask_row * size)


def ico(images):
    """An .ico file of (size, entry bytes) pairs."""
    out = struct.pack("<HHH", 0, 1, len(images))
    offset = 6 + 16 * len(images)
    for size, data in images:
        dim = 0 if size >= 256 else size  # 0 stands for 256
        out += struct.pack("<BBBBHHII", dim, dim, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
    return out + b"".join(data for _, data in images)


def main(argv):
    if len(argv) not in (1, 3) or (len(argv) == 3 and argv[1] != "--png"):
        sys.exit(__doc__.strip().splitlines()[2].strip())
    images = []
    for size in SIZES:
        rows = render(size)
        images.append((size, png(rows) if size >= 256 else bmp(rows)))
        if size == 256 and len(argv) == 3:
            with open(argv[2], "wb") as f:
                f.write(png(rows))
    with open(argv[0], "wb") as f:
        f.write(ico(images))


if __name__ == "__main__":
    main(sys.argv[1:])
