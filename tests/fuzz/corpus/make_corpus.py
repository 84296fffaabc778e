#!/usr/bin/env python3
"""Writes the small PNG files of the fuzzers' seed corpus into this folder:
every colour type and its bit depths, interlaced and not, palettes with and
without transparency, transparency chunks of grey and RGB, each colour chunk
(sRGB, gAMA, cHRM, cICP) and ICC profiles of every kind (RGB, grey, one of
primaries no named colour space has, one the colour engine cannot read, one
of the wrong colour space). Run it from anywhere; it replaces the files it
writes and leaves the others (the inputs that once went wrong) alone.
"""
import math
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
DATA = os.path.join(HERE, "..", "..", "data")

# An RGB profile of gamma 2 with primaries no named colour space has, and a
# grey one of the same gamma (both written by Little CMS).
ODD_RGB_ICC = bytes.fromhex(
    "000002386c636d73044000006d6e74725247422058595a2007ea000c0013001000090013616373704150504c00000000"
    "00000000000000000000000000000000000000000000f6d6000100000000d32d6c636d73000000000000000000000000"
    "00000000000000000000000000000000000000000000000000000000000000000000000b646573630000010800000034"
    "637072740000013c0000004c777470740000018800000014636861640000019c0000002c7258595a000001c800000014"
    "6258595a000001dc000000146758595a000001f000000014725452430000020400000010675452430000020400000010"
    "6254524300000204000000106368726d00000214000000246d6c756300000000000000010000000c656e555300000018"
    "0000001c0052004700420020006200750069006c0074002d0069006e6d6c756300000000000000010000000c656e5553"
    "000000300000001c004e006f00200063006f0070007900720069006700680074002c0020007500730065002000660072"
    "00650065006c007958595a20000000000000f6d6000100000000d32d736633320000000000010c42000005defffff325"
    "000007930000fd90fffffba1fffffda2000003dc0000c06e58595a20000000000000710500003d1c0000051458595a20"
    "000000000000276b000012630000ae8f58595a200000000000005e660000b08100001f89706172610000000000000000"
    "000200006368726d000000000003000000009eb80000570a00004a3d0000947b000028f6000011ec")
ODD_GREY_ICC = bytes.fromhex(
    "0000015c6c636d73044000006d6e74724752415958595a2007ea000c0013001000090013616373704150504c00000000"
    "00000000000000000000000000000000000000000000f6d6000100000000d32d6c636d73000000000000000000000000"
    "00000000000000000000000000000000000000000000000000000000000000000000000464657363000000b400000036"
    "63707274000000ec0000004c7774707400000138000000146b5452430000014c000000106d6c75630000000000000001"
    "0000000c656e55530000001a0000001c00670072006100790020006200750069006c0074002d0069006e00006d6c7563"
    "00000000000000010000000c656e5553000000300000001c004e006f00200063006f0070007900720069006700680074"
    "002c002000750073006500200066007200650065006c007958595a20000000000000f35100010000000116cc70617261"
    "000000000000000000020000")


def read(name):
    with open(os.path.join(DATA, name), "rb") as f:
        return f.read()


def chunk(kind, data):
    body = kind.encode() + data
    return struct.pack(">I", len(data)) + body + struct.pack(">I", zlib.crc32(body) & 0xFFFFFFFF)


CHANNELS = {0: 1, 2: 3, 3: 1, 4: 2, 6: 4}


def pack_row(values, depth):
    """Samples of one row (or one pass row) packed at `depth` bits."""
    if depth == 16:
        return b"".join(struct.pack(">H", v) for v in values)
    if depth == 8:
        return bytes(values)
    out, acc, bits = bytearray(), 0, 0
    for v in values:
        acc = (acc << depth) | v
        bits += depth
        if bits == 8:
            out.append(acc)
            acc, bits = 0, 0
    if bits:
        out.append(acc << (8 - bits))
    return bytes(out)


ADAM7 = [(0, 0, 8, 8), (4, 0, 8, 8), (0, 4, 4, 8), (2, 0, 4, 4), (0, 2, 2, 4), (1, 0, 2, 2), (0, 1, 1, 2)]


