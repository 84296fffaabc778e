#!/usr/bin/env bash
# Installs what is missing, builds everything and encodes the bundled sample.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
cmake --build build -j"$(nproc)"
mkdir -p out
./build/Tools/trovexenc/trovexenc --lossless samples/sample.png out/sample.jxl
if command -v djxl >/dev/null; then
  djxl out/sample.jxl out/sample-decoded.png
  echo "Decoded again with djxl: out/sample-decoded.png"
fi
