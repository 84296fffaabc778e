#!/usr/bin/env python3
"""Writes Tools/trovexenc/code_order.txt, the order in which the linker lays out
trovexenc's functions: those that encodes run, grouped by the encodes that run
them, ahead of the rest.

The kernel maps a program's code 64 KB around every page it runs, so code that
runs scattered among code that does not makes the resident set megabytes larger
than the code an encode runs (on a small image, a third of its peak). Laid out
this way, an encode maps little more than what it runs.

Usage: scripts/code_order.py BUILD_DIR [JOBS] [--reuse]
BUILD_DIR holds a release build of trovexenc; every encode of the list below
runs under callgrind (valgrind) to learn which functions it runs. Run it again
when the encoder's code has changed much: functions it does not list are laid
out after those it lists, so a stale list costs memory, never correctness.
"""
import json
import os
import re
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
IMAGES = [
    "block", "bw_text", "camera", "chelsea", "chessboard_RGB", "cicp_p3_coffee",
    "cicp_pq16_plasma", "coffee", "foo3x5x4indexed", "gray16_plasma", "gray1_text",
    "graya16_plasma", "graya8_horse", "green_palette", "horse", "logo", "page",
    "pal4_chelsea", "rgb16_plasma", "rgba16_plasma",
]
# In the order the layout favours them: the lossless speeds that learn trees
# first, then the other lossless ones, then lossy.
SETTINGS = [
    ["--lossless", "--speed=" + s]
    for s in ("medium", "slow", "extraslow", "fast", "fastest", "ultrafast")
] + [["--lossless", "--progressive"]] + [
    ["--distance=1", "--speed=" + s] for s in ("fast", "medium", "slow", "fastest")
] + [["--distance=2", "--progressive"]]


def executed_functions(profile):
    """Mangled names of the functions a callgrind profile shows running."""
    names = {}
    with open(profile, errors="replace") as f:
        for line in f:
            m = re.match(r"c?fn=\((\d+)\)(?: (.*))?$", line.rstrip("\n"))
            if m and m.group(2):
                names[m.group(1)] = m.group(2)
    return set(names.values())


def profile_runs(build, runs, jobs):
    """For each (image, options) of runs, the trovexenc functions that encode runs."""
    encoder = os.path.join(build, "Tools", "trovexenc", "trovexenc")
    # A function's names by its address: a constructor or destructor has two
    # names for one body, and the profile shows either.
    address_of, names_at = {}, {}
    for line in subprocess.run(["nm", encoder], capture_output=True, text=True, check=True).stdout.splitlines():
        parts = line.split()
        if len(parts) == 3 and parts[1] in "tTwW":
            address_of[parts[2]] = parts[0]
            names_at.setdefault(parts[0], set()).add(parts[2])
    with tempfile.TemporaryDirectory() as tmp:
        def profile(index):
            image, setting = runs[index]
            out = os.path.join(tmp, f"{index}.cg")
            subprocess.run(
                ["valgrind", "--tool=callgrind", "--demangle=no", f"--callgrind-out-file={out}",
                 encoder, *setting, "--num_threads=4", os.path.join(ROOT, "tests", "data", image + ".png"),
                 os.path.join(tmp, f"{index}.jxl")],
                check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            used = set()
            for name in executed_functions(out):
                if name in address_of:
                    used |= names_at[address_of[name]]
            os.remove(out)
            print(f"{image} {' '.join(setting)}: {len(used)} functions", file=sys.stderr)
            return used

        with ThreadPoolExecutor(jobs) as pool:
            return list(pool.map(profile, range(len(runs))))


def main():
    reuse = "--reuse" in sys.argv
    args = [a for a in sys.argv[1:] if a != "--reuse"]
    build = args[0]
    jobs = int(args[1]) if len(args) > 1 else os.cpu_count()
    runs = [(image, setting) for setting in SETTINGS for image in IMAGES]
    # The profiles are kept in the build folder; --reuse lays out again from
    # them without running the encodes.
    kept = os.path.join(build, "code_order_runs.json")
    if reuse:
        with open(kept) as f:
            by_run = {(image, tuple(setting)): set(used) for image, setting, used in json.load(f)}
        used_by_run = [by_run[(image, tuple(setting))] for image, setting in runs]
    else:
        used_by_run = profile_runs(build, runs, jobs)
        with open(kept, "w") as f:
            json.dump([[image, setting, sorted(used)] for (image, setting), used in zip(runs, used_by_run)], f)
    # Every function that the first encode runs, then, among those and then
    # among the rest, every one the second runs, and so on: each encode's code
    # lies in few stretches, the first encodes' in the fewest.
    runs_of = {}
    for index, used in enumerate(used_by_run):
        for name in used:
            runs_of.setdefault(name, set()).add(index)
    order = sorted(runs_of, key=lambda n: ([i not in runs_of[n] for i in range(len(used_by_run))], n))
    with open(os.path.join(ROOT, "Tools", "trovexenc", "code_order.txt"), "w") as f:
        for name in order:
            # main and the files' static initialisers sit in .text.startup.
            startup = name == "main" or name.startswith("_GLOBAL__sub_I_")
            f.write((".text.startup." if startup else ".text.") + name + "\n")
    print(f"{len(order)} functions", file=sys.stderr)


if __name__ == "__main__":
    main()