def raw_data(width, height, depth, colour_type, sample, interlace):
    """The filtered scanlines (filter 0) of an image whose sample (x, y, c)
    is `sample(x, y, c)`, in Adam7 pass order when interlaced."""
    n = CHANNELS[colour_type]
    passes = ADAM7 if interlace else [(0, 0, 1, 1)]
    out = bytearray()
    for x0, y0, dx, dy in passes:
        xs = list(range(x0, width, dx))
        if not xs:
            continue
        for y in range(y0, height, dy):
            values = [sample(x, y, c) for x in xs for c in range(n)]
            out += b"\0" + pack_row(values, depth)
    return bytes(out)


def png(name, width, height, depth, colour_type, sample, interlace=False, before=(), after_plte=()):
    """Writes `name`: IHDR, the chunks of `before`, PLTE and `after_plte`
    (tRNS) when given, one IDAT, IEND."""
    data = b"\x89PNG\r\n\x1a\n"
    data += chunk("IHDR", struct.pack(">IIBBBBB", width, height, depth, colour_type, 0, 0, 1 if interlace else 0))
    for kind, body in before:
        data += chunk(kind, body)
    for kind, body in after_plte:
        data += chunk(kind, body)
    data += chunk("IDAT", zlib.compress(raw_data(width, height, depth, colour_type, sample, interlace), 9))
    data += chunk("IEND", b"")
    with open(os.path.join(HERE, name), "wb") as f:
        f.write(data)


def smooth(width, height, depth, channels):
    """Gradients with a little texture, full range at `depth` bits."""
    top = (1 << depth) - 1

    def sample(x, y, c):
        if c == channels - 1 and channels in (2, 4):  # alpha: a ramp with clear and opaque ends
            return top * ((x + y) % (width + height)) // max(1, width + height - 2)
        t = 0.5 + 0.45 * math.sin((x + 1) * (c + 1) / 5.0) * math.cos((y + 2) / 4.0)
        return min(top, max(0, int(round(t * top)) ^ ((x * 7 + y * 3) & (1 if top > 1 else 0))))

    return sample


def iccp(profile, name=b"icc"):
    return ("iCCP", name + b"\0\0" + zlib.compress(profile, 9))


