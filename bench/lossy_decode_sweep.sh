#!/usr/bin/env bash
# The lossy decode sweep: every speed and distance, with and without
# --progressive, over every PNG of a folder and four generated odd sizes
# (1x1, 9x7, 257x263, 2100x300). For each setting and image:
#   - trovexenc writes the file with --num_threads 1, 2 and 8: the three files
#     must be identical, and djxl must decode the file;
#   - bench/lossy_frame_check codes the image's lossy frame with its
#     reconstruction: djxl's float output must match it within 1e-4.
# Prints one line per case, "ok" or "FAIL <what>", and a summary; exits 1
# when any case failed.
#   bash bench/lossy_decode_sweep.sh [PNG_DIR] [BUILD_DIR]
# SPEEDS (default every speed), DISTANCES (default "0.5 1 2 4 15"),
# PROGRESSIVE (default "0 1"), IMAGES (a list of file names of PNG_DIR and
# generated names gen_1x1 gen_9x7 gen_257x263 gen_2100x300; default all) and
# JOBS (cases run at once, default 2) narrow or widen the sweep; THREADS
# (default "1 2 8") lists the thread counts compared. Run it under taskset to
# keep it off cores others need.
set -uo pipefail
dir=${1:-/work/shared/testdata}
build=${2:-build}
enc=$build/Tools/trovexenc/trovexenc
check=$build/bench/lossy_frame_check
speeds=${SPEEDS:-ultrafast fastest fast medium slow extraslow}
distances=${DISTANCES:-0.5 1 2 4 15}
progressive=${PROGRESSIVE:-0 1}
threads=${THREADS:-1 2 8}
jobs=${JOBS:-2}
command -v djxl >/dev/null || { echo "djxl is needed" >&2; exit 1; }
[ -x "$enc" ] || { echo "no trovexenc at $enc" >&2; exit 1; }
[ -x "$check" ] || { echo "no lossy_frame_check at $check (build the bench folder)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The generated images: smooth colour with a little texture and an edge.
python3 - "$work" <<'EOF'
import math, struct, sys, zlib
def png(path, w, h):
    raw = bytearray()
    for y in range(h):
        raw.append(0)
        for x in range(w):
            t = 0.5 + 0.35 * math.sin(x / 13.0) * math.cos(y / 9.0)
            n = ((x * 2654435761) ^ (y * 40503)) >> 27 & 31
            e = 60 if (x // 40 + y // 24) % 2 else 0
            raw += bytes([min(255, round(200 * t) + n), round(120 + 100 * math.sin((x + y) / 31.0)),
                          min(255, round(255 * (1 - t)) // 2 + e)])
    def chunk(k, d):
        return struct.pack(">I", len(d)) + k + d + struct.pack(">I", zlib.crc32(k + d) & 0xffffffff)
    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 2, 0, 0, 0))
                + chunk(b"IDAT", zlib.compress(bytes(raw), 6)) + chunk(b"IEND", b""))
for w, h in ((1, 1), (9, 7), (257, 263), (2100, 300)):
    png(f"{sys.argv[1]}/gen_{w}x{h}.png", w, h)
EOF

images=()
if [ -n "${IMAGES:-}" ]; then
  for i in $IMAGES; do
    if [ -f "$dir/$i" ]; then images+=("$dir/$i"); else images+=("$work/$i.png"); fi
  done
else
  for f in "$dir"/*.png "$work"/gen_*.png; do images+=("$f"); done
fi

check_case() {  # image speed distance progressive
  local img=$1 speed=$2 d=$3 prog=$4
  local name flags case_dir sums=() t first="" problems=() line
  name=$(basename "$img" .png)
  case_dir=$(mktemp -d "$work/case.XXXXXX")
  flags="--speed=$speed --distance=$d"
  [ "$prog" = 1 ] && flags="$flags --progressive"
  for t in $threads; do
    # shellcheck disable=SC2086  # the flags are split into words on purpose
    if ! "$enc" $flags --num_threads="$t" "$img" "$case_dir/t$t.jxl" > "$case_dir/enc.log" 2>&1; then
      problems+=("trovexenc failed with $t threads: $(tail -1 "$case_dir/enc.log")")
      continue
    fi
    sums+=("$t:$(sha256sum < "$case_dir/t$t.jxl" | cut -c1-16)")
    [ -z "$first" ] && first="$case_dir/t$t.jxl"
  done
  if [ ${#sums[@]} -gt 1 ] && [ "$(printf '%s\n' "${sums[@]}" | cut -d: -f2 | sort -u | wc -l)" != 1 ]; then
    problems+=("bytes differ by threads: ${sums[*]}")
  fi
  if [ -n "$first" ] && ! djxl "$first" "$case_dir/dec.png" > "$case_dir/djxl.log" 2>&1; then
    problems+=("djxl refuses the file: $(tail -1 "$case_dir/djxl.log")")
  fi
  local bytes=""
  [ -n "$first" ] && bytes=$(stat -c %s "$first")
  if line=$("$check" "$img" "$case_dir/frame.jxl" "$d" "$speed" "$prog" 8 2> "$case_dir/check.log"); then
    local worst=${line##* }
    if ! python3 -c 'import sys; sys.exit(0 if float(sys.argv[1]) < 1e-4 else 1)' "$worst"; then
      problems+=("reconstruction differs from djxl by $worst")
    fi
  else
    problems+=("frame check failed: $(tail -1 "$case_dir/check.log")")
  fi
  local label="$name $speed d$d$([ "$prog" = 1 ] && echo " progressive")"
  if [ ${#problems[@]} -eq 0 ]; then
    echo "ok   $label bytes=$bytes ${line:-}"
  else
    local IFS='; '
    echo "FAIL $label: ${problems[*]}"
  fi
  rm -rf "$case_dir"
}
export -f check_case
export enc check threads work

for speed in $speeds; do
  for d in $distances; do
    for prog in $progressive; do
      for img in "${images[@]}"; do printf '%s\0%s\0%s\0%s\0' "$img" "$speed" "$d" "$prog"; done
    done
  done
done | xargs -0 -n 4 -P "$jobs" bash -c 'check_case "$@"' _ | tee "$work/results.txt"

total=$(wc -l < "$work/results.txt")
failed=$(grep -c '^FAIL' "$work/results.txt")
echo "$total cases, $failed failed"
[ "$failed" = 0 ]
