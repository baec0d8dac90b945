#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
"""Write the PNG fixtures of the capture service's image-source tests.

capture_rgb_37x23.png   8-bit RGB, pixel (x, y) = (x * 7, y * 11, x * y) mod 256
capture_rgba_4x2.png    8-bit RGBA, colour (200, 100, 50) with alpha
                        255, 0, 128, 1 on the first row and 64, 255, 0, 255 on the second
"""
import struct
import sys
import zlib


def chunk(kind, data):
    body = kind + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


def png(width, height, colour_type, rows):
    raw = b"".join(b"\0" + bytes(row) for row in rows)
    header = struct.pack(">IIBBBBB", width, height, 8, colour_type, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(raw, 9))
            + chunk(b"IEND", b""))


def main(directory):
    rgb = [[c for x in range(37) for c in ((x * 7) % 256, (y * 11) % 256, (x * y) % 256)]
           for y in range(23)]
    with open(directory + "/capture_rgb_37x23.png", "wb") as f:
        f.write(png(37, 23, 2, rgb))

    alphas = [[255, 0, 128, 1], [64, 255, 0, 255]]
    rgba = [[c for a in row for c in (200, 100, 50, a)] for row in alphas]
    with open(directory + "/capture_rgba_4x2.png", "wb") as f:
        f.write(png(4, 2, 6, rgba))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else ".")
