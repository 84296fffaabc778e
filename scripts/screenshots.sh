#!/usr/bin/env bash
# Pictures of Vistrix's windows for review: the main window after a generate
# on a 1366 x 768 and a 1920 x 1080 screen, light and dark (the test that takes
# them also checks that the window fits the screen and that every panel shows
# its figures), then alone and with each menu open, the settings window, the
# command console, Required Tools, Original File Specs, ExifTool info, Help
# and About.
#
# Usage: scripts/screenshots.sh <output folder> [source image]
# Runs on a virtual X display (xvfb-run, from scripts/install-deps.sh). The
# build folder is $BUILD_DIR, by default build/screenshots; it is configured
# and the app's test program built there when needed.
set -euo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 <output folder> [source image]" >&2
  exit 2
fi
root=$(cd "$(dirname "$0")/.." && pwd)
mkdir -p "$1"
out=$(cd "$1" && pwd)
image=${2:-$root/tests/data/coffee.png}
image=$(cd "$(dirname "$image")" && pwd)/$(basename "$image")
build=${BUILD_DIR:-$root/build/screenshots}

if ! command -v xvfb-run > /dev/null; then
  echo "xvfb-run is missing: run scripts/install-deps.sh" >&2
  exit 1
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTROVEX_BUILD_BENCH=OFF > /dev/null
fi
cmake --build "$build" -j"$(nproc)" --target vistrix_app_tests vistrix_helpers > /dev/null

# A private runtime folder for the work files of this run.
runtime=$(mktemp -d)
trap 'rm -rf "$runtime"' EXIT
chmod 700 "$runtime"

# One virtual screen per size: a laptop's, where the screen-fit test runs
# alone, and a full-HD one, which also takes the pictures of every window.
# The screen-fit test runs under a window manager (openbox, from
# scripts/install-deps.sh) where one is installed, as on a desktop: it frames
# and places the window; without one the window's own geometry is checked.
run() {
  VISTRIX_SCREENSHOT_DIR="$out" VISTRIX_SCREENSHOT_IMAGE="$image" XDG_RUNTIME_DIR="$runtime" QT_QPA_PLATFORM=xcb \
    xvfb-run -a -s "-screen 0 $1x24" sh -c '
      if command -v openbox > /dev/null; then openbox > /dev/null 2>&1 & sleep 1; fi
      exec "$0" --gtest_filter="$1" --gtest_brief=1' "$build/Trellan/vistrix_app_tests" "$2"
}
run 1366x768 'ScreenFit.*'
run 1920x1080 'ScreenFit.*:Screenshots.*'
ls "$out"/*.png
