#!/usr/bin/env bash
# Time and peak memory of the slow lossless speeds beside the reference
# encoder's matching efforts, over a folder of PNG files, in one run:
#   bash bench/lossless_time_memory.sh [PNG_DIR] [TROVEXENC]
# Environment: THREADS (default 4) for both encoders; EFFORT9=0 leaves out
# extraslow and effort 9 (they take long on large images); ALL_SPEEDS=1 adds
# ultrafast / -e 1, fastest / -e 2 and fast / -e 3.
# The pairs run image by image, side by side (medium / -e 5, slow / -e 7,
# extraslow / -e 9), so that a busy machine slows both alike. Per setting:
# total bytes, bits per pixel, total wall time, the largest peak resident
# size of one encode and the peak per pixel on the largest image (on small
# images the process's fixed size dominates). Then per image: each setting's
# peak resident size, our peak as a multiple of the paired reference
# effort's, and our peak per pixel.
# Where slow's peak lies: up to a sample budget (about 2.8 MP of RGB) its tree
# learner samples every pixel of every channel, and the sample set (35 bytes
# a sample for 8-bit photos up to 2047 pixels a side: 24 of packed
# properties, 11 of packed tokens; 16-bit ones take 40 of properties) is
# held with the input and colour-transformed planes (int32, 24 bytes a pixel
# together) while the rows are collected; the transformed planes go once the
# last candidate's rows are in hand and are made again after the choice, so
# the first phase and the growth hold the set and the input planes (as 16-bit
# samples while the plain candidate's rows are collected and its tree grows,
# where every sample fits: 6 bytes a pixel). Above the
# budget the stride caps the set. The second phase groups the rows by the first tree's leaves
# without a per-row table; beside the set and the planes, the split search of
# the first tree's leaves holds a few bytes a row of its node for a while:
# the leaves searched in row chunks are scored one at a time over the pool,
# the smaller ones side by side (about 5 MB at 1 MP, 4 threads).
set -euo pipefail
dir=${1:-tests/data}
enc=${2:-build/Tools/trovexenc/trovexenc}
threads=${THREADS:-4}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time" >&2; exit 1; }

mapfile -t files < <(find "$dir" -maxdepth 1 -name '*.png' | sort)
[ ${#files[@]} -gt 0 ] || { echo "no PNG files in $dir" >&2; exit 1; }

names=("trovexenc medium" "cjxl -d 0 -e 5" "trovexenc slow" "cjxl -d 0 -e 7")
cmds=("$enc --lossless --speed=medium --num_threads=$threads {in} {out}"
      "cjxl -d 0 -e 5 --num_threads=$threads {in} {out}"
      "$enc --lossless --speed=slow --num_threads=$threads {in} {out}"
      "cjxl -d 0 -e 7 --num_threads=$threads {in} {out}")
if [ "${ALL_SPEEDS:-0}" != 0 ]; then
  # The quick speeds too, each beside its matching effort.
  for pair in fast:3 fastest:2 ultrafast:1; do  # prepended, so the quickest comes first
    names=("trovexenc ${pair%:*}" "cjxl -d 0 -e ${pair#*:}" "${names[@]}")
    cmds=("$enc --lossless --speed=${pair%:*} --num_threads=$threads {in} {out}"
          "cjxl -d 0 -e ${pair#*:} --num_threads=$threads {in} {out}" "${cmds[@]}")
  done
fi
if [ "${EFFORT9:-1}" != 0 ]; then
  names+=("trovexenc extraslow" "cjxl -d 0 -e 9")
  cmds+=("$enc --lossless --speed=extraslow --num_threads=$threads {in} {out}"
         "cjxl -d 0 -e 9 --num_threads=$threads {in} {out}")
fi
command -v cjxl >/dev/null || { echo "cjxl is not installed" >&2; exit 1; }

# One line per (setting, image): index, pixels, bytes, seconds, peak KiB.
log="$work/log"
: > "$log"
for f in "${files[@]}"; do
  read -r w h < <(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print(*struct.unpack(">II", d[16:24]))' "$f")
  for i in "${!cmds[@]}"; do
    out="$work/out.jxl"
    cmd=${cmds[$i]//\{in\}/$f}
    cmd=${cmd//\{out\}/$out}
    rm -f "$out"
    # shellcheck disable=SC2086  # the command is split into its words on purpose
    /usr/bin/time -f '%e %M' -o "$work/time" $cmd >/dev/null 2>&1 || { echo "failed: $cmd" >&2; exit 1; }
    read -r secs kib < "$work/time"
    echo "$i $((w * h)) $(stat -c %s "$out") $secs $kib" >> "$log"
  done
done

echo "${#files[@]} images from $dir, $threads threads"
for i in "${!files[@]}"; do echo "  image $((i + 1)): $(basename "${files[$i]}")"; done
python3 - "$log" "${names[@]}" <<'EOF'
import sys
log, names = sys.argv[1], sys.argv[2:]
rows = [l.split() for l in open(log)]
print(f"{'setting':22s} {'bytes':>11s} {'bpp':>7s} {'seconds':>8s} {'peak MiB':>9s} {'peak B/px':>10s}")
for i, name in enumerate(names):
    mine = [r for r in rows if int(r[0]) == i]
    px = sum(int(r[1]) for r in mine)
    b = sum(int(r[2]) for r in mine)
    s = sum(float(r[3]) for r in mine)
    peak = max(int(r[4]) for r in mine)
    big = max(mine, key=lambda r: int(r[1]))
    per_px = int(big[4]) * 1024 / int(big[1])
    print(f"{name:22s} {b:11d} {b * 8 / px:7.3f} {s:8.2f} {peak / 1024:9.1f} {per_px:10.1f}")

# Per image, in the order run: rows of one image are consecutive, one per setting.
print()
pairs = len(names) // 2
head = f"{'image':>6s} {'pixels':>10s}"
for j in range(pairs):
    ours, ref = names[2 * j].split()[-1], "e" + names[2 * j + 1].split()[-1]
    head += f" | {ours + ' MiB':>14s} {ref + ' MiB':>8s} {'x':>5s} {'B/px':>7s}"
print(head)
per_image = [rows[i:i + len(names)] for i in range(0, len(rows), len(names))]
worst = [0.0] * pairs
for n, image in enumerate(per_image):
    px = int(image[0][1])
    line = f"{n + 1:6d} {px:10d}"
    for j in range(pairs):
        ours, ref = int(image[2 * j][4]), int(image[2 * j + 1][4])
        ratio = ours / ref
        worst[j] = max(worst[j], ratio)
        line += f" | {ours / 1024:14.1f} {ref / 1024:8.1f} {ratio:5.2f} {ours * 1024 / px:7.1f}"
    print(line)
print("largest multiple of the reference's peak: " +
      ", ".join(f"{names[2 * j]} {worst[j]:.2f}" for j in range(pairs)))
EOF
