#include "splines/dots.h"

#include <algorithm>

#include "adaptive_quant.h"
#include "ac_strategy.h"
#include "check.h"
#include "frame/frame_params.h"
#include "image.h"
#include "kernels.h"
#include "quant_weights.h"
#include "splines/lines.h"
#include "splines/select.h"
#include "splines/writer.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {

namespace {

// The frame's quantiser step of every 8x8 block: the adaptive field's byte
// (computed per 2048 x 2048 tile, as the frame does) times the global step.
std::vector<float> block_quant_field(const Image3& planes, float distance, WorkerScratch& scratch) {
  const FrameParams params = frame_params_from_distance(distance);
  const uint64_t w = planes.xsize(), h = planes.ysize();
  const uint64_t xblocks = (w + 7) / 8, yblocks = (h + 7) / 8;
  constexpr uint64_t TILE_BLOCKS = 2048 / 8;
  std::vector<float> field(xblocks * yblocks, 0.0f);
  const XybView view = xyb_view(planes);
  for (uint64_t by0 = 0; by0 < yblocks; by0 += TILE_BLOCKS) {
    for (uint64_t bx0 = 0; bx0 < xblocks; bx0 += TILE_BLOCKS) {
      const uint64_t bw = std::min(TILE_BLOCKS, xblocks - bx0), bh = std::min(TILE_BLOCKS, yblocks - by0);
      QuantField tile(bw, bh, 1);
      compute_adaptive_quant_field(scratch, view, tile, bx0 * 8, by0 * 8, distance, 1.0f / params.scale);
      for (uint64_t y = 0; y < bh; ++y) {
        for (uint64_t x = 0; x < bw; ++x) {
          field[(by0 + y) * xblocks + bx0 + x] = static_cast<float>(tile.at(x, y)) * params.scale;
        }
      }
    }
  }
  return field;
}

// The matrix set whose 8x8 table prices residual blocks: the custom tables
// when the frame quantises with them (the tier has them, the content
// analysis switched them on and not the alternate set, and the distance has
// a set of them); else the preset of the distance band (its own preset from
// 4.3 up to 8, else the set picked by distance).
const QuantMatrixSet& pricing_matrix_set(const LossySettings& settings, const SplineSearchOptions& o,
                                         SpeedTier tier, float distance) {
  if (speed_profile_flag(tier, SpeedFlag::CustomQuantMatrices) && o.custom_matrices && !o.alternate_matrices &&
      settings.quant_set_low != nullptr) {
    return *settings.quant_set_low;
  }
  if (distance >= 4.3f && distance < 8.0f) return *catalogue_set(CatalogueSet::J, 0);
  return *pick_quant_matrix_set(false, 0, distance);
}

// Residual blocks priced as the frame quantises an 8x8 DCT: its matrices
// (pricing_matrix_set) and B matrix scale level, the settings' biases, the
// channel weights of the frame's block-shape search (B counts 0.28) and the
// quantiser's block estimate.
SplinePricingContext frame_pricing_context(const QuantMatrixSet& matrices, uint32_t b_qm_scale, float distance,
                                           const std::array<std::array<float, 2>, 3>& quant_biases) {
  std::vector<float> weights;
  for (uint32_t c = 0; c < 3; ++c) {
    const std::span<const float> row = strategy_weight_row(&matrices, 0, c);
    weights.insert(weights.end(), row.begin(), row.end());
  }
  SplinePricingContext pricing = spline_pricing_context_new(weights, b_qm_scale, distance);
  pricing.quant_biases = quant_biases;
  pricing.distortion_weights = STRATEGY_CHANNEL_WEIGHTS;
  pricing.estimate = [](const float* coefficients, const float* inverse_weights, float bias, float bias_numerator,
                        float block_scale, float channel_factor, float d, uint32_t channel) {
    const ChannelRate r = estimate_block_rate(coefficients, 64, std::span<const float>(inverse_weights, 64), bias,
                                              bias_numerator, block_scale, channel_factor, d, channel, 1, 1);
    return BlockRateEstimate{r.squared_error, r.bits};
  };
  return pricing;
}

// One byte per 8x8 cell, 1 where a patch of `entries` covers part of it: a
// spline must not change what a patch draws.
std::vector<uint8_t> patch_cell_mask(const std::vector<PatchEntry>& entries, uint64_t width, uint64_t height) {
  if (entries.empty()) return {};
  const uint64_t xcells = (width + 7) / 8, ycells = (height + 7) / 8;
  std::vector<uint8_t> mask(xcells * ycells, 0);
  for (const PatchEntry& e : entries) {
    for (const PatchPosition& p : e.positions) {
      if (p.x >= width || p.y >= height) continue;
      const uint64_t x1 = std::min(xcells, (std::min(width, p.x + e.width) + 7) / 8);
      const uint64_t y1 = std::min(ycells, (std::min(height, p.y + e.height) + 7) / 8);
      for (uint64_t cy = p.y / 8; cy < y1; ++cy) std::fill(&mask[cy * xcells + p.x / 8], &mask[cy * xcells + x1], 1);
    }
  }
  return mask;
}

}  // namespace

