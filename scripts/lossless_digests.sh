#!/usr/bin/env bash
# Prints a digest of the lossless file trovexenc writes for every PNG in DIR at
# every speed, with and without --progressive: one line per file,
# "<first 16 hex digits of its SHA-256> <image> <speed> [--progressive]".
# Run it before and after a change and diff the two listings to show that the
# change leaves every lossless output byte as it was. A failed encode prints
# "FAIL <image> <speed> [--progressive]" in place of its line.
#
# Usage: scripts/lossless_digests.sh BINARY DIR
# THREADS (default 4) is the --num_threads given; it must not change a byte.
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
  for speed in ultrafast fastest fast medium slow extraslow; do
    for option in "" --progressive; do
      if "$bin" --lossless --speed="$speed" $option --num_threads="${THREADS:-4}" "$f" "$out/o.jxl" \
        > /dev/null 2>&1; then
        echo "$(sha256sum < "$out/o.jxl" | cut -c1-16) $name $speed $option"
      else
        echo "FAIL $name $speed $option"
      fi
      rm -f "$out/o.jxl"
    done
  done
done
