/*
 * Chooses the factors by which the X and B channels are predicted from Y, one pair per tile for
 * the transform coefficients and one pair per frame for the LF planes, and writes the frame pair
 * to the stream. The tile search gathers weighted products of a tile's coefficients, fits a slope,
 * and prices a short list of factors by distortion plus signalling; tiles depend on their left and
 * upper neighbours, so they run in an order that respects this. The LF searches requantise the
 * planes for a candidate factor and compare estimated code lengths. The B factor has to be settled
 * before the X search and the search of the dequantisation scales, as both take it as input. The X
 * search rewrites the stored X levels when it picks a nonzero factor, so the levels and the
 * returned factor belong together from then on.
 */
#include "color_correlation.h"

#include <algorithm>
#include <atomic>
#include <array>
#include <cmath>
#include <limits>
#include <tuple>
#include <utility>
#include <vector>

#include "bit_writer.h"
#include "check.h"
#include "dct.h"
#include "entropy/estimate.h"
#include "f16.h"
#include "image.h"
#include "image_header.h"
#include "kernels.h"
#include "lossless/predictor/predictors.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {

namespace {

// Rounds the quotient up: 17 blocks in tiles of 8 give (17 + 7) / 8 = 3, and 0 gives 0. Needs b
// above 0 and a sum that does not wrap.
uint64_t div_ceil(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// log2 by the odd series of the kernels (exponent plus the series of the
// mantissa scaled into [sqrt 1/2, sqrt 2)).
float series_log2(float v) {
  // Works on the bits of the float, so v must be a positive normal number. The added constant is
  // the distance in bits from sqrt 1/2 to 1.0: it carries into the exponent once the mantissa
  // passes sqrt 2. For v = 3 this gives e = 2 and m = 0.75, since 3 = 0.75 x 4; for v = 1 it gives
  // e = 0 and m = 1, hence exactly 0.
  uint32_t u;
  std::memcpy(&u, &v, 4);
  const uint32_t k = u + 0x4AFB0Du;
  const int32_t e = static_cast<int32_t>(k >> 23) - 127;
  const uint32_t mbits = (k & 0x7FFFFFu) + 0x3F3504F3u;
  float m;
  std::memcpy(&m, &mbits, 4);
  const float s = (m - 1.0f) / (m + 1.0f);
  const float s2 = s * s;
  return static_cast<float>(e) + 2.88539f * s + s2 * s * (0.9617967f + s2 * (0.57707804f + s2 * 0.41219857f));
}

// Bits of signalling a factor |c - predicted| = d away from its prediction.
float signalling_cost(int32_t d) {
  // The two shortest distances have fixed prices because the logarithm is undefined at 0 and would
  // give 2.5 at 1. From 2 on the cost grows by one bit per doubling: d = 2 costs 3.5 and d = 4
  // costs 4.5.
  if (d == 0) return 0.8f;
  if (d == 1) return 2.0f;
  return 2.5f + series_log2(static_cast<float>(d));
}

// The tile search's per-worker buffers: the luma and chroma products of X
// and B of the current tile, and one block's coefficients per channel.
struct CflTileWork {
  // The four arrays run in parallel: entry i of each comes from the same coefficient, and only the
  // first `filled` entries belong to the current tile. They keep their size between tiles, so what
  // lies beyond `filled` is stale.
  std::vector<float> yx, x, yb, b;
  size_t filled = 0;
  // 16384 is 128 x 128, the coefficient count of the largest transform handled here.
  std::array<std::vector<float>, 3> coefficients{std::vector<float>(16384), std::vector<float>(16384),
                                                 std::vector<float>(16384)};
  // Work space of the forward transform; for the 128-pixel transforms it holds the edge-padded
  // pixels.
  std::vector<float> edge = std::vector<float>(16384);

  // Only grows, and resize keeps the old contents. Both matter, as it is called again for each
  // transform of a tile while the products of the earlier ones are already in place.
  void reserve(size_t n) {
    if (yx.size() < n) {
      for (auto* v : {&yx, &x, &yb, &b}) v->resize(n, 0.0f);
    }
  }
};

// Indexed by channel in the order X, Y, B.
constexpr float LF_DEFAULT_MULTIPLIERS[3] = {1.0f / 4096.0f, 1.0f / 512.0f, 1.0f / 256.0f};
// Steps tried for an LF scale, from unchanged down to 8 % smaller. The unchanged one must stay
// first: the scale search takes cell (0, 0) as its reference cost.
constexpr float LF_SCALE_MULTIPLIERS[9] = {1.0f, 0.99f, 0.98f, 0.97f, 0.96f, 0.95f, 0.94f, 0.93f, 0.92f};

// The value that survives storage as a half float, so that the encoder computes with what can
// really be written.
float half(float v) { return f16_to_f32(f32_to_f16(v)); }

}  // namespace

// One entry covers 8 x 8 blocks and partial tiles at the right and bottom edge count in full: 17 x
// 8 blocks give a 3 x 1 map. Every factor starts at 0, meaning the base correlation alone.
CflMaps new_cfl_maps(uint64_t bw, uint64_t bh) {
  CflMaps m;
  for (CflMap* map : {&m.ytox, &m.ytob}) {
    map->xsize = div_ceil(bw, 8);
    map->ysize = div_ceil(bh, 8);
    map->data.assign(map->xsize * map->ysize, 0);
  }
  return m;
}

// Turns the stored integers of the block's tile into real multipliers of Y. With a colour factor
// of 84 and a base of 0, a stored 42 becomes 0.5.
CflFactors cfl_factors_at_block(const CflParams& params, const CflMaps& maps, uint64_t bx, uint64_t by) {
  const CflMap& mx = maps.ytox;
  TROVEX_CHECK(mx.xsize > 0 && mx.ysize > 0 && maps.ytob.xsize == mx.xsize && maps.ytob.ysize == mx.ysize,
               "chroma-from-luma maps of one non-empty size");
  // Blocks past the map's edge take the last tile. The subtraction relies on the check above,
  // since an empty map would wrap it to a huge index.
  const uint64_t tx = std::min(bx >> 3, mx.xsize - 1), ty = std::min(by >> 3, mx.ysize - 1);
  const float inv = 1.0f / params.color_factor;
  CflFactors f;
  f.fx = static_cast<float>(mx.at(tx, ty)) * inv + params.base_correlation_x;
  // Y is the channel the others are predicted from, so it has no factor of its own.
  f.fy = 0.0f;
  f.fb = static_cast<float>(maps.ytob.at(tx, ty)) * inv + params.base_correlation_b;
  return f;
}

// Clamped gradient prediction from the left, upper and upper-left tiles. With top 10, left 4 and
// corner 6 it gives 8; with corner 2 the raw 12 is held to 10. These three tiles must already have
// their final values, which is why the search visits them first.
int32_t predict_cfl_tile_factor(const CflMap& map, uint64_t tx, uint64_t ty) {
  if (tx > 0 && ty > 0) {
    const int32_t t = map.at(tx, ty - 1), l = map.at(tx - 1, ty), tl = map.at(tx - 1, ty - 1);
    return std::clamp(t + l - tl, std::min(t, l), std::max(t, l));
  }
  // On the top row only the left tile exists, in the first column only the upper one, and the very
  // first tile is predicted as 0.
  if (tx > 0) return map.at(tx - 1, ty);
  if (ty > 0) return map.at(tx, ty - 1);
  return 0;
}

// Clamps first and looks for duplicates afterwards, so 127 + 3 is stored as 127 and then dropped
// if 127 is already there. Insertion order is kept and has a meaning: on equal cost the search
// takes the earlier entry.
void add_cfl_candidate(CflCandidateSet& set, int32_t value) {
  const int32_t v = std::clamp(value, -128, 127);
  for (uint32_t i = 0; i < set.count; ++i) {
    if (set.values[i] == v) return;
  }
  TROVEX_CHECK(set.count < set.values.size(), "room for every candidate factor");
  set.values[set.count++] = v;
}

// Prices the seeded candidates over all coefficients first, then uses the cheapest of them as a
// bound to abandon the others part-way. An abandoned candidate gets an infinite price; the
// returned prices leave out the signalling, which the caller adds. The returned span points into
// `w` and lasts only as long as it does.
std::span<const float> price_cfl_candidates(CflCandidateCostsKernel costs, std::span<const float> p,
                                            std::span<const float> q, uint32_t count, float distortion_weight,
                                            float lambda, float bias_one, float bias_num, CflPricing& w) {
  TROVEX_CHECK(count <= w.factors.size(), "room for every candidate factor");
  // The kernel adds to the totals it is given, so they have to start at 0; the piecewise loop
  // below depends on the same behaviour.
  std::fill(w.prices.begin(), w.prices.begin() + count, 0.0f);
  uint32_t seeds = 0;
  for (uint32_t i = 0; i < count; ++i) seeds += w.seed[i] ? 1 : 0;
  // Every value's cost is at least 0 only for weights of at least 0.
  if (!(distortion_weight >= 0.0f && lambda >= 0.0f) || seeds == 0 || seeds == count) {
    // Everything is priced whole when pruning cannot work: without a seed there is no bound, with
    // only seeds there is nothing left to drop, and with a negative or NaN weight a partial sum
    // might still fall.
    costs(p, q, std::span<const float>(w.factors).first(count), distortion_weight, lambda, bias_one, bias_num,
          w.prices.data());
    return std::span<const float>(w.prices).first(count);
  }
  // The candidates still in play are packed at the front of these arrays, and `index` leads from a
  // packed slot back to the candidate. 28 is the most the tile search can produce: 0, the
  // prediction and the estimate, 16 neighbours of the latter two, and 9 values around the previous
  // factor.
  std::array<uint32_t, 28> index;
  std::array<float, 28> factors, totals;
  uint32_t live = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (w.seed[i]) {
      index[live] = i;
      factors[live] = w.factors[i];
      totals[live++] = 0.0f;
    }
  }
  costs(p, q, std::span<const float>(factors).first(live), distortion_weight, lambda, bias_one, bias_num,
        totals.data());
  // The lowest complete cost among the seeds, signalling included, so it compares directly with
  // the partial costs below.
  float bound = std::numeric_limits<float>::infinity();
  for (uint32_t j = 0; j < live; ++j) {
    w.prices[index[j]] = totals[j];
    const float total = totals[j] + w.signalling[index[j]];
    if (total < bound) bound = total;
  }
  // The packed arrays are used a second time, now for the candidates that were not seeded.
  live = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (!w.seed[i]) {
      index[live] = i;
      factors[live] = w.factors[i];
      totals[live++] = 0.0f;
    }
  }
  const size_t n = std::min(p.size(), q.size());
  // Runs over the coefficients in pieces and carries the totals from one to the next; it ends
  // early once no candidate is left.
  for (size_t at = 0; at < n && live > 0;) {
    const size_t len = std::min(CFL_PRICING_PIECE, n - at);
    costs(p.subspan(at, len), q.subspan(at, len), std::span<const float>(factors).first(live), distortion_weight,
          lambda, bias_one, bias_num, totals.data());
    at += len;
    // After the last piece the totals are complete, so the survivors are simply stored, even those
    // above the bound.
    if (at == n) break;
    uint32_t kept = 0;
    for (uint32_t j = 0; j < live; ++j) {
      // The partial cost can only grow, so one already above the bound cannot win. The comparison
      // is strict to keep ties alive: the caller decides those by candidate order, and dropping
      // one here could change the result.
      if (totals[j] + w.signalling[index[j]] > bound) {
        w.prices[index[j]] = std::numeric_limits<float>::infinity();
        continue;
      }
      // Closes the gaps in place. `kept` is at most j, so no entry is overwritten before it has
      // been read.
      index[kept] = index[j];
      factors[kept] = factors[j];
      totals[kept++] = totals[j];
    }
    live = kept;
  }
  for (uint32_t j = 0; j < live; ++j) w.prices[index[j]] = totals[j];
  return std::span<const float>(w.prices).first(count);
}

