// Speed of the SSIMULACRA2 metric: a whole 12-megapixel pair (reference
// preparation and evaluation), and a small region update as the encoder's
// perceptual loop would make it. The forms of the kernels are the process's:
// run with TROVEX_KERNELS=baseline to time the baseline forms.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "ssimulacra2.h"

namespace {

struct Planes {
  size_t w, h;
  std::array<std::vector<float>, 3> p;
  trovex::Ssimulacra2View view() const { return {{p[0].data(), p[1].data(), p[2].data()}, w, h, w}; }
};

Planes make_image(size_t w, size_t h, uint32_t seed) {
  Planes img{w, h, {}};
  for (auto& q : img.p) q.resize(w * h);
  uint32_t state = seed;
  for (size_t y = 0; y < h; ++y)
    for (size_t x = 0; x < w; ++x) {
      state = state * 1664525u + 1013904223u;
      const float noise = static_cast<float>(state >> 8) / 16777216.0f;
      const float base = 0.4f + 0.3f * std::sin(0.01f * x) * std::cos(0.013f * y);
      img.p[0][y * w + x] = base + 0.05f * noise;
      img.p[1][y * w + x] = base * 0.9f + 0.04f * noise;
      img.p[2][y * w + x] = base * 0.7f + 0.03f * noise;
    }
  return img;
}

// 4000 x 3000: reference preparation plus full evaluation, as the tool does.
void BM_Ssimulacra2_12MP(benchmark::State& state) {
  static const Planes a = make_image(4000, 3000, 1);
  static const Planes b = make_image(4000, 3000, 2);
  for (auto _ : state) {
    auto score = trovex::ssimulacra2_score(a.view(), b.view());
    benchmark::DoNotOptimize(score);
  }
  state.SetItemsProcessed(state.iterations() * 4000 * 3000);
}
BENCHMARK(BM_Ssimulacra2_12MP)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 64 x 64 region update with checkpoint and roll-back on a 1024 x 1024 frame.
void BM_Ssimulacra2_RegionUpdate(benchmark::State& state) {
  const Planes a = make_image(1024, 1024, 3);
  Planes b = make_image(1024, 1024, 4);
  auto ref = trovex::Ssimulacra2Reference::prepare(a.view());
  auto metric = trovex::Ssimulacra2State::create(ref, b.view());
  trovex::Ssimulacra2Checkpoint checkpoint;
  for (auto _ : state) {
    metric->update_region(b.view(), {480, 480, 544, 544}, checkpoint);
    benchmark::DoNotOptimize(metric->score());
    metric->roll_back(checkpoint);
  }
}
BENCHMARK(BM_Ssimulacra2_RegionUpdate)->Unit(benchmark::kMicrosecond);

}  // namespace
