// Time of compressing ICC profiles: the whole encoder on a profile-like
// input (header, tag table, a large tone curve), the prediction alone, and
// one LZ77 parse of a long stream.
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "icc_codec.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

// Stores v at at .. at + 3 with the high byte first, as ICC fields are laid out: 0x01020304
// becomes 01 02 03 04. Nothing is resized or bounds-checked, so the vector must already reach at +
// 4.
void put_be32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) b[at + k] = uint8_t(v >> (24 - 8 * k));
}

// A display profile with one shared tone curve of `entries` 16-bit values.
std::vector<uint8_t> curve_profile(uint32_t entries) {
  // Header, tag count and three 12-byte tag entries put the curve at byte 168, so 1024 entries
  // give a profile of 168 + 12 + 2048 = 2228 bytes.
  const uint32_t curve_at = 128 + 4 + 36;
  std::vector<uint8_t> p(curve_at + 12 + 2 * entries, 0);
  std::memcpy(&p[12], "mntrRGB XYZ ", 12);
  std::memcpy(&p[36], "acsp", 4);
  put_be32(p, 128, 3);
  const char* names[3] = {"rTRC", "gTRC", "bTRC"};
  for (int t = 0; t < 3; ++t) {
    std::memcpy(&p[132 + 12 * t], names[t], 4);
    put_be32(p, 136 + 12 * t, curve_at);
    put_be32(p, 140 + 12 * t, 12 + 2 * entries);
  }
  std::memcpy(&p[curve_at], "curv", 4);
  put_be32(p, curve_at + 8, entries);
  for (uint32_t k = 0; k < entries; ++k) {
    // A square-law curve from 0 at k = 0 to 65535 at the last entry. The division needs at least
    // two entries.
    const uint32_t v = uint32_t(65535.0 * (double(k) / (entries - 1)) * (double(k) / (entries - 1)));
    p[curve_at + 12 + 2 * k] = uint8_t(v >> 8);
    p[curve_at + 13 + 2 * k] = uint8_t(v);
  }
  put_be32(p, 0, uint32_t(p.size()));
  return p;
}

void BM_EncodeIccProfile(benchmark::State& state) {
  const std::vector<uint8_t> profile = curve_profile(uint32_t(state.range(0)));
  WorkerScratch scratch;
  for (auto _ : state) {
    // Each pass gets a new writer so the output does not pile up from pass to pass, while the
    // scratch is carried over and its setup stays out of the timing.
    BitWriter w;
    encode_icc_profile(profile, scratch, w);
    benchmark::DoNotOptimize(w.total);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(profile.size()));
}
BENCHMARK(BM_EncodeIccProfile)->Arg(1024)->Arg(4096);

void BM_PredictIccProfile(benchmark::State& state) {
  const std::vector<uint8_t> profile = curve_profile(4096);
  for (auto _ : state) benchmark::DoNotOptimize(predict_icc_profile(profile));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(profile.size()));
}
BENCHMARK(BM_PredictIccProfile);

void BM_ParseIccLz77(benchmark::State& state) {
  std::vector<uint8_t> stream(65536);
  // The shift binds tighter than the xor: i = 100 gives 78 ^ 26 = 84.
  for (size_t i = 0; i < stream.size(); ++i) stream[i] = uint8_t((i * i) >> 7 ^ (i % 37));
  const std::vector<uint8_t> contexts = icc_stream_contexts(stream);
  IccCostTable costs;
  costs.rows.assign(42, {});
  // With one price for every symbol in all 42 rows, the costs favour no symbol over another.
  for (auto& row : costs.rows) row.fill(7.0f);
  for (auto _ : state) {
    benchmark::DoNotOptimize(parse_icc_lz77(stream, contexts, costs, 32, HybridUintConfig{4, 2, 0}));
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(stream.size()));
}
BENCHMARK(BM_ParseIccLz77);

}  // namespace
}  // namespace trovex
