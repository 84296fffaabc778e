#include "splines/select.h"

#include <algorithm>
#include <cmath>

#include "check.h"
#include "kernels.h"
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
  c.forward_dct = kernels().forward_dct_8x8;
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

// ---------------------------------------------------------------------------
// Residual region cost

namespace {

uint64_t blocks_per_row(const Image3& image) {
  TROVEX_CHECK(image.xsize() > 0, "the image has at least one column");
  return (image.xsize() + 7) / 8;
}

// Block (bx, by) of the image into the region block, with the last visible
// column and row repeated.
void gather_block(const Image3& image, uint64_t block, RegionBlock& out) {
  const uint64_t per_row = blocks_per_row(image), w = image.xsize(), h = image.ysize();
  const uint64_t bx = block % per_row, by = block / per_row;
  TROVEX_CHECK(by * 8 < h, "a gathered block lies inside the image");
  const uint64_t visible_w = std::min<uint64_t>(8, w - bx * 8);
  std::array<float, 64>* planes[3] = {&out.x, &out.y, &out.b};
  for (int c = 0; c < 3; ++c) {
    const float* src = image.plane(c).f32();
    for (uint64_t i = 0; i < 8; ++i) {
      const uint64_t row = std::min(by * 8 + i, h - 1);
      for (uint64_t j = 0; j < 8; ++j) (*planes[c])[i * 8 + j] = src[row * w + bx * 8 + std::min(j, visible_w - 1)];
    }
  }
  out.block = block;
}

BlockRateEstimate block_cost_of(const SplinePricingContext& context, const std::array<const float*, 3>& samples,
                                float block_scale) {
  TROVEX_CHECK(context.forward_dct != nullptr && static_cast<bool>(context.estimate),
               "the pricing context has its transform and its block estimate");
  BlockRateEstimate total;
  for (uint32_t c = 0; c < 3; ++c) {
    const BlockView view{samples[c], 64, 8};
    float coefficients[64];
    context.forward_dct(&view, coefficients);
    const BlockRateEstimate e =
        context.estimate(coefficients, context.inverse_weights[c].data(), context.quant_biases[c][0],
                         context.quant_biases[c][1], block_scale, context.channel_factors[c], context.distance, c);
    total.distortion += e.distortion * context.distortion_weights[c];
    total.bits += e.bits;
  }
  return total;
}

}  // namespace

std::vector<RegionBlock> gather_region_blocks(const Image3& image, std::span<const SplineBlockIndex* const> indices) {
  std::vector<uint64_t> blocks;
  for (const SplineBlockIndex* index : indices) {
    for (const SplineBlockIndex::Block& b : index->blocks) blocks.push_back(b.block);
  }
  if (indices.size() > 1) {
    std::sort(blocks.begin(), blocks.end());
    blocks.erase(std::unique(blocks.begin(), blocks.end()), blocks.end());
  }
  std::vector<RegionBlock> region(blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) gather_block(image, blocks[i], region[i]);
  return region;
}

void store_region_blocks(std::span<const RegionBlock> region, Image3& image) {
  const uint64_t per_row = blocks_per_row(image), w = image.xsize(), h = image.ysize();
  for (const RegionBlock& r : region) {
    const uint64_t bx = r.block % per_row, by = r.block / per_row;
    TROVEX_CHECK(by * 8 < h, "a stored block lies inside the image");
    const std::array<float, 64>* planes[3] = {&r.x, &r.y, &r.b};
    for (int c = 0; c < 3; ++c) {
      float* dst = image.plane(c).f32();
      for (uint64_t y = by * 8; y < std::min(by * 8 + 8, h); ++y) {
        for (uint64_t x = bx * 8; x < std::min(bx * 8 + 8, w); ++x) dst[y * w + x] = (*planes[c])[(y - by * 8) * 8 + x - bx * 8];
      }
    }
  }
}

BlockRateEstimate residual_block_dct_cost(const SplinePricingContext& context, const Image3& image, uint64_t bx,
                                          uint64_t by, float block_scale) {
  const uint64_t w = image.xsize(), h = image.ysize();
  if (bx * 8 + 8 <= w && by * 8 + 8 <= h) {
    const uint64_t at = by * 8 * w + bx * 8;
    // The transform reads 8 rows of 8 at the image's stride.
    std::array<std::array<float, 64>, 3> copy;
    for (int c = 0; c < 3; ++c) {
      for (uint64_t i = 0; i < 8; ++i) std::copy_n(image.plane(c).f32() + at + i * w, 8, copy[c].data() + i * 8);
    }
    return block_cost_of(context, {copy[0].data(), copy[1].data(), copy[2].data()}, block_scale);
  }
  RegionBlock scratch;
  gather_block(image, by * blocks_per_row(image) + bx, scratch);
  return block_cost_of(context, {scratch.x.data(), scratch.y.data(), scratch.b.data()}, block_scale);
}

