#!/usr/bin/env bash
# Lossless size and speed per speed tier over a folder of PNG files, with the
# reference encoder's efforts alongside when it is installed.
#   bash bench/lossless_speeds.sh [PNG_DIR] [TROVEXENC]
# Prints one line per encoder setting: total bytes, bits per pixel and
# megapixels per second (wall time of the whole encode, one run each).
set -euo pipefail
dir=${1:-tests/data}
enc=${2:-build/Tools/trovexenc/trovexenc}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

mapfile -t files < <(find "$dir" -maxdepth 1 -name '*.png' | sort)
[ ${#files[@]} -gt 0 ] || { echo "no PNG files in $dir" >&2; exit 1; }

pixels=0
for f in "${files[@]}"; do
  read -r w h < <(python3 -c 'import struct,sys; d=open(sys.argv[1],"rb").read(24); print(*struct.unpack(">II", d[16:24]))' "$f")
  pixels=$((pixels + w * h))
done

measure() {  # name, then a command with {in} and {out} placeholders
  local name=$1; shift
  local bytes=0 start end
  start=$(date +%s.%N)
  for f in "${files[@]}"; do
    local out="$work/out.jxl" cmd=()
    for a in "$@"; do a=${a//\{in\}/$f}; cmd+=("${a//\{out\}/$out}"); done
    "${cmd[@]}" >/dev/null 2>&1
    bytes=$((bytes + $(stat -c %s "$out")))
  done
  end=$(date +%s.%N)
  python3 -c 'import sys; n,b,p=sys.argv[1],int(sys.argv[2]),int(sys.argv[3]); s=float(sys.argv[5])-float(sys.argv[4]); print(f"{n:24s} {b:10d} bytes {b*8/p:7.3f} bpp {p/1e6/s:8.2f} MP/s")' \
    "$name" "$bytes" "$pixels" "$start" "$end"
}

echo "${#files[@]} images, $pixels pixels, from $dir"
for s in ultrafast fastest fast medium slow extraslow; do
  measure "trovexenc $s" "$enc" --lossless "--speed=$s" "{in}" "{out}"
done
if command -v cjxl >/dev/null; then
  for e in 1 2 3 5 7 9; do
    measure "cjxl -d 0 -e $e" cjxl -d 0 -e "$e" "{in}" "{out}"
  done
fi