// Finds the factor of one tile and channel, where p holds the products of Y and q those of the
// channel to predict. A least-squares fit gives the estimate, and the neighbourhoods of the
// estimate, the prediction and, if asked for, the previous factor are then compared by distortion
// plus weighted signalling bits. The result lies in -128..127 as long as the prediction does.
int32_t search_cfl_tile_factor(CflFitSumsKernel fit, CflCandidateCostsKernel costs, std::span<const float> p,
                               std::span<const float> q, float bias_one, float bias_num, float distortion_weight,
                               float lambda, float base, float colour_factor, int32_t predicted, bool use_previous,
                               int32_t previous) {
  // Without coefficients the factor changes nothing in this tile, so only its signalling counts. A
  // small prediction is kept, for instance 3, while 9 falls back to 0, so that large factors do
  // not spread through empty tiles.
  if (p.empty()) return std::abs(predicted) < 5 ? predicted : 0;
  const CflFitSums sums = fit(p, q);
  // The slope that minimises the squared error is sum_pq / sum_pp. When Y has almost no energy the
  // quotient is meaningless, and the base is used, which makes the estimate 0.
  const float slope = sums.sum_pp > 0.000001f ? sums.sum_pq / sums.sum_pp : base;
  // Into stored units: a slope of 0.5 over a base of 0 with colour factor 84 gives 42.
  const float x = (slope - base) * colour_factor;
  int32_t estimate = 0;
  // False only for NaN, which leaves the estimate at 0.
  if (x == x) {
    // Rounds to nearest, halves away from zero. The constant is the largest float below 0.5;
    // adding 0.5 itself would lift 0.49999997 to 1.0 and round it up.
    const float r = std::trunc(x + std::copysign(0.49999997f, x));
    // The clamp comes before the cast because converting an infinite or out-of-range float to an
    // integer is undefined.
    estimate = static_cast<int32_t>(std::clamp(r, -128.0f, 127.0f));
  }
  CflCandidateSet set;
  // 0 goes in first and the prediction second, so these win ties against every later candidate.
  add_cfl_candidate(set, 0);
  add_cfl_candidate(set, predicted);
  add_cfl_candidate(set, estimate);
  for (int32_t d = 1; d <= 4; ++d) {
    add_cfl_candidate(set, estimate - d);
    add_cfl_candidate(set, estimate + d);
    add_cfl_candidate(set, predicted - d);
    add_cfl_candidate(set, predicted + d);
  }
  if (use_previous) {
    add_cfl_candidate(set, previous);
    for (int32_t d = 1; d <= 4; ++d) {
      add_cfl_candidate(set, previous - d);
      add_cfl_candidate(set, previous + d);
    }
  }
  float best = std::numeric_limits<float>::max();
  int32_t result = 0;
  const float inv = 1.0f / colour_factor;
  CflPricing pricing;
  for (uint32_t i = 0; i < set.count; ++i) {
    // Prices are computed with the real multiplier, while the signalling depends on the integer
    // distance from the prediction.
    pricing.factors[i] = static_cast<float>(set.values[i]) * inv + base;
    pricing.signalling[i] = lambda * signalling_cost(std::abs(set.values[i] - predicted));
  }
  // The estimate, its neighbours and the prediction are priced whole first.
  for (const int32_t v : {estimate, estimate - 1, estimate + 1, predicted}) {
    // Clamped just as when the candidates were added, otherwise estimate + 1 = 128 would find no
    // entry although 127 stands in for it.
    const int32_t c = std::clamp(v, -128, 127);
    for (uint32_t i = 0; i < set.count; ++i) {
      if (set.values[i] == c) pricing.seed[i] = true;
    }
  }
  const std::span<const float> prices =
      price_cfl_candidates(costs, p, q, set.count, distortion_weight, lambda, bias_one, bias_num, pricing);
  for (uint32_t i = 0; i < set.count; ++i) {
    const int32_t c = set.values[i];
    const float total = prices[i] + pricing.signalling[i];
    // Strictly cheaper, so the earliest of equal candidates stays. A pruned candidate has an
    // infinite total and cannot pass; if nothing passes, the result is 0.
    if (total < best) {
      best = total;
      result = c;
    }
  }
  return result;
}

