// The default dequantisation steps of every transform shape. Whether they
// are the decoder's is proven by the frame tests that djxl decodes; these
// check the tables' shape and the format's first values.
#include "quant_weights.h"

#include <gtest/gtest.h>

#include <cmath>

#include "check.h"
#include "dct.h"

namespace trovex {
namespace {

TEST(QuantWeights, EveryShapeHasAFinitePositiveStepPerCoefficientAndChannel) {
  for (uint8_t code = 0; code < STRATEGY_COUNT; ++code) {
    for (uint32_t c = 0; c < 3; ++c) {
      const std::span<const float> s = default_dequant_steps(code, c);
      ASSERT_EQ(s.size(), strategy_coefficient_count(code)) << int(code);
      for (float v : s) ASSERT_TRUE(std::isfinite(v) && v > 0.0f) << int(code) << " " << c;
    }
  }
  EXPECT_THROW(default_dequant_steps(24, 0), InternalError);
  EXPECT_THROW(default_dequant_steps(0, 3), InternalError);
}

TEST(QuantWeights, FirstWeightsAndLayoutsOfTheFormatsDefaults) {
  // 8x8 DCT: first weights 3150, 560, 512; the last band of Y 560 / 1.3^4.
  EXPECT_FLOAT_EQ(default_dequant_steps(0, 0)[0], 1.0f / 3150.0f);
  EXPECT_FLOAT_EQ(default_dequant_steps(0, 1)[0], 1.0f / 560.0f);
  EXPECT_NEAR(1.0f / default_dequant_steps(0, 1)[63], 560.0f / std::pow(1.3f, 4.0f), 0.05f);
  // 16 x 8 and 8 x 16 share one table, 8 rows of 16.
  EXPECT_FLOAT_EQ(default_dequant_steps(1, 0)[0], 1.0f / 7240.7734f);
  EXPECT_EQ(default_dequant_steps(1, 2)[127], default_dequant_steps(2, 2)[127]);
  // The 4 x 8 kind: each of its four rows serves two rows of the 8x8 table.
  const std::span<const float> t = default_dequant_steps(6, 1);
  for (uint32_t y = 0; y < 8; y += 2) {
    for (uint32_t x = 0; x < 8; ++x) EXPECT_EQ(t[y * 8 + x], t[(y + 1) * 8 + x]);
  }
  // Identity: w1 beside the corner, w2 diagonal to it, w0 elsewhere.
  const std::span<const float> id = default_dequant_steps(17, 0);
  EXPECT_FLOAT_EQ(id[1], 1.0f / 3160.0f);
  EXPECT_FLOAT_EQ(id[9], 1.0f / 3160.0f);
  EXPECT_FLOAT_EQ(id[63], 1.0f / 280.0f);
}

TEST(QuantWeights, BandInterpolationReachesTheLastBandAtTheFarCorner) {
  DctBands b;
  b.count = 3;
  b.values[0] = 100.0f;
  b.values[1] = 1.0f;   // x 2
  b.values[2] = -1.0f;  // / 2
  float w[4 * 4];
  interpolate_band_weights(b, 4, 4, w);
  EXPECT_FLOAT_EQ(w[0], 100.0f);
  EXPECT_NEAR(w[15], 100.0f, 1e-3f);  // just short of band 2 (100)
  EXPECT_GT(w[3], 150.0f);            // one axis fully out: near band 1 (200)
  EXPECT_EQ(band_multiplier(0.5f), 1.5f);
  EXPECT_EQ(band_multiplier(-1.0f), 0.5f);
}

}  // namespace
}  // namespace trovex
