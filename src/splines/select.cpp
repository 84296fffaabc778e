/*
 * Decides which spline candidates are worth coding by weighing the drop in estimated block cost of
 * the residual against the bits a spline takes. Candidates are rendered once and walked twice in
 * the same order: the first walk uses prior bit prices, its picks train the rate model, and the
 * second decides with the trained prices, reusing results where the residual is unchanged. Further
 * passes swap, shorten or adjust the kept splines. The residual, its cached block costs and the
 * kept list must stay in step, so storing a region calls for clearing its cache cells.
 */
#include "splines/select.h"

#include <algorithm>
#include <cmath>

#include "check.h"
#include "kernels.h"
#include "path_order.h"
#include "splines/dot_frame.h"
#include "splines/geometry.h"
#include "splines/writer.h"

namespace trovex {

// The weight is 2 up to distance 4, falls in a straight line and stays at 1 from distance 8;
// distance 6 gives 2 - 0.5 = 1.5.
float bit_weight(float distance) { return 2.0f - std::min(1.0f, std::max(0.0f, (distance - 4.0f) * 0.25f)); }

// Splits the weight table into three runs of 64 and derives the factor of the third channel from
// the level, held within 2 .. 7: level 2 gives 1 and level 4 gives 1.25 * 1.25 = 1.5625. This
// function does not assign `estimate`, which block_cost_of requires, so that has to be in place
// before any block is priced.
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

// Seeds three contexts with made-up counts so that the first prices are finite and favour a zero
// coefficient 60 to 1 over the other seeded values. The seed weight sets how hard the prior is to
// outvote: select_splines starts with 1, and retraining uses 0.1 so that counted tokens dominate.
SplineRateModel spline_rate_model_new(float prior_weight) {
  SplineRateModel m;
  spline_rate_model_add(m, kSplineCoefficientContext, 0, 60.0f * prior_weight);
  for (uint32_t v = 1; v <= 23; ++v) spline_rate_model_add(m, kSplineCoefficientContext, v, prior_weight);
  for (uint32_t v = 0; v <= 31; ++v) spline_rate_model_add(m, kSplineDeltaContext, v, prior_weight);
  for (uint32_t v = 0; v <= 23; ++v) spline_rate_model_add(m, kSplineNumPointsContext, v, prior_weight);
  return m;
}

// Weights are kept per token, not per value, so values that share a token add up. The total must
// grow by the same weight as the count, as spline_token_bits divides one by the other.
void spline_rate_model_add(SplineRateModel& model, uint32_t context, uint32_t value, float weight) {
  TROVEX_CHECK(context < 6, "the splines section has six contexts");
  uint32_t extra = 0;
  model.context_counts[context][path_value_token(value, &extra)] += weight;
  model.context_totals[context] += weight;
}

// Adds up the raw bits of each token and -log2 of its share in its context, then a flat 20 bits
// per spline. The flat part cancels wherever two splines are compared, as in the refit and final
// passes, but counts when a spline is weighed against having none.
float spline_token_bits(const SplineRateModel& model, const QuantizedSpline& spline) {
  float sum = 0.0f;
  for (const Token& t : spline_tokens(spline)) {
    uint32_t raw = 0;
    const uint32_t token = path_value_token(t.value, &raw);
    const auto& counts = model.context_counts[t.context];
    const auto it = counts.find(token);
    const float numerator = it != counts.end() ? it->second + 0.3f : 0.3f;
    // Every known token, and one extra slot for unknown ones, is padded by 0.3, so an unseen token
    // stays finite. With 10 known tokens totalling 90, a token counted 10 times costs log2(93.3 /
    // 10.3), about 3.2 bits. A context without counts gives 0.3 / 0.3, so its tokens cost their
    // raw bits alone.
    const float denominator =
        static_cast<float>(counts.size() + 1) * 0.3f + model.context_totals[t.context];
    sum += static_cast<float>(raw) - fast_log2(numerator / denominator);
  }
  return sum + 20.0f;
}

namespace {

// The field order must match SelectionRun::key_of, which builds the template map; a different
// order would miss the entry and fail the check at the lookup.
DotKey dot_key_of(const QuantizedSpline& s) {
  return {s.sigma_dct[0], s.color_dct[1][0], s.color_dct[0][0], s.color_dct[2][0]};
}

size_t sigma_group(const QuantizedSpline& s) { return s.sigma_dct[0] < 0 ? 1 : 0; }

}  // namespace

// A curve pays for its tokens, scaled by the candidate's factor and the distance weight. A dot
// ignores both factors and pays for its position plus its template. Before repeat statistics exist
// the template part is a flat 12 bits; afterwards it depends on how often the template was kept.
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
  // Repeats are looked up by the template's own key, the one build_dot_repeat_stats counts under,
  // and not by the key built from the spline.
  const auto r = stats->repeat_counts.find(t->second->key);
  const float u = r != stats->repeat_counts.end() ? static_cast<float>(std::max<uint64_t>(r->second, 1)) : 1.0f;
  const float n = static_cast<float>(std::max<uint64_t>(stats->group_counts[g], 1));
  // The 300 bits for a template are shared among its u uses, and log2(n / u) pays for naming it
  // among the n dots of its group. With n = 1000, a template used 10 times costs 30 + 6.6 bits per
  // dot, while one used once costs 300 + 10.
  return (300.0f / u + fast_log2(n / u)) + start;
}

// `kept` and `candidate_indices` run in parallel, and the index serves to fetch the candidate's
// bit factor. Splines added by the neighbour pass carry UINT64_MAX as their index and would fail
// the check, so the costs have to be taken before that pass.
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