// The forward transform of the transform at pixel (x, y) of a plane, with
// the edge padded as the block reader does. The 128-pixel transforms (codes
// 19 to 21), which the block reader refuses, take a padded copy and their
// own kernel.
static LowestFrequencyShape forward_transform_block(const TransformKernelRefs& refs, float* scratch, uint8_t code,
                                                   const ImagePlane& plane, size_t x, size_t y, float* out) {
  // The block reader takes the other codes. For the 128-pixel ones `scratch` must hold w x h
  // floats, up to 16384.
  if (code < 19 || code > 21) return forward_dct_block(refs, scratch, code, plane, x, y, out);
  const size_t w = strategy_pixel_width(code), h = strategy_pixel_height(code);
  copy_block_padded(plane, x, y, w, h, scratch, w * h);
  const BlockView view{scratch, w * h, w};
  forward_kernel(refs, code)(&view, out);
  // The larger block count goes first whatever the orientation: transforms covering 16 x 8 and 8 x
  // 16 blocks both give {16, 8}. The tile search relies on this layout of the coefficients.
  const uint64_t bx = strategy_covered_x(code), by = strategy_covered_y(code);
  return {std::max(bx, by), std::min(bx, by)};
}

// Calls `tile` once for each position, with the left, upper and, through them, upper-left tiles
// finished beforehand. The callback may therefore read the results of those three, but not those
// of the tile to the right or below, which may be running at the same time.
void for_each_tile_after_neighbours(ThreadPool& pool, size_t threads, WorkerScratch& scratch, uint64_t xsize,
                                    uint64_t ysize,
                                    const std::function<void(uint64_t tx, uint64_t ty, WorkerScratch&)>& tile) {
  if (xsize == 0 || ysize == 0) return;
  // The tiles in anti-diagonal order: tile tx of diagonal d sits at row
  // d - tx, and every tile comes after the ones it waits for.
  std::vector<std::pair<uint64_t, uint64_t>> order;
  order.reserve(xsize * ysize);
  // There are xsize + ysize - 1 diagonals. A 3 x 2 map gives (0,0), then (0,1) (1,0), then (1,1)
  // (2,0), then (2,1).
  for (uint64_t d = 0; d + 1 < xsize + ysize; ++d) {
    // The limits keep both coordinates inside the map: for d = 2 in the 3 x 2 map, tx starts at 1
    // because tx = 0 would need row 2.
    const uint64_t first = d >= ysize ? d - (ysize - 1) : 0;
    const uint64_t last = std::min(d, xsize - 1);
    for (uint64_t tx = first; tx <= last; ++tx) order.emplace_back(tx, d - tx);
  }
  // In a single row or column each tile waits for the one before it, so threads would gain
  // nothing. The plain loop satisfies the same order.
  if (xsize == 1 || ysize == 1 || threads < 2 || pool.thread_count() < 2) {
    for (const auto& at : order) tile(at.first, at.second, scratch);
    return;
  }
  // One batch for the whole map: the tiles are claimed in that order and a
  // tile waits only for the tiles to its left and above (the one above-left
  // is done before the one above starts), not for a whole diagonal. Every
  // tile it waits for was claimed before it by a participant that is running
  // it, so the waits always end.
  std::vector<std::atomic<int>> done(xsize * ysize);
  // The acquire load pairs with the release store in MarkDone, so once the flag reads 1,
  // everything the other tile wrote is visible here, including its map entries. The loop repeats
  // the load after each wake-up.
  const auto wait_for = [&](uint64_t at) {
    while (done[at].load(std::memory_order_acquire) == 0) done[at].wait(0, std::memory_order_acquire);
  };
  // Sets the flag from its destructor, so leaving the tile by an exception releases the waiting
  // tiles too.
  struct MarkDone {
    std::atomic<int>& flag;
    ~MarkDone() {
      // Also when the tile fails: the tiles waiting for it still end.
      flag.store(1, std::memory_order_release);
      flag.notify_all();
    }
  };
  parallel_for(pool, threads, scratch, order.size(), threads, [&](size_t i, WorkerScratch& s) {
    const uint64_t tx = order[i].first, ty = order[i].second;
    if (tx > 0) wait_for(ty * xsize + tx - 1);
    if (ty > 0) wait_for((ty - 1) * xsize + tx);
    // Created after the waits and before the work: its destructor then runs once the tile's
    // results are written. Flags are indexed row by row, unlike `order`.
    const MarkDone mark{done[ty * xsize + tx]};
    tile(tx, ty, s);
  });
}

// Searches both factor maps of one group. The result starts as a copy of the previous maps and is
// overwritten tile by tile, so predictions read the new neighbours from `out` while the old factor
// of the tile comes from the untouched `job.previous`.
CflMaps compute_cfl_tile_job(const CflTileJob& job, WorkerScratch& scratch, const KernelTable& table,
                             ThreadPool* pool, size_t threads) {
  TROVEX_CHECK(job.image != nullptr && job.quant_field != nullptr && job.previous != nullptr,
               "the tile search has its inputs");
  TROVEX_CHECK(job.strategy.size() >= job.bw * job.bh && job.quant_field->xsize == job.bw &&
                   job.quant_field->ysize == job.bh,
               "strategy map and quantiser field cover the group");
  CflMaps out = *job.previous;
  if (out.ytox.xsize == 0 || out.ytox.ysize == 0) return out;
  const TransformKernelRefs refs = transform_kernel_refs(table);

  // Each step of the scale is a factor of 1.25 and 2 is neutral: a scale of 3 gives 1.25. For B
  // the scale is first held to 2..7, so its factor stays between 1 and about 3.05.
  const float x_channel_factor = std::pow(1.25f, static_cast<float>(job.x_qm_scale) - 2.0f);
  const uint32_t t = std::clamp<uint32_t>(job.b_qm_scale, 2, 7);
  const float b_channel_factor = std::pow(1.25f, static_cast<float>(t) - 2.0f);
  const float lambda = job.perceptual ? 0.025270991f : 0.030325189f;
  // Falls linearly from 2 at distances up to 2.25 to 1 at 4 and above; distance 3.125 lies
  // half-way and gives 1.5.
  const float ramp = 2.0f - std::clamp((job.distance - 2.25f) / 1.75f, 0.0f, 1.0f);
  const float weight_x = ramp * (job.colour_mode == 1 ? 0.125f : 0.3f);
  const float weight_b = ramp * (job.colour_mode == 1 ? 0.255f : 0.28f);
  CflProductParams pp;
  pp.x_channel_factor = x_channel_factor;
  pp.b_channel_factor = b_channel_factor;
  // Both offsets are 0 for the default base correlations, 0 for X and 1 for B. The search calls
  // below pass these same fixed values as their base.
  pp.x_offset = -job.cfl.base_correlation_x;
  pp.b_offset = 1.0f - job.cfl.base_correlation_b;

  const auto search_tile = [&](uint64_t tx, uint64_t ty, WorkerScratch& tile_scratch) {
    // Buffers belong to the worker and not to the tile, so the count of the last tile has to be
    // reset before anything is added.
    CflTileWork& buf = tile_scratch.part<CflTileWork>();
    CflProductParams block_pp = pp;  // each tile's own: tiles run side by side
    buf.filled = 0;
    // The last tiles of a row or column may cover fewer than 8 blocks, hence the limits by the
    // group's size.
    for (uint64_t by = 8 * ty; by < std::min(8 * ty + 8, job.bh); ++by) {
      for (uint64_t bx = 8 * tx; bx < std::min(8 * tx + 8, job.bw); ++bx) {
        const uint8_t raw = job.strategy[by * job.bw + bx];
        // The low bit marks the first block of a transform and the rest is its code: 9 means code
        // 4 starts here. Skipping the other blocks counts each transform once, in the tile that
        // holds its first block, even when it reaches beyond that tile.
        if ((raw & 1) == 0) continue;
        const uint8_t code = raw >> 1;
        LowestFrequencyShape shape{};
        for (uint32_t c = 0; c < 3; ++c) {
          shape = forward_transform_block(refs, buf.edge.data(), code, job.image->plane(c), job.x0 + 8 * bx,
                                          job.y0 + 8 * by, buf.coefficients[c].data());
        }
        // L is the longer and S the shorter side in blocks, and the coefficients lie in 8 S rows
        // of 8 L values.
        const uint64_t L = shape.columns, S = shape.rows;
        const uint64_t row_len = 8 * L, rows = 8 * S;
        const std::span<const float> wx = job.weights(code, 0);
        const std::span<const float> wb = job.weights(code, 2);
        TROVEX_CHECK(wx.size() >= row_len * rows && wb.size() >= row_len * rows,
                     "weights cover the transform's coefficients");
        // A transform has 64 L S coefficients, of which the L S lowest are left out. For L = 2 and
        // S = 1 that is 14 from the first row and 7 x 16 from the others, 126 = 63 x 2.
        buf.reserve(buf.filled + 63 * L * S);
        // The quantiser is read at the transform's first block and applies to all its
        // coefficients.
        block_pp.quant_multiplier = static_cast<float>(job.quant_field->at(bx, by)) * job.quant_step;
        for (uint64_t r = 0; r < rows; ++r) {
          // The lowest-frequency corner takes up the first L values of the first S rows; these
          // rows start after it.
          const uint64_t skip = r < S ? L : 0;
          const uint64_t n = row_len - skip, o = r * row_len + skip, f = buf.filled;
          // Y (channel 1) enters with both X (0) and B (2), giving one pair of product arrays for
          // each of the two searches.
          table.cfl_weighted_products(std::span(buf.yx).subspan(f, n), std::span(buf.x).subspan(f, n),
                                      std::span(buf.yb).subspan(f, n), std::span(buf.b).subspan(f, n),
                                      std::span<const float>(buf.coefficients[1]).subspan(o, n),
                                      std::span<const float>(buf.coefficients[0]).subspan(o, n),
                                      std::span<const float>(buf.coefficients[2]).subspan(o, n),
                                      wx.subspan(o, n), wb.subspan(o, n), block_pp);
          buf.filled += n;
        }
      }
    }
    // This is 0 when no transform starts in the tile; the search then decides from the prediction
    // alone.
    const size_t n = buf.filled;
    const auto [x_one, x_num] = job.quant_biases[0];
    const auto [b_one, b_num] = job.quant_biases[2];
    // The prediction reads neighbours in `out`, which are final because of the visiting order. The
    // narrowing cast loses nothing, since the search stays within a signed byte.
    out.ytox.at(tx, ty) = static_cast<int8_t>(search_cfl_tile_factor(
        table.cfl_fit_sums, table.cfl_candidate_costs, std::span<const float>(buf.yx).first(n),
        std::span<const float>(buf.x).first(n), x_one, x_num, weight_x, lambda, 0.0f, job.cfl.color_factor,
        predict_cfl_tile_factor(out.ytox, tx, ty), true, job.previous->ytox.at(tx, ty)));
    out.ytob.at(tx, ty) = static_cast<int8_t>(search_cfl_tile_factor(
        table.cfl_fit_sums, table.cfl_candidate_costs, std::span<const float>(buf.yb).first(n),
        std::span<const float>(buf.b).first(n), b_one, b_num, weight_b, lambda, 1.0f, job.cfl.color_factor,
        predict_cfl_tile_factor(out.ytob, tx, ty), true, job.previous->ytob.at(tx, ty)));
  };
  // Stands in when no pool is given. With a thread count of 1 the tiles then run one after another
  // on the calling thread.
  ThreadPool caller_only;
  for_each_tile_after_neighbours(pool != nullptr ? *pool : caller_only, pool != nullptr ? threads : 1, scratch,
                                 out.ytox.xsize, out.ytox.ysize, search_tile);
  return out;
}

