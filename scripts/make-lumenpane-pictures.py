#!/usr/bin/env python3
"""Draws the browser UI's two pictures and writes them as RGBA PNG files.

    public/center_banner.png   1089 x 170  night sky with an orbit, shown across the top
    public/orvane_center.png    450 x 450  the product emblem on a transparent ground

Run once after changing the artwork; the PNG files are committed.
Usage: make-lumenpane-pictures.py <output folder, e.g. src/core/Lumenpane/public>
"""
import math
import random
import struct
import sys
import zlib
from pathlib import Path


def write_png(path, width, height, pixel):
    """pixel(x, y) gives (r, g, b, a) as floats in 0..1."""
    rows = bytearray()
    for y in range(height):
        rows.append(0)  # filter: none
        for x in range(width):
            for c in pixel(x, y):
                rows.append(max(0, min(255, int(round(c * 255)))))

    def chunk(kind, data):
        body = kind + data
        return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)

    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(bytes(rows), 9)) + chunk(b"IEND", b"")
    Path(path).write_bytes(png)


def mix(a, b, t):
    return tuple(x + (y - x) * t for x, y in zip(a, b))


def smooth(edge0, edge1, v):
    t = max(0.0, min(1.0, (v - edge0) / (edge1 - edge0)))
    return t * t * (3 - 2 * t)


def over(dst, src, alpha):
    return tuple(d + (s - d) * alpha for d, s in zip(dst, src))


def banner(out):
    width, height = 1089, 170
    rng = random.Random(20240617)
    stars = [(rng.uniform(0, width), rng.uniform(0, height), rng.uniform(0.4, 1.6), rng.uniform(0.35, 1.0))
             for _ in range(420)]
    # Bucket the stars by column so each pixel looks only at its neighbours.
    buckets = {}
    for s in stars:
        buckets.setdefault(int(s[0]) // 8, []).append(s)
    deep, violet, teal = (0.02, 0.03, 0.09), (0.22, 0.10, 0.36), (0.05, 0.32, 0.42)
    cx, cy, rx, ry = 250.0, 300.0, 760.0, 215.0  # orbit ellipse, mostly below the picture

    def pixel(x, y):
        u, v = x / (width - 1), y / (height - 1)
        col = mix(deep, violet, smooth(0.0, 1.0, u) * 0.55 + v * 0.15)
        glow = math.exp(-(((x - 820) / 260.0) ** 2 + ((y - 60) / 90.0) ** 2))
        col = over(col, teal, glow * 0.55)
        glow2 = math.exp(-(((x - 420) / 220.0) ** 2 + ((y - 150) / 70.0) ** 2))
        col = over(col, (0.35, 0.15, 0.45), glow2 * 0.45)
        # Orbit: a thin bright ellipse arc with a soft halo.
        d = abs(math.hypot((x - cx) / rx, (y - cy) / ry) - 1.0) * 200.0
        col = over(col, (0.55, 0.85, 1.0), math.exp(-d * d / 2.0) * 0.85 + math.exp(-d / 9.0) * 0.12)
        for bx in (x // 8 - 1, x // 8, x // 8 + 1):
            for sx, sy, r, b in buckets.get(bx, ()):
                dd = math.hypot(x - sx, y - sy)
                if dd < r + 1.5:
                    col = over(col, (1.0, 1.0, 1.0), b * max(0.0, min(1.0, r + 0.5 - dd)))
        # A planet rising on the orbit.
        pd = math.hypot(x - 96, y - 74)
        if pd < 30.5:
            shade = 0.35 + 0.65 * smooth(30, -20, math.hypot(x - 83, y - 60))
            col = over(col, mix((0.08, 0.18, 0.35), (0.45, 0.80, 0.95), shade), min(1.0, 30.5 - pd))
        return (*col, 1.0)

    write_png(out, width, height, pixel)


def emblem(out):
    size = 450
    c = size / 2.0

    def pixel(x, y):
        px, py = x + 0.5 - c, y + 0.5 - c
        r = math.hypot(px, py)
        col, alpha = (0.0, 0.0, 0.0), 0.0
        # Outer ring.
        ring = max(0.0, min(1.0, 18.0 - abs(r - 190.0)))
        if ring > 0:
            t = (py / 190.0 + 1.0) / 2.0
            col, alpha = mix((0.10, 0.45, 0.75), (0.40, 0.20, 0.65), t), ring
        # Tilted orbit ellipse through the middle.
        a = math.radians(-28)
        ex, ey = px * math.cos(a) - py * math.sin(a), px * math.sin(a) + py * math.cos(a)
        e = abs(math.hypot(ex / 150.0, ey / 58.0) - 1.0) * 60.0
        orbit = max(0.0, min(1.0, 5.0 - e))
        # Central disc, drawn over the back half of the orbit and under its front half.
        disc = max(0.0, min(1.0, 92.0 - r))
        front = ey > 0
        if not front and orbit > 0:
            col, alpha = over(col, (0.55, 0.85, 1.0), orbit), alpha + (1 - alpha) * orbit
        if disc > 0:
            shade = smooth(150, -40, math.hypot(px + 35, py + 35))
            col = over(col, mix((0.05, 0.16, 0.36), (0.30, 0.70, 0.92), shade), disc)
            alpha = alpha + (1 - alpha) * disc
        if front and orbit > 0:
            col, alpha = over(col, (0.55, 0.85, 1.0), orbit), alpha + (1 - alpha) * orbit
        # A small moon on the orbit.
        md = math.hypot(ex - 150.0 * math.cos(2.4), ey - 58.0 * math.sin(2.4))
        moon = max(0.0, min(1.0, 17.0 - md))
        if moon > 0:
            col, alpha = over(col, (0.95, 0.97, 1.0), moon), alpha + (1 - alpha) * moon
        return (*col, alpha)

    write_png(out, size, size, pixel)


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    folder = Path(sys.argv[1])
    folder.mkdir(parents=True, exist_ok=True)
    banner(folder / "center_banner.png")
    emblem(folder / "orvane_center.png")


if __name__ == "__main__":
    main()
