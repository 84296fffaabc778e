#!/usr/bin/env bash
# Peak resident size of every lossless speed beside the reference encoder's
# matching effort (ultrafast / -e 1, fastest / -e 2, fast / -e 3, medium /
# -e 5, slow / -e 7, extraslow / -e 9) on pictures of 1 to 4 MP, at 4 threads
# and at 1:
#   bash bench/lossless_peak_memory.sh [SCREENSHOT_DIR] [TROVEXENC]
# The pictures are made with ImageMagick's convert: two screen pictures (a
# 1500 x 1000 crop of a 1920 x 1080 window picture, and four 1366 x 768 ones,
# light and dark, side by side, cut to 2700 x 1480; scripts/screenshots.sh
# writes them into SCREENSHOT_DIR), a photo (tests/data/coffee.png at three
# times its size), a drawing (tests/data/logo.png, each pixel 3 x 3) and a
# palette picture (tests/data/pal4_chelsea.png, each pixel 4 x 4). Without
# SCREENSHOT_DIR the screen pictures are left out.
# Environment: THREADS (default "4 1"), SPEEDS (default every pair, as
# speed:effort, e.g. SPEEDS="slow:7 extraslow:9"), KEEP=DIR keeps the
# pictures in DIR.
# Prints one line per (threads, picture, speed): both peaks in MiB and ours as
# a multiple of the reference's; then the largest multiple per speed.
set -euo pipefail
shots=${1:-}
enc=${2:-build/Tools/trovexenc/trovexenc}
root=$(cd "$(dirname "$0")/.." && pwd)
command -v convert >/dev/null || { echo "needs ImageMagick's convert" >&2; exit 1; }
command -v cjxl >/dev/null || { echo "cjxl is not installed" >&2; exit 1; }
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
img=${KEEP:-$work}
mkdir -p "$img"

pictures=()
if [ -n "$shots" ]; then
  convert "$shots/main-window-1920x1080-light.png" -crop 1500x1000+0+0 +repage -strip "$img/screen-1.5mp.png"
  light=$shots/main-window-1366x768-light.png dark=$shots/main-window-1366x768-dark.png
  convert \( "$light" "$dark" +append \) \( "$dark" "$light" +append \) -append -crop 2700x1480+0+0 +repage \
    -strip "$img/screen-4mp.png"
  pictures+=("$img/screen-1.5mp.png" "$img/screen-4mp.png")
fi
convert "$root/tests/data/coffee.png" -resize 300% -strip "$img/photo-2.2mp.png"
convert "$root/tests/data/logo.png" -filter point -resize 300% -strip "$img/drawing-2.2mp.png"
convert "$root/tests/data/pal4_chelsea.png" -filter point -resize 400% -strip "$img/palette-2.2mp.png"
pictures+=("$img/photo-2.2mp.png" "$img/drawing-2.2mp.png" "$img/palette-2.2mp.png")

peak() {  # command...: prints the peak resident size in KiB
  /usr/bin/time -f '%M' -o "$work/time" "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; exit 1; }
  cat "$work/time"
}

log=$work/log
: > "$log"
for t in ${THREADS:-4 1}; do
  for f in "${pictures[@]}"; do
    for pair in ${SPEEDS:-ultrafast:1 fastest:2 fast:3 medium:5 slow:7 extraslow:9}; do
      s=${pair%:*} e=${pair#*:}
      ours=$(peak "$enc" --lossless --speed="$s" --num_threads="$t" "$f" "$work/o.jxl")
      ref=$(peak cjxl -d 0 -e "$e" --num_threads="$t" "$f" "$work/o.jxl")
      echo "$t $(basename "$f" .png) $s $e $ours $ref" >> "$log"
    done
  done
done

python3 - "$log" <<'EOF'
import sys
rows = [l.split() for l in open(sys.argv[1])]
print(f"{'threads':>7s} {'picture':18s} {'speed':10s} {'effort':>6s} {'ours MiB':>9s} {'ref MiB':>8s} {'x':>5s}")
worst = {}
for t, pic, s, e, ours, ref in rows:
    x = int(ours) / int(ref)
    worst[(s, t)] = max(worst.get((s, t), 0.0), x)
    print(f"{t:>7s} {pic:18s} {s:10s} {e:>6s} {int(ours) / 1024:9.1f} {int(ref) / 1024:8.1f} {x:5.2f}")
print("largest multiple of the reference's peak: " +
      ", ".join(f"{s} ({t} threads) {x:.2f}" for (s, t), x in worst.items()))
EOF
