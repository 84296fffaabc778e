#!/usr/bin/env bash
# Prints a digest of the lossy file trovexenc writes for every PNG in DIR at
# the speeds fast, medium and slow and the distances 1 and 2: one line per
# file, "<first 16 hex digits of its SHA-256> <image> <speed> d<distance>".
# Run it before and after a speed-only change and diff the two listings to
# show that the change leaves every lossy output byte as it was. A failed
# encode prints "FAIL <image> <speed> d<distance>" in place of its line.
#
# Usage: scripts/lossy_digests.sh BINARY DIR
# THREADS (default 4) is the --num_threads given; it must not change a byte.
# SPEEDS and DISTANCES (space-separated) replace the default lists.
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 BINARY DIR" >&2
  exit 2
fi
bin=$1
dir=$2
if [ ! -x "$bin" ]; then
  echo "$bin is not an executable" >&2
  exit 1
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

shopt -s nullglob
for f in "$dir"/*.png; do
  name=$(basename "$f")
  for speed in ${SPEEDS:-fast medium slow}; do
    for distance in ${DISTANCES:-1 2}; do
      if "$bin" --distance="$distance" --speed="$speed" --num_threads="${THREADS:-4}" "$f" "$out/o.jxl" \
        > /dev/null 2>&1; then
        echo "$(sha256sum < "$out/o.jxl" | cut -c1-16) $name $speed d$distance"
      else
        echo "FAIL $name $speed d$distance"
      fi
      rm -f "$out/o.jxl"
    done
  done
done
