#!/usr/bin/env bash
# Rate-quality points of two speed tiers around a few distances, and the bytes
# the second tier saves at the first tier's mean SSIMULACRA2 (interpolated).
#   bash bench/lossy_equal_quality.sh [TROVEXENC] [SSIMULACRA2] [CV_SCORE]
# Environment:
#   FILES      the PNG files (default: the four photos of tests/data)
#   BASE, TRY  the two speeds (default slow, extraslow)
#   DISTANCES  the distances measured for both (default "0.9 1 1.1 1.8 2 2.25")
#   TARGETS    the base speed's distances whose scores are matched (default "1 2")
#   JOBS       encodes run at once (default 3), THREADS per encode (default 1)
#   RAW        keep the per-image lines in this file (default: a temporary file)
# Prints per image and distance the bytes, SSIMULACRA2 (our tool on djxl's PNG)
# and the visible-difference judge's score (10 - JOD, lower is better; opaque
# images only), the sums and means per speed and distance, then for each
# target: the base's bytes, score and judge mean, and the other speed's bytes,
# score and judge mean where its mean SSIMULACRA2 equals the base's, then
# where its judge mean does (linear in log-bytes between the two measured
# distances that enclose it).
set -euo pipefail
enc=${1:-build/Tools/trovexenc/trovexenc}
metric=${2:-build/Tools/ssimulacra2/ssimulacra2}
cv=${3:-build/bench/cv_score}
base=${BASE:-slow}
try=${TRY:-extraslow}
distances=${DISTANCES:-0.9 1 1.1 1.8 2 2.25}
targets=${TARGETS:-1 2}
jobs=${JOBS:-3}
threads=${THREADS:-1}
read -r -a files <<< "${FILES:-tests/data/coffee.png tests/data/chelsea.png tests/data/camera.png tests/data/horse.png}"

command -v djxl >/dev/null || { echo "djxl is needed to decode for the metric" >&2; exit 1; }
[ -x "$metric" ] || { echo "no ssimulacra2 tool at $metric" >&2; exit 1; }
[ -x "$cv" ] || { echo "no cv_score tool at $cv" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
raw=${RAW:-$work/raw.txt}
: > "$raw"

one() {  # speed distance file: prints "speed distance name bytes ssim2 cv"
  local s=$1 d=$2 f=$3 name out dec score judge
  name=$(basename "$f" .png)
  out="$work/$name-$s-$d.jxl"
  dec="$work/$name-$s-$d.png"
  "$enc" "--distance=$d" "--speed=$s" "--num_threads=$threads" "$f" "$out" >/dev/null 2>&1
  djxl "$out" "$dec" >/dev/null 2>&1
  score=$("$metric" "$f" "$dec")
  judge=$("$cv" "$f" "$dec" 2>/dev/null || echo nan)
  echo "$s $d $name $(stat -c %s "$out") $score $judge"
  rm -f "$out" "$dec"
}
export -f one
export enc metric cv work threads

for s in "$base" "$try"; do
  for d in $distances; do
    for f in "${files[@]}"; do echo "$s $d $f"; done
  done
done | xargs -P "$jobs" -L 1 bash -c 'one "$@"' _ >> "$raw"

python3 - "$raw" "$base" "$try" "$targets" <<'EOF'
import math, sys
from collections import defaultdict
raw, base, tryspeed, targets = sys.argv[1], sys.argv[2], sys.argv[3], [float(t) for t in sys.argv[4].split()]
rows = defaultdict(dict)  # (speed, distance) -> name -> (bytes, ssim2, cv)
for line in open(raw):
    s, d, name, b, q, c = line.split()
    rows[(s, float(d))][name] = (int(b), float(q), float(c))
names = sorted({n for v in rows.values() for n in v})

def summary(s, d):
    r = rows[(s, d)]
    cvs = [v[2] for v in r.values() if not math.isnan(v[2])]
    return (sum(v[0] for v in r.values()), sum(v[1] for v in r.values()) / len(r),
            sum(cvs) / len(cvs) if cvs else float("nan"))

print(f"{'speed':10s} {'dist':>5s} " + " ".join(f"{n:>26s}" for n in names) + "      bytes  ssim2 mean  cv mean")
for s in (base, tryspeed):
    for d in sorted(d for (t, d) in rows if t == s):
        cells = " ".join(f"{rows[(s, d)][n][0]:7d} {rows[(s, d)][n][1]:6.2f} {rows[(s, d)][n][2]:6.4f}"
                         .rjust(26) for n in names)
        b, q, c = summary(s, d)
        print(f"{s:10s} {d:5.2f} {cells} {b:10d} {q:11.3f} {c:8.4f}")

curve = [summary(tryspeed, d) for (t, d) in rows if t == tryspeed]

def at(target, key):  # the other speed's (bytes, ssim2, cv) where its mean `key` equals target
    points = sorted(curve, key=lambda p: p[key])
    pair = next(((lo, hi) for lo, hi in zip(points, points[1:]) if lo[key] <= target <= hi[key]), None)
    if pair is None:
        return None
    lo, hi = pair
    w = (target - lo[key]) / (hi[key] - lo[key]) if hi[key] != lo[key] else 0.0
    return (math.exp(math.log(lo[0]) * (1 - w) + math.log(hi[0]) * w), lo[1] * (1 - w) + hi[1] * w,
            lo[2] * (1 - w) + hi[2] * w)

for t in targets:
    if (base, t) not in rows:
        continue
    b, q, c = summary(base, t)
    print(f"at {base} d{t:g}: {b} bytes, ssim2 {q:.3f}, cv {c:.4f}")
    for key, name in ((1, "ssim2"), (2, "cv")):
        p = at(q if key == 1 else c, key)
        if p is None:
            print(f"  {tryspeed} at equal {name}: outside the measured points")
            continue
        print(f"  {tryspeed} at equal {name}: {p[0]:.0f} bytes ({(p[0] / b - 1) * 100:+.2f} %), "
              f"ssim2 {p[1]:.3f} ({p[1] - q:+.3f}), cv {p[2]:.4f} ({p[2] - c:+.4f})")
EOF
