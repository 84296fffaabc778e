/*
 * Derives the settings of a lossy encode from the options, the speed tier and the distance, and
 * makes per-frame copies of them. The build picks the matrix sets and the distance tuning; the
 * colour mode step then overwrites some of the built values, so it has to run afterwards. A frame
 * view starts as a field-by-field copy and has its matrix sets and tuning worked out again for its
 * own tier and distance. The tuning level and the frame's own matrix set are atomics and are read
 * and written as such.
 */
#include "lossy_settings.h"

#include <algorithm>
#include <cmath>

#include "check.h"
#include "worker_scratch.h"
#include "yellow_opsin.h"

namespace trovex {

namespace {

// A NaN passes through unchanged, because both comparisons are false for it.
float clamp01(float v) { return std::min(std::max(v, 0.0f), 1.0f); }

// The base set with the tier's rectangular-transform flag: the picked set,
// or the per-index preset for 4.3 <= d < 8 without the cv judge.
const QuantMatrixSet* base_with_flag15(bool cv, uint8_t idx, float d) {
  if (d < 4.3f || d >= 8.0f || cv) return pick_quant_matrix_set(cv, idx, d);
  return catalogue_set(CatalogueSet::J, idx);
}

}  // namespace

QuantMatrixSets quant_matrix_sets(SpeedTier tier, bool cv_judge_primary, float d) {
  const SpeedProfile& profile = speed_profile(tier);
  QuantMatrixSets r;
  const bool cv = cv_judge_primary;
  // T both starts the K band of the base set and ends the band of override set I. At d = 2.0 with
  // the cv judge (T = 1.75) a tier without rectangular transforms gets K, index 0, and override B;
  // without the judge (T = 2.25) it gets L, index 4, and, given custom matrices, override I.
  const float T = cv ? 1.75f : 2.25f;
  const bool f15 = profile.flag(SpeedFlag::RectangularTransforms);
  const bool f20 = profile.flag(SpeedFlag::CustomQuantMatrices);
  const uint8_t idx = profile.flag(SpeedFlag::LayoutPasses) && !profile.flag(SpeedFlag::PairBlockPass) ? 1 : 0;
  if (f15) {
    r.base = base_with_flag15(cv, idx, d);
  } else if (d < 0.3f) {
    // The tests run in order of precedence, so what reaches the last branch is 0.3 <= d < 1.25.
    // This branch passes index 0 whatever idx is.
    r.base = pick_quant_matrix_set(cv, 0, d);
  } else if (d >= T) {
    r.base = catalogue_set(CatalogueSet::K, d >= 3.5f ? 1 : 0);
  } else if (d >= 1.25f) {
    r.base = catalogue_set(CatalogueSet::L, 4);
  } else {
    r.base = catalogue_set(CatalogueSet::L, 3);
  }
  r.low = (f20 && d < 0.3f) ? catalogue_set(CatalogueSet::A) : nullptr;
  r.a = pick_channel_quant_matrix_set(cv ? 1 : 0, idx, d);
  // This band ends at 2.25 with or without the cv judge, unlike T. At d = 2.0 with the judge the
  // base set may already be K while the combined set is still D.
  const bool mid = d >= 1.25f && d < 2.25f;
  if (f20) {
    r.b = mid ? catalogue_set(CatalogueSet::C) : base_with_flag15(cv, idx, d);
  } else {
    // Without custom matrices the alternative set is the same pointer as the base set.
    r.b = r.base;
  }
  r.ab = mid ? catalogue_set(CatalogueSet::D) : r.a;
  r.override_set =
      (f20 && d >= 0.75f && d < T) ? catalogue_set(CatalogueSet::I) : catalogue_set(CatalogueSet::B);
  return r;
}

void set_distance_tuning(LossySettings& s, float d) {
  // In single precision in the order written.
  const bool cv = s.cv_judge_primary;
  // Three ramps from 0 to 1: ta over d = 1 to 4, tb over 0.5 to 1.5, tc over 4 to 7.5. At d = 2.5
  // they are 0.5, 1 and 0.
  const float ta = clamp01((d - 1.0f) / 3.0f);
  const float tb = clamp01(d - 0.5f);
  const float tc = clamp01((d - 4.0f) / 3.5f);
  // ca falls from 1 to 0.82 as ta rises and shrinks how far the last three entries of p1 and p2[0]
  // lie below 1. At d = 2.5 it is 0.91.
  const float ca = 1.0f - 0.18f * ta;
  std::array<float, 2> p0 = {1.0262007f - 0.11120063f * tb, 1.2059275f - 0.15592754f * tb};
  std::array<float, 4> p1 = {1.3265202f - 0.30652022f * tb, 1.0f - ca * (0.014500806f + 0.014299193f * tb),
                             1.0f - ca * (0.19243889f - 0.14443889f * tb),
                             1.0f - ca * (0.16191672f + 0.12808327f * tb)};
  std::array<float, 2> p2 = {1.0f - ca * (0.21398509f + 0.020014912f * tb), 1.2059275f - 0.14592755f * tb};
  // Above d = 4 the other two ramps are full, so this blends linearly from fixed values to the
  // targets. At d = 5.75 tc is 0.5, and without the cv judge p0[0] is halfway from 0.915 to 0.86,
  // about 0.8875.
  if (tc > 0.0f) {
    const std::array<float, 2> a0 = {cv ? 1.073f : 0.86f, 0.88f};
    const std::array<float, 4> a1 = {1.18f, 1.002f, 0.93299997f, 0.63699996f};
    const std::array<float, 2> a2 = {0.97075f, 0.867f};
    for (size_t i = 0; i < 2; ++i) p0[i] = p0[i] + (a0[i] - p0[i]) * tc;
    for (size_t i = 0; i < 4; ++i) p1[i] = p1[i] + (a1[i] - p1[i]) * tc;
    for (size_t i = 0; i < 2; ++i) p2[i] = p2[i] + (a2[i] - p2[i]) * tc;
  }
  s.strategy_tuning_a = p0;
  // The factor makes a deliberate-size step rather than a ramp: p2[1] reaches about 1.06 at d =
  // 1.5, where the stored value drops to about 0.996.
  s.strategy_tuning_b = d < 1.5f ? p2[1] : 0.94f * p2[1];
  s.strategy_tuning_c = p1;
  s.strategy_tuning_d = p2[0];
  s.judge_weight = cv ? 0.0f : 1.0f;
  s.log2_scale = d < 1.75f ? 1.442695f : 0.0f;
  s.quant_tuning = {0.945f + 0.027999997f * tc, 0.642f + 0.09399998f * tc};
}

uint64_t lossy_pool_size(SpeedTier tier, uint64_t num_threads, uint64_t pixel_count) {
  uint64_t n = std::max<uint64_t>(num_threads, 1);
  if (!speed_profile(tier).flag(SpeedFlag::LossyPoolAllThreads)) {
    // The division rounds up: 100000 pixels allow 2 workers even when 8 threads are asked for. The
    // inner maximum keeps one worker for a pixel count of 0.
    n = std::min<uint64_t>(n, std::max<uint64_t>(1, (pixel_count + 65535) / 65536));
  }
  return n;
}

std::unique_ptr<LossySettings> build_lossy_settings(const EncoderOptions& options, uint64_t pixel_count, float d) {
  auto s = std::make_unique<LossySettings>();
  const SpeedTier tier = options.speed_tier;
  const SpeedProfile& profile = speed_profile(tier);

  const uint64_t pool_size = lossy_pool_size(tier, options.num_threads, pixel_count);
  s->pool = options.worker_pool != nullptr ? thread_pool_share(*options.worker_pool, pool_size)
                                           : thread_pool_new(pool_size, make_full_worker_scratch);
  // The count is read back from the pool, not taken from the requested size.
  s->threads = s->pool.thread_count();

  // Matrix sets by distance band.
  const bool cv = options.cv_judge_primary;
  const QuantMatrixSets sets = quant_matrix_sets(tier, cv, d);
  s->quant_set_base = sets.base;
  s->quant_set_a = sets.a;
  s->quant_set_b = sets.b;
  s->quant_set_ab = sets.ab;
  s->quant_set_override = sets.override_set;
  s->quant_set_low = sets.low;

  // Kernels.
  s->xyb_kernel = choose_xyb_kernel();
  s->transforms = transform_kernel_refs();

  s->opsin_matrices = default_opsin_matrices();
  s->quant_biases = DEFAULT_QUANT_BIASES;

  s->cv_judge_primary = cv;
  // Has to follow the line above: the tuning reads cv_judge_primary from the settings, which would
  // otherwise still hold its default of false.
  set_distance_tuning(*s, d);

  s->noise = options.noise;
  s->mode_distance = 0.0f;
  s->cfl_params = CflParams{};
  s->one = 1;
  if (options.extra_channel_distance) {
    float e = *options.extra_channel_distance;
    // NaN is replaced first because the clamp below would let it through. The result lies in 0 to
    // 100: a request of 30 is held to 25 and stored as 100.
    if (std::isnan(e)) e = 0.0f;
    s->alpha_distance = 4.0f * std::min(std::max(e, 0.0f), 25.0f);
  } else {
    s->alpha_distance = 4.0f * d;
  }
  s->seam_channel_weights = {0.3f, 1.0f, 0.28f};
  s->tuning_level.store(2);
  s->tuning_level_second = 2;
  s->frame_encoder_switch = 0;
  s->squeeze_switch = options.squeeze_switch;
  const bool slow_decoding = options.decoding_speed == DecodingSpeed::Slow;
  s->spline_strokes_on = slow_decoding && profile.flag(SpeedFlag::SplineDetection) && options.spline_strokes;
  s->spline_dots_on = slow_decoding && profile.flag(SpeedFlag::SplineDetection) && options.spline_dots;
  s->extra_channel_tools = (tier == SpeedTier::Slow || tier == SpeedTier::ExtraSlow) &&
                           options.decoding_speed != DecodingSpeed::Fastest;
  s->rate_price_trial = options.block_analysis_switch && profile.flag(SpeedFlag::BlockRatePricing) ? 1 : 0;
  s->lossy_route = options.lossy_route;
  s->group_order = options.group_order;
  s->mode = 0;
  s->speed_tier = tier;
  s->frame_tool_switches = {};
  return s;
}

void apply_mode_tuning(LossySettings& s, uint8_t mode, float d) {
  // Stored before the call below, so the settings passed on already carry the new mode.
  s.mode = mode;
  set_yellow_opsin_params(s);
  // The pair (X, B) becomes (0, 1) in mode 0, (0, 0) in mode 1 and (1, 1) in mode 2.
  s.cfl_params.base_correlation_x = mode == 2 ? 1.0f : 0.0f;
  s.cfl_params.base_correlation_b = mode == 1 ? 0.0f : 1.0f;
  s.cfl_params.color_factor = 84.0f;
  if (mode == 0) {
    s.epf_channel_scales.reset();
  } else if (mode == 2 && (s.speed_tier == SpeedTier::Slow || s.speed_tier == SpeedTier::ExtraSlow)) {
    s.epf_channel_scales = std::array<float, 3>{5.0f, 5.0f, 2.5f};
  } else {
    s.epf_channel_scales = std::array<float, 3>{5.0f, 5.0f, 5.0f};
  }
  // Drops a set stored earlier for this frame; only the pointer is cleared, nothing is freed here.
  s.frame_quant_set.store(nullptr);
  s.mode_distance = d;
  // Mode 0 leaves the seam weights and spline switches as they are, so a later call with mode 0
  // does not bring back values changed here.
  if (mode == 1 || mode == 2) {
    s.seam_channel_weights = mode == 1 ? std::array<float, 3>{0.125f, 1.0f, 0.255f}
                                       : std::array<float, 3>{1.1f, 1.0f, 0.159f};
    s.spline_strokes_on = false;
    s.spline_dots_on = false;
  }
}

// Fields are listed by hand because the atomics rule out plain assignment and the pool must stay
// behind. A new field has to be added here too, or views keep its default. Matrix sets are copied
// as pointers, so both settings refer to the same sets.
void copy_lossy_settings(const LossySettings& from, LossySettings& to) {
  to.threads = from.threads;
  to.epf_channel_scales = from.epf_channel_scales;
  to.quant_set_base = from.quant_set_base;
  to.quant_set_a = from.quant_set_a;
  to.quant_set_b = from.quant_set_b;
  to.quant_set_ab = from.quant_set_ab;
  to.quant_set_override = from.quant_set_override;
  to.quant_set_low = from.quant_set_low;
  to.quant_flag_a = from.quant_flag_a;
  to.quant_flag_b = from.quant_flag_b;
  to.quant_override = from.quant_override;
  to.quant_low_enable = from.quant_low_enable;
  to.frame_quant_set.store(from.frame_quant_set.load());
  to.xyb_kernel = from.xyb_kernel;
  to.transforms = from.transforms;
  to.opsin_matrices = from.opsin_matrices;
  to.quant_biases = from.quant_biases;
  to.strategy_tuning_a = from.strategy_tuning_a;
  to.strategy_tuning_b = from.strategy_tuning_b;
  to.strategy_tuning_c = from.strategy_tuning_c;
  to.strategy_tuning_d = from.strategy_tuning_d;
  to.judge_weight = from.judge_weight;
  to.log2_scale = from.log2_scale;
  to.quant_tuning = from.quant_tuning;
  to.noise = from.noise;
  to.mode_distance = from.mode_distance;
  to.cfl_params = from.cfl_params;
  to.one = from.one;
  to.alpha_distance = from.alpha_distance;
  to.seam_channel_weights = from.seam_channel_weights;
  to.tuning_level.store(from.tuning_level.load());
  to.tuning_level_second = from.tuning_level_second;
  to.frame_encoder_switch = from.frame_encoder_switch;
  to.squeeze_switch = from.squeeze_switch;
  to.cv_judge_primary = from.cv_judge_primary;
  to.spline_strokes_on = from.spline_strokes_on;
  to.spline_dots_on = from.spline_dots_on;
  to.extra_channel_tools = from.extra_channel_tools;
  to.rate_price_trial = from.rate_price_trial;
  to.lossy_route = from.lossy_route;
  to.group_order = from.group_order;
  to.mode = from.mode;
  to.speed_tier = from.speed_tier;
  to.frame_tool_switches = from.frame_tool_switches;
}

std::unique_ptr<LossySettings> frame_settings_view(const LossySettings& encode, SpeedTier tier, float d) {
  auto view = std::make_unique<LossySettings>();
  copy_lossy_settings(encode, *view);
  // Overrides the copied count, since the view did not receive the workers it describes.
  view->threads = 1;
  view->speed_tier = tier;
  // Needs the copy above for cv_judge_primary. Other tier-dependent fields, such as
  // extra_channel_tools and rate_price_trial, keep the values of the encode.
  const QuantMatrixSets sets = quant_matrix_sets(tier, view->cv_judge_primary, d);
  view->quant_set_base = sets.base;
  view->quant_set_a = sets.a;
  view->quant_set_b = sets.b;
  view->quant_set_ab = sets.ab;
  view->quant_set_override = sets.override_set;
  view->quant_set_low = sets.low;
  set_distance_tuning(*view, d);
  return view;
}

void drop_lossy_settings(std::unique_ptr<LossySettings>& settings) {
  // Empty settings are accepted, so a second call on the same pointer does nothing. The pool is
  // dropped before the object that holds it is released.
  if (!settings) return;
  thread_pool_drop(settings->pool);
  settings.reset();
}

void raise_tuning_level(LossySettings& settings, uint32_t level) {
  uint32_t current = settings.tuning_level.load();
  // A failed exchange reloads current, so the loop retries only while the stored level is still
  // too low. If level is 3 and another thread stores 5 first, the loop ends and 5 stays.
  while (current < level && !settings.tuning_level.compare_exchange_weak(current, level)) {
  }
}

}  // namespace trovex