RegionDelta region_cost_delta(std::span<RegionBlock> region, const SplinePricingContext& context, const Image3& image,
                              std::span<const float> block_field, std::span<const BlockCostCell> cache,
                              std::span<const uint8_t> patch_mask) {
  RegionDelta result;
  if (region.empty()) return result;
  const uint64_t per_row = blocks_per_row(image), w = image.xsize(), h = image.ysize();
  const float tolerance[3] = {1e-6f, 1e-5f, 1e-5f};  // X, Y, B
  for (RegionBlock& r : region) {
    const uint64_t bx = r.block % per_row, by = r.block / per_row;
    const uint64_t vw = std::min<uint64_t>(8, w - bx * 8), vh = std::min<uint64_t>(8, h - by * 8);
    std::array<float, 64>* planes[3] = {&r.x, &r.y, &r.b};
    bool changed = false;
    for (int c = 0; c < 3 && !changed; ++c) {
      const float* src = image.plane(c).f32();
      for (uint64_t i = 0; i < vh && !changed; ++i) {
        for (uint64_t j = 0; j < vw; ++j) {
          if (std::fabs((*planes[c])[i * 8 + j] - src[(by * 8 + i) * w + bx * 8 + j]) > tolerance[c]) {
            changed = true;
            break;
          }
        }
      }
    }
    if (!changed) continue;
    if (!patch_mask.empty() && r.block < patch_mask.size() && patch_mask[r.block] != 0) {
      result.accepted = false;
      return result;
    }
    for (int c = 0; c < 3; ++c) {
      std::array<float, 64>& p = *planes[c];
      for (uint64_t i = 0; i < vh; ++i) {
        for (uint64_t j = vw; j < 8; ++j) p[i * 8 + j] = p[i * 8 + vw - 1];
      }
      for (uint64_t i = vh; i < 8; ++i) std::copy_n(p.data() + (vh - 1) * 8, 8, p.data() + i * 8);
    }
    TROVEX_CHECK(r.block < block_field.size(), "every block has its quantisation scale");
    const float scale = block_field[r.block];
    BlockRateEstimate old_cost;
    if (r.block < cache.size() && (cache[r.block].valid & 1) != 0) {
      old_cost = {cache[r.block].distortion, cache[r.block].bits};
    } else {
      old_cost = residual_block_dct_cost(context, image, bx, by, scale);
    }
    const BlockRateEstimate new_cost = block_cost_of(context, {r.x.data(), r.y.data(), r.b.data()}, scale);
    result.delta += (new_cost.distortion - old_cost.distortion) + RATE_LAMBDA * (new_cost.bits - old_cost.bits);
  }
  return result;
}

std::optional<CandidateEvaluation> evaluate_spline_candidate(const SplinePricingContext& context,
                                                             std::span<const float> block_field,
                                                             std::span<const uint8_t> patch_mask,
                                                             const SplineBlockIndex& index, const Image3& image,
                                                             std::span<const BlockCostCell> cache,
                                                             float lower_bound_bits, bool quick) {
  if (!index.rendered.bounding_box.has_value()) return std::nullopt;
  if (quick) {
    bool all_valid = true;
    float s = 0.0f;
    for (const SplineBlockIndex::Block& b : index.blocks) {
      if (b.block >= cache.size() || (cache[b.block].valid & 1) == 0) {
        all_valid = false;
        break;
      }
      s += cache[b.block].distortion + RATE_LAMBDA * cache[b.block].bits;
    }
    if (all_valid) {
      const float bound = (1.0f + s) * 0.001f + s;
      if (lower_bound_bits * RATE_LAMBDA > bound) return CandidateEvaluation{{}, -bound};
    }
  }
  const SplineBlockIndex* one = &index;
  CandidateEvaluation e;
  e.region = gather_region_blocks(image, std::span<const SplineBlockIndex* const>(&one, 1));
  draw_spline_into_region(e.region, index, -1.0f);
  const RegionDelta d = region_cost_delta(e.region, context, image, block_field, cache, patch_mask);
  if (!d.accepted) return std::nullopt;
  e.delta = d.delta;
  return e;
}

VariantChoice choose_best_piece(const SplineBitCostContext& bits, const SplineRateModel& model,
                                const SplineCandidate& candidate, std::span<const SplineBlockIndex> indices,
                                std::vector<std::optional<CandidateEvaluation>> evaluations) {
  TROVEX_CHECK(indices.size() == candidate.variants.size() && evaluations.size() == candidate.variants.size(),
               "one index and one evaluation per variant");
  VariantChoice choice;
  choice.trials.resize(candidate.variants.size());
  std::optional<size_t> best;
  float best_total = 0.0f;
  for (size_t i = 0; i < candidate.variants.size(); ++i) {
    if (!evaluations[i].has_value()) continue;
    TROVEX_CHECK(indices[i].rendered.bounding_box.has_value(), "an evaluated variant draws something");
    choice.trials[i] = {true, evaluations[i]->delta, *indices[i].rendered.bounding_box};
    const float total =
        evaluations[i]->delta + RATE_LAMBDA * spline_bit_cost(bits, model, candidate.variants[i], candidate.bit_factor);
    if (!best.has_value() || total < best_total) {
      best = i;
      best_total = total;
    }
  }
  if (best.has_value() && best_total < 0.0f) {
    choice.chosen = VariantChoice::Chosen{*best, choice.trials[*best].bounding_box, std::move(evaluations[*best]->region)};
  }
  return choice;
}

}  // namespace trovex
