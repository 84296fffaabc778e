// The lossy settings: pool size, distance-derived tuning vectors and their
// worked values, matrix-set bands, alpha distance and the frame colour mode.
#include "lossy_settings.h"
#include "quant_weights_frame.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "yellow_opsin.h"

namespace trovex {
namespace {

// Starts from the library defaults and overrides just the tier and the requested thread count, so
// every other option a test relies on keeps its default unless the test sets it afterwards.
EncoderOptions options_at(SpeedTier tier, uint64_t threads = 2) {
  EncoderOptions o = encoder_options_default();
  o.speed_tier = tier;
  o.num_threads = threads;
  return o;
}

// The second argument is the pixel count. With 8 threads requested, the two quickest tiers get a
// pool sized by the image: 10000 pixels give 1 thread, and 3 * 65536 + 1 give 4, since one pixel
// past the third block of 65536 starts another. Fast takes all 8 even for the small image.
TEST(LossySettings, PoolSizeFollowsTheTier) {
  auto fastest = build_lossy_settings(options_at(SpeedTier::Fastest, 8), 100 * 100, 1.0f);
  EXPECT_EQ(fastest->threads, 1u);
  auto big = build_lossy_settings(options_at(SpeedTier::UltraFast, 8), 3 * 65536 + 1, 1.0f);
  EXPECT_EQ(big->threads, 4u);
  auto fast = build_lossy_settings(options_at(SpeedTier::Fast, 8), 100 * 100, 1.0f);
  EXPECT_EQ(fast->threads, 8u);
  // Dropping also clears the caller's own handle, which is why the null check can follow on the
  // same variable.
  drop_lossy_settings(fast);
  EXPECT_EQ(fast, nullptr);
}

TEST(LossySettings, TuningVectorWorkedValues) {
  // Expected values for one distance: p0 is checked against strategy_tuning_a, p1_0 against the
  // first entry of strategy_tuning_c, and p3 against quant_tuning.
  struct Case {
    float d;
    std::array<float, 2> p0;
    float p1_0;
    float log2_scale;
    std::array<float, 2> p3;
  };
  // The rows at 1.74 and 1.75 straddle a step: log2_scale drops from 1.442695 to 0 there while the
  // other columns stay put.
  const Case cases[] = {
      {0.5f, {1.0262007f, 1.2059275f}, 1.3265202f, 1.442695f, {0.945f, 0.642f}},
      {1.5f, {0.915f, 1.05f}, 1.02f, 1.442695f, {0.945f, 0.642f}},
      {1.74f, {0.915f, 1.05f}, 1.02f, 1.442695f, {0.945f, 0.642f}},
      {1.75f, {0.915f, 1.05f}, 1.02f, 0.0f, {0.945f, 0.642f}},
      {4.0f, {0.915f, 1.05f}, 1.02f, 0.0f, {0.945f, 0.642f}},
      {7.5f, {0.86f, 0.88f}, 1.18f, 0.0f, {0.973f, 0.736f}},
  };
  for (const Case& c : cases) {
    auto s = build_lossy_settings(options_at(SpeedTier::Fast), 64, c.d);
    // Neighbouring floats just above 1 lie about 1.2e-7 apart, so 2e-7 forgives one rounding step
    // but not two. log2_scale is compared exactly.
    EXPECT_NEAR(s->strategy_tuning_a[0], c.p0[0], 2e-7) << c.d;
    EXPECT_NEAR(s->strategy_tuning_a[1], c.p0[1], 2e-7) << c.d;
    EXPECT_NEAR(s->strategy_tuning_c[0], c.p1_0, 2e-7) << c.d;
    EXPECT_EQ(s->log2_scale, c.log2_scale) << c.d;
    EXPECT_NEAR(s->quant_tuning[0], c.p3[0], 1e-7) << c.d;
    EXPECT_NEAR(s->quant_tuning[1], c.p3[1], 1e-7) << c.d;
  }
  // P2 at tb = 1, ca = 0.97 (d = 1.5), and strategy_tuning_b's 0.94 factor.
  auto s = build_lossy_settings(options_at(SpeedTier::Fast), 64, 1.5f);
  // Worked out: 0.21398509 + 0.020014912 is 0.234, times 0.97 is 0.22698, leaving about 0.77302.
  EXPECT_NEAR(s->strategy_tuning_d, 1.0f - 0.97f * (0.21398509f + 0.020014912f), 2e-7);
  // The bracket comes to 1.06, so the expected value is about 0.9964.
  EXPECT_NEAR(s->strategy_tuning_b, 0.94f * (1.2059275f - 0.14592755f), 2e-7);
  // The cv judge moves P0 towards 1.073 at the far end.
  EncoderOptions cv = options_at(SpeedTier::Fast);
  cv.cv_judge_primary = true;
  auto far = build_lossy_settings(cv, 64, 7.5f);
  // Without the cv judge the same distance gives 0.86, as in the last row of the table above.
  EXPECT_NEAR(far->strategy_tuning_a[0], 1.073f, 1e-6);
  EXPECT_EQ(far->judge_weight, 0.0f);
}

// The sets are compared by address, not by content, so the settings must point at the catalogue's
// own entries; an equal copy would fail.
TEST(LossySettings, MatrixSetBands) {
  auto plain = build_lossy_settings(options_at(SpeedTier::Fast), 64, 2.0f);
  EXPECT_EQ(plain->quant_set_base, catalogue_set(CatalogueSet::L, 4));
  EncoderOptions cv = options_at(SpeedTier::Fast);
  cv.cv_judge_primary = true;
  auto with_cv = build_lossy_settings(cv, 64, 2.0f);
  EXPECT_EQ(with_cv->quant_set_base, catalogue_set(CatalogueSet::K, 0));
  EXPECT_EQ(build_lossy_settings(options_at(SpeedTier::Fast), 64, 0.5f)->quant_set_base,
            catalogue_set(CatalogueSet::L, 3));
  EXPECT_EQ(build_lossy_settings(options_at(SpeedTier::Fast), 64, 4.0f)->quant_set_base,
            catalogue_set(CatalogueSet::K, 1));
  EXPECT_EQ(build_lossy_settings(options_at(SpeedTier::Slow), 64, 5.0f)->quant_set_base,
            catalogue_set(CatalogueSet::J, 1));
  // Medium gets a low set at distance 0.2, while Fast at the same distance leaves the pointer
  // null, so code reading quant_set_low must allow for null.
  EXPECT_EQ(build_lossy_settings(options_at(SpeedTier::Medium), 64, 0.2f)->quant_set_low,
            catalogue_set(CatalogueSet::A));
  EXPECT_EQ(build_lossy_settings(options_at(SpeedTier::Fast), 64, 0.2f)->quant_set_low, nullptr);
  // The mid band's alternative sets, and the frame's set among them.
  auto slow = build_lossy_settings(options_at(SpeedTier::Slow), 64, 1.5f);
  EXPECT_EQ(slow->quant_set_b, catalogue_set(CatalogueSet::C));
  EXPECT_EQ(slow->quant_set_ab, catalogue_set(CatalogueSet::D));
  EXPECT_EQ(slow->quant_set_override, catalogue_set(CatalogueSet::I));
  // The frame's choice must agree with the settings built for the same tier and distance: no
  // switches select the base set, both switches the ab set.
  EXPECT_EQ(&xyb_frame_matrix_set(SpeedTier::Slow, 1.5f, MatrixSetSwitches{}), slow->quant_set_base);
  EXPECT_EQ(&xyb_frame_matrix_set(SpeedTier::Slow, 1.5f, MatrixSetSwitches{true, true}), slow->quant_set_ab);
}

TEST(LossySettings, AlphaDistance) {
  EncoderOptions o = options_at(SpeedTier::Fast);
  EXPECT_EQ(build_lossy_settings(o, 64, 2.0f)->alpha_distance, 8.0f);
  // NaN fails every ordered comparison, so a plain range clamp can let it through; here it has to
  // end up as 0.
  o.extra_channel_distance = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(build_lossy_settings(o, 64, 2.0f)->alpha_distance, 0.0f);
  // Too large a request is capped at 100, and the negative one below is raised to 0.
  o.extra_channel_distance = 30.0f;
  EXPECT_EQ(build_lossy_settings(o, 64, 2.0f)->alpha_distance, 100.0f);
  o.extra_channel_distance = -3.0f;
  EXPECT_EQ(build_lossy_settings(o, 64, 2.0f)->alpha_distance, 0.0f);
}

// One settings object goes through several modes in turn, so each check sees the effects of the
// calls before it, and the order of the steps matters.
TEST(LossySettings, ModeTuning) {
  EncoderOptions o = options_at(SpeedTier::Slow);
  o.spline_strokes = o.spline_dots = true;
  auto s = build_lossy_settings(o, 64, 1.0f);
  EXPECT_TRUE(s->spline_strokes_on && s->spline_dots_on);
  EXPECT_TRUE(s->extra_channel_tools);
  EXPECT_EQ(s->xyb_kernel, choose_xyb_kernel());
  apply_mode_tuning(*s, 0, 1.0f);
  // Has to be checked before mode 1 is applied, because that mode switches both spline tools off.
  EXPECT_TRUE(s->spline_strokes_on);
  EXPECT_FALSE(s->epf_channel_scales.has_value());
  EXPECT_EQ(s->mode_distance, 1.0f);
  apply_mode_tuning(*s, 1, 1.0f);
  EXPECT_FALSE(s->spline_strokes_on || s->spline_dots_on);
  EXPECT_EQ(s->cfl_params.base_correlation_b, 0.0f);
  EXPECT_EQ(s->seam_channel_weights, (std::array<float, 3>{0.125f, 1.0f, 0.255f}));
  EXPECT_EQ(s->epf_channel_scales, (std::array<float, 3>{5.0f, 5.0f, 5.0f}));
  apply_mode_tuning(*s, 2, 1.0f);
  EXPECT_EQ(s->cfl_params.base_correlation_x, 1.0f);
  // Mode 2 differs from mode 1 in the last scale only, 2.5 instead of 5.
  EXPECT_EQ(s->epf_channel_scales, (std::array<float, 3>{5.0f, 5.0f, 2.5f}));

  // A changed opsin matrix takes the half-precision biases only in mode 0.
  s->opsin_matrices = opsin_matrices_for_blue_weight(0.7f);
  // The matrices were replaced after the build, so the biases must be derived from the current
  // ones on each call. Going on to mode 1 must then restore the defaults rather than keep what
  // mode 0 left.
  apply_mode_tuning(*s, 0, 1.0f);
  EXPECT_EQ(s->quant_biases[2][0], 1.0f);
  apply_mode_tuning(*s, 1, 1.0f);
  EXPECT_EQ(s->quant_biases, DEFAULT_QUANT_BIASES);
}

}  // namespace
}  // namespace trovex
