#!/usr/bin/env bash
# Wall time, processor time and peak memory of the lossy speeds fast, medium
# and slow (and extraslow when SPEEDS names it) beside the reference encoder's
# matching efforts (fast with -e 3, medium with -e 5, slow with -e 7,
# extraslow with -e 9) at the same distance, over a folder of PNG files or one
# PNG:
#   bash bench/lossy_vs_reference.sh PNG_DIR|PNG [TROVEXENC]
# Environment: DISTANCE (default 1), THREADS (thread counts, default "1 4"),
# SPEEDS (default "fast medium slow"), RUNS (runs of each encode, default 1;
# of each encode the run of least processor time is kept, with its wall time
# and peak). With BUILD_MP=N the PNG (or the first PNG
# of the folder) is first made with ImageMagick into a photo of about N
# megapixels: upscaled twice, then repeated in mirrored tiles, and only that
# photo is encoded.
# Each image is encoded by ours and then by the reference, in turn, so that a
# change of the machine's load falls on both alike. On a shared machine trust
# the processor time (user + system) more than the wall time.
# Prints one line per speed and thread count: total wall and processor
# seconds over the images and the highest peak resident size, for ours and
# the reference, and the ratios ours / reference.
set -euo pipefail
input=${1:?usage: lossy_vs_reference.sh PNG_DIR|PNG [TROVEXENC]}
enc=${2:-build/Tools/trovexenc/trovexenc}
distance=${DISTANCE:-1}
threads_list=${THREADS:-1 4}
speeds=${SPEEDS:-fast medium slow}
runs=${RUNS:-1}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

command -v cjxl >/dev/null || { echo "needs the reference encoder cjxl" >&2; exit 1; }
[ -x "$enc" ] || { echo "no encoder at $enc" >&2; exit 1; }

if [ -d "$input" ]; then
  mapfile -t files < <(find "$input" -maxdepth 1 -name '*.png' | sort)
else
  files=("$input")
fi
[ ${#files[@]} -gt 0 ] || { echo "no PNG files in $input" >&2; exit 1; }

size() {  # prints "W H" of a PNG
  python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print(*struct.unpack(">II", d[16:24]))' "$1"
}

if [ -n "${BUILD_MP:-}" ]; then
  command -v convert >/dev/null || { echo "BUILD_MP needs ImageMagick's convert" >&2; exit 1; }
  src=${files[0]}
  read -r w h < <(size "$src")
  read -r W H < <(python3 -c 'import math,sys
w, h, mp = 2 * int(sys.argv[1]), 2 * int(sys.argv[2]), float(sys.argv[3])
W = round(math.sqrt(mp * 1e6 * w / h)); print(W, round(mp * 1e6 / W))' "$w" "$h" "$BUILD_MP")
  convert "$src" -alpha off -depth 8 -filter Triangle -resize 200% \
    -virtual-pixel mirror -filter point -set option:distort:viewport "${W}x${H}+0+0" \
    -distort SRT 0 +repage "PNG24:$work/large.png"
  echo "built ${W}x${H} ($(python3 -c "print(f'{$W * $H / 1e6:.1f}')") MP) from $src"
  files=("$work/large.png")
fi

pixels=0
for f in "${files[@]}"; do
  read -r w h < <(size "$f")
  pixels=$((pixels + w * h))
done

# Runs a command and prints "wall cpu peak_kib" of its fastest run (by
# processor time); fails when it writes no file. Wall time comes from a
# monotonic clock and processor time and peak from the child's own resource
# usage, to the microsecond: /usr/bin/time prints hundredths cut down, which
# on encodes of 20-60 ms loses up to a quarter of a run.
timed() {  # out, then the command
  local out=$1 best="" r line
  shift
  for ((r = 0; r < runs; r++)); do
    rm -f "$out"
    line=$(python3 -c 'import os, subprocess, sys, time
t = time.perf_counter()
p = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
_, _, u = os.wait4(p.pid, 0)
w = time.perf_counter() - t
print(f"{w:.4f} {u.ru_utime + u.ru_stime:.4f} {u.ru_maxrss}")' "$@")
    [ -s "$out" ] || { echo "the encode failed: $*" >&2; return 1; }
    if [ -z "$best" ] || awk -v a="$line" -v b="$best" 'BEGIN {split(a, x); split(b, y); exit !(x[2] < y[2])}'; then
      best=$line
    fi
  done
  echo "$best"
}

effort_of() {
  case $1 in
    fast) echo 3 ;;
    medium) echo 5 ;;
    slow) echo 7 ;;
    extraslow) echo 9 ;;
    *) echo "no matching effort for speed $1" >&2; return 1 ;;
  esac
}

echo "${#files[@]} images, $pixels pixels, distance $distance, $runs run(s) each, load: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '%-26s %9s %9s %9s  %9s %9s %9s  %6s %6s %6s\n' setting "wall s" "cpu s" "peak MiB" \
  "ref wall" "ref cpu" "ref MiB" "wall×" "cpu×" "peak×"
for t in $threads_list; do
  for s in $speeds; do
    e=$(effort_of "$s")
    ours=(0 0 0) ref=(0 0 0)
    for f in "${files[@]}"; do
      read -r -a a < <(timed "$work/o.jxl" "$enc" "--distance=$distance" "--speed=$s" "--num_threads=$t" "$f" "$work/o.jxl")
      read -r -a b < <(timed "$work/r.jxl" cjxl -d "$distance" -e "$e" "--num_threads=$t" "$f" "$work/r.jxl")
      read -r -a ours < <(python3 -c 'import sys; t, a = sys.argv[1:4], sys.argv[4:7]
print(float(t[0]) + float(a[0]), float(t[1]) + float(a[1]), max(int(t[2]), int(a[2])))' "${ours[@]}" "${a[@]}")
      read -r -a ref < <(python3 -c 'import sys; t, a = sys.argv[1:4], sys.argv[4:7]
print(float(t[0]) + float(a[0]), float(t[1]) + float(a[1]), max(int(t[2]), int(a[2])))' "${ref[@]}" "${b[@]}")
    done
    python3 -c 'import sys
n, o, r = sys.argv[1], [float(x) for x in sys.argv[2:5]], [float(x) for x in sys.argv[5:8]]
q = lambda a, b: f"{a / b:6.2f}" if b > 0 else "     -"
print(f"{n:26s} {o[0]:9.2f} {o[1]:9.2f} {o[2] / 1024:9.0f}  {r[0]:9.2f} {r[1]:9.2f} {r[2] / 1024:9.0f}  "
      f"{q(o[0], r[0])} {q(o[1], r[1])} {q(o[2], r[2])}")' \
      "$s/e$e, $t thread(s)" "${ours[@]}" "${ref[@]}"
  done
done
