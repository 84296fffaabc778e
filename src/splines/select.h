// Pricing of spline candidates: what the bits of a spline cost. A spline is
// kept only where the residual cost it removes exceeds RATE_LAMBDA times its
// estimated bits. Curves are priced through an adaptive token-frequency
// model of the splines section; dots by their position and by how often the
// same dot appearance repeats among the kept dots.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "splines/dot_template.h"
#include "splines/splines.h"

namespace trovex {

// Cost units per estimated bit.
inline constexpr float RATE_LAMBDA = 0.0808671713f;

// The weight of a curve's bits at distance d: 2 up to d = 4, falling
// linearly to 1 at d = 8.
float bit_weight(float distance);

// What residual 8x8 blocks are priced with: the inverse quantisation
// weights of the 8x8 transform (64 per channel X, Y, B), the per-channel
// multipliers of a block's quantisation scale and the distance.
struct SplinePricingContext {
  std::array<std::array<float, 64>, 3> inverse_weights{};
  std::array<float, 3> channel_factors{1.0f, 1.0f, 1.0f};
  float distance = 1.0f;
};

// `dct8_weights` is the 8x8 table of the frame's quantisation matrix set
// (at least 192 and fewer than 256 entries: X, Y, B); the strategy level is
// clamped to 2..7 and sets the B factor 1.25^(level - 2).
SplinePricingContext spline_pricing_context_new(std::span<const float> dct8_weights, uint32_t strategy_level,
                                                float distance);

// Token frequencies of the six contexts of the splines section.
struct SplineRateModel {
  std::array<std::unordered_map<uint32_t, float>, 6> context_counts;
  std::array<float, 6> context_totals{};
};

// An empty model with the prior: coefficient 0 heavy, small coefficients,
// small point differences and small point counts each weighted `prior_weight`.
SplineRateModel spline_rate_model_new(float prior_weight);

void spline_rate_model_add(SplineRateModel& model, uint32_t context, uint32_t value, float weight);

// Estimated bits of one spline's tokens plus a fixed 20 per spline.
float spline_token_bits(const SplineRateModel& model, const QuantizedSpline& spline);

using DotTemplateMap = std::map<DotKey, std::shared_ptr<const DotTemplate>>;

// How often each dot appearance was kept, and the kept dots per sigma sign
// (index 0: sigma coefficient 0 >= 0, index 1: negative).
struct DotRepeatStats {
  std::map<DotKey, uint64_t> repeat_counts;
  std::array<uint64_t, 2> group_counts{};
};

// What the bit cost of a candidate reads besides the rate model.
struct SplineBitCostContext {
  const std::optional<DotRepeatStats>* dot_repeats = nullptr;
  const DotTemplateMap* dot_templates = nullptr;
  const std::array<float, 2>* dot_start_bits = nullptr;
  const float* bit_weight = nullptr;
};

// Bits of one candidate variant: a curve through the model, scaled by the
// candidate's bit factor and the bit weight; a dot by its position and the
// repeats of its appearance.
float spline_bit_cost(const SplineBitCostContext& context, const SplineRateModel& model,
                      const QuantizedSpline& spline, float bit_factor);

// spline_bit_cost of kept[start .. end), each with the bit factor of the
// candidate its index names.
std::vector<float> spline_bit_costs(std::span<const QuantizedSpline> kept, std::span<const uint64_t> candidate_indices,
                                    uint64_t start, uint64_t end, const SplineBitCostContext& context,
                                    const SplineRateModel& model, std::span<const SplineCandidate> candidates);

// Bits of a dot's start position in each sigma-sign group, 8..20.
std::array<float, 2> dot_start_bits_for(uint64_t width, uint64_t height, std::span<const SplineCandidate> candidates);

// Replaces `stats` with the repeat statistics of the kept dots, or leaves
// it as it was when no kept spline is a dot.
void build_dot_repeat_stats(std::span<const QuantizedSpline> kept, const DotTemplateMap& dot_templates,
                            std::optional<DotRepeatStats>& stats);

// A model with a tenth of the prior, trained on the tokens of the kept curves.
SplineRateModel retrain_rate_model(std::span<const QuantizedSpline> kept);

}  // namespace trovex
