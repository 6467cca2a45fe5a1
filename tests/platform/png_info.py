"""Prints "<width>x<height> <number of distinct colours>" of an 8-bit RGB or RGBA PNG file."""
import struct
import sys
import zlib

data = open(sys.argv[1], "rb").read()
if data[:8] != b"\x89PNG\r\n\x1a\n":
    sys.exit(f"{sys.argv[1]}: not a PNG file")
pos, idat = 8, b""
while pos < len(data):
    n, kind = struct.unpack(">I4s", data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    if kind == b"IHDR":
        width, height, depth, colour_type = struct.unpack(">IIBB", body[:10])
        if depth != 8 or colour_type not in (2, 6):
            sys.exit(f"{sys.argv[1]}: not 8-bit RGB or RGBA")
        bpp = 4 if colour_type == 6 else 3
    elif kind == b"IDAT":
        idat += body
    pos += 12 + n

# Undo each row's filter (the five PNG filter types) and collect the colours.
raw, stride = zlib.decompress(idat), width * bpp
prev, seen = bytearray(stride), set()
for y in range(height):
    kind = raw[y * (stride + 1)]
    line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
    for i in range(stride):
        a = line[i - bpp] if i >= bpp else 0
        b = prev[i]
        c = prev[i - bpp] if i >= bpp else 0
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
    seen.update(bytes(line[i:i + bpp]) for i in range(0, stride, bpp))
    prev = line
print(f"{width}x{height} {len(seen)}")
