#!/usr/bin/env python3
"""What the adaptive quantiser field and the trellis each save at equal quality.

For each image and speed, the default encode at distance 1 gives bytes and a
SSIMULACRA2 score (our tool, on djxl's PNG output). Then, with one of the two
switched off (bench/trovexenc_quant_switches, TROVEX_QUANT_SWITCHES), the
distance is bisected until the score equals the default's, and the bytes
there (interpolated between the two closest encodes) are compared.

  python3 bench/quant_switch_figures.py [BUILD_DIR] [PNG_DIR]
IMAGES (default "coffee chelsea camera horse"), SPEEDS (default "fast slow")
and SWITCHES (default "flat_field no_trellis") narrow the table; THREADS
(default 4) is trovexenc's --num_threads.
"""
import os
import subprocess
import sys
import tempfile

build = sys.argv[1] if len(sys.argv) > 1 else "build"
data = sys.argv[2] if len(sys.argv) > 2 else "/work/shared/testdata"
enc = os.path.join(build, "bench", "trovexenc_quant_switches")
metric = os.path.join(build, "Tools", "ssimulacra2", "ssimulacra2")
images = os.environ.get("IMAGES", "coffee chelsea camera horse").split()
speeds = os.environ.get("SPEEDS", "fast slow").split()
switches = os.environ.get("SWITCHES", "flat_field no_trellis").split()
threads = os.environ.get("THREADS", "4")
work = tempfile.mkdtemp()


def encode(image, speed, distance, switch):
    """Bytes and score of one encode."""
    src = os.path.join(data, image + ".png")
    out = os.path.join(work, "o.jxl")
    dec = os.path.join(work, "o.png")
    env = dict(os.environ, TROVEX_QUANT_SWITCHES=switch)
    subprocess.run([enc, f"--speed={speed}", f"--distance={distance:.5f}", f"--num_threads={threads}", src, out],
                   env=env, check=True, capture_output=True)
    subprocess.run(["djxl", out, dec], check=True, capture_output=True)
    score = float(subprocess.run([metric, src, dec], check=True, capture_output=True, text=True).stdout.split()[0])
    return os.path.getsize(out), score


def bytes_at_score(image, speed, switch, target):
    """Bisects the distance of the switched encode to the target score; the
    bytes interpolated at the target, the distance, and the encodes made."""
    lo, hi = 0.3, 3.0  # score falls as the distance grows
    points = {}
    for d in (1.0,):
        points[d] = encode(image, speed, d, switch)
    # Bracket the target first.
    if points[1.0][1] >= target:
        lo = 1.0
    else:
        hi = 1.0
    for _ in range(8):
        mid = (lo + hi) / 2
        points[mid] = encode(image, speed, mid, switch)
        if points[mid][1] >= target:
            lo = mid
        else:
            hi = mid
        if abs(points[mid][1] - target) < 0.05:
            break
    above = [(d, b, s) for d, (b, s) in points.items() if s >= target]
    below = [(d, b, s) for d, (b, s) in points.items() if s < target]
    if not above or not below:
        d, (b, s) = min(points.items(), key=lambda p: abs(p[1][1] - target))
        return float(b), d
    a = min(above, key=lambda p: p[2])  # lowest score still above
    c = max(below, key=lambda p: p[2])  # highest score below
    t = (target - c[2]) / (a[2] - c[2]) if a[2] != c[2] else 0.0
    return c[1] + t * (a[1] - c[1]), c[0] + t * (a[0] - c[0])


print(f"{'image':8s} {'speed':5s} {'switched off':12s} {'on: bytes':>10s} {'score':>6s} "
      f"{'off d1: bytes':>13s} {'score':>6s} {'off at equal score: d':>22s} {'bytes':>9s} {'saving':>7s}")
totals = {}
for speed in speeds:
    for image in images:
        on_bytes, on_score = encode(image, speed, 1.0, "")
        for switch in switches:
            off_bytes, off_score = encode(image, speed, 1.0, switch)
            if off_bytes == on_bytes and abs(off_score - on_score) < 1e-9:
                print(f"{image:8s} {speed:5s} {switch:12s} {on_bytes:10d} {on_score:6.2f} {off_bytes:13d} "
                      f"{off_score:6.2f}  (the switch changes nothing at this speed)")
                continue
            eq_bytes, eq_d = bytes_at_score(image, speed, switch, on_score)
            saving = 1 - on_bytes / eq_bytes
            t = totals.setdefault((speed, switch), [0, 0.0])
            t[0] += on_bytes
            t[1] += eq_bytes
            print(f"{image:8s} {speed:5s} {switch:12s} {on_bytes:10d} {on_score:6.2f} {off_bytes:13d} {off_score:6.2f} "
                  f"{eq_d:22.3f} {eq_bytes:9.0f} {saving * 100:6.1f}%", flush=True)
for (speed, switch), (on, off) in totals.items():
    print(f"total {speed} {switch}: on {on} bytes, off at equal score {off:.0f} bytes, saving {100 * (1 - on / off):.1f}%")
