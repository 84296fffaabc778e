#!/usr/bin/env bash
# Installs what is missing, builds the encoder and the app with the tools they
# run (no test programs or benchmarks) and encodes the bundled sample.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
# Vistrix brings its helpers (trovexenc, ssimulacra2, heif-dec) with it.
cmake --build build -j"$(nproc)" --target trovexenc ssimulacra2 Vistrix
mkdir -p out
./build/Tools/trovexenc/trovexenc --lossless samples/sample.png out/sample.jxl
if command -v djxl >/dev/null; then
  djxl out/sample.jxl out/sample-decoded.png
  echo "Decoded again with djxl: out/sample-decoded.png"
fi
echo "Run the app: ./build/Trellan/Vistrix [IMAGE]"