def main():
    # Every colour type at every depth it allows, plain and interlaced.
    for colour_type, depths in ((0, (1, 2, 4, 8, 16)), (2, (8, 16)), (4, (8, 16)), (6, (8, 16))):
        for depth in depths:
            for interlace in (False, True):
                name = "ct%d_%dbit%s.png" % (colour_type, depth, "_adam7" if interlace else "")
                png(name, 13, 11, depth, colour_type, smooth(13, 11, depth, CHANNELS[colour_type]), interlace)
    # Palettes at every depth, with and without transparency.
    for depth in (1, 2, 4, 8):
        entries = 1 << depth if depth < 8 else 200
        plte = b"".join(bytes(((i * 53) % 256, (i * 101) % 256, (i * 197) % 256)) for i in range(entries))
        index = lambda x, y, c, e=entries: (x * 3 + y * 5) % e
        for trns in (False, True):
            extra = [("PLTE", plte)]
            if trns:
                extra.append(("tRNS", bytes((i * 37) % 256 for i in range(min(entries, 9)))))
            name = "palette_%dbit%s.png" % (depth, "_trns" if trns else "")
            png(name, 12, 10, depth, 3, index, after_plte=extra)
    png("palette_4bit_adam7.png", 17, 9, 4, 3, lambda x, y, c: (x + 2 * y) % 16, True,
        after_plte=[("PLTE", bytes(range(48)))])
    # Transparency chunks of grey and RGB: one sample value is clear.
    png("ct0_8bit_trns.png", 10, 10, 8, 0, lambda x, y, c: (x * 25) % 256, after_plte=[("tRNS", struct.pack(">H", 50))])
    png("ct0_16bit_trns.png", 10, 10, 16, 0, lambda x, y, c: (x * 6553) % 65536,
        after_plte=[("tRNS", struct.pack(">H", 6553))])
    png("ct2_8bit_trns.png", 10, 10, 8, 2, lambda x, y, c: ((x + c) % 3) * 100,
        after_plte=[("tRNS", struct.pack(">HHH", 0, 100, 200))])
    png("ct2_16bit_trns.png", 10, 10, 16, 2, lambda x, y, c: ((x + c) % 3) * 20000,
        after_plte=[("tRNS", struct.pack(">HHH", 0, 20000, 40000))])
    # Colour chunks on RGB and grey.
    rgb = smooth(16, 12, 8, 3)
    grey = smooth(16, 12, 8, 1)
    rgba = smooth(16, 12, 8, 4)
    def chrm(values):
        return ("cHRM", struct.pack(">8I", *values))
    cases = [
        ("srgb_chunk.png", 2, [("sRGB", b"\0"), ("gAMA", struct.pack(">I", 45455))]),
        ("gama_only.png", 2, [("gAMA", struct.pack(">I", 55555))]),
        ("gama_linear.png", 0, [("gAMA", struct.pack(">I", 100000))]),
        ("chrm_p3_gama.png", 2, [("gAMA", struct.pack(">I", 45455)),
                                 chrm((31270, 32900, 68000, 32000, 26500, 69000, 15000, 6000))]),
        ("chrm_custom.png", 6, [chrm((31000, 33000, 66000, 31000, 28000, 62000, 14000, 8000))]),
        ("chrm_bad.png", 2, [chrm((0, 0, 0, 0, 0, 0, 0, 0))]),
        ("cicp_p3_srgb.png", 2, [("cICP", bytes((12, 13, 0, 1)))]),
        ("cicp_pq.png", 2, [("cICP", bytes((9, 16, 0, 1)))]),
        ("cicp_hlg_rgba.png", 6, [("cICP", bytes((9, 18, 0, 1)))]),
        ("cicp_unusable.png", 2, [("cICP", bytes((2, 2, 1, 0)))]),
        ("icc_rgb.png", 2, [iccp(read("chelsea.icc"))]),
        ("icc_rgba.png", 6, [iccp(read("chelsea.icc"))]),
        ("icc_grey.png", 0, [iccp(read("page.icc"))]),
        ("icc_odd_rgb.png", 2, [iccp(ODD_RGB_ICC)]),
        ("icc_odd_rgba.png", 6, [iccp(ODD_RGB_ICC)]),
        ("icc_odd_grey.png", 0, [iccp(ODD_GREY_ICC)]),
        ("icc_odd_greya.png", 4, [iccp(ODD_GREY_ICC)]),
        ("icc_unreadable.png", 2, [iccp(read("icc-random1260.icc"))]),
        ("icc_grey_on_rgb.png", 2, [iccp(read("page.icc"))]),
        ("icc_rgb_on_grey.png", 0, [iccp(ODD_RGB_ICC)]),
    ]
    for name, colour_type, chunks in cases:
        sample = {0: grey, 2: rgb, 4: smooth(16, 12, 8, 2), 6: rgba}[colour_type]
        png(name, 16, 12, 8, colour_type, sample, before=chunks)
    png("icc_odd_rgb16_adam7.png", 9, 9, 16, 2, smooth(9, 9, 16, 3), True, before=[iccp(ODD_RGB_ICC)])
    # Dark strokes on a light ground, 64 x 64 (the layer trials' least size),
    # with the odd profile: RGB, RGBA and a two-colour palette.
    def strokes(x, y, c, alpha=False):
        if alpha and c == 3:
            return 255 if (x * y) % 11 else 90
        on = (x % 14) in (8, 9) and 10 <= y < 40 or (x % 14) in (10, 11) and 44 <= y < 60
        return (20, 30, 120)[c] if on else 230 + (x + y) // 16
    png("strokes_icc_rgb.png", 64, 64, 8, 2, strokes, before=[iccp(ODD_RGB_ICC)])
    png("strokes_icc_rgba.png", 64, 64, 8, 6, lambda x, y, c: strokes(x, y, c, True), before=[iccp(ODD_RGB_ICC)])
    png("strokes_srgb_rgb.png", 64, 64, 8, 2, strokes)
    png("strokes_icc_palette.png", 64, 72, 1, 3, lambda x, y, c: int(strokes(x, y, 0) < 100),
        before=[iccp(ODD_RGB_ICC)], after_plte=[("PLTE", bytes((240, 240, 235, 20, 30, 120)))])


if __name__ == "__main__":
    main()