// ---- LF

void ResidualHistogram::clear() {
  // The row buffers are left alone: the next plane has to start with `first` set, which ignores
  // the previous row.
  counts.fill(0);
  extra_bits = 0;
  samples = 0;
}

namespace {
// Predicts `current` from the row before it, turns the residuals into unsigned values by zigzag
// and counts their tokens. The caller must have filled `current`.
void add_current_row(ResidualHistogram& h, bool first) {
  const size_t n = h.current.size();
  h.residuals.resize(n);
  if (!first) TROVEX_CHECK(h.previous.size() == n, "LF rows of one plane have one length");
  gradient_residual_row_zigzag(h.current, first ? std::nullopt : std::optional<std::span<const int32_t>>(h.previous),
                               h.residuals, kernels().gradient_residual_row);
  for (uint32_t u : h.residuals) {
    uint32_t token = u;
    // Values below 16 are their own token. Larger ones get four tokens per power of two, and the
    // bits below the top three are charged as extra bits: 100 has t = 6, token 24 + (36 >> 4) = 26
    // and 4 extra bits. At 16 the formula also gives 16, so the numbering has no gap.
    if (u >= 16) {
      const uint32_t t = 31 - static_cast<uint32_t>(__builtin_clz(u));
      token = 4 * t + ((u - (1u << t)) >> (t - 2));
      h.extra_bits += t - 2;
    }
    // Tokens above 63 share the last counter; their extra bits are still counted in full.
    ++h.counts[std::min<uint32_t>(token, 63)];
  }
  h.samples += n;
  // Makes this row the previous one without a copy. The old buffer is refilled by the next assign.
  std::swap(h.current, h.previous);
}
}  // namespace

// `first` must be true for the top row of each plane, otherwise it would be predicted from the
// bottom row of another group. The counts run on across planes until clear().
void add_row_to_residual_histogram(ResidualHistogram& h, std::span<const int32_t> row, bool first) {
  h.current.assign(row.begin(), row.end());
  add_current_row(h, first);
}

// Widens to 32 bits and then follows the same path, so equal values cost the same whichever type
// they arrive in.
void add_row_to_residual_histogram(ResidualHistogram& h, std::span<const int16_t> row, bool first) {
  h.current.assign(row.begin(), row.end());
  add_current_row(h, first);
}

// Ideal code length: a token seen c times in n samples costs log2(n / c) bits each time, plus the
// extra bits. Two tokens seen 4 times each make 8 x 1 = 8 bits. The cost of the code tables is not
// included, and an empty histogram gives 0.
double cfl_histogram_cost_bits(const ResidualHistogram& h) {
  const double n = static_cast<double>(std::max<uint64_t>(h.samples, 1));
  double bits = static_cast<double>(h.extra_bits);
  for (uint64_t c : h.counts) {
    if (c > 0) bits += static_cast<double>(c) * std::log2(n / static_cast<double>(c));
  }
  return bits;
}

// Guesses the LF factor of B from the stored levels alone. Each row's residuals of B and Y feed a
// histogram of factors, and the median is returned because a few odd samples hardly move it. The
// result lies in -127..127.
int32_t estimate_lf_factor_median(std::span<const LfGroup> groups, float scale, const KernelTable& table) {
  std::array<uint64_t, 255> histogram{};
  std::vector<int32_t> db, dy;
  for (const LfGroup& g : groups) {
    if (g.w == 0 || g.h == 0) continue;
    const std::span<const int16_t> y = g.quantized[1], b = g.quantized[2];
    // Counts the rows that both planes hold, so neither is read past its end.
    const uint64_t rows = std::min(y.size(), b.size()) / g.w;
    TROVEX_CHECK(rows >= 1, "an LF plane has a row");
    db.resize(g.w);
    dy.resize(g.w);
    for (uint64_t r = 0; r < rows; ++r) {
      const std::span<const int16_t> yr = y.subspan(r * g.w, g.w), br = b.subspan(r * g.w, g.w);
      // The top row has nothing above it and uses the difference to the left neighbour, its first
      // value standing as it is. Later rows use the gradient residual, which also needs the row
      // above.
      if (r == 0) {
        db[0] = br[0];
        dy[0] = yr[0];
        for (uint64_t i = 1; i < g.w; ++i) {
          db[i] = int32_t{br[i]} - br[i - 1];
          dy[i] = int32_t{yr[i]} - yr[i - 1];
        }
      } else {
        table.lf_gradient_residual_rows(db, dy, br, yr, b.subspan((r - 1) * g.w, g.w), y.subspan((r - 1) * g.w, g.w));
      }
      table.cfl_factor_histogram(db, dy, histogram, scale);
    }
  }
  uint64_t total = 0;
  for (uint64_t c : histogram) total += c;
  // Covers empty groups and the case in which the kernel counted no sample.
  if (total == 0) return 0;
  const uint64_t half_total = total >> 1;
  uint64_t running = 0;
  for (int32_t k = 0; k < 255; ++k) {
    running += histogram[k];
    // Bin k stands for factor k - 127. With 5 samples the half is 2, so the third sample decides;
    // with 4 it is again the third, the upper of the two middle ones.
    if (running > half_total) return k - 127;
  }
  return 0;
}

