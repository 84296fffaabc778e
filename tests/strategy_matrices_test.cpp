// The block-shape search prices its candidates with the matrix set the frame
// signals: without a set the format's defaults, with one that set's weights.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "ac_strategy.h"
#include "color_correlation.h"
#include "encoder_options.h"
#include "image.h"
#include "lossy_settings.h"
#include "quant_weights.h"
#include "quant_weights_frame.h"

namespace trovex {
namespace {

Image3 noisy_image(uint64_t w, uint64_t h) {
  Image3 img = image3_new(w, h);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  for (size_t c = 0; c < 3; ++c) {
    for (uint64_t y = 0; y < h; ++y) {
      for (uint64_t x = 0; x < w; ++x) img.plane(c).row_f32(y)[x] = (c == 1 ? 0.4f : 0.03f) * (1.0f + 0.3f * u(rng));
    }
  }
  return img;
}

TEST(StrategyMatrices, CostsFollowTheSignalledSet) {
  EncoderOptions o = encoder_options_default();
  o.speed_tier = SpeedTier::Fast;
  std::unique_ptr<LossySettings> settings = build_lossy_settings(o, 256 * 256, 1.0f);
  const Image3 img = noisy_image(64, 64);
  const CflFactors cfl{};
  const QuantMatrixSet* coarse = &xyb_frame_matrix_set(SpeedTier::Fast, 1.0f, MatrixSetSwitches{});
  // The tier's set: some kinds differ from the defaults, some do not.
  for (uint8_t code : {0, 1, 3, 4, 14}) {
    SCOPED_TRACE(int(code));
    bool differs = false;
    for (uint32_t c = 0; c < 3; ++c) {
      const std::span<const float> d = strategy_weight_row(code, c), s = matrix_row_for_strategy(*coarse, code, c);
      ASSERT_EQ(d.size(), s.size());
      for (size_t i = 1; i < d.size(); ++i) differs = differs || d[i] != s[i];
      // Without a set the defaults, with one its rows.
      EXPECT_EQ(strategy_weight_row(nullptr, code, c).data(), d.data());
      EXPECT_EQ(strategy_weight_row(coarse, code, c).data(), s.data());
    }
    if (code == 0) {
      ASSERT_TRUE(differs);
    }
    StrategyScratch plain, with_set;
    with_set.matrices = coarse;
    InflatedCostScratch cs;
    const auto cost = [&](StrategyScratch& s) {
      return code == 14 ? CandidateCost{block_strategy_cost(*settings, s, code, img, 0, 0, 0.8f, 1.0f, 1.0f, cfl), 0}
                        : block_strategy_cost_with_overhead(*settings, s, code, img, 0, 0, 0.8f, 1.0f, 4.0f, 1.0f, cfl);
    };
    const CandidateCost a = cost(plain), b = cost(with_set);
    EXPECT_EQ(a.cost != b.cost, differs);
    const CandidateCost ra = reconstruction_candidate_cost(*settings, plain, cs, code, img, 0, 0, 0.8f, 1.0f, 1.0f, cfl);
    const CandidateCost rb =
        reconstruction_candidate_cost(*settings, with_set, cs, code, img, 0, 0, 0.8f, 1.0f, 1.0f, cfl);
    EXPECT_EQ(ra.cost != rb.cost, differs);
    // Priced again with the same set, the same figure.
    EXPECT_EQ(cost(with_set).cost, b.cost);
  }
}

}  // namespace
}  // namespace trovex
