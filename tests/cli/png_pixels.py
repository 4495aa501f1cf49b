#!/usr/bin/python3
"""Reads a PNG with the standard library only (struct, zlib), as a check that
does not share code with the writer.

  png_pixels.py FILE [X Y]...

Prints "size W H", then "X Y R G B" for each pixel asked. Only 8-bit RGB,
non-interlaced files are accepted (what the tool writes). Exit status 1,
with the reason, for a bad signature, a chunk whose CRC does not match, a
truncated or over-long image, an unknown filter, or a pixel outside.
"""
import struct
import sys
import zlib


def fail(reason):
    print("png_pixels: " + reason)
    sys.exit(1)


def read(name):
    data = open(name, "rb").read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        fail("not a PNG signature")
    pos, header, idat, ended = 8, None, b"", False
    while pos < len(data):
        if pos + 8 > len(data):
            fail("truncated chunk header")
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        crc_at = pos + 8 + length
        if crc_at + 4 > len(data):
            fail("truncated chunk " + kind.decode("latin-1"))
        (crc,) = struct.unpack(">I", data[crc_at:crc_at + 4])
        if zlib.crc32(kind + body) & 0xFFFFFFFF != crc:
            fail("bad CRC in chunk " + kind.decode("latin-1"))
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            ended = True
            break
        pos = crc_at + 4
    if header is None or not ended:
        fail("no IHDR or no IEND")
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour != 2 or interlace != 0:
        fail("not 8-bit RGB without interlacing: %d %d %d" % (depth, colour, interlace))
    raw = zlib.decompress(idat)
    stride = width * 3
    if len(raw) != height * (stride + 1):
        fail("image data of %d bytes, expected %d" % (len(raw), height * (stride + 1)))
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 3] if i >= 3 else 0
            b = previous[i]
            c = previous[i - 3] if i >= 3 else 0
            if kind == 0:
                add = 0
            elif kind == 1:
                add = a
            elif kind == 2:
                add = b
            elif kind == 3:
                add = (a + b) // 2
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                add = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
            else:
                fail("unknown filter %d in row %d" % (kind, y))
            line[i] = (line[i] + add) & 0xFF
        rows.append(line)
        previous = line
    return width, height, rows


def main():
    if len(sys.argv) < 2 or len(sys.argv) % 2 != 0:
        fail("usage: png_pixels.py FILE [X Y]...")
    width, height, rows = read(sys.argv[1])
    print("size %d %d" % (width, height))
    for k in range(2, len(sys.argv), 2):
        x, y = int(sys.argv[k]), int(sys.argv[k + 1])
        if not (0 <= x < width and 0 <= y < height):
            fail("pixel %d %d outside %d x %d" % (x, y, width, height))
        r, g, b = rows[y][3 * x:3 * x + 3]
        print("%d %d %d %d %d" % (x, y, r, g, b))


main()