// Quick estimate of B's bits for factor c, made from the already quantised levels instead of the
// float plane. The histogram covers all groups, but prediction starts afresh in each one.
double lf_b_residual_cost_int(std::span<const LfGroup> groups, int32_t c, float k_b_over_colour_factor,
                              const KernelTable& table) {
  ResidualHistogram h;
  std::vector<int32_t> levels;
  const float s = static_cast<float>(c) * k_b_over_colour_factor;
  for (const LfGroup& g : groups) {
    if (g.w == 0 || g.h == 0) continue;
    const std::span<const int16_t> y = g.quantized[1], b = g.quantized[2];
    const uint64_t rows = std::min(y.size(), b.size()) / g.w;
    levels.resize(g.w);
    for (uint64_t r = 0; r < rows; ++r) {
      table.lf_factor_residual_row(levels, b.subspan(r * g.w, g.w), y.subspan(r * g.w, g.w), s);
      add_row_to_residual_histogram(h, std::span<const int32_t>(levels), r == 0);
    }
  }
  return cfl_histogram_cost_bits(h);
}

namespace {

// The LF quantities of B and X (steps and the Y multiples in their units).
float lf_m_b(const LfScales& s, float dc_quant_step) { return dc_quant_step * (256.0f / s.b); }
// How many B levels one Y level is worth at a correlation of 1. 0.001953125 is 1/512, matching the
// 512 in the Y quantiser, and the quantiser step cancels out. With both scales at 1 the result is
// 256 / 512 = 0.5.
float lf_k_b(const LfScales& s) { return 0.001953125f * s.y * (256.0f / s.b); }
float lf_m_x(const LfScales& s, float dc_quant_step) { return dc_quant_step * (4096.0f / s.x); }
// The same for X, whose default step is 16 times finer than that of B: with both scales at 1 a Y
// level is worth 8 X levels.
float lf_k_x(const LfScales& s) { return 0.001953125f * s.y * (4096.0f / s.x); }

// The quantised planes must be complete, while a float plane is either absent or complete. The
// searches test for absence with empty().
void check_lf_group(const LfGroup& g) {
  const uint64_t n = g.w * g.h;
  TROVEX_CHECK(g.quantized[0].size() == n && g.quantized[1].size() == n && g.quantized[2].size() == n,
               "quantised LF planes of the group's size");
  TROVEX_CHECK((g.lf_x.empty() || g.lf_x.size() == n) && (g.lf_y.empty() || g.lf_y.size() == n) &&
                   (g.lf_b.empty() || g.lf_b.size() == n),
               "float LF planes of the group's size");
}

}  // namespace

// More exact than the integer estimate: B is quantised again from its float values after
// subtracting the Y levels times the factor, and the base correlation is part of that factor.
double lf_b_residual_cost_requant(std::span<const LfGroup> groups, int32_t c, const CflParams& cfl,
                                  const LfScales& scales, float dc_quant_step, const LfRowQuantizers& q) {
  ResidualHistogram h;
  std::vector<int16_t> levels;
  const float m_b = lf_m_b(scales, dc_quant_step);
  const float factor = (static_cast<float>(c) / cfl.color_factor + cfl.base_correlation_b) * lf_k_b(scales);
  for (const LfGroup& g : groups) {
    check_lf_group(g);
    // Infinity makes the comparison in the caller fail, so a frame without float values keeps
    // factor 0.
    if (g.lf_b.empty()) return std::numeric_limits<double>::infinity();
    levels.resize(g.w);
    for (uint64_t r = 0; r < g.h; ++r) {
      q.residual_row_i16(std::span<const float>(g.lf_b).subspan(r * g.w, g.w),
                         std::span<const int16_t>(g.quantized[1]).subspan(r * g.w, g.w), levels, m_b, factor);
      add_row_to_residual_histogram(h, std::span<const int16_t>(levels), r == 0);
    }
  }
  return cfl_histogram_cost_bits(h);
}

// Tries the 13 factors around the median with the quick cost. Factor 0 gets an advantage of 50
// bits, which is what a nonzero factor adds to the header. Near the limits the window shrinks: a
// median of 125 leaves 119 to 127.
int32_t estimate_frame_cfl_factor_scan(std::span<const LfGroup> groups, const KernelTable& table,
                                       const LfScales& scales, float colour_factor) {
  const float k = lf_k_b(scales) / colour_factor;
  const int32_t e = estimate_lf_factor_median(groups, k, table);
  double best = lf_b_residual_cost_int(groups, 0, k, table) - 50.0;
  int32_t result = 0;
  for (int32_t c = std::max(e - 6, -127); c <= std::min(e + 6, 127); ++c) {
    if (c == 0) continue;
    const double cost = lf_b_residual_cost_int(groups, c, k, table);
    if (cost < best) {
      best = cost;
      result = c;
    }
  }
  return result;
}

// Confirms a factor found with the quick cost by the exact one, again asking for more than 50 bits
// of gain. If both costs are infinite the comparison is false and the result is 0.
int32_t keep_frame_cfl_factor_if_cheaper(std::span<const LfGroup> groups, int32_t candidate, const LfScales& scales,
                                         const CflParams& cfl, float dc_quant_step, const LfRowQuantizers& q) {
  if (candidate == 0) return 0;
  const double zero = lf_b_residual_cost_requant(groups, 0, cfl, scales, dc_quant_step, q);
  const double with = lf_b_residual_cost_requant(groups, candidate, cfl, scales, dc_quant_step, q);
  return zero > with + 50.0 ? candidate : 0;
}

namespace {

// A bound the code length of cfl_histogram_cost_bits never reaches, found
// without a logarithm: the samples spread over u used tokens cost at most
// log2 u bits each (rounded up here) beside their extra bits, and the margin
// dwarfs the rounding of the true sum.
double most_histogram_bits(const ResidualHistogram& h) {
  // The index is the bit width of used - 1: 5 tokens need 3 bits each, 4 need 2. One token or none
  // is handled apart, as __builtin_clz(0) is undefined.
  uint32_t used = 0;
  for (uint64_t c : h.counts) used += c > 0 ? 1 : 0;
  const uint32_t per_sample = used <= 1 ? 0 : 32 - static_cast<uint32_t>(__builtin_clz(used - 1));
  return (static_cast<double>(h.extra_bits) + static_cast<double>(h.samples) * per_sample) * (1.0 + 1e-6) + 1.0;
}

// The X residual rows of one group for factor c (c = 0: the stored levels).
void lf_x_residual_row(const LfGroup& g, uint64_t r, int32_t c, float m_x, float k, const LfRowQuantizers& q,
                       std::span<int16_t> out) {
  // Factor 0 stands for the levels as they are stored now, so this row changes once search_lf_ytox
  // has written its result back.
  if (c == 0) {
    std::copy_n(&g.quantized[0][r * g.w], g.w, out.begin());
    return;
  }
  q.residual_row_i16(std::span<const float>(g.lf_x).subspan(r * g.w, g.w),
                     std::span<const int16_t>(g.quantized[1]).subspan(r * g.w, g.w), out, m_x, k);
}

}  // namespace

// Returns the estimated bits and the squared error of X for factor c, the error measured in
// quantiser steps. With limits it may stop early; the bits are then infinite and the error is only
// the part summed so far.
LfCost lf_x_residual_cost(std::span<const LfGroup> groups, int32_t c, const CflParams& cfl, const LfScales& scales,
                          float dc_quant_step, const LfRowQuantizers& q, const LfCostLimits& limits) {
  ResidualHistogram h;
  LfCost cost;
  const float m_x = lf_m_x(scales, dc_quant_step);
  const float k = (static_cast<float>(c) / cfl.color_factor + cfl.base_correlation_x) * lf_k_x(scales);
  std::vector<int16_t> levels;
  for (const LfGroup& g : groups) {
    check_lf_group(g);
    TROVEX_CHECK(!g.lf_x.empty(), "the X search has the float X plane");
    levels.resize(g.w);
    for (uint64_t r = 0; r < g.h; ++r) {
      lf_x_residual_row(g, r, c, m_x, k, q, levels);
      for (uint64_t i = 0; i < g.w; ++i) {
        const uint64_t at = r * g.w + i;
        const double e = static_cast<double>(g.lf_x[at] * m_x - static_cast<float>(g.quantized[1][at]) * k -
                                             static_cast<float>(levels[i]));
        cost.error += e * e;
      }
      // The error only grows (it adds squares): past its limit it stays past
      // it, and the bits are not needed then.
      if (cost.error > limits.error) {
        // The partial error already exceeds the limit, so the caller refuses this value on the
        // error alone.
        cost.bits = std::numeric_limits<double>::infinity();
        return cost;
      }
      add_row_to_residual_histogram(h, std::span<const int16_t>(levels), r == 0);
      // The ideal code length of a histogram never falls when a sample is
      // added, so the bits so far bound the final ones from below. Each is a
      // sum of a few dozen non-negative terms, good to far better than the
      // 1e-9 kept in hand, so a stop here never drops a value that could win.
      // While even the bound on the bits stays below the limit, the bits
      // are not worked out: the stop could not be taken.
      if ((r & 3) == 3 && !(most_histogram_bits(h) + limits.bits_offset < limits.bits) &&
          cfl_histogram_cost_bits(h) * (1.0 - 1e-9) + limits.bits_offset >= limits.bits) {
        // The test runs on every fourth row of a group, so a group of fewer than four rows is
        // never cut short here. Infinite bits make the caller refuse the value.
        cost.bits = std::numeric_limits<double>::infinity();
        return cost;
      }
    }
  }
  cost.bits = cfl_histogram_cost_bits(h);
  return cost;
}

