#!/usr/bin/env bash
# Prints a digest of the file trovexenc writes for every PNG in DIR under a
# set of settings: one line per file, "<first 16 hex digits of its SHA-256>
# <image> <settings>". Run it before and after a change and diff the two
# listings to show that the change leaves every output byte as it was. A
# failed encode prints "FAIL <image> <settings>" in place of its line.
#
# Usage: scripts/output_digests.sh lossless|lossy BINARY DIR
#   lossless  every speed, with and without --progressive
#   lossy     the speeds fast, medium and slow at the distances 1 and 2
#             (SPEEDS and DISTANCES, space-separated, replace those lists)
# THREADS (default 4) is the --num_threads given; it must not change a byte.
set -euo pipefail

if [ $# -ne 3 ] || { [ "$1" != lossless ] && [ "$1" != lossy ]; }; then
  echo "usage: $0 lossless|lossy BINARY DIR" >&2
  exit 2
fi
mode=$1
bin=$2
dir=$3
if [ ! -x "$bin" ]; then
  echo "$bin is not an executable" >&2
  exit 1
fi
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT

# The settings of each file, one per line: the options, then a space and the
# label printed after the image name.
settings=()
if [ "$mode" = lossless ]; then
  for speed in ultrafast fastest fast medium slow extraslow; do
    settings+=("--lossless --speed=$speed|$speed" "--lossless --speed=$speed --progressive|$speed --progressive")
  done
else
  for speed in ${SPEEDS:-fast medium slow}; do
    for distance in ${DISTANCES:-1 2}; do
      settings+=("--distance=$distance --speed=$speed|$speed d$distance")
    done
  done
fi

shopt -s nullglob
for f in "$dir"/*.png; do
  name=$(basename "$f")
  for s in "${settings[@]}"; do
    options=${s%%|*}
    label=${s#*|}
    # shellcheck disable=SC2086  # the options are split into their words on purpose
    if "$bin" $options --num_threads="${THREADS:-4}" "$f" "$out/o.jxl" > /dev/null 2>&1; then
      echo "$(sha256sum < "$out/o.jxl" | cut -c1-16) $name $label"
    else
      echo "FAIL $name $label"
    fi
    rm -f "$out/o.jxl"
  done
done
