#!/usr/bin/env python3
"""Draws the program's icon and writes icon.png (128 x 128 RGBA), icon.ico
and icon.icns (both wrapping the same PNG). Standard library only."""
import math
import os
import struct
import zlib

SIZE = 128
SS = 4  # supersampling per axis


def inside_rounded_square(x, y, r=26.0, pad=4.0):
    lo, hi = pad + r, SIZE - pad - r
    dx = max(lo - x, 0, x - hi)
    dy = max(lo - y, 0, y - hi)
    return dx * dx + dy * dy <= r * r


def dist_to_segment(px, py, ax, ay, bx, by):
    vx, vy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * vx + (py - ay) * vy) / (vx * vx + vy * vy)))
    cx, cy = ax + t * vx, ay + t * vy
    return math.hypot(px - cx, py - cy)


# A mountain ridge ("M") over a lake line.
RIDGE = [(28, 84), (46, 42), (64, 70), (82, 42), (100, 84)]
LAKE = [(30, 98), (98, 98)]


def shade(x, y):
    if not inside_rounded_square(x, y):
        return (0, 0, 0, 0)
    t = y / SIZE
    bg = (int(22 + 20 * t), int(92 + 40 * t), int(140 + 50 * t))
    d = min(dist_to_segment(x, y, *RIDGE[i], *RIDGE[i + 1]) for i in range(len(RIDGE) - 1))
    if d <= 6.0:
        return (250, 246, 236, 255)
    if dist_to_segment(x, y, *LAKE[0], *LAKE[1]) <= 3.5:
        return (190, 226, 240, 255)
    return bg + (255,)


def render():
    rows = []
    for py in range(SIZE):
        row = bytearray()
        for px in range(SIZE):
            acc = [0, 0, 0, 0]
            for sy in range(SS):
                for sx in range(SS):
                    r, g, b, a = shade(px + (sx + 0.5) / SS, py + (sy + 0.5) / SS)
                    acc[0] += r * a
                    acc[1] += g * a
                    acc[2] += b * a
                    acc[3] += a
            n = SS * SS
            alpha = acc[3] / n
            if acc[3]:
                row += bytes((round(acc[0] / acc[3]), round(acc[1] / acc[3]), round(acc[2] / acc[3]), round(alpha)))
            else:
                row += bytes(4)
        rows.append(bytes(row))
    return rows


def png(rows):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    raw = b"".join(b"\x00" + r for r in rows)
    ihdr = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")


def ico(png_bytes):
    header = struct.pack("<HHH", 0, 1, 1)
    entry = struct.pack("<BBBBHHII", SIZE, SIZE, 0, 0, 1, 32, len(png_bytes), 6 + 16)
    return header + entry + png_bytes


def icns(png_bytes):
    body = b"ic07" + struct.pack(">I", 8 + len(png_bytes)) + png_bytes
    return b"icns" + struct.pack(">I", 8 + len(body)) + body


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    data = png(render())
    for name, content in (("icon.png", data), ("icon.ico", ico(data)), ("icon.icns", icns(data))):
        with open(os.path.join(here, name), "wb") as f:
            f.write(content)


if __name__ == "__main__":
    main()