// Chooses the LF factor of X among all 256 values, confirms it with the cost function of the
// caller and, if it is not 0, replaces the quantised X planes in `groups`. A group without float X
// values ends the search with 0 and changes nothing.
int32_t search_lf_ytox(std::span<LfGroup> groups, const CflParams& cfl, bool lf_ytob_nonzero, float dc_quant_step,
                       const LfScales& scales, const LfRowQuantizers& q, const LfPlaneCost& plane_cost,
                       const EntropyPool* pool, WorkerScratch* scratch) {
  if (groups.empty()) return 0;
  for (const LfGroup& g : groups) {
    if (g.lf_x.empty()) return 0;
  }
  // Every value from -128 to 127 is priced on its own (the groups are only
  // read); the choice below walks them in order.
  const double bias = (cfl.base_correlation_b == 1.0f && cfl.base_correlation_x == 0.0f && cfl.color_factor == 84.0f &&
                       !lf_ytob_nonzero)
                          ? 50.0
                          : 0.0;
  // A value is only taken when its error is at most that of 0 and its bits
  // plus the bias are below those of 0 (the walk's bar only falls from
  // there), so 0 is priced first and the others stop once they miss either.
  std::vector<LfCost> priced(256);
  const std::span<const LfGroup> read_only(groups);
  // Factor c sits at index c + 128, so 0 is at 128. It is priced without limits, because its error
  // and bits become the limits of the others.
  priced[128] = lf_x_residual_cost(read_only, 0, cfl, scales, dc_quant_step, q);
  const LfCost zero = priced[128];
  const LfCostLimits limits{zero.error, zero.bits, bias};
  const auto price = [&](size_t t) {
    // The 255 tasks step over index 128: task 127 prices factor -1 and task 128 factor 1. Each
    // task writes only its own slot, so the vector needs no lock.
    const size_t i = t < 128 ? t : t + 1;
    priced[i] = lf_x_residual_cost(read_only, static_cast<int32_t>(i) - 128, cfl, scales, dc_quant_step, q, limits);
  };
  if (pool != nullptr && scratch != nullptr) {
    run_pool_tasks(pool, *scratch, priced.size() - 1, pool->threads, price);
  } else {
    for (size_t t = 0; t + 1 < priced.size(); ++t) price(t);
  }
  double best = zero.bits;
  int32_t result = 0;
  // The walk is sequential and takes strict improvements only, so of equal factors the lowest
  // wins, whatever order the tasks ended in.
  for (int32_t c = -128; c <= 127; ++c) {
    if (c == 0) continue;
    const LfCost& cost = priced[static_cast<size_t>(c + 128)];
    // Both conditions are needed: fewer bits do not excuse a larger error than factor 0 has.
    if (cost.error <= zero.error && cost.bits + bias < best) {
      best = cost.bits + bias;
      result = c;
    }
  }
  const float m_x = lf_m_x(scales, dc_quant_step);
  auto factor_of = [&](int32_t c) {
    return (static_cast<float>(c) / cfl.color_factor + cfl.base_correlation_x) * lf_k_x(scales);
  };
  // Second opinion on a factor: builds the complete residual plane of each group and lets the
  // caller's cost function price it, since the histogram knows only the gradient predictor.
  auto wp_cost = [&](int32_t c) {
    double total = 0.0;
    std::vector<int16_t> row;
    std::vector<int32_t> plane;
    for (const LfGroup& g : groups) {
      row.resize(g.w);
      plane.resize(g.w * g.h);
      for (uint64_t r = 0; r < g.h; ++r) {
        lf_x_residual_row(g, r, c, m_x, factor_of(c), q, row);
        std::copy(row.begin(), row.end(), plane.begin() + static_cast<ptrdiff_t>(r * g.w));
      }
      total += plane_cost(plane, g.w, g.h);
    }
    return total;
  };
  // The winner must beat 0 by more than the bias here as well. Written as a negation so that a NaN
  // cost also leads to 0.
  if (result != 0 && !(wp_cost(0) > bias + wp_cost(result))) result = 0;
  // The write-back comes last because factor 0 was priced from these very planes.
  if (result != 0) {
    std::vector<int16_t> row;
    for (LfGroup& g : groups) {
      row.resize(g.w);
      for (uint64_t r = 0; r < g.h; ++r) {
        lf_x_residual_row(g, r, result, m_x, factor_of(result), q, row);
        std::copy(row.begin(), row.end(), g.quantized[0].begin() + static_cast<ptrdiff_t>(r * g.w));
      }
    }
  }
  return result;
}

namespace {

// Gamma-encoded RGB of an XYB value, each channel clamped to 0..1.
std::array<double, 3> lf_rgb(float x, float y, float b, const std::array<float, 9>& inv) {
  // 0.1559542 is the cube root of 0.0037930734, so an XYB value of zero comes out as linear zero.
  auto cube = [](float v) { return v * v * v - 0.0037930734f; };
  const float l = cube(x + y + 0.1559542f), m = cube(y - x + 0.1559542f), s = cube(b + 0.1559542f);
  std::array<double, 3> out{};
  for (int c = 0; c < 3; ++c) {
    // The clamp also protects the power below, which would be NaN for a negative base.
    const float lin = std::clamp(inv[3 * c] * l + inv[3 * c + 1] * m + inv[3 * c + 2] * s, 0.0f, 1.0f);
    // The sRGB curve, linear near black; the exponent is 1 / 2.4.
    out[c] = lin <= 0.0031308f ? 12.92f * lin : 1.055f * std::pow(lin, 0.41666666f) - 0.055f;
  }
  return out;
}

}  // namespace

// Sums the squared RGB differences between the LF values as given and as they return after
// quantisation with the scales ys and bs. The float Y and B planes must be present in each group;
// the scale search makes sure of that before it calls.
double lf_reconstruction_error(std::span<const LfGroup> groups, int32_t lf_ytob, float ys, float bs,
                               float dc_quant_step, const CflParams& cfl, const std::array<float, 9>& inverse_opsin,
                               const LfRowQuantizers& q) {
  // Quantiser of Y, then that of B, then the share of a Y level in B. They match the ones used for
  // pricing in the scale search and must change together with them.
  const float t = 512.0f / ys * dc_quant_step;
  const float u = dc_quant_step * (256.0f / bs);
  const float v = (static_cast<float>(lf_ytob) / cfl.color_factor + cfl.base_correlation_b) *
                  (ys * 0.001953125f * (256.0f / bs));
  double total = 0.0;
  std::vector<int32_t> yq, bq;
  for (const LfGroup& g : groups) {
    check_lf_group(g);
    yq.resize(g.w);
    bq.resize(g.w);
    for (uint64_t r = 0; r < g.h; ++r) {
      const std::span<const float> yr = std::span<const float>(g.lf_y).subspan(r * g.w, g.w);
      const std::span<const float> br = std::span<const float>(g.lf_b).subspan(r * g.w, g.w);
      q.row_i32(yr, yq, t);
      // The B residual is taken against the rounded Y levels and not the float Y, since only those
      // are known when decoding. The reconstruction below adds the same product back.
      q.residual_row_i32(br, yq, bq, u, v);
      for (uint64_t i = 0; i < g.w; ++i) {
        // X goes unquantised into both colours, so the difference comes from Y and B alone. A
        // missing plane counts as 0.
        const float x = g.lf_x.empty() ? 0.0f : g.lf_x[r * g.w + i];
        const float yhat = static_cast<float>(yq[i]) / t;
        const float bhat = (v * static_cast<float>(yq[i]) + static_cast<float>(bq[i])) / u;
        const std::array<double, 3> a = lf_rgb(x, yhat, bhat, inverse_opsin);
        const std::array<double, 3> o = lf_rgb(x, yr[i], br[i], inverse_opsin);
        for (int c = 0; c < 3; ++c) total += (a[c] - o[c]) * (a[c] - o[c]);
      }
    }
  }
  return total;
}

