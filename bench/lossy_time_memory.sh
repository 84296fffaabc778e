#!/usr/bin/env bash
# Wall time and peak memory of one lossy encode of a large photo, by default
# at the slowest speed (whose perceptual loop keeps both judges' state of the
# whole frame), with the encode stopped once its resident size passes a limit:
#   bash bench/lossy_time_memory.sh PNG [TROVEXENC]
# Environment: SPEED (default extraslow), DISTANCE (default 1), THREADS
# (default 4), LIMIT_MIB (default 8192). With BUILD_MP=N the PNG (8-bit RGB)
# is first made into a photo of about N megapixels: upscaled twice
# (bilinear), then repeated in mirrored tiles, and that photo is encoded.
# Prints the size, bits per pixel, wall seconds and peak resident MiB, and
# checks that djxl decodes the file.
set -euo pipefail
png=${1:?usage: lossy_time_memory.sh PNG [TROVEXENC]}
enc=${2:-build/Tools/trovexenc/trovexenc}
speed=${SPEED:-extraslow}
distance=${DISTANCE:-1}
threads=${THREADS:-4}
limit_kib=$(( ${LIMIT_MIB:-8192} * 1024 ))
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time" >&2; exit 1; }

if [ -n "${BUILD_MP:-}" ]; then
  python3 - "$png" "$work/large.png" "$BUILD_MP" <<'PYEOF'
import math, struct, sys, zlib

def read_png(path):
    data = open(path, "rb").read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, w = 8, b"", 0
    while pos < len(data):
        n, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + n]
        if kind == b"IHDR":
            w, h, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and colour == 2 and interlace == 0, "only 8-bit RGB, not interlaced"
        elif kind == b"IDAT":
            idat += body
        pos += 12 + n
    raw, stride, rows, prev = zlib.decompress(idat), 3 * w, [], bytearray(3 * w)
    for y in range(h):
        f, line = raw[y * (stride + 1)], bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - 3] if i >= 3 else 0
            b, c = prev[i], prev[i - 3] if i >= 3 else 0
            if f == 1: line[i] = (line[i] + a) & 255
            elif f == 2: line[i] = (line[i] + b) & 255
            elif f == 3: line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(bytes(line))
        prev = line
    return w, h, rows

def upscale2(w, h, rows):
    # Bilinear at half-pixel centres, edges repeated.
    def row_pair(y):
        s = (y + 0.5) / 2 - 0.5
        y0 = max(0, min(h - 1, math.floor(s)))
        return y0, min(h - 1, y0 + 1), s - math.floor(s)
    xs = []
    for x in range(2 * w):
        s = (x + 0.5) / 2 - 0.5
        x0 = max(0, min(w - 1, math.floor(s)))
        xs.append((x0, min(w - 1, x0 + 1), s - math.floor(s)))
    out = []
    for y in range(2 * h):
        y0, y1, fy = row_pair(y)
        r0, r1 = rows[y0], rows[y1]
        line = bytearray(6 * w)
        for x, (x0, x1, fx) in enumerate(xs):
            for c in range(3):
                top = r0[3 * x0 + c] * (1 - fx) + r0[3 * x1 + c] * fx
                bottom = r1[3 * x0 + c] * (1 - fx) + r1[3 * x1 + c] * fx
                line[3 * x + c] = int(top * (1 - fy) + bottom * fy + 0.5)
        out.append(bytes(line))
    return 2 * w, 2 * h, out

src, dst, mp = sys.argv[1], sys.argv[2], float(sys.argv[3])
w, h, rows = upscale2(*read_png(src))
W = round(math.sqrt(mp * 1e6 * w / h))
H = round(mp * 1e6 / W)
flipped = [b"".join(r[3 * x:3 * x + 3] for x in range(w - 1, -1, -1)) for r in rows]
def tiled(y):
    ty, yy = divmod(y, h)
    if ty % 2: yy = h - 1 - yy
    a, b = rows[yy], flipped[yy]
    line = b"".join(a if t % 2 == 0 else b for t in range(W // w + 1))
    return line[:3 * W]
raw = b"".join(b"\0" + tiled(y) for y in range(H))
def chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body) & 0xffffffff)
with open(dst, "wb") as f:
    f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", W, H, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw, 6)) + chunk(b"IEND", b""))
print(f"built {W}x{H} ({W * H / 1e6:.1f} MP) from {src}")
PYEOF
  png="$work/large.png"
fi

read -r w h < <(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print(*struct.unpack(">II", d[16:24]))' "$png")
out="$work/out.jxl"
/usr/bin/time -v -o "$work/time" "$enc" "--distance=$distance" "--speed=$speed" "--num_threads=$threads" \
  "$png" "$out" > "$work/log" 2>&1 &
timer=$!
# Watch the encoder's resident size; stop it (by its own id) past the limit.
peak=0 stopped=0
while kill -0 "$timer" 2>/dev/null; do
  child=$(pgrep -P "$timer" || true)
  if [ -n "$child" ] && [ -r "/proc/$child/status" ]; then
    rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$child/status" 2>/dev/null || echo 0)
    rss=${rss:-0}
    [ "$rss" -gt "$peak" ] && peak=$rss
    if [ "$rss" -gt "$limit_kib" ]; then
      kill "$child" 2>/dev/null || true
      stopped=1
    fi
  fi
  sleep 0.2
done
wait "$timer" || true
if [ "$stopped" = 1 ]; then
  echo "stopped: resident size passed $((limit_kib / 1024)) MiB (${w}x${h}, $speed, d$distance, $threads threads)"
  exit 1
fi
[ -s "$out" ] || { echo "the encode failed:"; cat "$work/log"; exit 1; }
secs=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/time")
kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time")
bytes=$(stat -c %s "$out")
decoded=no
djxl "$out" "$work/back.ppm" >/dev/null 2>&1 && decoded=yes
python3 -c 'import sys
w, h, b, kib = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[5])
print(f"{w}x{h} ({w*h/1e6:.1f} MP) {sys.argv[6]} d{sys.argv[7]} {sys.argv[8]} threads: {b} bytes, {b*8/(w*h):.3f} bpp, "
      f"wall {sys.argv[4]}, peak {kib/1024:.0f} MiB ({kib*1024/(w*h):.0f} B/px), djxl decodes: {sys.argv[9]}")' \
  "$w" "$h" "$bytes" "$secs" "$kib" "$speed" "$distance" "$threads" "$decoded"
