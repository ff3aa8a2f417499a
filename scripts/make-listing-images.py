#!/usr/bin/env python3
"""Draws the four 16x16 images that folder listings show and writes them as GIF files.

Usage: scripts/make-listing-images.py OUTPUT_FOLDER
The images are drawn here from the pixel maps below, so the project owns them.
"""

import struct
import sys

PALETTE = {
    ".": (255, 255, 255),  # background (transparent)
    "k": (64, 64, 64),     # outline
    "w": (250, 250, 250),  # paper
    "y": (240, 200, 60),   # folder
    "b": (40, 90, 200),    # arrow
}
ORDER = ".kwyb"

IMAGES = {
    "Blank": ["." * 16] * 16,
    "File": [
        "................",
        "..kkkkkkkk......",
        "..kwwwwwwkk.....",
        "..kwwwwwwkwk....",
        "..kwwwwwwkkkk...",
        "..kwwwwwwwwwk...",
        "..kwkkkkkkwwk...",
        "..kwwwwwwwwwk...",
        "..kwkkkkkkkwk...",
        "..kwwwwwwwwwk...",
        "..kwkkkkkkkwk...",
        "..kwwwwwwwwwk...",
        "..kwkkkkkwwwk...",
        "..kwwwwwwwwwk...",
        "..kkkkkkkkkkk...",
        "................",
    ],
    "Folder": [
        "................",
        "................",
        "................",
        ".kkkkk..........",
        "kyyyyyk.........",
        "kyyyyyykkkkkkkk.",
        "kyyyyyyyyyyyyyk.",
        "kyyyyyyyyyyyyyk.",
        "kyyyyyyyyyyyyyk.",
        "kyyyyyyyyyyyyyk.",
        "kyyyyyyyyyyyyyk.",
        "kyyyyyyyyyyyyyk.",
        "kyyyyyyyyyyyyyk.",
        "kkkkkkkkkkkkkkk.",
        "................",
        "................",
    ],
    "Prev": [
        "................",
        "......b.........",
        ".....bbb........",
        "....bbbbb.......",
        "...bbbbbbb......",
        "..bbbbbbbbb.....",
        "......bbb.......",
        "......bbb.......",
        "......bbb.......",
        "......bbbbbbbbb.",
        "......bbbbbbbbb.",
        "......bbbbbbbbb.",
        "................",
        "................",
        "................",
        "................",
    ],
}


def lzw_uncompressed(indices, min_code_size=7):
    """LZW data that a GIF decoder reads back as the given indices: every index is sent as a
    literal code, with a clear code often enough that the code width never grows."""
    clear, end = 1 << min_code_size, (1 << min_code_size) + 1
    width = min_code_size + 1
    codes = [clear]
    since_clear = 0
    for index in indices:
        if since_clear == (1 << width) - (clear + 2) - 1:
            codes.append(clear)
            since_clear = 0
        codes.append(index)
        since_clear += 1
    codes.append(end)
    bits, count, out = 0, 0, bytearray()
    for code in codes:
        bits |= code << count
        count += width
        while count >= 8:
            out.append(bits & 0xFF)
            bits >>= 8
            count -= 8
    if count:
        out.append(bits & 0xFF)
    blocks = bytearray([min_code_size])
    for i in range(0, len(out), 255):
        chunk = out[i:i + 255]
        blocks += bytes([len(chunk)]) + chunk
    return bytes(blocks + b"\x00")


def gif(rows):
    height, width = len(rows), len(rows[0])
    table = bytearray()
    for name in ORDER + "." * (8 - len(ORDER)):
        table += bytes(PALETTE[name])
    header = b"GIF89a" + struct.pack("<HHBBB", width, height, 0xF2, 0, 0)
    transparency = b"\x21\xF9\x04\x01\x00\x00\x00\x00"  # index 0 is transparent
    descriptor = b"\x2C" + struct.pack("<HHHHB", 0, 0, width, height, 0)
    indices = [ORDER.index(c) for row in rows for c in row]
    return header + bytes(table) + transparency + descriptor + lzw_uncompressed(indices) + b"\x3B"


def main():
    folder = sys.argv[1] if len(sys.argv) > 1 else "."
    for name, rows in IMAGES.items():
        assert len(rows) == 16 and all(len(r) == 16 for r in rows), name
        with open("%s/%s.gif" % (folder, name), "wb") as f:
            f.write(gif(rows))


if __name__ == "__main__":
    main()