SplinePricingContext frame_spline_pricing(const LossySettings& settings, const SplineSearchOptions& options,
                                          SpeedTier tier, float distance) {
  return frame_pricing_context(pricing_matrix_set(settings, options, tier, distance), options.b_qm_scale, distance,
                               settings.quant_biases);
}

FrameSplineSearch::~FrameSplineSearch() { drop_lossy_settings(settings); }

FrameSplineSearch search_frame_splines(FrameVariantState& state, float distance, SpeedTier tier,
                                       WorkerScratch& scratch, bool dots_allowed) {
  FrameSplineSearch search;
  const SplineSearchOptions& o = state.spline_search;
  std::optional<SplineSet> fixed;
  if (state.controls != nullptr) fixed = state.controls->splines;
  const bool gated = o.decoding_speed == DecodingSpeed::Slow && speed_profile_flag(tier, SpeedFlag::SplineDetection);
  if (!fixed.has_value() && !(gated && (o.strokes || o.dots))) return search;

  // The search reads the encode's settings through the frame's view of them
  // (its tier and distance), with a pool of its own; the spline switches
  // are those the encode's colour mode leaves on and the frame's tier has.
  const uint64_t w = state.image.width, h = state.image.height;
  const float d = std::max(distance, 0.05f);
  const bool strokes = gated && o.strokes, dots = gated && o.dots;
  TROVEX_CHECK(state.lossy != nullptr, "the spline search reads the encode's lossy settings");
  const LossySettings& encode = *state.lossy;
  search.settings = frame_settings_view(encode, tier, d);
  // An encode on a share of another pool's workers searches on them too.
  const uint64_t pool_size = lossy_pool_size(tier, o.threads, w * h);
  search.settings->pool = encode.pool.is_share() ? thread_pool_share(encode.pool, pool_size)
                                                 : thread_pool_new(pool_size, make_full_worker_scratch);
  search.settings->threads = search.settings->pool.thread_count();
  search.settings->spline_strokes_on = strokes && encode.spline_strokes_on;
  search.settings->spline_dots_on = dots && encode.spline_dots_on;
  if (fixed.has_value()) {
    if (!dots_allowed) std::erase_if(fixed->splines, [](const QuantizedSpline& s) { return s.control_points.size() == 1; });
    if (!fixed->splines.empty()) state.splines = std::move(fixed);
    return search;
  }
  LossySettings& settings = *search.settings;
  if (!settings.spline_strokes_on && !(settings.spline_dots_on && dots_allowed)) return search;

  Image3 planes = image_of(state.image);
  const std::vector<float> field = block_quant_field(planes, distance, scratch);
  const SplinePricingContext pricing = frame_spline_pricing(settings, o, tier, distance);
  SplineDetectionInputs in;
  in.workers = {&settings.pool, settings.threads, &scratch};
  in.kernels = &kernels();
  in.pricing = &pricing;
  in.block_field = field;
  const std::vector<uint8_t> mask = patch_cell_mask(state.patch_entries, w, h);
  in.patch_mask = mask;
  in.distance = distance;
  in.lines = settings.spline_strokes_on;
  in.dots = settings.spline_dots_on && dots_allowed;
  in.settings = in.dots ? &settings : nullptr;
  std::optional<SplineSet> found = detect_and_select_splines(in, planes);
  // The frame codes its planes minus the splines it carries; those past
  // the budgets a decoder holds a frame's splines to stay in the planes.
  if (found.has_value()) keep_splines_within_frame_budgets(kernels(), found->splines, w, h);
  if (found.has_value() && !found->splines.empty()) state.splines = std::move(found);
  return search;
}

}  // namespace trovex
