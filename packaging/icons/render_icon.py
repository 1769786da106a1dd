#!/usr/bin/env python3
"""Renders the application icon (a speech bubble on a rounded tile) as PNG.

Usage: render_icon.py SIZE OUT.png
The icon is drawn with signed distances and 4x4 supersampling, so it needs
nothing but the standard library.
"""
import struct
import sys
import zlib


def rounded_rect(x, y, cx, cy, hw, hh, r):
    qx = abs(x - cx) - (hw - r)
    qy = abs(y - cy) - (hh - r)
    ox, oy = max(qx, 0.0), max(qy, 0.0)
    return (ox * ox + oy * oy) ** 0.5 + min(max(qx, qy), 0.0) - r


def inside_tail(x, y):
    # A triangle under the bubble's lower left part.
    ax, ay, bx, by, cx, cy = 0.34, 0.62, 0.50, 0.62, 0.30, 0.80
    d = (by - cy) * (ax - cx) + (cx - bx) * (ay - cy)
    l1 = ((by - cy) * (x - cx) + (cx - bx) * (y - cy)) / d
    l2 = ((cy - ay) * (x - cx) + (ax - cx) * (y - cy)) / d
    return l1 >= 0 and l2 >= 0 and 1 - l1 - l2 >= 0


def colour(x, y):
    """Colour of the point (x, y) in the unit square, or None outside."""
    if rounded_rect(x, y, 0.5, 0.5, 0.46, 0.46, 0.2) > 0:
        return None
    # Tile: a diagonal gradient from teal to indigo.
    t = (x + y) / 2
    tile = (int(20 + 40 * t), int(150 - 90 * t), int(170 + 40 * t))
    bubble = rounded_rect(x, y, 0.5, 0.45, 0.28, 0.19, 0.1) <= 0 or inside_tail(x, y)
    if not bubble:
        return tile
    for dx in (0.38, 0.5, 0.62):
        if (x - dx) ** 2 + (y - 0.45) ** 2 <= 0.035 ** 2:
            return tile
    return (255, 255, 255)


def render(size):
    rows = []
    n = 4
    for py in range(size):
        row = bytearray([0])
        for px in range(size):
            acc = [0, 0, 0, 0]
            for sy in range(n):
                for sx in range(n):
                    c = colour((px + (sx + 0.5) / n) / size, (py + (sy + 0.5) / n) / size)
                    if c:
                        acc[0] += c[0]
                        acc[1] += c[1]
                        acc[2] += c[2]
                        acc[3] += 1
            if acc[3]:
                row += bytes([acc[0] // acc[3], acc[1] // acc[3], acc[2] // acc[3], acc[3] * 255 // (n * n)])
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return b"".join(rows)


def png(size, pixels):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", size, size, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(pixels, 9)) + chunk(b"IEND", b"")


if __name__ == "__main__":
    size = int(sys.argv[1])
    with open(sys.argv[2], "wb") as f:
        f.write(png(size, render(size)))
