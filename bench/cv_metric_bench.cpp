// Speed of the visible-difference metric: a whole 12-megapixel pair
// (reference model and evaluation) within a thread budget, and small region
// updates with checkpoint and roll-back as the encoder's perceptual loop makes
// them.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <vector>

#include "cv_metric.h"

namespace {

struct Planes {
  size_t w, h;
  std::array<std::vector<float>, 3> p;
  trovex::CvMetricView view() const { return {{p[0].data(), p[1].data(), p[2].data()}, w, h, w}; }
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

// 4000 x 3000: reference model plus whole-image evaluation; the argument is
// the thread budget.
void BM_CvMetric_12MP(benchmark::State& state) {
  static const Planes a = make_image(4000, 3000, 1);
  static const Planes b = make_image(4000, 3000, 2);
  for (auto _ : state) {
    auto model = trovex::CvReferenceModel::prepare(a.view(), static_cast<size_t>(state.range(0)));
    auto metric = trovex::CvMetricState::create(model, b.view());
    benchmark::DoNotOptimize(metric->score());
  }
  state.SetItemsProcessed(state.iterations() * 4000 * 3000);
}
BENCHMARK(BM_CvMetric_12MP)->Arg(1)->Arg(4)->ArgName("threads")->Unit(benchmark::kMillisecond)->UseRealTime();

// A square region update of the given side with checkpoint and roll-back on
// a 1024 x 1024 frame.
void BM_CvMetric_RegionUpdate(benchmark::State& state) {
  const Planes a = make_image(1024, 1024, 3);
  const Planes b = make_image(1024, 1024, 4);
  auto model = trovex::CvReferenceModel::prepare(a.view());
  auto metric = trovex::CvMetricState::create(model, b.view());
  trovex::CvMetricCheckpoint checkpoint;
  const size_t side = static_cast<size_t>(state.range(0));
  for (auto _ : state) {
    metric->update_region(b.view(), {480, 480, 480 + side, 480 + side}, &checkpoint);
    benchmark::DoNotOptimize(metric->score());
    metric->roll_back(checkpoint);
  }
}
BENCHMARK(BM_CvMetric_RegionUpdate)->Arg(8)->Arg(64)->ArgName("side")->Unit(benchmark::kMicrosecond);

}  // namespace
