// The encoder's opsin variant: the matrices for a blue weight, the quant
// biases, and the decision on yellow, grey and textured images.
#include "yellow_opsin.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "image.h"
#include "lossy_settings.h"

namespace trovex {
namespace {

Image3 filled(size_t w, size_t h, float r, float g, float b) {
  Image3 img = image3_new(w, h);
  for (size_t i = 0; i < w * h; ++i) {
    img.plane(0).f32()[i] = r;
    img.plane(1).f32()[i] = g;
    img.plane(2).f32()[i] = b;
  }
  return img;
}

std::unique_ptr<LossySettings> settings_at(SpeedTier tier) {
  EncoderOptions o = encoder_options_default();
  o.speed_tier = tier;
  o.num_threads = 1;
  return build_lossy_settings(o, 64 * 64, 1.0f);
}

TEST(OpsinVariant, MatricesForABlueWeight) {
  EXPECT_EQ(opsin_matrices_for_blue_weight(DEFAULT_BLUE_WEIGHT), default_opsin_matrices());
  for (float w : {0.6f, 0.7f, 0.85f, 0.9f}) {
    const OpsinMatrices m = opsin_matrices_for_blue_weight(w);
    EXPECT_EQ(m.forward[8], 1.0f - m.forward[6] - m.forward[7]);
    EXPECT_NEAR(m.forward[6] + m.forward[7] + m.forward[8], 1.0f, 1e-7);
    for (int r = 0; r < 3; ++r) {
      for (int c = 0; c < 3; ++c) {
        double v = 0;
        for (int k = 0; k < 3; ++k) v += double{m.inverse[3 * r + k]} * m.forward[3 * k + c];
        EXPECT_NEAR(v, r == c ? 1.0 : 0.0, 2e-6) << w;
      }
    }
  }
  const auto custom = yellow_opsin_channel_params(true);
  EXPECT_EQ(custom[0][0], 0.9453125f);
  EXPECT_EQ(custom[1][0], 0.93017578125f);
  EXPECT_EQ(custom[2][0], 1.0f);
  EXPECT_EQ(custom[0][1], 0.14501953125f);
  EXPECT_EQ(yellow_opsin_channel_params(false), DEFAULT_QUANT_BIASES);
}

TEST(OpsinVariant, StatisticsCubeRoot) {
  EXPECT_EQ(cbrt_exact_estimate(0.0f), 0.0f);
  for (float v = 1e-5f; v < 50.0f; v *= 1.9f) EXPECT_NEAR(cbrt_exact_estimate(v), std::cbrt(v), 4e-7 * std::cbrt(v));
  EXPECT_NEAR(yellow_score(0.9f, 0.9f, 0.1f), 1.0f, 1e-6);
  EXPECT_EQ(yellow_score(0.5f, 0.5f, 0.5f), 0.0f);
}

TEST(OpsinVariant, GateAndPlainImagesLeaveTheDefault) {
  const Image3 yellow = filled(64, 64, 0.9f, 0.9f, 0.1f);
  // Fast tier, or a non-zero mode: nothing at all, the level included.
  for (auto [tier, mode] : {std::pair{SpeedTier::Fast, 0}, std::pair{SpeedTier::Slow, 1}}) {
    auto s = settings_at(tier);
    s->mode = static_cast<uint8_t>(mode);
    s->tuning_level = 0;
    choose_opsin_variant(*s, yellow, 1.0f);
    EXPECT_EQ(s->tuning_level.load(), 0u);
    EXPECT_EQ(s->opsin_matrices, default_opsin_matrices());
  }
  // Grey, blue and flat yellow: default matrix, level raised to 2.
  std::vector<Image3> plain;
  plain.push_back(filled(40, 24, 0.4f, 0.4f, 0.4f));
  plain.push_back(filled(40, 24, 0.1f, 0.2f, 0.9f));
  plain.push_back(filled(64, 64, 0.9f, 0.9f, 0.1f));
  for (const Image3& img : plain) {
    auto s = settings_at(SpeedTier::Medium);
    s->tuning_level = 0;
    choose_opsin_variant(*s, img, 1.0f);
    EXPECT_EQ(s->tuning_level.load(), 2u);
    EXPECT_EQ(s->opsin_matrices, default_opsin_matrices());
    EXPECT_EQ(s->quant_biases, DEFAULT_QUANT_BIASES);
    EXPECT_EQ(s->seam_channel_weights, (std::array<float, 3>{0.3f, 1.0f, 0.28f}));
  }
}

// Yellow grid pixels whose right and lower neighbours are a darker yellow:
// mean luma gradient 0.09, every sample scores 1.
Image3 textured_yellow(size_t w, size_t h) {
  Image3 img = filled(w, h, 0.8f, 0.8f, 0.1f);
  for (size_t y = 0; y < h; y += 8) {
    for (size_t x = 0; x < w; x += 8) {
      img.plane(0).f32()[y * w + x] = 0.9f;
      img.plane(1).f32()[y * w + x] = 0.9f;
    }
  }
  return img;
}

TEST(OpsinVariant, TexturedYellowRaisesTheBlueWeight) {
  const Image3 img = textured_yellow(64, 64);
  auto s = settings_at(SpeedTier::Medium);
  choose_opsin_variant(*s, img, 1.0f);
  // Part A: w_raw = 0.05 + 0.0981901288 + W0 = 0.7, already a fortieth.
  EXPECT_EQ(s->opsin_matrices, opsin_matrices_for_blue_weight(0.7f));
  EXPECT_EQ(s->quant_biases, yellow_opsin_channel_params(true));
  const float b = (0.7f - DEFAULT_BLUE_WEIGHT) / 0.298190176f;
  EXPECT_NEAR(s->seam_channel_weights[0], 0.3f - 0.2f * b, 1e-6);
  EXPECT_NEAR(s->seam_channel_weights[2], 0.28f + 0.55f * b, 1e-6);
  EXPECT_EQ(s->tuning_level.load(), 2u);

  // f_d = 0.5 at d = 2.25 pulls the weight half way back.
  auto half = settings_at(SpeedTier::Medium);
  choose_opsin_variant(*half, img, 2.25f);
  const float w = 0.5f * (0.7f - DEFAULT_BLUE_WEIGHT) + DEFAULT_BLUE_WEIGHT;
  EXPECT_EQ(half->opsin_matrices, opsin_matrices_for_blue_weight(w));
  // Outside 0.3 < d < 2.5 the texture weight does nothing.
  for (float d : {0.3f, 2.5f}) {
    auto none = settings_at(SpeedTier::Medium);
    choose_opsin_variant(*none, img, d);
    EXPECT_EQ(none->opsin_matrices, default_opsin_matrices()) << d;
  }
}

TEST(OpsinVariant, CandidateSearchKeepsOnlyAClearGain) {
  // Strong texture (gradient above 0.24) at d = 0.25: the search runs with
  // the built-in step estimates.
  Image3 img = filled(64, 64, 0.1f, 0.1f, 0.05f);
  for (size_t y = 0; y < 64; y += 8) {
    for (size_t x = 0; x < 64; x += 8) {
      img.plane(0).f32()[y * 64 + x] = 0.95f;
      img.plane(1).f32()[y * 64 + x] = 0.92f;
      img.plane(2).f32()[y * 64 + x] = 0.02f;
    }
  }
  auto s = settings_at(SpeedTier::Slow);
  s->tuning_level = 0;
  choose_opsin_variant(*s, img, 0.25f);
  // The search picks 0.85 (target 0.85 below d = 1.25), a win at d < 1.3
  // sets level 5, and the seam weights follow the full weight.
  EXPECT_EQ(s->opsin_matrices, opsin_matrices_for_blue_weight(0.85f));
  EXPECT_EQ(s->tuning_level.load(), 5u);
  EXPECT_NEAR(s->seam_channel_weights[0], 0.1f, 1e-6);
  EXPECT_NEAR(s->seam_channel_weights[2], 0.83f, 1e-6);
  // From d = 0.3 on the step estimates come from the preset 8x8 tables: the
  // same image keeps a clear gain for 0.7 at d = 1 (level 5 below 1.3) and
  // at d = 1.5 (level 2 from 1.5 on).
  for (auto [d, level] : {std::pair{1.0f, 5u}, std::pair{1.5f, 2u}}) {
    auto t = settings_at(SpeedTier::Slow);
    t->tuning_level = 0;
    choose_opsin_variant(*t, img, d);
    EXPECT_EQ(t->opsin_matrices, opsin_matrices_for_blue_weight(0.7f)) << d;
    EXPECT_EQ(t->tuning_level.load(), level) << d;
  }
  // Without texture above 0.24 the search does not run.
  auto flat = settings_at(SpeedTier::Slow);
  choose_opsin_variant(*flat, textured_yellow(64, 64), 0.25f);
  EXPECT_EQ(flat->opsin_matrices, default_opsin_matrices());
}

TEST(OpsinVariant, StepTablesAgreeWithTheSmallDistanceSteps) {
  // The X and Y tables are the format's defaults: their low-frequency means
  // are the per-unit steps the search uses below d = 0.3; B is the preset's.
  static constexpr int LOW[20] = {1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 16, 17, 18, 19, 24, 25, 26, 32, 33, 40};
  for (bool high : {false, true}) {
    const std::span<const float> w = opsin_variant_weight_set(high);
    ASSERT_EQ(w.size(), 192u);
    float mean[3] = {};
    for (int c = 0; c < 3; ++c) {
      for (int k : LOW) mean[c] += w[64 * c + k];
      mean[c] /= 20.0f;
    }
    EXPECT_NEAR(mean[0], 0.000392864546f, 1e-4 * 0.000392864546f);
    EXPECT_NEAR(mean[1], 0.00210338598f, 1e-4 * 0.00210338598f);
    EXPECT_LT(mean[2], 0.5f * 0.00845416076f);
  }
  EXPECT_NE(opsin_variant_weight_set(false)[128 + 9], opsin_variant_weight_set(true)[128 + 9]);
}

}  // namespace
}  // namespace trovex