// Looks for smaller Y and B scales that save bits in the LF planes and returns the scales
// unchanged unless the gain is clear. The scale of X is never altered.
LfScales search_lf_dequant_multipliers(std::span<const LfGroup> groups, int32_t lf_ytob, const LfScales& scales,
                                       float dc_quant_step, const CflParams& cfl,
                                       const std::array<float, 9>& inverse_opsin, const LfRowQuantizers& q) {
  for (const LfGroup& g : groups) {
    check_lf_group(g);
    if (g.lf_y.empty() || g.lf_b.empty()) return scales;
  }
  // Entries are relative to the current scale, so a candidate's scale is the entry times that
  // scale.
  const std::array<float, 9> eff_y = lf_multiplier_candidates(1, scales.y);
  const std::array<float, 9> eff_b = lf_multiplier_candidates(2, scales.b);
  // Remembers priced cells. The walk below touches at most 9 + 8 + 8 = 25 of the 81, and some of
  // them more than once.
  std::array<std::array<double, 9>, 9> grid;
  std::array<std::array<bool, 9>, 9> done{};
  std::vector<std::vector<int32_t>> y_levels(groups.size());
  int last_y = -1;
  double y_bits = 0.0;
  std::vector<int32_t> b_row;
  ResidualHistogram h;
  auto cost = [&](int i, int j) {
    if (done[i][j]) return grid[i][j];
    const float ry = eff_y[i], rb = eff_b[j];
    // The Y levels and their bits depend on i alone, so they are kept while i stays the same. This
    // saves requantising Y for each cell when walking along a row.
    if (i != last_y) {
      h.clear();
      const float t = (512.0f / (ry * scales.y)) * dc_quant_step;
      for (size_t gi = 0; gi < groups.size(); ++gi) {
        const LfGroup& g = groups[gi];
        y_levels[gi].resize(g.w * g.h);
        for (uint64_t r = 0; r < g.h; ++r) {
          const std::span<int32_t> row = std::span<int32_t>(y_levels[gi]).subspan(r * g.w, g.w);
          q.row_i32(std::span<const float>(g.lf_y).subspan(r * g.w, g.w), row, t);
          add_row_to_residual_histogram(h, std::span<const int32_t>(row), r == 0);
        }
      }
      y_bits = cfl_histogram_cost_bits(h);
      last_y = i;
    }
    h.clear();
    // B depends on both indices, because its residual is taken against the Y levels of row i and
    // its factor contains the Y scale.
    const float jj = 256.0f / (rb * scales.b);
    const float factor = jj * (ry * scales.y * 0.001953125f) *
                         (static_cast<float>(lf_ytob) / cfl.color_factor + cfl.base_correlation_b);
    for (size_t gi = 0; gi < groups.size(); ++gi) {
      const LfGroup& g = groups[gi];
      b_row.resize(g.w);
      for (uint64_t r = 0; r < g.h; ++r) {
        q.residual_row_i32(std::span<const float>(g.lf_b).subspan(r * g.w, g.w),
                           std::span<const int32_t>(y_levels[gi]).subspan(r * g.w, g.w), b_row, dc_quant_step * jj,
                           factor);
        add_row_to_residual_histogram(h, std::span<const int32_t>(b_row), r == 0);
      }
    }
    grid[i][j] = y_bits + cfl_histogram_cost_bits(h);
    done[i][j] = true;
    return grid[i][j];
  };
  // Coordinate search: row 0, then the best column, then the best row; a
  // cell replaces the current best only when strictly cheaper.
  int bi = 0, bj = 0;
  double best = cost(0, 0);
  for (int j = 0; j < 9; ++j) {
    if (cost(0, j) < best) best = cost(0, j), bj = j;
  }
  // bj is fixed from here on, so this walks the rows of the best column; the last loop then checks
  // the columns again for the new row.
  for (int i = 0; i < 9; ++i) {
    if (cost(i, bj) < best) best = cost(i, bj), bi = i;
  }
  for (int j = 0; j < 9; ++j) {
    if (cost(bi, j) < best) best = cost(bi, j), bj = j;
  }
  const double base_cost = cost(0, 0);
  // Asks for a saving of more than 2 % plus 48 bits: from 10000 bits the best cell has to be below
  // 9752.
  if (base_cost <= 0.02 * base_cost + 48.0 + best) return scales;
  const LfScales candidate{scales.x, eff_y[bi] * scales.y, eff_b[bj] * scales.b};
  const double d_new =
      lf_reconstruction_error(groups, lf_ytob, candidate.y, candidate.b, dc_quant_step, cfl, inverse_opsin, q);
  const double d_old = lf_reconstruction_error(groups, lf_ytob, scales.y, scales.b, dc_quant_step, cfl, inverse_opsin, q);
  // Cheaper and no less accurate, so there is nothing to weigh up.
  if (d_new <= d_old) return candidate;
  uint64_t n = 0;
  for (const LfGroup& g : groups) n += g.w * g.h;
  constexpr double LN4 = 1.3862943611198906;
  // Trades bits for error at the usual rate of half a bit per sample for each doubling of the
  // squared error, which for small changes is the relative change over ln 4. With 1000 samples and
  // 10 % more error the saving must exceed about 72 bits. If the old error is 0 the right side is
  // infinite and the old scales stay.
  return base_cost - best > static_cast<double>(n) / LN4 * (d_new - d_old) / d_old ? candidate : scales;
}

// Rounds a scale to what the stream can hold, as the field stores it multiplied by the channel's
// default and 128. That product d is a power of two (1/32, 1/4 and 1/2 for X, Y and B), so scaling
// itself adds no rounding of its own within the normal range.
float f16_round_channel_scaled(uint32_t c, float x) {
  TROVEX_CHECK(c < 3, "an LF channel index");
  const float d = LF_DEFAULT_MULTIPLIERS[c] * 128.0f;
  return half(x * d) / d;
}

// Returns for each step the multiplier that is really reached after half-float rounding, relative
// to s, which must not be 0. For Y with s = 1 the step 0.98 becomes 0.245, is stored as 2007 /
// 8192 and gives 0.97998.
std::array<float, 9> lf_multiplier_candidates(uint32_t c, float s) {
  TROVEX_CHECK(c < 3, "an LF channel index");
  const float d = LF_DEFAULT_MULTIPLIERS[c] * 128.0f;
  std::array<float, 9> eff{};
  for (int k = 0; k < 9; ++k) eff[k] = half(LF_SCALE_MULTIPLIERS[k] * s * d) / d / s;
  return eff;
}

// Cuts the frame into groups of at most 256 x 256 blocks, row by row, and copies each channel into
// them. A frame of 300 x 100 blocks gives groups of 256 x 100 and 44 x 100.
std::vector<LfGroup> lf_groups_of_frame(const std::array<std::vector<int32_t>, 3>& levels,
                                        const std::array<std::vector<float>, 3>& values, uint64_t xblocks,
                                        uint64_t yblocks) {
  constexpr uint64_t GROUP = 256;
  std::vector<LfGroup> groups;
  for (const auto& l : levels) TROVEX_CHECK(l.size() == xblocks * yblocks, "LF levels cover the frame's blocks");
  for (uint64_t gy = 0; gy < yblocks; gy += GROUP) {
    for (uint64_t gx = 0; gx < xblocks; gx += GROUP) {
      LfGroup& g = groups.emplace_back();
      g.w = std::min(GROUP, xblocks - gx);
      g.h = std::min(GROUP, yblocks - gy);
      std::vector<float>* floats[3] = {&g.lf_x, &g.lf_y, &g.lf_b};
      for (size_t c = 0; c < 3; ++c) {
        // Float values are optional per channel. A plane of any other size is left out and stays
        // empty, which the searches read as absent.
        const bool with_values = values[c].size() == xblocks * yblocks;
        g.quantized[c].reserve(g.w * g.h);
        if (with_values) floats[c]->reserve(g.w * g.h);
        for (uint64_t y = gy; y < gy + g.h; ++y) {
          for (uint64_t x = gx; x < gx + g.w; ++x) {
            const int32_t v = levels[c][y * xblocks + x];
            // Checked before the cast, which would otherwise wrap a large level without notice.
            TROVEX_CHECK(v >= -32768 && v <= 32767, "LF levels fit 16 bits");
            g.quantized[c].push_back(static_cast<int16_t>(v));
            if (with_values) floats[c]->push_back(values[c][y * xblocks + x]);
          }
        }
      }
    }
  }
  return groups;
}

