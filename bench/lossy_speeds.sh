#!/usr/bin/env bash
# Lossy size, quality and speed per speed tier and distance over a folder of
# PNG files, with the reference encoder's efforts 3 and 7 alongside when it is
# installed.
#   bash bench/lossy_speeds.sh [PNG_DIR] [TROVEXENC] [SSIMULACRA2] [CV_SCORE]
# DISTANCES (environment, default "1 2") picks the distances, SPEEDS (default
# every tier) the speeds, REFERENCE=0 leaves out the reference encoder.
# Prints one line per encoder setting and distance: total bits per pixel, mean
# and minimum SSIMULACRA2 (our tool, on djxl's PNG output), the mean score of
# the visible-difference judge (10 - JOD, lower is better; when bench/cv_score
# is built), megapixels per second and seconds per image (wall time of the
# encodes only, one run each).
set -euo pipefail
dir=${1:-tests/data}
enc=${2:-build/Tools/trovexenc/trovexenc}
metric=${3:-build/Tools/ssimulacra2/ssimulacra2}
cv=${4:-build/bench/cv_score}
distances=${DISTANCES:-1 2}
speeds=${SPEEDS:-ultrafast fastest fast medium slow extraslow}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

command -v djxl >/dev/null || { echo "djxl is needed to decode for the metric" >&2; exit 1; }
[ -x "$metric" ] || { echo "no ssimulacra2 tool at $metric" >&2; exit 1; }

mapfile -t files < <(find "$dir" -maxdepth 1 -name '*.png' | sort)
[ ${#files[@]} -gt 0 ] || { echo "no PNG files in $dir" >&2; exit 1; }

pixels=0
for f in "${files[@]}"; do
  read -r w h < <(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print(*struct.unpack(">II", d[16:24]))' "$f")
  pixels=$((pixels + w * h))
done

measure() {  # name, then a command with {in} and {out} placeholders
  local name=$1; shift
  local bytes=0 seconds=0 start end i=0 scores=() cvs=()
  for f in "${files[@]}"; do
    local out="$work/out$i.jxl" cmd=()
    for a in "$@"; do a=${a//\{in\}/$f}; cmd+=("${a//\{out\}/$out}"); done
    start=$(date +%s.%N)
    "${cmd[@]}" >/dev/null 2>&1
    end=$(date +%s.%N)
    seconds=$(python3 -c 'import sys; print(float(sys.argv[1]) + float(sys.argv[3]) - float(sys.argv[2]))' "$seconds" "$start" "$end")
    bytes=$((bytes + $(stat -c %s "$out")))
    djxl "$out" "$work/dec$i.png" >/dev/null 2>&1
    scores+=("$("$metric" "$f" "$work/dec$i.png")")
    if [ -x "$cv" ]; then cvs+=("$("$cv" "$f" "$work/dec$i.png")"); fi
    i=$((i + 1))
  done
  python3 -c 'import sys
n, b, p, s, k = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5])
q = [float(x) for x in sys.argv[6:6 + k]]
c = [float(x) for x in sys.argv[6 + k:]]
cv = f"  cv mean {sum(c)/len(c):7.4f}" if c else ""
print(f"{n:28s} {b*8/p:7.3f} bpp  ssim2 mean {sum(q)/len(q):6.2f} min {min(q):6.2f}{cv}  {p/1e6/s:8.2f} MP/s"
      f"  {s/k:6.2f} s/image")' \
    "$name" "$bytes" "$pixels" "$seconds" "${#scores[@]}" "${scores[@]}" "${cvs[@]}"
}

echo "${#files[@]} images, $pixels pixels, from $dir"
for d in $distances; do
  for s in $speeds; do
    measure "trovexenc d$d $s" "$enc" "--distance=$d" "--speed=$s" "{in}" "{out}"
  done
  if [ "${REFERENCE:-1}" != 0 ] && command -v cjxl >/dev/null; then
    for e in 3 7; do
      measure "cjxl -d $d -e $e" cjxl -d "$d" -e "$e" "{in}" "{out}"
    done
  fi
done
