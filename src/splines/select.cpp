#include "splines/select.h"

#include <algorithm>
#include <cmath>

#include "check.h"
#include "path_order.h"
#include "splines/writer.h"

namespace trovex {

float bit_weight(float distance) { return 2.0f - std::min(1.0f, std::max(0.0f, (distance - 4.0f) * 0.25f)); }

SplinePricingContext spline_pricing_context_new(std::span<const float> dct8_weights, uint32_t strategy_level,
                                                float distance) {
  TROVEX_CHECK(dct8_weights.size() >= 192 && dct8_weights.size() < 256,
               "the 8x8 weight table holds 64 entries for each of X, Y and B");
  SplinePricingContext c;
  for (int ch = 0; ch < 3; ++ch) std::copy_n(dct8_weights.begin() + 64 * ch, 64, c.inverse_weights[ch].begin());
  const uint32_t level = std::clamp<uint32_t>(strategy_level, 2, 7);
  float b = 1.0f;
  for (uint32_t i = 2; i < level; ++i) b *= 1.25f;
  c.channel_factors = {1.0f, 1.0f, b};
  c.distance = distance;
  return c;
}

SplineRateModel spline_rate_model_new(float prior_weight) {
  SplineRateModel m;
  spline_rate_model_add(m, kSplineCoefficientContext, 0, 60.0f * prior_weight);
  for (uint32_t v = 1; v <= 23; ++v) spline_rate_model_add(m, kSplineCoefficientContext, v, prior_weight);
  for (uint32_t v = 0; v <= 31; ++v) spline_rate_model_add(m, kSplineDeltaContext, v, prior_weight);
  for (uint32_t v = 0; v <= 23; ++v) spline_rate_model_add(m, kSplineNumPointsContext, v, prior_weight);
  return m;
}

void spline_rate_model_add(SplineRateModel& model, uint32_t context, uint32_t value, float weight) {
  TROVEX_CHECK(context < 6, "the splines section has six contexts");
  uint32_t extra = 0;
  model.context_counts[context][path_value_token(value, &extra)] += weight;
  model.context_totals[context] += weight;
}

float spline_token_bits(const SplineRateModel& model, const QuantizedSpline& spline) {
  float sum = 0.0f;
  for (const Token& t : spline_tokens(spline)) {
    uint32_t raw = 0;
    const uint32_t token = path_value_token(t.value, &raw);
    const auto& counts = model.context_counts[t.context];
    const auto it = counts.find(token);
    const float numerator = it != counts.end() ? it->second + 0.3f : 0.3f;
    const float denominator =
        static_cast<float>(counts.size() + 1) * 0.3f + model.context_totals[t.context];
    sum += static_cast<float>(raw) - fast_log2(numerator / denominator);
  }
  return sum + 20.0f;
}

namespace {

DotKey dot_key_of(const QuantizedSpline& s) {
  return {s.sigma_dct[0], s.color_dct[1][0], s.color_dct[0][0], s.color_dct[2][0]};
}

size_t sigma_group(const QuantizedSpline& s) { return s.sigma_dct[0] < 0 ? 1 : 0; }

}  // namespace

float spline_bit_cost(const SplineBitCostContext& context, const SplineRateModel& model,
                      const QuantizedSpline& spline, float bit_factor) {
  TROVEX_CHECK(!spline.control_points.empty(), "a spline has at least one control point");
  if (spline.control_points.size() > 1) {
    return spline_token_bits(model, spline) * (bit_factor * *context.bit_weight);
  }
  const size_t g = sigma_group(spline);
  const float start = (*context.dot_start_bits)[g];
  const std::optional<DotRepeatStats>& stats = *context.dot_repeats;
  if (!stats.has_value()) return 12.0f + start;
  const auto t = context.dot_templates->find(dot_key_of(spline));
  TROVEX_CHECK(t != context.dot_templates->end(), "every priced dot has been rendered");
  const auto r = stats->repeat_counts.find(t->second->key);
  const float u = r != stats->repeat_counts.end() ? static_cast<float>(std::max<uint64_t>(r->second, 1)) : 1.0f;
  const float n = static_cast<float>(std::max<uint64_t>(stats->group_counts[g], 1));
  return (300.0f / u + fast_log2(n / u)) + start;
}

std::vector<float> spline_bit_costs(std::span<const QuantizedSpline> kept, std::span<const uint64_t> candidate_indices,
                                    uint64_t start, uint64_t end, const SplineBitCostContext& context,
                                    const SplineRateModel& model, std::span<const SplineCandidate> candidates) {
  TROVEX_CHECK(start <= end && end <= kept.size() && end <= candidate_indices.size(), "a range of kept splines");
  std::vector<float> out;
  out.reserve(end - start);
  for (uint64_t i = start; i < end; ++i) {
    TROVEX_CHECK(candidate_indices[i] < candidates.size(), "a kept spline names one of the candidates");
    out.push_back(spline_bit_cost(context, model, kept[i], candidates[candidate_indices[i]].bit_factor));
  }
  return out;
}

std::array<float, 2> dot_start_bits_for(uint64_t width, uint64_t height, std::span<const SplineCandidate> candidates) {
  std::array<uint64_t, 2> counts{};
  for (const SplineCandidate& c : candidates) {
    if (c.kind != 1) continue;
    TROVEX_CHECK(!c.variants.empty(), "a dot candidate has variants");
    ++counts[sigma_group(c.variants[0])];
  }
  std::array<float, 2> bits{};
  for (size_t g = 0; g < 2; ++g) {
    const float area = static_cast<float>(width * height);
    const float l = fast_log2(area / static_cast<float>(std::max<uint64_t>(counts[g], 1)));
    const float s = std::max(4.0f, l);
    bits[g] = s > 16.0f ? 20.0f : s + 4.0f;
  }
  return bits;
}

void build_dot_repeat_stats(std::span<const QuantizedSpline> kept, const DotTemplateMap& dot_templates,
                            std::optional<DotRepeatStats>& stats) {
  DotRepeatStats fresh;
  for (const QuantizedSpline& s : kept) {
    if (s.control_points.size() != 1) continue;
    const auto t = dot_templates.find(dot_key_of(s));
    TROVEX_CHECK(t != dot_templates.end(), "every kept dot has been rendered");
    ++fresh.repeat_counts[t->second->key];
    ++fresh.group_counts[sigma_group(s)];
  }
  if (fresh.group_counts[0] + fresh.group_counts[1] == 0) return;
  stats = std::move(fresh);
}

SplineRateModel retrain_rate_model(std::span<const QuantizedSpline> kept) {
  SplineRateModel m = spline_rate_model_new(0.1f);
  for (const QuantizedSpline& s : kept) {
    if (s.control_points.size() <= 1) continue;
    for (const Token& t : spline_tokens(s)) spline_rate_model_add(m, t.context, t.value, 1.0f);
  }
  return m;
}

}  // namespace trovex
