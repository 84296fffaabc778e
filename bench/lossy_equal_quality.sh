#!/usr/bin/env bash
# Bytes saved at equal quality between two speed tiers. Both speeds encode every
# photo over a grid of distances around each anchor distance; each speed's
# rate-quality curve (summed bytes against mean SSIMULACRA2, our tool, on djxl's
# PNG output) is read at the score the base speed reaches at the anchor, by
# linear interpolation between the neighbouring grid points. Prints both curves
# and, per anchor, the saving of the test speed against the base speed at that
# score, for the photos together and for each photo on its own curve.
#   bash bench/lossy_equal_quality.sh [TROVEXENC] [SSIMULACRA2] [PNG ...]
# Environment: BASE (default ultrafast), TEST (default fast), ANCHORS (default
# "1 2"), GRID_<n> for the anchor n's distances with the dot taken out (defaults
# GRID_1 "0.7 ... 1.3" in steps of 0.05, GRID_2 "1.6 ... 2.4" in steps of 0.1),
# JOBS (encodes run at once, default 3), THREADS (--num_threads, default 1).
# The default photos are coffee, chelsea, camera and horse of
# /work/shared/testdata. Run it under taskset to keep it off reserved cores.
set -euo pipefail
enc=${1:-build/Tools/trovexenc/trovexenc}
metric=${2:-build/Tools/ssimulacra2/ssimulacra2}
shift $(( $# < 2 ? $# : 2 ))
if [ $# -gt 0 ]; then files=("$@"); else
  files=(/work/shared/testdata/{coffee,chelsea,camera,horse}.png)
fi
command -v djxl >/dev/null || { echo "djxl is needed to decode for the metric" >&2; exit 1; }
[ -x "$enc" ] || { echo "no trovexenc at $enc" >&2; exit 1; }
[ -x "$metric" ] || { echo "no ssimulacra2 tool at $metric" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

BASE=${BASE:-ultrafast} TEST=${TEST:-fast} ANCHORS=${ANCHORS:-1 2} JOBS=${JOBS:-3} \
THREADS=${THREADS:-1} GRID_1=${GRID_1:-} GRID_2=${GRID_2:-} \
python3 - "$enc" "$metric" "$work" "${files[@]}" <<'EOF'
import os, subprocess, sys
from concurrent.futures import ThreadPoolExecutor

enc, metric, work, files = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
base, test = os.environ["BASE"], os.environ["TEST"]
anchors = [float(a) for a in os.environ["ANCHORS"].split()]
default_grids = {1.0: [round(0.7 + 0.05 * i, 2) for i in range(13)],
                 2.0: [round(1.6 + 0.1 * i, 2) for i in range(9)]}

def grid_for(a):
    key = "GRID_" + f"{a:g}".replace(".", "")
    text = os.environ.get(key, "")
    if text:
        return [float(x) for x in text.split()]
    return default_grids.get(a) or [round(a * (0.7 + 0.1 * i), 3) for i in range(7)]

def run(job):
    speed, d, f = job
    tag = f"{speed}_{d:g}_{os.path.basename(f)}"
    out, dec = os.path.join(work, tag + ".jxl"), os.path.join(work, tag + ".png")
    subprocess.run([enc, f"--distance={d:g}", f"--speed={speed}",
                    f"--num_threads={os.environ['THREADS']}", f, out],
                   check=True, capture_output=True)
    subprocess.run(["djxl", out, dec], check=True, capture_output=True)
    score = float(subprocess.run([metric, f, dec], check=True, capture_output=True,
                                 text=True).stdout.split()[0])
    size = os.path.getsize(out)
    os.remove(out); os.remove(dec)
    return job, size, score

def at_score(curve, s):
    """Bytes at score s on a curve of (bytes, score) points ordered by distance."""
    for (b0, s0), (b1, s1) in zip(curve, curve[1:]):
        lo, hi = min(s0, s1), max(s0, s1)
        if lo <= s <= hi:
            t = 0.0 if s1 == s0 else (s - s0) / (s1 - s0)
            return b0 + t * (b1 - b0)
    return None

names = [os.path.splitext(os.path.basename(f))[0] for f in files]
print(f"{len(files)} photos: {' '.join(names)}; base {base}, test {test}")
for a in anchors:
    grid = sorted(set(grid_for(a)) | {a})
    jobs = [(sp, d, f) for sp in (base, test) for d in grid for f in files]
    with ThreadPoolExecutor(int(os.environ["JOBS"])) as pool:
        results = {job: (b, s) for job, b, s in pool.map(run, jobs)}
    curves = {}  # (speed, photo or None) -> [(bytes, score)] by distance
    for sp in (base, test):
        for f in files + [None]:
            pts = []
            for d in grid:
                sel = [results[(sp, d, g)] for g in ([f] if f else files)]
                pts.append((sum(b for b, _ in sel), sum(s for _, s in sel) / len(sel)))
            curves[(sp, f)] = pts
    print(f"\nanchor d{a:g}: summed bytes / mean score")
    print(f"{'d':>6s}  {base:>20s}  {test:>20s}")
    for i, d in enumerate(grid):
        (b0, s0), (b1, s1) = curves[(base, None)][i], curves[(test, None)][i]
        print(f"{d:6.2f}  {b0:10d} {s0:9.3f}  {b1:10d} {s1:9.3f}")
    for f, name in [(None, "all")] + list(zip(files, names)):
        bb, sb = curves[(base, f)][grid.index(a)]
        bt_eq = at_score(curves[(test, f)], sb)
        bt_d, st_d = curves[(test, f)][grid.index(a)]
        eq = f"{100 * (bt_eq / bb - 1):+6.1f} %" if bt_eq else "  off the grid"
        print(f"  {name:8s} {base} d{a:g}: {bb:7d} B at {sb:6.2f};  {test} at that score: "
              f"{eq};  {test} at d{a:g}: {100 * (bt_d / bb - 1):+6.1f} % at {st_d:6.2f}")
EOF
