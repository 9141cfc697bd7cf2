#!/usr/bin/env python3
"""Writes module/control.bmp, the 16 x 16, 16-colour bitmap the basic
controls paint (module resource 102): two crossed axes with a carriage on
a light ground, in a dark frame. Run it again after changing the picture
and commit both files."""
import pathlib
import struct

# The 16 colours of the standard palette, as (blue, green, red, 0).
PALETTE = [
    (0, 0, 0), (128, 0, 0), (0, 128, 0), (128, 128, 0), (0, 0, 128), (128, 0, 128), (0, 128, 128),
    (192, 192, 192), (128, 128, 128), (255, 0, 0), (0, 255, 0), (255, 255, 0), (0, 0, 255),
    (255, 0, 255), (0, 255, 255), (255, 255, 255),
]  # (red, green, blue)

# One character per pixel, top row first; each names a palette index.
PICTURE = [
    "8888888888888888",
    "8ffffffffffffff8",
    "8ffffff4fffffff8",
    "8ffffff4fffffff8",
    "8fffff444ffffff8",
    "8ffffff4fffffff8",
    "8ffffff4ffff99f8",
    "8ffffff4ffff99f8",
    "8444444444444448",
    "8ffffff4fffffff8",
    "8ffffff4fffffff8",
    "8ffcccf4fffffff8",
    "8ffcccf4fffffff8",
    "8ffffff4fffffff8",
    "8ffffffffffffff8",
    "8888888888888888",
]


def bitmap() -> bytes:
    width = height = 16
    row_bytes = ((width * 4 + 31) // 32) * 4
    pixels = bytearray()
    for line in reversed(PICTURE):  # rows are stored bottom up
        row = bytearray()
        for x in range(0, width, 2):
            row.append((int(line[x], 16) << 4) | int(line[x + 1], 16))
        pixels += row + bytes(row_bytes - len(row))
    palette = b"".join(struct.pack("<BBBB", b, g, r, 0) for (r, g, b) in PALETTE)
    info = struct.pack("<IiiHHIIiiII", 40, width, height, 1, 4, 0, len(pixels), 2835, 2835, 16, 0)
    offset = 14 + len(info) + len(palette)
    header = struct.pack("<2sIHHI", b"BM", offset + len(pixels), 0, 0, offset)
    return header + info + palette + bytes(pixels)


if __name__ == "__main__":
    out = pathlib.Path(__file__).resolve().parent.parent / "module" / "control.bmp"
    out.write_bytes(bitmap())
    print(out)