float lf_factor_correlation(const CflParams& cfl, uint32_t channel, int32_t factor) {
  TROVEX_CHECK(channel == 0 || channel == 2, "LF factors belong to X and B");
  const float base = channel == 0 ? cfl.base_correlation_x : cfl.base_correlation_b;
  return base + static_cast<float>(factor) / cfl.color_factor;
}

// Two stages: the cheap scan over stored levels names one candidate, and the exact cost is then
// computed only for it and for 0.
int32_t choose_frame_lf_ytob(std::span<const LfGroup> groups, const CflParams& cfl, const LfFrameScales& scales,
                             const KernelTable& table) {
  const int32_t candidate = estimate_frame_cfl_factor_scan(groups, table, scales.scales, cfl.color_factor);
  return keep_frame_cfl_factor_if_cheaper(groups, candidate, scales.scales, cfl, scales.dc_quant_step,
                                          lf_row_quantizers(table));
}

// Same requantised residuals as lf_b_residual_cost_requant, but the planes of all groups are
// collected and priced together by the given function, so statistics shared between groups can
// count.
double lf_b_residual_cost_dc_coder(std::span<const LfGroup> groups, int32_t c, const CflParams& cfl,
                                   const LfScales& scales, float dc_quant_step, const LfRowQuantizers& q,
                                   const LfPlanesBits& bits) {
  const float m_b = lf_m_b(scales, dc_quant_step);
  const float factor = (static_cast<float>(c) / cfl.color_factor + cfl.base_correlation_b) * lf_k_b(scales);
  std::vector<LfResidualPlane> planes;
  for (const LfGroup& g : groups) {
    check_lf_group(g);
    if (g.lf_b.empty()) return std::numeric_limits<double>::infinity();
    LfResidualPlane& p = planes.emplace_back();
    p.w = g.w;
    p.h = g.h;
    p.values.resize(g.w * g.h);
    for (uint64_t r = 0; r < g.h; ++r) {
      q.residual_row_i16(std::span<const float>(g.lf_b).subspan(r * g.w, g.w),
                         std::span<const int16_t>(g.quantized[1]).subspan(r * g.w, g.w),
                         std::span<int16_t>(p.values).subspan(r * g.w, g.w), m_b, factor);
    }
  }
  return bits(planes);
}

// Like choose_frame_lf_ytob, but each of the 13 factors around the median is priced with the
// caller's coder, so no confirming stage follows. The median only places the window; 0 is priced
// even when it lies outside.
int32_t estimate_frame_cfl_factor(std::span<const LfGroup> groups, const CflParams& cfl, const LfFrameScales& scales,
                                  const KernelTable& table, const LfPlanesBits& bits) {
  if (groups.empty()) return 0;
  for (const LfGroup& g : groups) {
    if (g.lf_b.empty()) return 0;
  }
  // A nonzero factor costs the whole correlation record instead of its
  // one-bit default.
  const double bias =
      cfl.color_factor == 84.0f && cfl.base_correlation_b == 1.0f && cfl.base_correlation_x == 0.0f ? 50.0 : 0.0;
  const int32_t e = estimate_lf_factor_median(groups, lf_k_b(scales.scales) / cfl.color_factor, table);
  const LfRowQuantizers q = lf_row_quantizers(table);
  double best = lf_b_residual_cost_dc_coder(groups, 0, cfl, scales.scales, scales.dc_quant_step, q, bits);
  int32_t result = 0;
  for (int32_t c = std::max(e - 6, -127); c <= std::min(e + 6, 127); ++c) {
    if (c == 0) continue;
    // The bias is added to the nonzero factors only. `best` then includes it, which is harmless as
    // the later ones carry it too.
    const double cost = lf_b_residual_cost_dc_coder(groups, c, cfl, scales.scales, scales.dc_quant_step, q, bits) + bias;
    if (cost < best) {
      best = cost;
      result = c;
    }
  }
  return result;
}

// Needs the final B factor: if that is nonzero the full correlation record is written anyway, and
// X no longer has to earn its cost. May rewrite the X levels in `groups`.
int32_t choose_frame_lf_ytox(std::span<LfGroup> groups, const CflParams& cfl, int32_t lf_ytob,
                             const LfFrameScales& scales, const KernelTable& table, const LfPlaneCost& plane_cost,
                             const EntropyPool* pool, WorkerScratch* scratch) {
  return search_lf_ytox(groups, cfl, lf_ytob != 0, scales.dc_quant_step, scales.scales, lf_row_quantizers(table),
                        plane_cost, pool, scratch);
}

// Measures the error with the default inverse opsin matrix.
LfScales search_frame_lf_scales(std::span<const LfGroup> groups, int32_t lf_ytob, const CflParams& cfl,
                                const LfFrameScales& scales, const KernelTable& table) {
  return search_lf_dequant_multipliers(groups, lf_ytob, scales.scales, scales.dc_quant_step, cfl,
                                       opsin_matrices_default().inverse, lf_row_quantizers(table));
}

// Gathers the three row quantisers of one kernel table, so that pricing and rewriting in one
// search round alike.
LfRowQuantizers lf_row_quantizers(const KernelTable& table) {
  return LfRowQuantizers{table.quant_rows.row_i32, table.quant_rows.residual_row_i32,
                         table.quant_rows.residual_row_i16};
}

// Writes the frame's correlation record: a single 1 bit if everything is at its default, otherwise
// 0 followed by all fields. With colour factor 84 the long form takes 1 + 2 + 16 + 16 + 8 + 8 = 51
// bits, 50 more than the short one, which is the bias used by the searches.
void write_lf_channel_correlation(const CflParams& cfl, int32_t lf_ytox, int32_t lf_ytob, BitWriter& writer) {
  TROVEX_CHECK(lf_ytox >= -128 && lf_ytox <= 127 && lf_ytob >= -128 && lf_ytob <= 127,
               "LF factors are signed bytes");
  const bool all_default = cfl.color_factor == 84.0f && cfl.base_correlation_x == 0.0f &&
                           cfl.base_correlation_b == 1.0f && lf_ytox == 0 && lf_ytob == 0;
  writer.write_bits(1, all_default ? 1 : 0);
  if (all_default) return;
  // The colour factor: 84, 256, 2 + 8 bits or 258 + 16 bits.
  const float f = cfl.color_factor;
  // 65793 is 258 + 65535, the top of the widest form. Testing here keeps the cast below exact; a
  // NaN fails as well.
  TROVEX_CHECK(f >= 2.0f && f <= 65793.0f && f == std::floor(f), "the colour factor is a whole number the field holds");
  const uint32_t factor = static_cast<uint32_t>(f);
  // 84 and 256 would also fit the 8-bit form, so they are tested first to get the 2-bit code.
  // Otherwise 100 is written as selector 2 and 98, and 300 as selector 3 and 42.
  if (factor == 84) {
    writer.write_bits(2, 0);
  } else if (factor == 256) {
    writer.write_bits(2, 1);
  } else if (factor >= 2 && factor < 258) {
    writer.write_bits(2, 2);
    writer.write_bits(8, factor - 2);
  } else {
    TROVEX_CHECK(factor >= 258, "the colour factor is at least 2");
    writer.write_bits(2, 3);
    writer.write_bits(16, factor - 258);
  }
  // The bases are stored as half floats, so a value without an exact half representation reads
  // back slightly changed.
  writer.write_bits(16, f32_to_f16(cfl.base_correlation_x));
  writer.write_bits(16, f32_to_f16(cfl.base_correlation_b));
  // Shifted by 128 to be unsigned: -128 becomes 0, 0 becomes 128 and 127 becomes 255. X comes
  // before B.
  writer.write_bits(8, static_cast<uint32_t>(lf_ytox + 128));
  writer.write_bits(8, static_cast<uint32_t>(lf_ytob + 128));
}

}  // namespace trovex
