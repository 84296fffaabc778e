#!/usr/bin/env bash
# Installs what is missing, builds the encoder and the app with the tools they
# run (no test programs or benchmarks) and encodes the bundled sample with the
# default lossy settings.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release
# Vistrix brings its helpers (trovexenc, ssimulacra2, heif-dec) with it.
cmake --build build -j"$(nproc)" --target trovexenc ssimulacra2 Vistrix
mkdir -p out
# The main job: the default lossy encode (distance 1, speed fast).
./build/Tools/trovexenc/trovexenc samples/sample.png out/sample.jxl
in_bytes=$(stat -c %s samples/sample.png)
out_bytes=$(stat -c %s out/sample.jxl)
echo "Wrote out/sample.jxl: $out_bytes bytes, $((out_bytes * 100 / in_bytes)) % of samples/sample.png ($in_bytes bytes)"
if command -v djxl >/dev/null; then
  djxl out/sample.jxl out/sample-decoded.png >/dev/null 2>&1
  echo "Decoded again with djxl: out/sample-decoded.png"
fi
echo "Run the app: ./build/Trellan/Vistrix [IMAGE]"
