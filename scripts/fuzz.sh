#!/usr/bin/env bash
# Builds the libFuzzer harnesses of tests/fuzz with clang (address and
# undefined-behaviour sanitizers on) in build/fuzz and runs each for a while,
# starting from the test images and the seed corpus of tests/fuzz/corpus.
# Exits non-zero when a harness finds a crash, a sanitizer report, a leak, a
# timeout or an out-of-memory input; the input that did it is kept in
# build/fuzz/artifacts/<harness>/.
#
#   FUZZ_SECONDS  processor time per harness (default 60)
#   JOBS          build jobs (default: all processors)
#   FUZZ_BUILD    an already configured clang build with TROVEX_FUZZ=ON to
#                 build the harnesses in (CI's sanitizer build), instead of
#                 configuring build/fuzz
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
jobs=${JOBS:-$(nproc)}
build=${FUZZ_BUILD:-build/fuzz}
# Inputs up to this size: room for the small test images and their chunks.
max_len=16384
# A PNG of that size can inflate to some 16 million samples, which the
# readers legitimately hold as float planes; with the address sanitizer's
# quarantine and cached pages a 60-second run has been seen at 2.3 GB. The
# limit leaves room for that and still stops a leak or an unbounded read.
rss_limit_mb=4096
harnesses=(png_encode_fuzzer png_lossy_fuzzer ssimulacra2_png_fuzzer)

# -O1 with line tables: quicker to build than the default -O2 -g, and the
# sanitizer reports still name source lines.
if [ -z "${FUZZ_BUILD:-}" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTROVEX_FUZZ=ON \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG" \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG"
fi
cmake --build "$build" -j"$jobs" --target "${harnesses[@]}"

# The seed corpus: the test images and the files of tests/fuzz/corpus that
# fit in max_len as they are, and a small copy of each larger one (which
# keeps its colour chunks) when ImageMagick is there to make it. The fuzzers
# add what they find to their own corpus beside it.
seeds="$build/seeds"
rm -rf "$seeds"
mkdir -p "$seeds"
for png in tests/data/*.png tests/fuzz/corpus/*.png; do
  name=$(basename "$png")
  if [ "$(stat -c %s "$png")" -le "$max_len" ]; then
    cp "$png" "$seeds/$name"
  elif command -v convert > /dev/null; then
    convert "$png" -resize '24x24>' "$seeds/small_$name" 2> /dev/null || true
  fi
done
for png in "$seeds"/*; do
  [ "$(stat -c %s "$png")" -le "$max_len" ] || rm -f "$png"
done
# The lossy harness reads its speed, progressive switch and distance from
# the first two bytes of an input and the PNG from the rest: each seed image
# once, the speeds and distances taken in turn (one speed per image keeps the
# first pass over the seeds short).
lossy_seeds="$build/seeds-lossy"
rm -rf "$lossy_seeds"
mkdir -p "$lossy_seeds"
k=0
for png in "$seeds"/*; do
  choice=$((k % 12))
  distance=$(((k * 53 + 40) % 256))
  { printf "\\$(printf %03o "$choice")\\$(printf %03o "$distance")"; cat "$png"; } \
    > "$lossy_seeds/$(basename "$png")"
  k=$((k + 1))
done
seeds_of() { if [ "$1" = png_lossy_fuzzer ]; then echo "$lossy_seeds"; else echo "$seeds"; fi; }

# Runs one harness; its output goes to $build/logs/<harness>.log.
run_harness() {
  local harness=$1 corpus="$build/corpus/$1" artifacts="$build/artifacts/$1"
  mkdir -p "$corpus" "$artifacts"
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
    "$build/tests/fuzz/$harness" "$corpus" "$(seeds_of "$harness")" \
    -max_total_time="$wall_seconds" -max_len="$max_len" -rss_limit_mb="$rss_limit_mb" -timeout=30 \
    -artifact_prefix="$artifacts/" -print_final_stats=1 > "$build/logs/$harness.log" 2>&1
}

# The harnesses run side by side, each for its share of the processors:
# with fewer processors than harnesses, for proportionally longer, so that
# each gets about FUZZ_SECONDS of processor time (and the step takes no
# longer than running them one after the other would). Each one's log
# follows its verdict.
count=${#harnesses[@]}
wall_seconds=$seconds
if [ "$jobs" -lt "$count" ]; then
  wall_seconds=$(((seconds * count + jobs - 1) / jobs))
fi
mkdir -p "$build/logs"
declare -A pids
status=0
for harness in "${harnesses[@]}"; do
  echo "== $harness: ${wall_seconds}s"
  run_harness "$harness" &
  pids[$harness]=$!
done
for harness in "${harnesses[@]}"; do
  result=ok
  wait "${pids[$harness]}" || result=failed
  cat "$build/logs/$harness.log"
  if [ "$result" = failed ]; then
    echo "== $harness found a fault; the input is in $build/artifacts/$harness/"
    status=1
  fi
done
exit $status