// Estimates the position cost of a dot as log2 of the pixels per dot, separately for the two sigma
// groups. On 1024 x 1024 pixels with 1024 dots that is log2(1024) = 10, plus 4, so 14 bits. The
// result stays within 8 .. 20, and an empty group counts as one dot to avoid dividing by zero.
std::array<float, 2> dot_start_bits_for(uint64_t width, uint64_t height, std::span<const SplineCandidate> candidates) {
  std::array<uint64_t, 2> counts{};
  for (const SplineCandidate& c : candidates) {
    if (c.kind != 1) continue;
    TROVEX_CHECK(!c.variants.empty(), "a dot candidate has variants");
    // The first variant decides the group for the whole candidate.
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

// Counts how often each template is kept and how many dots fall into each sigma group. Without a
// kept dot `stats` is left as it was, so an empty one stays empty and spline_bit_cost goes on
// charging the flat price.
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

// Relearns token prices from the kept curves on top of a weak prior. One-point splines are skipped
// because spline_bit_cost does not price them with this model, and their tokens would skew the
// counts.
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

// Rounds up, so 65 columns make 9 blocks. A width of zero has to be refused because callers divide
// by the result.
uint64_t blocks_per_row(const Image3& image) {
  TROVEX_CHECK(image.xsize() > 0, "the image has at least one column");
  return (image.xsize() + 7) / 8;
}

// Block (bx, by) of the image into the region block, with the last visible
// column and row repeated.
void gather_block(const Image3& image, uint64_t block, RegionBlock& out) {
  // In an image 13 columns wide, block column 1 has 5 visible columns, and its columns 5 .. 7
  // repeat image column 12. Repeating the edge avoids a false step that the transform would turn
  // into extra coefficients.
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

// Transforms the three channels of a tightly packed block and prices them with one scale for the
// block. Distortion is weighted per channel before it is summed, whereas bits are added as they
// are, so the two must stay separate until the caller applies RATE_LAMBDA.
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

// Collects the blocks of the given renders in ascending order without repeats, as
// draw_spline_into_region needs. One index already has that form, which is why sorting is left to
// the case of several. Two renders sharing a block must share its copy, or the later store would
// overwrite the first spline's change.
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

// Writes back the pixels inside the image alone; the repeated columns and rows of an edge block
// have no place in the planes and are dropped.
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

// Prices a block as it now stands in the image. Inner blocks are copied directly, edge blocks go
// through gather_block and get the same padding that region_cost_delta gives the changed copy, so
// that old and new cost can be compared.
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

// Prices the region as a replacement for the same blocks of `image`: the sum of the change in
// distortion plus RATE_LAMBDA times the change in bits, negative when the region is cheaper. Valid
// cache cells stand in for the old cost, so they must describe `image` as it is now. An empty
// region costs nothing. The function also rewrites the padding of changed edge blocks in `region`.
RegionDelta region_cost_delta(std::span<RegionBlock> region, const SplinePricingContext& context, const Image3& image,
                              std::span<const float> block_field, std::span<const BlockCostCell> cache,
                              std::span<const uint8_t> patch_mask) {
  RegionDelta result;
  if (region.empty()) return result;
  const uint64_t per_row = blocks_per_row(image), w = image.xsize(), h = image.ysize();
  // Differences up to these limits count as no change, so rounding from drawing a spline in and
  // out again neither costs a transform nor trips the patch mask.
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
      // One changed block under a patch rejects the whole region. The delta is then partial, so
      // callers must look at `accepted` first.
      result.accepted = false;
      return result;
    }
    // The padding was copied before the spline was drawn and is rebuilt from the drawn pixels.
    // Columns go first, so that the last visible row is complete by the time it is copied
    // downwards.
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

// Prices taking one rendered spline out of the image: gather its blocks, draw it with scale -1,
// compare. The image itself is not touched; the returned region holds the new samples, ready for
// store_region_blocks if the caller keeps the spline. Nothing is returned for a spline that draws
// nothing or changes a protected block.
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
      // The blocks cannot save more than they cost now, as long as no new cost is negative. The
      // bound adds 0.1 percent and 0.001 for rounding: a current cost of 10 gives 10.011. If the
      // least possible bits already cost more, the transforms are skipped and the answer carries
      // no region, so its total stays above zero in choose_best_piece.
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

// Totals block change and bit cost for each evaluated variant and picks the lowest; on a tie the
// earlier variant stays. A choice is made only when the total is below zero, meaning the spline
// saves more than it costs. The trials are filled in even without a choice, because phase 2 reuses
// their deltas and boxes.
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
    // The region is moved out of the evaluation, so the caller can store it without drawing the
    // spline again.
    choice.chosen = VariantChoice::Chosen{*best, choice.trials[*best].bounding_box, std::move(evaluations[*best]->region)};
  }
  return choice;
}

// ---------------------------------------------------------------------------
// Passes over the kept splines

namespace {

using FPointXY = std::array<float, 2>;

// The blocks of an inclusive pixel box.
template <class F>
void for_box_blocks(const PixelBox& b, uint64_t per_row, F&& f) {
  // Both ends are inclusive: pixels 6 .. 17 touch block columns 0, 1 and 2.
  for (uint64_t by = b.y_min / 8; by <= b.y_max / 8; ++by) {
    for (uint64_t bx = b.x_min / 8; bx <= b.x_max / 8; ++bx) f(by * per_row + bx);
  }
}

SplineBlockIndex index_of(const QuantizedSpline& s, const Image3& image) {
  return build_spline_block_index(render_spline(kernels(), s, image.xsize(), image.ysize()));
}

// Prices the blocks of a render whose cells are not valid and leaves valid ones alone. It cannot
// notice a changed residual by itself, so whoever stores a region has to clear the cells first.
void refresh_block_costs(const SplinePricingContext& context, const Image3& residual,
                         std::span<const float> block_field, std::vector<BlockCostCell>& cache,
                         const SplineBlockIndex& index) {
  const uint64_t per_row = (residual.xsize() + 7) / 8;
  for (const SplineBlockIndex::Block& b : index.blocks) {
    TROVEX_CHECK(b.block < cache.size() && b.block < block_field.size(), "a block lies inside the block grid");
    if ((cache[b.block].valid & 1) != 0) continue;
    const BlockRateEstimate e =
        residual_block_dct_cost(context, residual, b.block % per_row, b.block / per_row, block_field[b.block]);
    cache[b.block] = {1, e.distortion, e.bits};
  }
}

// The residual without the spline over its blocks.
std::vector<RegionBlock> base_regions(const Image3& residual, const SplineBlockIndex& current) {
  // The spline must at this moment be drawn out of the residual; adding it with +1 then brings
  // back the picture as it was before it.
  const SplineBlockIndex* one = &current;
  std::vector<RegionBlock> base = gather_region_blocks(residual, std::span<const SplineBlockIndex* const>(&one, 1));
  draw_spline_into_region(base, current, 1.0f);
  return base;
}

// The blocks of both renders with the current spline replaced by the
// candidate; absent when a protected block would change.
std::optional<std::pair<std::vector<RegionBlock>, float>> price_replacement(
    const SplinePricingContext& context, const Image3& residual, std::span<const float> block_field,
    std::span<const BlockCostCell> cache, std::span<const uint8_t> patch_mask, const SplineBlockIndex& current,
    const std::vector<RegionBlock>& base, const SplineBlockIndex& candidate) {
  // The region covers the blocks of both renders. Blocks of the current spline are overwritten
  // with `base`, which undoes that spline, and the candidate is then drawn out. Blocks that only
  // the current spline touches are therefore priced with it put back. The delta is measured
  // against the residual with the current spline still out.
  const SplineBlockIndex* both[] = {&current, &candidate};
  std::vector<RegionBlock> region = gather_region_blocks(residual, both);
  // A single forward cursor is enough because `base` and the gathered region both ascend by block.
  size_t at = 0;
  for (const RegionBlock& b : base) {
    while (at < region.size() && region[at].block != b.block) ++at;
    TROVEX_CHECK(at < region.size(), "the gathered blocks hold every block of the spline");
    region[at] = b;
  }
  draw_spline_into_region(region, candidate, -1.0f);
  const RegionDelta d = region_cost_delta(region, context, residual, block_field, cache, patch_mask);
  if (!d.accepted) return std::nullopt;
  return std::make_pair(std::move(region), d.delta);
}

void invalidate_box(std::vector<BlockCostCell>& cache, uint64_t per_row, const PixelBox& box) {
  for_box_blocks(box, per_row, [&](uint64_t b) {
    if (b < cache.size()) cache[b] = BlockCostCell{};
  });
}

// What the steps of one refit call share. The references belong to the caller and must outlive it,
// while the cache is owned here and carries over from one spline to the next, describing the
// residual as last stored.
struct RefitCall {
  const SplinePricingContext& context;
  const SplineWorkers& workers;
  Image3& residual;
  std::span<const float> block_field;
  const SplineRateModel& model;
  std::span<const uint8_t> patch_mask;
  std::vector<BlockCostCell> cache;
  uint64_t per_row = 0;
};

// A shorter version of the spline with its block index; bit_delta is its token bits minus those of
// the current spline, so negative means cheaper.
struct RenderedVariant {
  QuantizedSpline spline;
  SplineBlockIndex index;
  float bit_delta = 0.0f;
};

// Tries a batch of control-point lists for the spline; applies the first
// that pays. Returns the applied variant's position in the batch.
std::optional<size_t> try_refit_variants(RefitCall& call, QuantizedSpline& spline, SplineBlockIndex& current,
                                         std::optional<std::vector<RegionBlock>>& base,
                                         const std::vector<std::vector<SplinePoint>>& variants) {
  // Rendering and pricing run in parallel, with the cost cache filled serially between them so
  // that the workers merely read it. All variants are priced against the same residual; once one
  // is applied the other prices no longer hold, which is why a batch applies at most one.
  if (!current.rendered.bounding_box.has_value() || variants.empty()) return std::nullopt;
  const int64_t w = static_cast<int64_t>(call.residual.xsize()), h = static_cast<int64_t>(call.residual.ysize());
  const float current_bits = spline_token_bits(call.model, spline);
  std::vector<std::optional<RenderedVariant>> rendered(variants.size());
  call.workers.run(variants.size(), [&](size_t i, WorkerScratch&) {
    const std::vector<SplinePoint>& p = variants[i];
    // A variant must be strictly shorter than the current list. Each success therefore removes
    // points, and the loops in refit_selected_splines come to an end.
    if (p.size() < 2 || p.size() >= spline.control_points.size()) return;
    // Points outside the image and repeated neighbours disqualify the variant; its slot stays
    // empty and is passed over later.
    for (size_t k = 0; k < p.size(); ++k) {
      if (p[k].x < 0 || p[k].y < 0 || p[k].x >= w || p[k].y >= h) return;
      if (k > 0 && p[k] == p[k - 1]) return;
    }
    RenderedVariant v;
    v.spline = spline;
    v.spline.control_points = p;
    v.index = index_of(v.spline, call.residual);
    if (!v.index.rendered.bounding_box.has_value()) return;
    v.bit_delta = spline_token_bits(call.model, v.spline) - current_bits;
    rendered[i] = std::move(v);
  });
  if (std::none_of(rendered.begin(), rendered.end(), [](const auto& v) { return v.has_value(); })) return std::nullopt;
  refresh_block_costs(call.context, call.residual, call.block_field, call.cache, current);
  for (const auto& v : rendered) {
    if (v.has_value()) refresh_block_costs(call.context, call.residual, call.block_field, call.cache, v->index);
  }
  // The picture without the spline is built on first need and kept over further batches for as
  // long as the spline stays the same.
  if (!base.has_value()) base = base_regions(call.residual, current);
  const float lambda_w = bit_weight(call.context.distance) * RATE_LAMBDA;
  std::vector<std::optional<std::vector<RegionBlock>>> priced(variants.size());
  call.workers.run(variants.size(), [&](size_t i, WorkerScratch&) {
    if (!rendered[i].has_value()) return;
    auto r = price_replacement(call.context, call.residual, call.block_field, call.cache, call.patch_mask, current,
                               *base, rendered[i]->index);
    if (!r.has_value()) return;
    // Block cost may rise as long as the saved bits outweigh it: at distance 4 or less the weight
    // is 2, so a variant 12 bits shorter may cost up to 24 * RATE_LAMBDA more in its blocks.
    if (r->second + lambda_w * rendered[i]->bit_delta < 0.0f) priced[i] = std::move(r->first);
  });
  for (size_t i = 0; i < variants.size(); ++i) {
    if (!priced[i].has_value()) continue;
    store_region_blocks(*priced[i], call.residual);
    const PixelBox old_box = *current.rendered.bounding_box, new_box = *rendered[i]->index.rendered.bounding_box;
    // Old and new curve can lie in different blocks, and both sets have just changed, so the cells
    // of the joint box are cleared.
    const PixelBox box{std::min(old_box.x_min, new_box.x_min), std::min(old_box.y_min, new_box.y_min),
                       std::max(old_box.x_max, new_box.x_max), std::max(old_box.y_max, new_box.y_max)};
    invalidate_box(call.cache, call.per_row, box);
    spline.control_points = rendered[i]->spline.control_points;
    current = std::move(rendered[i]->index);
    // The kept picture covers the blocks of the old render and has to be rebuilt for the new one.
    base.reset();
    return i;
  }
  return std::nullopt;
}

// The mean squared distance of the variant's curve from the reference curve
// and back, over control points lo .. hi of the current list.
float curve_deviation(size_t lo, size_t hi, const std::vector<FPointXY>& reference, const PolylineGeometry& ref_geometry,
                      const std::vector<SplinePoint>& variant) {
  // Repeated neighbours count as infinitely far off, since try_refit_variants would turn such a
  // list down.
  for (size_t k = 1; k < variant.size(); ++k) {
    if (variant[k] == variant[k - 1]) return std::numeric_limits<float>::infinity();
  }
  std::vector<FPointXY> vp;
  for (const SplinePoint& p : variant) vp.push_back({static_cast<float>(p.x), static_cast<float>(p.y)});
  // The variant is one point shorter, so the stretch lo .. hi of the full list ends at hi - 1
  // here.
  const std::vector<FPointXY> curve = catmull_rom_upsample(vp, lo, hi - 1);
  const PolylineGeometry g = build_segment_records(kernels(), curve);
  float a = 0.0f, b = 0.0f;
  // Measured both ways: a curve covering just part of the reference would look perfect from its
  // own side, and the way back exposes the uncovered part.
  for (const FPointXY& c : curve) a += min_distance_to_segments(ref_geometry, 0, ref_geometry.count, c[0], c[1]);
  for (const FPointXY& c : reference) b += min_distance_to_segments(g, 0, g.count, c[0], c[1]);
  return a / static_cast<float>(curve.size()) + b / static_cast<float>(reference.size());
}

// The list with points m and m + 1 merged into one placed on the curve;
// absent when no placement keeps the curve.
std::optional<std::vector<SplinePoint>> merged_variant(const std::vector<SplinePoint>& p, size_t m) {
  const size_t n = p.size();
  // The stretch compared reaches two points beyond the merged pair on either side, as far as the
  // list allows, because a moved point also bends the neighbouring spans. With 10 points and m = 4
  // it runs from 2 to 7.
  const size_t lo = m >= 2 ? m - 2 : 0, hi = std::min(m + 3, n - 1);
  std::vector<FPointXY> pf;
  for (const SplinePoint& q : p) pf.push_back({static_cast<float>(q.x), static_cast<float>(q.y)});
  const std::vector<FPointXY> reference = catmull_rom_upsample(pf, lo, hi);
  const PolylineGeometry ref_geometry = build_segment_records(kernels(), reference);
  std::vector<SplinePoint> variant = p;
  variant.erase(variant.begin() + static_cast<std::ptrdiff_t>(m + 1));
  const std::vector<FPointXY> span = catmull_rom_upsample(pf, m, m + 1);
  auto deviation_at = [&](SplinePoint q) {
    variant[m] = q;
    return curve_deviation(lo, hi, reference, ref_geometry, variant);
  };
  SplinePoint best{};
  float best_d = 0.0f;
  // Five starting places along the span between the two points, its ends included; the upsampled
  // span must hold at least 17 samples. The first is taken whatever its deviation, so `best` is
  // set even when that is infinite.
  for (size_t k = 0; k <= 16; k += 4) {
    const SplinePoint q{round_to_i32(span[k][0]), round_to_i32(span[k][1])};
    const float d = deviation_at(q);
    if (k == 0 || d < best_d) {
      best = q;
      best_d = d;
    }
  }
  // Refines the best start with one round of 8 neighbours at 2 pixels and one at 1 pixel. The
  // centre is fixed during a round, so the point ends at most 3 pixels from its start on either
  // axis.
  for (int32_t step : {2, 1}) {
    const SplinePoint centre = best;
    const int32_t moves[8][2] = {{step, 0}, {-step, 0}, {0, step}, {0, -step},
                                 {step, step}, {-step, -step}, {step, -step}, {-step, step}};
    for (const auto& mv : moves) {
      const SplinePoint q{centre.x + mv[0], centre.y + mv[1]};
      const float d = deviation_at(q);
      if (d < best_d) {
        best = q;
        best_d = d;
      }
    }
  }
  // Still infinite means that every place tried coincided with a neighbouring point.
  if (!std::isfinite(best_d)) return std::nullopt;
  // The trials left the last tested point in the list, so the best one is put back before
  // returning.
  variant[m] = best;
  return variant;
}

}  // namespace

// Shortens the kept curves while that lowers the total cost: first by dropping about half of the
// points, then single points, then by merging neighbours. Every attempt goes through
// try_refit_variants, which keeps spline, render, cache and residual in step, so a later attempt
// builds on what was applied before. Lists of one or two points are left alone.
void refit_selected_splines(const SplinePricingContext& context, const SplineWorkers& workers, Image3& residual,
                            std::span<const float> block_field, std::vector<QuantizedSpline>& splines,
                            const SplineRateModel& model, std::span<const uint8_t> patch_mask) {
  const uint64_t per_row = (residual.xsize() + 7) / 8;
  RefitCall call{context, workers, residual, block_field, model, patch_mask,
                 std::vector<BlockCostCell>(per_row * ((residual.ysize() + 7) / 8)), per_row};
  // The batch size follows the worker count up to 4. Since the first variant that pays wins, a
  // batch makes the same choice as trying its variants one by one.
  const size_t k = std::min<size_t>(workers.count(), 4);  // at least one worker
  for (QuantizedSpline& spline : splines) {
    if (spline.control_points.size() <= 2) continue;
    SplineBlockIndex current = index_of(spline, residual);
    std::optional<std::vector<RegionBlock>> base;
    // Decimation.
    for (size_t odd = 0; odd < 2 && spline.control_points.size() >= 5; ++odd) {
      const std::vector<SplinePoint>& p = spline.control_points;
      std::vector<SplinePoint> v;
      // Of seven points, the first round tries 0, 2, 4, 6 and the second 0, 1, 3, 5, 6: both end
      // points stay in place. If the first round is applied, four points are left and the loop
      // condition skips the second.
      if (odd == 1) v.push_back(p[0]);
      for (size_t i = odd; i < p.size(); i += 2) v.push_back(p[i]);
      if (!(v.back() == p.back()) || v.size() == 1) v.push_back(p.back());
      try_refit_variants(call, spline, current, base, {v});
    }
    // Removal of single points.
    for (size_t i = 1; spline.control_points.size() > 2 && i + 1 < spline.control_points.size();) {
      // Positions run from 1 to n - 2, so the end points are not removed. With n = 10, i = 1 and k
      // = 4 the batch removes point 1, 2, 3 or 4.
      const size_t n = spline.control_points.size(), e = std::min(i + k, n - 1);
      if (e <= i) break;
      std::vector<std::vector<SplinePoint>> batch;
      for (size_t m = i; m < e; ++m) {
        std::vector<SplinePoint> v = spline.control_points;
        v.erase(v.begin() + static_cast<std::ptrdiff_t>(m));
        batch.push_back(std::move(v));
      }
      const std::optional<size_t> j = try_refit_variants(call, spline, current, base, batch);
      // After a removal the next point has moved into the freed position, so that position is
      // tried again: i = 1 and j = 2 continue at 3, where old point 4 now sits. Without a success
      // the whole batch is skipped.
      i += j.has_value() ? *j : e - i;
    }
    // Merging of neighbours.
    for (size_t i = 1; spline.control_points.size() > 2 && i + 1 < spline.control_points.size();) {
      const size_t n = spline.control_points.size(), e = std::min(i + k, n - 1);
      std::vector<std::vector<SplinePoint>> batch;
      bool cut = false;
      for (size_t m = i; m < e; ++m) {
        // Merging m with m + 1 must leave the last point alone, so m + 2 has to exist. This stop,
        // like a merge without a usable place, ends the batch early.
        if (m + 2 >= n) {
          cut = true;
          break;
        }
        std::optional<std::vector<SplinePoint>> v = merged_variant(spline.control_points, m);
        if (!v.has_value()) {
          cut = true;
          break;
        }
        batch.push_back(std::move(*v));
      }
      if (batch.empty()) break;
      const std::optional<size_t> j = try_refit_variants(call, spline, current, base, batch);
      // With the batch cut short and nothing applied, the next round would meet the same obstacle,
      // so the loop ends. After a success the list is shorter and another look is worthwhile.
      if (cut && !j.has_value()) break;
      i += j.has_value() ? *j : batch.size();
    }
  }
}

// For each stroke, finds the kept splines that run along it, puts them back into the residual and
// picks the cheapest of three outcomes: one alternative fit instead of them, the splines as they
// were, or none of them. The lists `splines` and `bit_costs`, the residual and the score are
// updated in place, with new splines appended. Returned are the ascending starting positions of
// the splines that went.
std::vector<uint64_t> select_splines_neighbour_pass(const SplinePricingContext& context, const SplineWorkers& workers,
                                                    Image3& residual, std::span<const float> block_field,
                                                    float bit_weight_value, std::span<const LineAlternatives> strokes,
                                                    std::vector<QuantizedSpline>& splines,
                                                    std::vector<float>& bit_costs, const SplineRateModel& model,
                                                    std::span<const uint8_t> patch_mask, float& score) {
  TROVEX_CHECK(bit_costs.size() == splines.size(), "one bit cost per kept spline");
  const uint64_t w = residual.xsize(), h = residual.ysize(), per_row = (w + 7) / 8;
  std::vector<std::optional<SplineOutline>> outlines;
  // The position each spline had on entry, empty for those added here. It runs in parallel with
  // `splines`, `bit_costs` and `outlines`, so all four must grow and shrink together.
  std::vector<std::optional<uint64_t>> origins;
  for (size_t i = 0; i < splines.size(); ++i) {
    outlines.push_back(spline_outline(splines[i]));
    origins.push_back(i);
  }
  std::vector<BlockCostCell> cache(per_row * ((h + 7) / 8));
  std::vector<uint64_t> removed;
  // Converting a float outside the int32 range is undefined, so such values are pinned to the
  // limits and NaN becomes 0. The 8-pixel margin is then added in 64 bits, where it cannot
  // overflow.
  auto truncate_i32 = [](float v) -> int32_t {
    if (std::isnan(v)) return 0;
    if (v >= 2147483648.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    return static_cast<int32_t>(v);
  };
  auto meets = [](const SplineOutline& o, int64_t x0, int64_t y0, int64_t x1, int64_t y1) {
    return o.x_max >= x0 && o.x_min <= x1 && o.y_max >= y0 && o.y_min <= y1;
  };
  auto invalidate = [&](const SplineBlockIndex& index) {
    for (const SplineBlockIndex::Block& b : index.blocks) cache[b.block] = BlockCostCell{};
  };
  for (const LineAlternatives& stroke : strokes) {
    TROVEX_CHECK(!stroke.points.empty(), "a stroke has points");
    const std::vector<Vec2> tangents = polyline_unit_tangents(stroke.points);
    const SampleCellGrid stroke_grid = build_sample_cell_grid(stroke.points, tangents);
    const float n_l = static_cast<float>(stroke.points.size());
    float fx0 = stroke.points[0][0], fy0 = stroke.points[0][1], fx1 = fx0, fy1 = fy0;
    for (const Vec2& p : stroke.points) {
      fx0 = std::min(fx0, p[0]);
      fx1 = std::max(fx1, p[0]);
      fy0 = std::min(fy0, p[1]);
      fy1 = std::max(fy1, p[1]);
    }
    int64_t x0 = static_cast<int64_t>(truncate_i32(fx0)) - 8, y0 = static_cast<int64_t>(truncate_i32(fy0)) - 8;
    int64_t x1 = static_cast<int64_t>(truncate_i32(fx1)) + 8, y1 = static_cast<int64_t>(truncate_i32(fy1)) + 8;
    std::vector<uint64_t> matched;
    for (size_t j = 0; j < splines.size(); ++j) {
      if (!outlines[j].has_value() || !meets(*outlines[j], x0, y0, x1, y1)) continue;
      const uint64_t c = count_nearby_samples(stroke_grid, outlines[j]->samples, outlines[j]->tangents);
      // A spline belongs to the stroke when 60 percent of its samples, or 24 of them, lie near it:
      // 18 are enough for a spline of 30 samples, 24 for one of 100.
      if (static_cast<float>(c) >= 0.6f * static_cast<float>(outlines[j]->samples.size()) || c >= 24) matched.push_back(j);
    }
    if (matched.empty()) continue;
    std::vector<Vec2> fit_samples, fit_tangents;
    for (const QuantizedSpline& f : stroke.fits) {
      const SampledPolyline sp = sampled_polyline_with_tangents(f.control_points);
      fit_samples.insert(fit_samples.end(), sp.samples.begin(), sp.samples.end());
      fit_tangents.insert(fit_tangents.end(), sp.tangents.begin(), sp.tangents.end());
      // The search box grows to hold the fits too, since they may stray from the traced points and
      // meet splines that the first search passed over.
      for (const SplinePoint& p : f.control_points) {
        x0 = std::min<int64_t>(x0, static_cast<int64_t>(p.x) - 8);
        y0 = std::min<int64_t>(y0, static_cast<int64_t>(p.y) - 8);
        x1 = std::max<int64_t>(x1, static_cast<int64_t>(p.x) + 8);
        y1 = std::max<int64_t>(y1, static_cast<int64_t>(p.y) + 8);
      }
    }
    const SampleCellGrid fit_grid = build_sample_cell_grid(fit_samples, fit_tangents);
    for (size_t j = 0; j < splines.size(); ++j) {
      if (std::find(matched.begin(), matched.end(), j) != matched.end()) continue;
      if (!outlines[j].has_value() || !meets(*outlines[j], x0, y0, x1, y1)) continue;
      // The second search looks near the fits and accepts on the count of 24 alone.
      if (count_nearby_samples(fit_grid, outlines[j]->samples, outlines[j]->tangents) >= 24) matched.push_back(j);
    }
    // The second search appends out of order; the erasing at the end of the loop needs ascending
    // positions.
    std::sort(matched.begin(), matched.end());
    std::vector<Vec2> ms, mt;
    for (uint64_t j : matched) {
      ms.insert(ms.end(), outlines[j]->samples.begin(), outlines[j]->samples.end());
      mt.insert(mt.end(), outlines[j]->tangents.begin(), outlines[j]->tangents.end());
    }
    const uint64_t covered = count_nearby_samples(build_sample_cell_grid(ms, mt), stroke.points, tangents);
    // One spline that already covers 90 percent of the stroke is left as it is, before anything is
    // drawn.
    if (static_cast<float>(covered) / n_l >= 0.9f && matched.size() == 1) continue;

    // The residual without the matched splines.
    std::vector<SplineBlockIndex> member_index;
    for (uint64_t j : matched) member_index.push_back(index_of(splines[j], residual));
    std::vector<const SplineBlockIndex*> member_ptrs;
    for (const SplineBlockIndex& r : member_index) member_ptrs.push_back(&r);
    {
      // The matched splines may share blocks, so all are added into one common region before it is
      // stored. From here on the residual lacks them, and each way out below must restore them or
      // account for their loss.
      std::vector<RegionBlock> back = gather_region_blocks(residual, member_ptrs);
      for (const SplineBlockIndex& r : member_index) draw_spline_into_region(back, r, 1.0f);
      store_region_blocks(back, residual);
      for (const SplineBlockIndex& r : member_index) invalidate(r);
    }
    bool chroma = false;
    for (uint64_t j : matched) chroma |= spline_has_chroma(splines[j]);
    std::vector<std::optional<SplineBlockIndex>> fits(stroke.fits.size());
    workers.run(fits.size(), [&](size_t k, WorkerScratch&) {
      // If a matched spline carries colour, fits without colour are not considered as its
      // replacement.
      if (chroma && !spline_has_chroma(stroke.fits[k])) return;
      SplineBlockIndex idx = index_of(stroke.fits[k], residual);
      if (idx.rendered.bounding_box.has_value()) fits[k] = std::move(idx);
    });
    std::vector<uint64_t> list;
    for (const SplineBlockIndex& r : member_index) {
      for (const auto& b : r.blocks) {
        if ((cache[b.block].valid & 1) == 0) list.push_back(b.block);
      }
    }
    for (const auto& f : fits) {
      if (!f.has_value()) continue;
      for (const auto& b : f->blocks) {
        if ((cache[b.block].valid & 1) == 0) list.push_back(b.block);
      }
    }
    // Splines and fits overlap, so the list is made unique: each block is priced once and the
    // chunks do not share cells. Workers fill their own chunk, and the cache is written afterwards
    // on this thread.
    std::sort(list.begin(), list.end());
    list.erase(std::unique(list.begin(), list.end()), list.end());
    std::vector<std::vector<BlockRateEstimate>> chunks((list.size() + 15) / 16);
    workers.run(chunks.size(), [&](size_t i, WorkerScratch&) {
      for (size_t k = 16 * i; k < std::min(list.size(), 16 * i + 16); ++k) {
        const uint64_t b = list[k];
        chunks[i].push_back(residual_block_dct_cost(context, residual, b % per_row, b / per_row, block_field[b]));
      }
    });
    for (size_t i = 0; i < chunks.size(); ++i) {
      for (size_t k = 0; k < chunks[i].size(); ++k) cache[list[16 * i + k]] = {1, chunks[i][k].distortion, chunks[i][k].bits};
    }
    // Draws the old splines out again to learn what keeping them is worth, measured from the same
    // residual as the fits. The region doubles as the means to restore them.
    std::vector<RegionBlock> old_region = gather_region_blocks(residual, member_ptrs);
    for (const SplineBlockIndex& r : member_index) draw_spline_into_region(old_region, r, -1.0f);
    const RegionDelta old_delta = region_cost_delta(old_region, context, residual, block_field, cache, patch_mask);
    if (!old_delta.accepted) {
      // The old splines change a block under a patch, so there is no price to compare with; the
      // residual is put back as it was and the stroke is passed over.
      store_region_blocks(old_region, residual);
      for (const SplineBlockIndex& r : member_index) invalidate(r);
      continue;
    }
    float old_bits = 0.0f;
    for (uint64_t j : matched) old_bits += bit_costs[j];
    // The entries of `bit_costs` already include the distance weight, so RATE_LAMBDA alone is
    // applied here, while the fits below get the weight explicitly.
    const float old_total = old_delta.delta + RATE_LAMBDA * old_bits;
    std::vector<std::optional<std::pair<float, std::vector<RegionBlock>>>> priced(fits.size());
    workers.run(fits.size(), [&](size_t k, WorkerScratch&) {
      if (!fits[k].has_value()) return;
      const SplineBlockIndex* one = &*fits[k];
      std::vector<RegionBlock> region = gather_region_blocks(residual, std::span<const SplineBlockIndex* const>(&one, 1));
      draw_spline_into_region(region, *fits[k], -1.0f);
      const RegionDelta d = region_cost_delta(region, context, residual, block_field, cache, patch_mask);
      if (!d.accepted) return;
      const float price = d.delta + (RATE_LAMBDA * bit_weight_value) * spline_token_bits(model, stroke.fits[k]);
      priced[k] = std::make_pair(price, std::move(region));
    });
    std::optional<size_t> best;
    for (size_t k = 0; k < priced.size(); ++k) {
      if (priced[k].has_value() && (!best.has_value() || priced[k]->first < priced[*best]->first)) best = k;
    }
    bool remove = false;
    // Control points of the curves that would stay beside the fit; one-point splines do not count
    // towards the budget. If the cheapest fit would exceed it, no fit is used and the choice is
    // between keeping and dropping.
    uint64_t points_after = 0;
    for (size_t j = 0; j < splines.size(); ++j) {
      if (splines[j].control_points.size() > 1 && std::find(matched.begin(), matched.end(), j) == matched.end()) {
        points_after += splines[j].control_points.size();
      }
    }
    if (best.has_value() && points_after + stroke.fits[*best].control_points.size() > spline_control_point_budget(w, h)) {
      best.reset();
    }
    // A fit has to beat both the old splines and having none. Totals of -5 for the old and -8 for
    // the fit replace them and add 3 / RATE_LAMBDA to the score; -5 and -3 keep the old; 2 and 1
    // drop them and add 2 / RATE_LAMBDA.
    if (best.has_value() && priced[*best]->first < old_total && priced[*best]->first < 0.0f) {
      const float price = priced[*best]->first;
      store_region_blocks(priced[*best]->second, residual);
      invalidate(*fits[*best]);
      score += (old_total - price) / RATE_LAMBDA;
      const QuantizedSpline copy = stroke.fits[*best];
      // Appending leaves the positions in `matched` valid for the erasing below.
      splines.push_back(copy);
      bit_costs.push_back(bit_weight_value * spline_token_bits(model, copy));
      outlines.push_back(spline_outline(copy));
      origins.push_back(std::nullopt);
      remove = true;
    } else if (old_total < 0.0f) {
      store_region_blocks(old_region, residual);
      for (const SplineBlockIndex& r : member_index) invalidate(r);
    } else {
      // Dropping needs no store: the residual already has the splines put back and its cells were
      // priced in that state.
      score += old_total / RATE_LAMBDA;
      remove = true;
    }
    if (remove) {
      // Goes from the back so that the smaller positions still point at the right entries.
      for (size_t m = matched.size(); m-- > 0;) {
        const uint64_t j = matched[m];
        // A spline added for an earlier stroke has no starting position and is not reported, as
        // the caller never held an entry for it.
        if (origins[j].has_value()) removed.push_back(*origins[j]);
        splines.erase(splines.begin() + static_cast<std::ptrdiff_t>(j));
        bit_costs.erase(bit_costs.begin() + static_cast<std::ptrdiff_t>(j));
        outlines.erase(outlines.begin() + static_cast<std::ptrdiff_t>(j));
        origins.erase(origins.begin() + static_cast<std::ptrdiff_t>(j));
      }
    }
  }
  std::sort(removed.begin(), removed.end());
  return removed;
}

// Tries to nudge the second and third sigma coefficient of each curve by one step down or up and
// applies the better direction if it pays. The spline, its render and the residual are updated
// together, so the step for k = 2 starts from the result of k = 1. One-point splines and curves
// that draw nothing are left out.
void select_splines_final_pass(const SplinePricingContext& context, Image3& residual,
                               std::span<const float> block_field, std::vector<QuantizedSpline>& splines,
                               const SplineRateModel& model, std::span<const uint8_t> patch_mask) {
  const uint64_t per_row = (residual.xsize() + 7) / 8;
  std::vector<BlockCostCell> cache(per_row * ((residual.ysize() + 7) / 8));
  const float lambda_w = RATE_LAMBDA * bit_weight(context.distance);
  for (QuantizedSpline& spline : splines) {
    if (spline.control_points.size() == 1) continue;
    SplineBlockIndex current = index_of(spline, residual);
    if (!current.rendered.bounding_box.has_value()) continue;
    for (int k = 1; k <= 2; ++k) {
      // Rebuilt for each coefficient, as the step before may have changed both the render and the
      // residual.
      const std::vector<RegionBlock> base = base_regions(residual, current);
      refresh_block_costs(context, residual, block_field, cache, current);
      struct Best {
        QuantizedSpline spline;
        SplineBlockIndex index;
        std::vector<RegionBlock> region;
        float price = 0.0f;
      };
      std::optional<Best> best;
      const float current_bits = spline_token_bits(model, spline);
      for (int delta : {-1, 1}) {
        const int64_t v = static_cast<int64_t>(spline.sigma_dct[k]) + delta;
        if (v < INT32_MIN || v > INT32_MAX) continue;
        QuantizedSpline candidate = spline;
        candidate.sigma_dct[k] = static_cast<int32_t>(v);
        const float c0 = static_cast<float>(candidate.sigma_dct[0]);
        float sum = 0.0f;
        for (int j = 1; j < 32; ++j) sum += std::fabs(static_cast<float>(candidate.sigma_dct[j]));
        // Bounds how far the other 31 coefficients can move sigma either way when each is weighted
        // by at most sqrt(2). For a first coefficient of 4 and a sum of 2 the range is 1.17 ..
        // 6.83 and passes; a sum of 3 reaches -0.24 and is turned down.
        const float spread = 1.41421354f * sum;
        if (!(c0 - spread >= 0.5f && c0 + spread <= 12.0f)) continue;
        SplineBlockIndex index = index_of(candidate, residual);
        if (!index.rendered.bounding_box.has_value()) continue;
        refresh_block_costs(context, residual, block_field, cache, index);
        auto priced = price_replacement(context, residual, block_field, cache, patch_mask, current, base, index);
        if (!priced.has_value()) continue;
        const float price = (spline_token_bits(model, candidate) - current_bits) * lambda_w + priced->second;
        // The small margin stops rounding noise from counting as a gain.
        if (price < -1e-6f && (!best.has_value() || price < best->price)) {
          best = Best{std::move(candidate), std::move(index), std::move(priced->first), price};
        }
      }
      if (!best.has_value()) continue;
      store_region_blocks(best->region, residual);
      // The region spans the blocks of the old and the new render, so clearing its cells covers
      // everything the store changed.
      for (const RegionBlock& b : best->region) {
        if (b.block < cache.size()) cache[b.block] = BlockCostCell{};
      }
      spline.sigma_dct = best->spline.sigma_dct;
      current = std::move(best->index);
    }
  }
}

// ---------------------------------------------------------------------------
// The selection

namespace {

// Upper limit on the block entries in one batch, summed over its candidates and their variants;
// the first candidate of a batch is taken whatever its size.
constexpr uint64_t kMaxBatchEntries = 16384;


// One selection run: the state both phases share.
class SelectionRun {
 public:
  // Prepares everything the phases read. Templates must exist before the candidates are rendered,
  // since a dot render looks its template up. The inputs, the image and the candidates are kept by
  // reference and must outlive the run; changes go to the clone in work_, so the caller's image
  // stays as it was.
  SelectionRun(const SplineSelectionInputs& in, const Image3& image, std::span<const SplineCandidate> candidates)
      : in_(in), image_(image), candidates_(candidates) {
    TROVEX_CHECK(in.scratch != nullptr && in.kernels != nullptr, "a selection has its scratch and its kernels");
    threads_ = std::max<size_t>(in.threads, 1);
    workers_ = SplineWorkers{in.pool, threads_, in.scratch};
    width_ = image.xsize();
    height_ = image.ysize();
    per_row_ = (width_ + 7) / 8;
    const uint64_t blocks = per_row_ * ((height_ + 7) / 8);
    TROVEX_CHECK(in.block_field.size() >= blocks, "every block has its quantisation scale");
    bit_weight_ = bit_weight(in.distance);
    start_bits_ = dot_start_bits_for(width_, height_, candidates);
    render_dot_templates();
    render_candidates();
    model_ = spline_rate_model_new(1.0f);
    work_ = image3_clone(image);
    cache_.assign(blocks, BlockCostCell{});
    marks_.assign(blocks, 0);
    changed_.assign(blocks, 0);
  }

  // The order is fixed: phase 1 supplies picks for training, between_phases resets the residual
  // and the prices, phase 2 decides. The neighbour pass has to come before the dots pass, which
  // receives the gains and candidate positions that neighbour_pass brings back in line with
  // kept2_.
  std::optional<SplineSet> run(std::span<const LineAlternatives> line_alternatives) {
    phase1();
    between_phases();
    phase2();
    if (!line_alternatives.empty() && !kept2_.empty()) neighbour_pass(line_alternatives);
    std::optional<DotSideData> side;
    if (std::any_of(kept2_.begin(), kept2_.end(), [](const QuantizedSpline& k) { return k.control_points.size() == 1; })) {
      TROVEX_CHECK(in_.settings != nullptr, "dots are kept only with the settings that code them");
      DotsPassResult dots = select_dots_pass(in_.pricing, *in_.settings, workers_, image_, work_, in_.block_field, kept2_,
                                             gains_, candidates_, candidate_of_, in_.patch_mask, templates_);
      // The dots pass brings its own score, which replaces the one gathered so far and is the one
      // tested below.
      score_ = dots.score;
      side = std::move(dots.dot_side_data);
    }
    // Written with a negated >= so that a NaN score also means no splines.
    if (kept2_.empty() || !(score_ >= SPLINE_MIN_SELECTION_SCORE)) return std::nullopt;
    // Curves are shortened and adjusted only when no dot side data exists; with it, the kept
    // splines and the residual stay as the dots pass left them.
    if (!side.has_value()) {
      refit_selected_splines(in_.pricing, workers_, work_, in_.block_field, kept2_, model_, in_.patch_mask);
      select_splines_final_pass(in_.pricing, work_, in_.block_field, kept2_, model_, in_.patch_mask);
    }
    SplineSet set;
    set.dot_side_data = std::move(side);
    set.splines = std::move(kept2_);
    set.quantization_adjustment = 4;
    return set;
  }

  // Empties work_, so it is the last call on a run, made after run() has returned a set.
  Image3 take_working_image() { return std::move(work_); }

  // The bit costs are computed first, while each kept spline still names its candidate. Afterwards
  // gains_ and candidate_of_ follow the changes: removed entries go from the back, then both grow
  // for the appended splines. With five kept, two removed and one added, five entries shrink to
  // three and grow to four, the last with gain 0 and no candidate.
  void neighbour_pass(std::span<const LineAlternatives> strokes) {
    std::vector<float> bits =
        spline_bit_costs(kept2_, candidate_of_, 0, kept2_.size(), bit_context(), model_, candidates_);
    const std::vector<uint64_t> removed = select_splines_neighbour_pass(
        in_.pricing, workers_, work_, in_.block_field, bit_weight_, strokes, kept2_, bits, model_, in_.patch_mask, score_);
    for (size_t r = removed.size(); r-- > 0;) {
      gains_.erase(gains_.begin() + static_cast<std::ptrdiff_t>(removed[r]));
      candidate_of_.erase(candidate_of_.begin() + static_cast<std::ptrdiff_t>(removed[r]));
    }
    gains_.resize(kept2_.size(), 0.0f);
    candidate_of_.resize(kept2_.size(), UINT64_MAX);
  }

 private:
  SplineBitCostContext bit_context() const { return {&stats_, &templates_, &start_bits_, &bit_weight_}; }

  static DotKey key_of(const QuantizedSpline& s) {
    return {s.sigma_dct[0], s.color_dct[1][0], s.color_dct[0][0], s.color_dct[2][0]};
  }

  // Collects the keys of all dot variants, renders each distinct one once and shares it between
  // the variants that use it. Workers write to separate slots, and the map is filled afterwards
  // because inserting from several threads would race.
  void render_dot_templates() {
    std::vector<DotKey> keys;
    for (const SplineCandidate& c : candidates_) {
      if (c.kind == 0) continue;
      TROVEX_CHECK(!c.variants.empty(), "a dot candidate has variants");
      for (const QuantizedSpline& v : c.variants) keys.push_back(key_of(v));
    }
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<std::shared_ptr<const DotTemplate>> slots(keys.size());
    workers_.run(slots.size(), [&](size_t i, WorkerScratch&) {
      slots[i] = std::make_shared<const DotTemplate>(render_dot(keys[i]));
    });
    for (size_t i = 0; i < keys.size(); ++i) {
      TROVEX_CHECK(slots[i] != nullptr, "every dot template job filled its slot");
      templates_[keys[i]] = std::move(slots[i]);
    }
  }

  void render_candidates() {
    renders_.assign(candidates_.size(), {});
    allowed_.assign(candidates_.size(), {});
    // One byte per job rather than a packed bool vector, whose neighbouring elements could not be
    // written from different threads.
    std::vector<uint8_t> filled(candidates_.size(), 0);
    workers_.run(candidates_.size(), [&](size_t c, WorkerScratch&) {
      const SplineCandidate& cand = candidates_[c];
      std::vector<SplineBlockIndex> indices;
      std::vector<uint8_t> allowed;
      for (const QuantizedSpline& v : cand.variants) {
        TROVEX_CHECK(!v.control_points.empty(), "a variant has control points");
        RenderedSpline r;
        if (cand.kind != 0) {
          const auto t = templates_.find(key_of(v));
          TROVEX_CHECK(t != templates_.end(), "every dot has its template");
          r = render_dot_segments(*in_.kernels, v.control_points, t->second, width_, height_, kDotSamples);
        } else {
          r = render_spline(*in_.kernels, v, width_, height_);
        }
        indices.push_back(build_spline_block_index(std::move(r)));
        const SplinePoint& first = v.control_points[0];
        // A curve must be writable and start at non-negative coordinates; a dot needs settings to
        // be coded with. A variant that fails is still rendered, which keeps variant positions
        // aligned, but evaluate leaves its slot empty and it cannot be chosen.
        allowed.push_back(cand.kind == 0 ? spline_record_writable(v) && first.x >= 0 && first.y >= 0
                                         : in_.settings != nullptr);
      }
      renders_[c] = std::move(indices);
      allowed_[c] = std::move(allowed);
      filled[c] = 1;
    });
    for (uint8_t f : filled) TROVEX_CHECK(f != 0, "every render job filled its slot");
  }

  uint64_t entries_of(size_t c) const {
    uint64_t n = 0;
    for (const SplineBlockIndex& i : renders_[c]) n += i.blocks.size();
    return n;
  }

  // Tells whether any variant touches a block already taken by the current batch. All variants are
  // looked at, since any of them may turn out to be the choice.
  bool marked(size_t c) const {
    for (const SplineBlockIndex& i : renders_[c]) {
      for (const SplineBlockIndex::Block& b : i.blocks) {
        if (marks_[b.block] != 0) return true;
      }
    }
    return false;
  }

  void mark(size_t c, uint8_t value) {
    for (const SplineBlockIndex& i : renders_[c]) {
      for (const SplineBlockIndex::Block& b : i.blocks) marks_[b.block] = value;
    }
  }

  // Prices every block of the chosen variants whose cache cell is invalid.
  template <class Wanted>
  void price_unpriced_blocks(size_t start, size_t end, Wanted&& wanted) {
    // Has to run before evaluate, whose workers read cache_ without locking and would otherwise
    // transform the same old block again for each variant on it. The list is made unique and cut
    // into chunks of 16, so 40 blocks give jobs of 16, 16 and 8, and the cells are written after
    // the jobs end.
    std::vector<uint64_t> list;
    for (size_t c = start; c < end; ++c) {
      for (size_t v = 0; v < renders_[c].size(); ++v) {
        if (!wanted(c, v)) continue;
        for (const SplineBlockIndex::Block& b : renders_[c][v].blocks) {
          TROVEX_CHECK(b.block < cache_.size(), "a block lies inside the block grid");
          if ((cache_[b.block].valid & 1) == 0) list.push_back(b.block);
        }
      }
    }
    if (list.size() >= 2) {
      std::sort(list.begin(), list.end());
      list.erase(std::unique(list.begin(), list.end()), list.end());
    }
    std::vector<std::vector<BlockRateEstimate>> chunks((list.size() + 15) / 16);
    workers_.run(chunks.size(), [&](size_t i, WorkerScratch&) {
      std::vector<BlockRateEstimate> out;
      for (size_t k = 16 * i; k < std::min(list.size(), 16 * i + 16); ++k) {
        const uint64_t b = list[k];
        out.push_back(residual_block_dct_cost(in_.pricing, work_, b % per_row_, b / per_row_, in_.block_field[b]));
      }
      chunks[i] = std::move(out);
    });
    for (size_t i = 0; i < chunks.size(); ++i) {
      TROVEX_CHECK(chunks[i].size() == std::min<size_t>(16, list.size() - 16 * i), "every pricing job filled its slot");
      for (size_t k = 0; k < chunks[i].size(); ++k) {
        cache_[list[16 * i + k]] = {1, chunks[i][k].distortion, chunks[i][k].bits};
      }
    }
  }

  // Evaluates the chosen (candidate, variant) pairs of a batch in parallel.
  template <class Wanted>
  std::vector<std::vector<std::optional<CandidateEvaluation>>> evaluate(size_t start, size_t end, Wanted&& wanted) {
    // Flattens the wanted pairs into one job list and sorts the results back by candidate and
    // variant. An empty result stands for a pair that was not wanted, is not allowed, draws
    // nothing or would change a protected block.
    std::vector<std::pair<size_t, size_t>> pairs;
    for (size_t c = start; c < end; ++c) {
      for (size_t v = 0; v < renders_[c].size(); ++v) {
        if (wanted(c, v)) pairs.emplace_back(c, v);
      }
    }
    std::vector<std::optional<CandidateEvaluation>> slots(pairs.size());
    workers_.run(slots.size(), [&](size_t i, WorkerScratch&) {
      const auto [c, v] = pairs[i];
      if (!allowed_[c][v]) return;
      const SplineCandidate& cand = candidates_[c];
      const bool dot = cand.kind != 0;
      // A dot costs at least its position bits, which lets evaluate_spline_candidate dismiss it
      // without a transform. Curves pass 0 and skip that shortcut.
      const float lower = dot ? start_bits_[cand.variants[0].sigma_dct[0] < 0 ? 1 : 0] : 0.0f;
      slots[i] = evaluate_spline_candidate(in_.pricing, in_.block_field, in_.patch_mask, renders_[c][v], work_, cache_,
                                           lower, dot);
    });
    std::vector<std::vector<std::optional<CandidateEvaluation>>> out(end - start);
    for (size_t c = start; c < end; ++c) out[c - start].resize(renders_[c].size());
    for (size_t i = 0; i < pairs.size(); ++i) out[pairs[i].first - start][pairs[i].second] = std::move(slots[i]);
    return out;
  }

  void invalidate(const PixelBox& box) {
    for_box_blocks(box, per_row_, [&](uint64_t b) { cache_[b] = BlockCostCell{}; });
  }

  // Walks the candidates in order, in batches whose members share no block. Within such a batch,
  // taking one spline out does not alter the blocks of another, so pricing them together gives the
  // same result as going one by one. Chosen splines are drawn out of work_ before the next batch
  // is priced. The batch limits are kept for phase 2.
  void phase1() {
    trials_.assign(candidates_.size(), {});
    kept_variant1_.assign(candidates_.size(), std::nullopt);
    size_t start = 0;
    while (start < candidates_.size()) {
      const size_t limit = candidates_[start].kind != 0 ? 256 : threads_;
      uint64_t entries = entries_of(start);
      mark(start, 1);
      size_t end = start + 1;
      // Stops at the first candidate that does not fit instead of looking further, which keeps the
      // order. If B shares a block with A and C does not overlap B, the batches are A, then B and
      // C.
      while (end < candidates_.size() && end - start < limit && entries + entries_of(end) <= kMaxBatchEntries &&
             !marked(end)) {
        mark(end, 1);
        entries += entries_of(end);
        ++end;
      }
      batches_.emplace_back(start, end);
      auto all = [](size_t, size_t) { return true; };
      price_unpriced_blocks(start, end, all);
      auto evaluations = evaluate(start, end, all);
      for (size_t c = start; c < end; ++c) {
        VariantChoice choice =
            choose_best_piece(bit_context(), model_, candidates_[c], renders_[c], std::move(evaluations[c - start]));
        trials_[c] = std::move(choice.trials);
        if (choice.chosen.has_value()) {
          store_region_blocks(choice.chosen->region, work_);
          invalidate(choice.chosen->bounding_box);
          kept_variant1_[c] = choice.chosen->index;
          kept1_.push_back(candidates_[c].variants[choice.chosen->index]);
        }
      }
      // Frees the blocks again so that the next batch may use them.
      for (size_t c = start; c < end; ++c) mark(c, 0);
      start = end;
    }
  }

  // Phase 2 starts over from the untouched image, with prices learnt from the picks of phase 1.
  // trials_, kept_variant1_ and batches_ survive on purpose: they let phase 2 skip work wherever
  // its residual matches that of phase 1.
  void between_phases() {
    for (int p = 0; p < 3; ++p) {
      std::copy_n(image_.plane(p).f32(), image_.plane(p).size(), work_.plane(p).f32());
    }
    std::fill(cache_.begin(), cache_.end(), BlockCostCell{});
    std::fill(changed_.begin(), changed_.end(), 0);
    build_dot_repeat_stats(kept1_, templates_, stats_);
    model_ = retrain_rate_model(kept1_);
    score_ = 0.0f;
  }

  bool touches_changed(const PixelBox& box) const {
    bool hit = false;
    for_box_blocks(box, per_row_, [&](uint64_t b) { hit |= changed_[b] != 0; });
    return hit;
  }

  // Replays the batches of phase 1 with the trained prices. As long as both phases chose alike,
  // the residual is the same and the stored delta holds; changed_ marks the blocks where they
  // parted, and variants whose box touches one are priced anew. Bit costs are recomputed for all
  // evaluated variants, so a choice may change even where the residual did not.
  void phase2() {
    for (const auto& batch : batches_) {
      // Plain copies: a lambda cannot capture a structured binding everywhere.
      const size_t start = batch.first, end = batch.second;
      std::vector<std::vector<uint8_t>> masks(end - start);
      for (size_t c = start; c < end; ++c) {
        for (const VariantTrial& t : trials_[c]) masks[c - start].push_back(t.evaluated && touches_changed(t.bounding_box));
      }
      auto masked = [&](size_t c, size_t v) { return masks[c - start][v] != 0; };
      price_unpriced_blocks(start, end, masked);
      auto evaluations = evaluate(start, end, masked);
      for (size_t c = start; c < end; ++c) {
        const SplineCandidate& cand = candidates_[c];
        std::optional<size_t> best;
        float best_total = 0.0f;
        for (size_t v = 0; v < cand.variants.size(); ++v) {
          if (!trials_[c][v].evaluated) continue;
          float delta = trials_[c][v].delta;
          if (masks[c - start][v] != 0) {
            // Priced anew and turned down: the stored delta belongs to another residual and must
            // not be used instead.
            if (!evaluations[c - start][v].has_value()) continue;
            delta = evaluations[c - start][v]->delta;
          }
          const float total = delta + RATE_LAMBDA * spline_bit_cost(bit_context(), model_, cand.variants[v], cand.bit_factor);
          if (!best.has_value() || total < best_total) {
            best = v;
            best_total = total;
          }
        }
        const std::optional<size_t> k = kept_variant1_[c];
        std::optional<size_t> j = best.has_value() && best_total < 0.0f ? best : std::nullopt;
        // A curve that would take the frame past the decoder's control-point
        // budget is not kept.
        if (j.has_value() && cand.variants[*j].control_points.size() > 1 &&
            curve_points_ + cand.variants[*j].control_points.size() > spline_control_point_budget(width_, height_)) {
          j.reset();
        }
        // When the choices differ, both boxes are marked: the old spline is no longer drawn out
        // there, the new one is. This comes before the `continue`, so that dropping a spline is
        // recorded too.
        if (k.has_value() && k != j) mark_changed(trials_[c][*k].bounding_box);
        if (j.has_value() && k != j) mark_changed(trials_[c][*j].bounding_box);
        if (!j.has_value()) continue;
        std::vector<RegionBlock> region;
        if (evaluations[c - start][*j].has_value()) {
          region = std::move(evaluations[c - start][*j]->region);
        }
        // A variant that kept its stored delta has no region yet, so it is drawn out of the
        // present residual now.
        if (region.empty()) {
          const SplineBlockIndex* one = &renders_[c][*j];
          region = gather_region_blocks(work_, std::span<const SplineBlockIndex* const>(&one, 1));
          draw_spline_into_region(region, renders_[c][*j], -1.0f);
        }
        store_region_blocks(region, work_);
        invalidate(trials_[c][*j].bounding_box);
        const float bits = spline_bit_cost(bit_context(), model_, cand.variants[*j], cand.bit_factor);
        if (cand.variants[*j].control_points.size() > 1) curve_points_ += cand.variants[*j].control_points.size();
        // The score sums the net savings in bits, while the gain leaves out the spline's own cost:
        // 50 bits with a total worth -20 bits add 20 to the score and give a gain of 50 + 20 = 70.
        score_ += -best_total / RATE_LAMBDA;
        gains_.push_back(bits - best_total / RATE_LAMBDA);
        candidate_of_.push_back(c);
        kept2_.push_back(cand.variants[*j]);
      }
    }
  }

  void mark_changed(const PixelBox& box) {
    for_box_blocks(box, per_row_, [&](uint64_t b) { changed_[b] = 1; });
  }

  // Held by reference; the caller's inputs must stay alive during the run.
  const SplineSelectionInputs& in_;
  const Image3& image_;
  std::span<const SplineCandidate> candidates_;
  size_t threads_ = 1;
  SplineWorkers workers_;
  uint64_t width_ = 0, height_ = 0, per_row_ = 0;
  float bit_weight_ = 2.0f;
  std::array<float, 2> start_bits_{};
  DotTemplateMap templates_;
  // Indexed by candidate, then variant, like allowed_ and trials_.
  std::vector<std::vector<SplineBlockIndex>> renders_;
  std::vector<std::vector<uint8_t>> allowed_;
  SplineRateModel model_;
  // Empty during phase 1, where it makes spline_bit_cost charge dots the flat template price.
  std::optional<DotRepeatStats> stats_;
  Image3 work_;
  // Costs of the blocks of work_ as it stands; a cell whose blocks have been stored to must be
  // cleared.
  std::vector<BlockCostCell> cache_;
  // One flag per block: marks_ for blocks taken by the batch being formed, changed_ for blocks
  // where the phases differ.
  std::vector<uint8_t> marks_, changed_;
  std::vector<std::pair<size_t, size_t>> batches_;
  std::vector<std::vector<VariantTrial>> trials_;
  std::vector<std::optional<size_t>> kept_variant1_;
  std::vector<QuantizedSpline> kept1_, kept2_;
  // Together with candidate_of_ this runs in parallel with kept2_; an entry of UINT64_MAX there
  // means that the spline came from the neighbour pass.
  std::vector<float> gains_;
  std::vector<uint64_t> candidate_of_;
  float score_ = 0.0f;
  uint64_t curve_points_ = 0;  // control points of the curves kept in phase 2
};

}  // namespace

// Runs one selection and hands back the residual through `image` when a set is returned. With
// nothing to return, `image` keeps its samples, so the caller can carry on with the frame
// unchanged.
std::optional<SplineSet> select_splines(const SplineSelectionInputs& inputs, Image3& image,
                                        std::span<const SplineCandidate> candidates,
                                        std::span<const LineAlternatives> line_alternatives) {
  if (candidates.empty() || image.xsize() == 0 || image.ysize() == 0) return std::nullopt;
  SelectionRun run(inputs, image, candidates);
  std::optional<SplineSet> set = run.run(line_alternatives);
  if (set.has_value()) image = run.take_working_image();
  return set;
}

// Selects curves first and dots second, on the residual the curves have left. The split is at the
// first candidate that is not a curve, so the detection has to list all curves ahead of the dots.
std::optional<SplineSet> select_splines_partitioned(const SplineSelectionInputs& inputs,
                                                    const SplineDetection* detection, Image3& image) {
  if (detection == nullptr || detection->candidates.empty()) return std::nullopt;
  const std::span<const SplineCandidate> all = detection->candidates;
  size_t k = 0;
  while (k < all.size() && all[k].kind == 0) ++k;
  std::optional<SplineSet> curves;
  if (k > 0) curves = select_splines(inputs, image, all.subspan(0, k), detection->line_alternatives);
  if (k == all.size()) return curves;
  std::optional<SplineSet> dots = select_splines(inputs, image, all.subspan(k), {});
  if (!dots.has_value()) return curves;
  if (!curves.has_value()) return dots;
  // The dots follow the curves in the joined list, and the side data comes from the dot selection,
  // the one that was given dot candidates.
  curves->splines.insert(curves->splines.end(), dots->splines.begin(), dots->splines.end());
  curves->dot_side_data = std::move(dots->dot_side_data);
  return curves;
}

}  // namespace trovex
