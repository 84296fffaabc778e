/*
 * Chooses transforms for a band of block rows from small to large: one-block costs feed the pairs
 * and 16x16 of each 2 x 2 quad, and the quad costs feed the 32-pixel shapes of each 4 x 4 region.
 * leaf_first_select drives both modes. The full mode settles one-block transforms first and holds
 * a region's quad decisions back until its merge pattern is known; the fast mode writes quads to
 * the map at once and tries small transforms last, where an 8x8 DCT remains. SelectionBand carries
 * costs, merge records and shortlists between the steps. The leaf_first_*_costs functions, run
 * after the selection, extract costs the layout passes can reuse.
 */
#include "ac_strategy/selection/leaf_first.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <optional>

#include "ac_strategy/matrix_overhead.h"
#include "ac_strategy/rate_prices.h"
#include "check.h"
#include "dct.h"
#include "image.h"
#include "lossy_settings.h"

namespace trovex {

namespace {

// Stands for a shape that was not priced or cannot win: the choices below use strict comparisons,
// so an infinite cost is never taken.
constexpr float INF = std::numeric_limits<float>::infinity();

// Candidates of a 32x32 region: code, block offset.
struct RegionCandidate {
  uint8_t code;
  uint64_t dx, dy;
};
// The position in this array is the candidate's bit in a merge pattern and its row in
// CANDIDATE_QUADS: the whole region, left half, right half, top half, bottom half. The cost arrays
// of a region use the same order.
constexpr std::array<RegionCandidate, 5> REGION_CANDIDATES = {
    {{4, 0, 0}, {8, 0, 0}, {8, 2, 0}, {9, 0, 0}, {9, 0, 2}}};
// Bit k stands for candidate k: 0x06 is both side-by-side halves, 0x18 both stacked ones, 0x00 no
// merge. Overlapping candidates never share a pattern, so no quad is replaced or counted twice.
constexpr std::array<uint8_t, 8> MERGE_PATTERNS = {0x00, 0x01, 0x02, 0x04, 0x06, 0x08, 0x10, 0x18};
// Quads (top-left, top-right, bottom-left, bottom-right) each candidate covers.
constexpr std::array<std::array<bool, 4>, 5> CANDIDATE_QUADS = {
    {{true, true, true, true}, {true, false, true, false}, {false, true, false, true}, {true, true, false, false},
     {false, false, true, true}}};

// True when no candidate of the pattern covers the quad, so its own decision stands. Pattern 0x02
// (left half) covers quads 0 and 2 and leaves 1 and 3 uncovered.
bool quad_uncovered(uint8_t pattern, size_t quad) {
  for (size_t k = 0; k < 5; ++k) {
    if ((pattern >> k) & 1) {
      if (CANDIDATE_QUADS[k][quad]) return false;
    }
  }
  return true;
}

// block_strategy_cost_with_overhead's cost, its priced bits kept in the band.
float priced_cost(const LeafFirstParams& p, SelectionBand& band, uint8_t code, uint64_t bx, uint64_t by, float qac,
                  float extra_bits, const CflFactors& cfl) {
  const CandidateCost c = block_strategy_cost_with_overhead(*p.settings, band.scratch, code, *p.image, p.x0 + 8 * bx,
                                                            p.y0 + 8 * by, qac, p.weight, extra_bits, p.distance, cfl);
  // Bits are kept only for codes that have a price entry. The key packs the code into the low 5
  // bits, bx from bit 5 and by from bit 13: code 3 at block (2, 1) gives 3 + 64 + 8192 = 8259. bx
  // has to stay below 256 or it would run into by.
  if (band.scratch.prices != nullptr && band.scratch.prices->entries.at(code).has_value()) {
    band.priced_bits.push_back({static_cast<uint32_t>(code | (bx << 5) | (by << 13)), qac, cfl.fx, cfl.fb, c.bits});
  }
  return c.cost;
}

// priced_cost times `scale` where that can come out strictly below `beat`
// (block_strategy_cost_below), +infinity where it cannot.
float priced_cost_below(const LeafFirstParams& p, SelectionBand& band, uint8_t code, uint64_t bx, uint64_t by,
                        float qac, float extra_bits, const CflFactors& cfl, float scale, float beat) {
  const std::optional<CandidateCost> c =
      block_strategy_cost_below(*p.settings, band.scratch, code, *p.image, p.x0 + 8 * bx, p.y0 + 8 * by, qac, p.weight,
                                extra_bits, p.distance, cfl, scale, beat);
  // A refused candidate leaves no priced-bits record, as there is no complete result to keep.
  if (!c) return INF;
  if (band.scratch.prices != nullptr && band.scratch.prices->entries.at(code).has_value()) {
    band.priced_bits.push_back({static_cast<uint32_t>(code | (bx << 5) | (by << 13)), qac, cfl.fx, cfl.fb, c->bits});
  }
  // The cost comes back scaled, while the bits recorded above are the unscaled ones.
  return scale * c->cost;
}

// The block that supplies the chroma factors is passed apart from the shape's own block: quads and
// regions price their shapes with the factors at their top-left corner, so the right-hand pair at
// x + 1 still uses those at x.
float cost_at(const LeafFirstParams& p, SelectionBand& band, uint8_t code, uint64_t bx, uint64_t by, float qac,
              uint64_t cfl_bx, uint64_t cfl_by) {
  const CflFactors cfl = cfl_factors_at_block(p.settings->cfl_params, *p.cfl, cfl_bx, cfl_by);
  return priced_cost(p, band, code, bx, by, qac, p.extra_bits, cfl);
}

float block_qac(const LeafFirstParams& p, uint64_t bx, uint64_t by) {
  // A zero byte is raised to 1 here, so the quantiser value cannot vanish. decide_quad_fast uses
  // the byte as it is, which is why costs from the two modes are not interchangeable for zero
  // bytes.
  return static_cast<float>(std::max<uint8_t>(1, p.quant_field->at(bx, by))) * p.quant_scale;
}

// The merged quantiser value of a 16x16 from four scaled values.
float merged16_qac(const std::array<float, 4>& g, float d, float scale) {
  // w blends from the largest of the four values towards their mean as distance grows: it is 1 up
  // to 1.54138 and reaches 0 near 3.31.
  const float w = std::max(0.0f, 1.0f - 0.56391f * std::max(0.0f, d - 1.54138f));
  const float mx = std::max(std::max(g[0], g[1]), std::max(g[2], g[3]));
  // Dividing by scale goes back to byte units, where the result is rounded and held to 1..255
  // before scaling again. Bytes 4, 4, 4, 8 give 8 at distance 1 (the largest) and 5 at distance 4
  // (the mean).
  const float t = ((1.0f - w) * 0.25f * (g[0] + g[1] + g[2] + g[3]) + w * mx) / scale + 0.5f;
  return std::floor(std::min(255.0f, std::max(1.0f, t))) * scale;
}

// The pair and 16x16 part shared by both quad deciders.
struct QuadPricing {
  // The pair costs start at infinity, so with pair_flag off no pair is accepted and both splits
  // fall back to the four blocks.
  float l = INF, r = INF, t = INF, b = INF;  // weighted pair costs
  float raw_l = INF, raw_r = INF, raw_t = INF, raw_b = INF;
  // Whether the left, right, top and bottom pair was accepted in place of its two blocks.
  bool la = false, ra = false, ta = false, ba = false;
  // Cost of the quad with vertical pairs, with horizontal pairs, and of whichever of the two was
  // taken; a half whose pair was not accepted counts its two blocks.
  float v = 0.0f, h = 0.0f, split = 0.0f;
  bool vertical = true;  // V <= H
  float q16 = INF, q16w = INF;
  bool square_wins = false;
};

// Prices the pairs and the 16x16 of one quad. c and g hold the blocks' costs and scaled quantiser
// values in the order top-left, top-right, bottom-left, bottom-right. The map is read for its size
// only; the callers do the writing.
QuadPricing price_quad(const LeafFirstParams& p, SelectionBand& band, const AcStrategyMap& map, uint64_t x, uint64_t y,
                       const std::array<float, 4>& c, const std::array<float, 4>& g) {
  QuadPricing q;
  const LeafFirstWeights& w = p.weights;
  const bool fit_l = strategy_fits(map.xsize, map.ysize, x, y, 1, 2);
  const bool fit_r = strategy_fits(map.xsize, map.ysize, x + 1, y, 1, 2);
  const bool fit_t = strategy_fits(map.xsize, map.ysize, x, y, 2, 1);
  const bool fit_b = strategy_fits(map.xsize, map.ysize, x, y + 1, 2, 1);
  if (p.pair_flag) {
    // A pair is priced with the larger quantiser value of its two blocks. The raw cost is kept
    // beside the weighted one because the shortlist compares raw costs.
    q.raw_l = cost_at(p, band, 1, x, y, std::max(g[0], g[2]), x, y);
    q.raw_r = cost_at(p, band, 1, x + 1, y, std::max(g[1], g[3]), x, y);
    q.raw_t = cost_at(p, band, 2, x, y, std::max(g[0], g[1]), x, y);
    q.raw_b = cost_at(p, band, 2, x, y + 1, std::max(g[2], g[3]), x, y);
    q.l = q.raw_l * w.pair_cost;
    q.r = q.raw_r * w.pair_cost;
    q.t = q.raw_t * w.pair_cost;
    q.b = q.raw_b * w.pair_cost;
  }
  const bool fit16 = strategy_fits(map.xsize, map.ysize, x, y, 2, 2);
  const float qac16 = merged16_qac(g, p.distance, p.quant_scale);
  // The 16x16 is priced whatever pair_flag says. The record below keeps its merged quantiser
  // value, so that leaf_first_square_costs can tell whether the cost holds for a later pass.
  q.q16 = cost_at(p, band, 3, x, y, qac16, x, y);
  if (p.record_shapes) band.squares.push_back({qac16, q.q16, static_cast<uint16_t>(x), static_cast<uint16_t>(y)});
  q.q16w = q.q16 * w.square16_cost;
  const float a = w.pair_accept;
  // A pair has to fit and its weighted cost has to come strictly below the accept factor times the
  // two blocks it replaces. With a factor of 0.9 and blocks of 50 and 50, a pair at 89 is accepted
  // and one at 91 is not.
  q.la = fit_l && q.l < a * (c[0] + c[2]);
  q.ra = fit_r && q.r < a * (c[1] + c[3]);
  q.ta = fit_t && q.t < a * (c[0] + c[1]);
  q.ba = fit_b && q.b < a * (c[2] + c[3]);
  // The two halves are decided independently, so one split can mix a pair with two single blocks.
  q.v = (q.la ? q.l : c[0] + c[2]) + (q.ra ? q.r : c[1] + c[3]);
  q.h = (q.ta ? q.t : c[0] + c[1]) + (q.ba ? q.b : c[2] + c[3]);
  // Vertical is taken only when it is strictly cheaper or the comparison involves NaN; equal costs
  // go to the horizontal split.
  q.vertical = !(q.h <= q.v);
  q.split = q.vertical ? q.v : q.h;
  const float gmin = std::min(std::min(g[0], g[1]), std::min(g[2], g[3]));
  const float gmax = std::max(std::max(g[0], g[1]), std::max(g[2], g[3]));
  const float f = quant_spread_factor(w.square16_accept, w.spread_strength, gmin, gmax);
  // The square has to beat two limits: the best split, and the accept factor times the four single
  // blocks. The factor shrinks as the quantiser values spread apart, since one merged value then
  // suits the blocks less well.
  q.square_wins = fit16 && q.q16w < q.split && q.q16w < f * (c[0] + c[1] + c[2] + c[3]);
  // From distance 2 on, shapes whose raw cost lies below the blocks they cover are shortlisted
  // whether or not they won here; the upgrade pass prices such entries again.
  if (p.distance >= 2.0f) {
    push_shortlist16(band.shortlist, map.xsize, map.ysize, x, y, {q.q16, q.raw_l, q.raw_r, q.raw_t, q.raw_b},
                     {c[0] + c[1] + c[2] + c[3], c[0] + c[2], c[1] + c[3], c[0] + c[1], c[2] + c[3]});
  }
  return q;
}

// The split layout of a priced quad with the blocks' own codes e.
std::array<uint8_t, 4> split_layout(const QuadPricing& q, const std::array<uint8_t, 4>& e) {
  // 255 marks a cell covered by a transform that starts elsewhere. With only the left pair
  // accepted and own codes {0, 5, 0, 6}, the vertical layout is {1, 5, 255, 6}.
  if (q.vertical) {
    return {q.la ? uint8_t{1} : e[0], q.ra ? uint8_t{1} : e[1], q.la ? uint8_t{255} : e[2],
            q.ra ? uint8_t{255} : e[3]};
  }
  return {q.ta ? uint8_t{2} : e[0], q.ta ? uint8_t{255} : e[1], q.ba ? uint8_t{2} : e[2], q.ba ? uint8_t{255} : e[3]};
}

}  // namespace

LeafFirstWeights leaf_first_weights(const LossySettings& s) {
  LeafFirstWeights w;
  w.pair_cost = s.strategy_tuning_a[0];
  w.square16_cost = s.strategy_tuning_a[1];
  w.pair_accept = s.strategy_tuning_c[1];
  w.square16_accept = s.strategy_tuning_c[2];
  w.square32_cost = s.strategy_tuning_b;
  w.half32_cost = s.strategy_tuning_c[0];
  w.square32_accept = s.strategy_tuning_d;
  w.half32_accept = s.strategy_tuning_c[3];
  const bool f21 = speed_profile(s.speed_tier).flag(21), f69 = speed_profile(s.speed_tier).flag(69);
  // Zero switches the spread penalty off, since quant_spread_factor then returns its base
  // unchanged.
  w.spread_strength = f21 && !f69 ? 1.4426950f : 0.0f;
  return w;
}

bool strategy_fits(uint64_t xsize, uint64_t ysize, uint64_t x, uint64_t y, uint64_t w, uint64_t h) {
  if (w == 0 || h == 0 || x + w > xsize || y + h > ysize) return false;
  // The exclusive or of a shape's first and last block shows the highest bit in which they differ;
  // below 8, both lie in the same 64-pixel cell. Two blocks from 6 give 6 ^ 7 = 1 and fit; from 7
  // they give 7 ^ 8 = 15 and are refused.
  const uint64_t xe = x ^ (x + w - 1), ye = y ^ (y + h - 1);
  return xe < 32 && ye < 32 && (xe | ye) < 8;
}

float fast_pow2(float x) {
  // Entry j holds 2^(j/64 - 0.5), so the table spans one octave centred on 1. It is built once, on
  // the first call.
  static const std::array<float, 64> table = [] {
    std::array<float, 64> t{};
    for (int j = 0; j < 64; ++j) t[j] = static_cast<float>(std::exp2(j / 64.0 - 0.5));
    return t;
  }();
  // The negated test also catches NaN, which is passed on; anything else below -126 becomes 0.
  if (!(x >= -126.0f)) return x != x ? x : 0.0f;
  // Adding and taking away 3 x 2^16 rounds x to a multiple of 1/64.
  volatile float shifted = x + 196608.0f;
  // The volatile store keeps the compiler from cancelling the addition against the subtraction,
  // which would undo the rounding.
  const float xr = shifted - 196608.0f;
  const int32_t z = static_cast<int32_t>(xr * 64.0f);
  // Splits z/64 into e + (j - 32)/64 with j in 0..63, the second modulo keeping j non-negative for
  // negative z. For x = 1.3, z = 83, j = 51 and e = 1: table[51] is 2^0.296875, and doubling it
  // gives 2^1.296875.
  const int32_t j = ((z + 32) % 64 + 64) % 64;
  const int32_t e = static_cast<int32_t>(std::floor((static_cast<float>(z) + 32.0f) / 64.0f));
  const float r = x - xr;
  // The remainder r is at most 1/128 in size, so the first terms of the series of 2^r are enough;
  // ldexp applies the whole power of two.
  return std::ldexp(table[j] * (1.0f + r * (0.6931472f + 0.2402265f * r)), e);
}

float quant_spread_factor(float base, float k, float min_value, float max_value) {
  // Equal values leave the base as it is, and a wider ratio lowers it: with k = 1.442695, values 4
  // and 8 give 2^-1.442695, about 0.37 of the base. A minimum of zero skips the penalty and with
  // it a division by zero.
  if (k > 0.0f && min_value > 0.0f) return base * fast_pow2(-k * (max_value / min_value - 1.0f));
  return base;
}

// Picks the cheapest pattern from the quad costs q, the one-block sums s, the weighted candidate
// costs c and the accept factors m. With every q 10, every s 12, m[1] 0.9 and c[1] 18, the left
// half passes both limits (20 and 21.6) and brings the total from 40 to 38.
uint8_t choose_merge_pattern32(const std::array<float, 4>& q, const std::array<float, 4>& s,
                               const std::array<float, 5>& c, const std::array<float, 5>& m) {
  uint8_t best = 0;
  float best_total = ((q[0] + q[1]) + q[2]) + q[3];
  for (size_t i = 1; i < MERGE_PATTERNS.size(); ++i) {
    const uint8_t pattern = MERGE_PATTERNS[i];
    float cs = 0.0f, as = 0.0f, ds = 0.0f, kept = 0.0f;
    std::array<bool, 4> covered{};
    for (size_t k = 0; k < 5; ++k) {
      if (!((pattern >> k) & 1)) continue;
      cs += c[k];
      float leaf = 0.0f;
      for (size_t j = 0; j < 4; ++j) {
        if (CANDIDATE_QUADS[k][j]) {
          leaf += s[j];
          covered[j] = true;
        }
      }
      as += m[k] * leaf;
    }
    // Splits the quad costs into those the pattern replaces (ds) and those that stay (kept).
    for (size_t j = 0; j < 4; ++j) (covered[j] ? ds : kept) += q[j];
    // The merged cost has to be strictly below both the replaced quads and the weighted one-block
    // sums. Written as negations, the tests also drop a pattern with a NaN cost, and an infinite,
    // unpriced candidate fails them too.
    if (!(ds > cs) || !(as > cs)) continue;
    const float total = cs + kept;
    // Strictly less, so equal totals keep the earlier pattern, and pattern 0 (no merge) holds
    // against a tie.
    if (total < best_total) {
      best_total = total;
      best = pattern;
    }
  }
  return best;
}

void push_shortlist16(std::vector<ShortlistEntry>& shortlist, uint64_t xsize, uint64_t ysize, uint64_t x, uint64_t y,
                      const std::array<float, 5>& costs, const std::array<float, 5>& references) {
  struct Cand {
    uint8_t code;
    uint64_t x, y, w, h;
  };
  // The order has to match costs and references: square, left, right, top, bottom.
  const std::array<Cand, 5> cands = {
      {{3, x, y, 2, 2}, {1, x, y, 1, 2}, {1, x + 1, y, 1, 2}, {2, x, y, 2, 1}, {2, x, y + 1, 2, 1}}};
  for (size_t k = 0; k < 5; ++k) {
    // Negated so that a NaN on either side skips the candidate. Those kept store cost over
    // reference, for example 90 against 100 as 0.9.
    if (!(references[k] > costs[k])) continue;
    const Cand& c = cands[k];
    if (!strategy_fits(xsize, ysize, c.x, c.y, c.w, c.h)) continue;
    shortlist.push_back({costs[k] / references[k], static_cast<uint16_t>(c.x), static_cast<uint16_t>(c.y), c.code});
  }
}

void push_shortlist32(std::vector<ShortlistEntry>& shortlist, const AcStrategyMap& map, uint64_t x, uint64_t y,
                      const std::array<float, 5>& costs, const std::array<float, 4>& q) {
  // One reference per region candidate, in candidate order: the summed costs of the quads it would
  // replace.
  const std::array<float, 5> refs = {((q[0] + q[1]) + q[2]) + q[3], q[0] + q[2], q[1] + q[3], q[0] + q[1],
                                     q[2] + q[3]};
  std::vector<ShortlistEntry> found;
  for (size_t k = 0; k < 5; ++k) {
    const RegionCandidate& c = REGION_CANDIDATES[k];
    const float ratio = costs[k] / refs[k];
    // Candidates up to 3 percent dearer than their quads still count as near misses. The finite
    // test drops shapes that were never priced.
    if (!std::isfinite(ratio) || !(ratio <= 1.03f)) continue;
    if (!strategy_fits(map.xsize, map.ysize, x + c.dx, y + c.dy, strategy_covered_x(c.code),
                       strategy_covered_y(c.code))) {
      continue;
    }
    found.push_back({ratio, static_cast<uint16_t>(x + c.dx), static_cast<uint16_t>(y + c.dy), c.code});
  }
  // Position and code break equal ratios, so the three entries kept do not depend on the order of
  // discovery. Sorting a local list leaves entries already on the band's shortlist where they are.
  std::stable_sort(found.begin(), found.end(), [](const ShortlistEntry& a, const ShortlistEntry& b) {
    if (a.ratio != b.ratio) return a.ratio < b.ratio;
    if (a.y != b.y) return a.y < b.y;
    if (a.x != b.x) return a.x < b.x;
    return a.code < b.code;
  });
  for (size_t i = 0; i < found.size() && i < 3; ++i) shortlist.push_back(found[i]);
}

// Works out a quad of the full mode without touching the map, because evaluate_region may still
// cover it with a 32-pixel shape; apply_quad_decision commits the result. The band's entries have
// to be filled for these rows first, and they are indexed from row_begin.
QuadDecision decide_quad(const LeafFirstParams& p, SelectionBand& band, const AcStrategyMap& map, uint64_t row_begin,
                         uint64_t x, uint64_t y) {
  const uint64_t stride = map.xsize;
  const std::array<uint64_t, 4> px = {x, x + 1, x, x + 1}, py = {y, y, y + 1, y + 1};
  std::array<float, 4> c{}, g{};
  std::array<uint8_t, 4> e{};
  for (size_t k = 0; k < 4; ++k) {
    const BlockEntry& be = band.entries[(py[k] - row_begin) * stride + px[k]];
    c[k] = be.cost;
    e[k] = be.code;
    g[k] = block_qac(p, px[k], py[k]);
  }
  const QuadPricing q = price_quad(p, band, map, x, y, c, g);
  QuadDecision d;
  // Sum of the entries' current costs, which already include any small transform chosen for a
  // block.
  d.plain_sum = ((c[0] + c[1]) + c[2]) + c[3];
  d.entry_codes = e;
  const std::array<uint8_t, 4> split = split_layout(q, e);
  if (q.square_wins) {
    d.codes = {3, 255, 255, 255};
    d.cost = q.q16w;
    // Keeps the layout the quad would have had without the square. It goes into the merge record
    // only if it holds something other than plain 8x8 blocks.
    d.replaced_codes = split;
    for (uint8_t v : split) {
      if (v != 0 && v != 255) d.replaced_nontrivial = 1;
    }
  } else {
    d.codes = split;
    d.cost = q.split;
  }
  return d;
}

void apply_quad_decision(AcStrategyMap& map, std::vector<MergeRecord>& merges, uint64_t x, uint64_t y,
                         const QuadDecision& d) {
  if (d.codes[0] == 3) {
    set_block_strategy(map, x, y, 3);
    if (d.replaced_nontrivial) {
      // The replaced codes lie in a grid four cells wide whatever the shape, so the quad's second
      // row goes to 4 and 5; unused cells stay 255.
      MergeRecord r;
      r.replaced.fill(255);
      r.replaced[0] = d.replaced_codes[0];
      r.replaced[1] = d.replaced_codes[1];
      r.replaced[4] = d.replaced_codes[2];
      r.replaced[5] = d.replaced_codes[3];
      r.x = static_cast<uint16_t>(x);
      r.y = static_cast<uint16_t>(y);
      merges.push_back(r);
    }
    return;
  }
  const std::array<uint64_t, 4> px = {x, x + 1, x, x + 1}, py = {y, y, y + 1, y + 1};
  // A pair can start in cells 0 to 2 only: vertical ones in 0 or 1, horizontal ones in 0 or 2.
  for (size_t k = 0; k < 3; ++k) {
    const uint8_t code = d.codes[k];
    // One-block codes need no write here, as leaf_first_select put them in the map before the
    // quads were decided.
    if (code != 1 && code != 2) continue;
    set_block_strategy(map, px[k], py[k], code);
    // The pair's other cell lies two places on (below) for code 1 and one place on (to the right)
    // for code 2.
    const size_t second = code == 1 ? k + 2 : k + 1;
    const uint8_t a = d.entry_codes[k], b = d.entry_codes[second];
    if ((a != 0 && a != 255) || (b != 0 && b != 255)) {
      MergeRecord r;
      r.replaced.fill(255);
      r.replaced[0] = a;
      r.replaced[code == 1 ? 4 : 1] = b;
      r.x = static_cast<uint16_t>(px[k]);
      r.y = static_cast<uint16_t>(py[k]);
      merges.push_back(r);
    }
  }
}

// Measures the four 8x8 costs itself and writes the winner straight to the map, where
// evaluate_region reads it back if a 32-pixel shape replaces the quad. The result holds the quad's
// cost, its 8x8 sum and whether it bailed.
QuadResult decide_quad_fast(const LeafFirstParams& p, SelectionBand& band, AcStrategyMap& map, uint64_t row_begin,
                            uint64_t x, uint64_t y) {
  const std::array<uint64_t, 4> px = {x, x + 1, x, x + 1}, py = {y, y, y + 1, y + 1};
  std::array<float, 4> c{}, g{};
  for (size_t k = 0; k < 4; ++k) {
    g[k] = static_cast<float>(p.quant_field->at(px[k], py[k])) * p.quant_scale;
    c[k] = cost_at(p, band, 0, px[k], py[k], g[k], px[k], py[k]);
    // Kept for the small-transform step at the end of the fast mode and for
    // leaf_first_block_costs, which would otherwise measure the block again.
    band.scratch.fast_costs[(py[k] - row_begin) * map.xsize + px[k]] = c[k];
  }
  const float sum = ((c[0] + c[1]) + c[2]) + c[3];
  // A busy quad returns before any pair or square is priced and leaves the map as it was; the set
  // third field tells evaluate_region to give up merging.
  if (sum > FAST_QUAD_BUSY_COST && !p.no_early_out) return {sum, sum, 1};
  const QuadPricing q = price_quad(p, band, map, x, y, c, g);
  if (q.square_wins) {
    // The single blocks are still plain 8x8 at this point, so an accepted pair is the one thing
    // worth a merge record.
    const std::array<uint8_t, 4> split = split_layout(q, {0, 0, 0, 0});
    if (q.vertical ? (q.la || q.ra) : (q.ta || q.ba)) {
      MergeRecord r;
      r.replaced.fill(255);
      r.replaced[0] = split[0];
      r.replaced[1] = split[1];
      r.replaced[4] = split[2];
      r.replaced[5] = split[3];
      r.x = static_cast<uint16_t>(x);
      r.y = static_cast<uint16_t>(y);
      band.merges.push_back(r);
    }
    set_block_strategy(map, x, y, 3);
    return {q.q16w, sum, 0};
  }
  if (q.vertical) {
    if (q.la) set_block_strategy(map, x, y, 1);
    if (q.ra) set_block_strategy(map, x + 1, y, 1);
  } else {
    if (q.ta) set_block_strategy(map, x, y, 2);
    if (q.ba) set_block_strategy(map, x, y + 1, 2);
  }
  return {q.split, sum, 0};
}

SmallTransformOptions small_transform_options(const LeafFirstParams& p, SelectionBand& band, uint64_t bx,
                                              uint64_t by, bool dct8_given, float q, float extra_bits,
                                              float dct8_cost, float factor, bool try_split, bool try_flat) {
  const CflFactors cfl = cfl_factors_at_block(p.settings->cfl_params, *p.cfl, bx, by);
  const auto eval = [&](uint8_t code) { return priced_cost(p, band, code, bx, by, q, extra_bits, cfl); };
  const float d = p.distance;
  // The 8x8 cost is the yardstick for the options below, so it is measured here when the caller
  // has none.
  const float c0 = dct8_given ? dct8_cost : eval(0);
  float f17 = 1.3034428f, f18 = 1.1875f;
  if (d < 5.0f) {
    // The factors on codes 17 and 18 are eased at low distance. At 1.75, t = 0.65 and u = 0.4 x
    // 0.4225 = 0.169, giving 1.1344 and 1.0185; at distance 0 and from 5 on they keep their full
    // values.
    const float t = 0.2f * (5.0f - d);
    const float u = std::clamp(d / 1.75f, 0.0f, 1.0f) * 0.4f * (t * t);
    f17 = 1.3034428f - u;
    f18 = 1.1875f - u;
  }
  // A flat option counts only strictly below the 8x8 cost (and the other
  // one only above the first): one that cannot come out below it stays at
  // +infinity, which leaves both options as they would be.
  float c17 = INF, c18 = INF;
  if (try_flat) {
    c17 = priced_cost_below(p, band, 17, bx, by, q, extra_bits, cfl, f17, c0);
    c18 = priced_cost_below(p, band, 18, bx, by, q, extra_bits, cfl, f18, c0);
  }
  std::array<float, 7> split{INF, INF, INF, INF, INF, INF, INF};
  // The choice below keeps the first of the cheapest splits, so a split
  // that cannot come out strictly below the ones before it is never chosen:
  // such a split stays at +infinity, its chroma not measured. `lead` follows
  // the choice as the splits come.
  size_t lead = 0;
  // Has to be called in slot order: the cost to beat is that of the leader so far, and equal costs
  // keep the earlier slot just as the final choice does.
  const auto bounded = [&](size_t k, uint8_t code, float scale) {
    split[k] = priced_cost_below(p, band, code, bx, by, q, extra_bits, cfl, scale, split[lead]);
    if (split[k] < split[lead]) lead = k;
  };
  if (try_split) {
    // The first split is priced in full because it sets the cost the later ones have to beat.
    split[0] = 1.33f * eval(5);
    bounded(1, 6, 1.09f);
    bounded(2, 7, 1.09f);
  }
  if (try_split || d <= 2.0f) {
    for (uint8_t k = 0; k < 4; ++k) bounded(3 + k, static_cast<uint8_t>(10 + k), factor);
  }
  static constexpr std::array<uint8_t, 7> SPLIT_CODES = {5, 6, 7, 10, 11, 12, 13};
  SmallTransformOptions o;
  size_t best = 0;
  for (size_t k = 1; k < 7; ++k) {
    if (split[k] < split[best]) best = k;
  }
  o.best_split = split[best];
  o.split.cost = split[best];
  o.split.code = SPLIT_CODES[best];
  // The gain is the saving over the 8x8 DCT, so a split is valid only when that saving is
  // positive.
  o.split.gain = c0 - split[best];
  o.split.valid = c0 > split[best];
  // The cheaper flat code becomes the main option and the dearer one the second; a tie makes 18
  // the main one.
  const bool identity = c17 < c18;
  const float w = identity ? c17 : c18, h = identity ? c18 : c17;
  o.flat = {c0 > w, w, 0.0f, static_cast<uint8_t>(identity ? 17 : 18), 0};
  // The second option is kept only within 5 percent of the first and below the 8x8 cost: with the
  // first at 100, one at 104 stays and one at 106 goes.
  o.other = {p.pair_flag && !p.square_shortlist && c0 > h && 1.05f * w >= h, h, 0.0f,
             static_cast<uint8_t>(identity ? 18 : 17), 0};
  return o;
}

// Checks flat options by reconstruction, which is dearer than the estimate, so an option not
// already below best_split is dropped first. An invalid result means the block should keep what it
// has.
SmallOption confirm_small_transform(const LeafFirstParams& p, SelectionBand& band, uint64_t bx, uint64_t by,
                                    const SmallOption& flat, const SmallOption& other, float q, float extra_bits,
                                    float best_split) {
  const bool first_ok = flat.valid && best_split > flat.cost;
  const bool second_ok = other.valid && best_split > other.cost;
  SmallOption result;
  if (!first_ok && !second_ok) return result;
  const CflFactors cfl = cfl_factors_at_block(p.settings->cfl_params, *p.cfl, bx, by);
  const auto recon = [&](uint8_t code) {
    return reconstruction_candidate_cost(*p.settings, band.scratch, band.cost_scratch, code, *p.image, p.x0 + 8 * bx,
                                         p.y0 + 8 * by, q, p.weight, p.distance, cfl, extra_bits);
  };
  // The 8x8 DCT is reconstructed as well, so both sides of the comparison are in the same units;
  // estimated costs are not mixed into it.
  const float base = recon(0).cost;
  const float lm = reconstruction_lambda(p.distance);
  const float lp = std::max(lm, STRATEGY_RATE_LAMBDA);
  bool accepted = false;
  float best_gain = 0.0f;
  for (const SmallOption* o : {first_ok ? &flat : nullptr, second_ok ? &other : nullptr}) {
    if (o == nullptr) continue;
    const CandidateCost r = recon(o->code);
    const bool priced = band.scratch.prices != nullptr;
    // With a price table the extra charge is a tenth of the bits, at most 24: 120 bits add 12, and
    // 240 or more add 24. Without one it is a flat 24.
    const float k = priced ? std::min(24.0f, 0.1f * r.bits) : 24.0f;
    const float dcost = k * (priced ? lm : lp) + r.cost;
    // The candidate has to beat the 8x8 by more than 2 percent: against a base of 100, 97 is
    // accepted with a gain of 3 and 98.5 is refused. If both options pass, the larger gain wins
    // and a tie keeps the first.
    const bool ok = 0.98f * base > dcost;
    const float gain = base - dcost;
    if (ok && (!accepted || gain > best_gain)) {
      accepted = true;
      best_gain = gain;
      // cost stays the estimate, comparable with the other costs of the selection, while gain is
      // in reconstruction units.
      result = {true, o->cost, gain, o->code, o->extra};
    }
  }
  return result;
}

namespace {

// One 32x32 region at (bx, by): its quads, the 32-pixel candidates, the
// pattern and its commit.
void evaluate_region(bool full, const LeafFirstParams& p, SelectionBand& band, AcStrategyMap& map,
                     uint64_t row_begin, uint64_t bx, uint64_t by) {
  // The quad order is that of CANDIDATE_QUADS: top-left, top-right, bottom-left, bottom-right.
  const std::array<uint64_t, 4> qx = {bx, bx + 2, bx, bx + 2}, qy = {by, by, by + 2, by + 2};
  std::array<float, 4> qc{}, qs{};
  std::array<QuadDecision, 4> decisions{};
  for (size_t k = 0; k < 4; ++k) {
    if (full) {
      decisions[k] = decide_quad(p, band, map, row_begin, qx[k], qy[k]);
      qc[k] = decisions[k].cost;
      qs[k] = decisions[k].plain_sum;
    } else {
      const QuadResult r = decide_quad_fast(p, band, map, row_begin, qx[k], qy[k]);
      if (r.bailed) {
        // Finish the other quads so that every block has its cost, but
        // merge nothing here.
        for (size_t j = k + 1; j < 4; ++j) decide_quad_fast(p, band, map, row_begin, qx[j], qy[j]);
        // What the quads wrote to the map stays, but the region gets no entry in region_costs.
        return;
      }
      qc[k] = r.cost;
      qs[k] = r.plain_sum;
    }
  }
  std::array<float, 5> raw{INF, INF, INF, INF, INF};
  const float d = p.distance;
  for (size_t k = 0; k < 5; ++k) {
    // Without pair_flag the 32x32 is the only candidate priced; the halves stay infinite and so
    // cannot be part of a chosen pattern.
    if (k > 0 && !p.pair_flag) break;
    const RegionCandidate& rc = REGION_CANDIDATES[k];
    const uint64_t cx = strategy_covered_x(rc.code), cy = strategy_covered_y(rc.code);
    const uint64_t x = bx + rc.dx, y = by + rc.dy;
    if (!strategy_fits(map.xsize, map.ysize, x, y, cx, cy)) continue;
    const float qac = static_cast<float>(merged_block_quant(*p.quant_field, x, y, cx, cy, d)) * p.quant_scale;
    // The factors come from the region's corner, not the shape's own block. They are stored with
    // the record below so that a later pass can check whether they match its own.
    raw[k] = cost_at(p, band, rc.code, x, y, qac, bx, by);
    if (p.record_shapes) {
      const CflFactors cfl = cfl_factors_at_block(p.settings->cfl_params, *p.cfl, bx, by);
      band.region_shapes.push_back(
          {qac, raw[k], cfl.fx, cfl.fb, static_cast<uint16_t>(x), static_cast<uint16_t>(y), rc.code});
    }
  }
  // The shortlist takes the raw costs, before the weights that steer this pass's own choice.
  if (p.shortlist32) push_shortlist32(band.shortlist, map, bx, by, raw, qc);
  const LeafFirstWeights& w = p.weights;
  std::array<float, 5> c{};
  c[0] = raw[0] * w.square32_cost;
  for (size_t k = 1; k < 5; ++k) c[k] = raw[k] * w.half32_cost;
  uint8_t qmin = 255, qmax = 0;
  for (uint64_t y = by; y < by + 4; ++y) {
    for (uint64_t x = bx; x < bx + 4; ++x) {
      qmin = std::min(qmin, p.quant_field->at(x, y));
      qmax = std::max(qmax, p.quant_field->at(x, y));
    }
  }
  // The region's spread penalty is twice the quad's.
  const float s =
      quant_spread_factor(1.0f, 2.0f * w.spread_strength, static_cast<float>(qmin), static_cast<float>(qmax));
  const std::array<float, 5> m = {s * w.square32_accept, s * w.half32_accept, s * w.half32_accept,
                                  s * w.half32_accept, s * w.half32_accept};
  const uint8_t pattern = choose_merge_pattern32(qc, qs, c, m);
  // The 4x4 layout of the quads before any merge (full mode).
  std::array<uint8_t, 16> grid{};
  // Decisions of covered quads never reach the map, so the merge records take their codes from
  // this grid instead.
  if (full) {
    for (size_t k = 0; k < 4; ++k) {
      const uint64_t ox = qx[k] - bx, oy = qy[k] - by;
      grid[oy * 4 + ox] = decisions[k].codes[0];
      grid[oy * 4 + ox + 1] = decisions[k].codes[1];
      grid[(oy + 1) * 4 + ox] = decisions[k].codes[2];
      grid[(oy + 1) * 4 + ox + 1] = decisions[k].codes[3];
    }
    for (size_t k = 0; k < 4; ++k) {
      // Only quads outside the pattern are committed; the others would be overwritten by the
      // larger shape and leave needless merge records.
      if (quad_uncovered(pattern, k)) apply_quad_decision(map, band.merges, qx[k], qy[k], decisions[k]);
    }
  }
  float cost = 0.0f;
  for (size_t k = 0; k < 5; ++k) {
    if (!((pattern >> k) & 1)) continue;
    const RegionCandidate& rc = REGION_CANDIDATES[k];
    const uint64_t cx = strategy_covered_x(rc.code), cy = strategy_covered_y(rc.code);
    const uint64_t x = bx + rc.dx, y = by + rc.dy;
    MergeRecord r;
    r.replaced.fill(255);
    bool keep = false;
    for (uint64_t j = 0; j < cy; ++j) {
      for (uint64_t i = 0; i < cx; ++i) {
        uint8_t v;
        if (full) {
          v = grid[(rc.dy + j) * 4 + rc.dx + i];
          keep = keep || (v != 0 && v != 255);
        } else {
          // The fast mode has already written its quads, so the codes are read back from the map:
          // bit 0 marks a transform's first block and the rest is the code, so 7 reads as code 3
          // and an even byte as 255. This has to happen before set_block_strategy below replaces
          // them.
          const uint8_t raw_byte = map.data[(y + j) * map.xsize + x + i];
          v = (raw_byte & 1) ? static_cast<uint8_t>(raw_byte >> 1) : uint8_t{255};
          keep = keep || (v != 0 && v != 255);
        }
        r.replaced[j * 4 + i] = v;
      }
    }
    r.x = static_cast<uint16_t>(x);
    r.y = static_cast<uint16_t>(y);
    // A record is kept only when the shape replaced something other than plain 8x8 blocks.
    if (keep) band.merges.push_back(r);
    set_block_strategy(map, x, y, rc.code);
    cost += c[k];
  }
  if (pattern & 1) {
    cost = c[0];
  } else {
    for (size_t k = 0; k < 4; ++k) {
      // The region's cost is that of its merged shapes plus the quads left alone: pattern 0x02
      // gives c[1] + qc[1] + qc[3].
      if (quad_uncovered(pattern, k)) cost += qc[k];
    }
  }
  band.region_costs.push_back({cost, static_cast<uint16_t>(bx), static_cast<uint16_t>(by)});
}

}  // namespace

namespace {

// Declared ahead because leaf_first_select, defined before it, calls it.
void region_loop(bool full, const LeafFirstParams& p, SelectionBand& band, AcStrategyMap& map, uint64_t row_begin,
                 uint64_t row_end);

// The factor on the AFV costs of the per-block search.
float small_factor(float d) { return 1.15f + 0.100000024f * std::clamp(d - 0.5f, 0.0f, 1.0f); }

}  // namespace

void leaf_first_block_costs(const LeafFirstParams& p, bool full_mode, const SelectionBand& band, uint64_t row_begin,
                            uint64_t row_end, std::vector<float>& out) {
  // An empty result tells the caller that nothing can be reused.
  out.clear();
  // The full mode's entries keep the plain 8x8 cost unless the pairs'
  // pass replaced it; both modes price with the leaf-first extra bits.
  if (p.extra_bits != 4.0f || (full_mode && p.pair_flag)) return;
  const uint64_t width = p.quant_field->xsize;
  const uint64_t n = (row_end - row_begin) * width;
  const std::vector<float>& fast = band.scratch.fast_costs;
  // A size that does not match the rows asked for means the band holds costs of other rows, or
  // none.
  if (full_mode ? band.entries.size() != n : fast.size() != n) return;
  out.assign(n, std::numeric_limits<float>::quiet_NaN());
  for (uint64_t k = 0; k < n; ++k) {
    // The full mode measured with the byte raised to 1, the layout with
    // the byte itself: the same only from 1 on.
    const uint8_t q = p.quant_field->at(k % width, row_begin + k / width);
    if (full_mode) {
      if (q >= 1) out[k] = band.entries[k].cost;
    } else {
      out[k] = fast[k];
    }
  }
}

void leaf_first_square_costs(const LeafFirstParams& p, const SelectionBand& band, uint64_t row_begin,
                             uint64_t row_end, std::vector<float>& out) {
  out.clear();
  if (p.extra_bits != 4.0f) return;
  const uint64_t width = p.quant_field->xsize;
  for (const SquareCostRecord& r : band.squares) {
    // Squares outside the rows asked for, or reaching past the map, are of no use to the layout
    // pass.
    if (r.y < row_begin || r.y >= row_end || uint64_t{r.x} + 2 > width || uint64_t{r.y} + 2 > p.quant_field->ysize) {
      continue;
    }
    // The quads merge the four scaled values, the layout the four bytes:
    // the same cost only where both give the same value.
    const float qac =
        static_cast<float>(merged_block_quant(*p.quant_field, r.x, r.y, 2, 2, p.distance)) * p.quant_scale;
    // The comparison is exact on purpose: a cost is reusable only for the identical quantiser
    // value.
    if (qac != r.qac) continue;
    // The table is made at the first usable record, so it stays empty when none matches.
    if (out.empty()) out.assign((row_end - row_begin) * width, std::numeric_limits<float>::quiet_NaN());
    out[(r.y - row_begin) * width + r.x] = r.cost;
  }
}

void leaf_first_region_shape_costs(const LeafFirstParams& p, const SelectionBand& band, uint64_t row_begin,
                                   uint64_t row_end, std::vector<std::pair<uint32_t, float>>& out) {
  out.clear();
  if (p.extra_bits != 4.0f) return;
  for (const RegionShapeRecord& r : band.region_shapes) {
    if (r.y < row_begin || r.y >= row_end || !std::isfinite(r.cost)) continue;
    const uint64_t cw = strategy_covered_x(r.code), ch = strategy_covered_y(r.code);
    const float qac =
        static_cast<float>(merged_block_quant(*p.quant_field, r.x, r.y, cw, ch, p.distance)) * p.quant_scale;
    // The layout pass takes the factors at the shape's own block, the selection took them at the
    // region's corner. A half starting two blocks in is therefore reusable only where both places
    // give the same factors.
    const CflFactors cfl = cfl_factors_at_block(p.settings->cfl_params, *p.cfl, r.x, r.y);
    if (qac != r.qac || cfl.fx != r.fx || cfl.fb != r.fb) continue;
    out.emplace_back(static_cast<uint32_t>(r.code | (uint64_t{r.x} << 5) | (uint64_t{r.y} << 13)), r.cost);
  }
}

float leaf_first_select(bool full, const LeafFirstParams& p, SelectionBand& band, AcStrategyMap& map,
                        uint64_t row_begin, uint64_t row_end) {
  // Starting on a multiple of 4 keeps the band's regions on the map's 4-block grid; region_loop
  // forms regions on such rows only.
  TROVEX_CHECK(row_begin % 4 == 0 && row_end <= map.ysize && row_begin <= row_end, "leaf-first band rows");
  const uint64_t width = map.xsize;
  const uint64_t rows = row_end - row_begin;
  band.priced_bits.clear();
  if (full) {
    band.region_costs.clear();
    band.merges.clear();
    band.shortlist.clear();
    band.squares.clear();
    band.region_shapes.clear();
    // The entries start with the plain 8x8 cost of each block, against which the small transforms
    // are measured next.
    band.entries.assign(rows * width, BlockEntry{});
    for (uint64_t by = row_begin; by < row_end; ++by) {
      for (uint64_t bx = 0; bx < width; ++bx) {
        band.entries[(by - row_begin) * width + bx].cost =
            cost_at(p, band, 0, bx, by, block_qac(p, bx, by), bx, by);
      }
    }
    if (p.distance <= 5.0f && p.pair_flag) {
      for (uint64_t by = row_begin; by < row_end; ++by) {
        for (uint64_t bx = 0; bx < width; ++bx) {
          BlockEntry& e = band.entries[(by - row_begin) * width + bx];
          const float cost = e.cost;
          e = BlockEntry{};
          e.cost = cost;
          const float q = block_qac(p, bx, by);
          const SmallTransformOptions o = small_transform_options(p, band, bx, by, true, q, p.extra_bits, e.cost,
                                                                  small_factor(p.distance), p.distance <= 2.0f,
                                                                  p.distance <= 5.0f);
          // A winning split replaces the entry's cost, so pairs and squares have to beat the small
          // transform and not the 8x8 DCT.
          if (o.split.valid) {
            e.cost = o.split.cost;
            e.gain = o.split.gain;
            e.code = o.split.code;
          }
          if (!o.flat.valid) continue;
          // The flat options are remembered on the entry. With a price table they are checked
          // right away; otherwise they wait until the quads are settled.
          e.alt_code_a = o.flat.code;
          e.alt_cost_a = o.flat.cost;
          if (o.other.valid) {
            e.alt_code_b = o.other.code;
            e.alt_cost_b = o.other.cost;
          }
          if (band.scratch.prices != nullptr) {
            const SmallOption r = confirm_small_transform(p, band, bx, by, o.flat, o.other, q, p.extra_bits, e.cost);
            if (r.valid) {
              // Clearing both alternatives keeps the later check from testing a block whose flat
              // transform is already confirmed.
              e.replaced_code = e.code;
              e.cost = r.cost;
              e.gain = r.gain;
              e.alt_cost_a = e.alt_cost_b = INF;
              e.code = r.code;
              e.alt_code_a = e.alt_code_b = 255;
            }
          }
        }
      }
    }
    // One-block codes go in before the quads run: apply_quad_decision writes only pairs and
    // squares and relies on the rest being there. A block with code 0 is left as the map has it.
    for (uint64_t by = row_begin; by < row_end; ++by) {
      for (uint64_t bx = 0; bx < width; ++bx) {
        const BlockEntry& e = band.entries[(by - row_begin) * width + bx];
        if (e.code != 0) set_block_strategy(map, bx, by, e.code);
      }
    }
  } else {
    // NaN marks blocks no quad reaches, such as an odd last column; their 8x8 cost is measured
    // later if it is needed.
    band.scratch.fast_costs.assign(rows * width, std::numeric_limits<float>::quiet_NaN());
  }
  band.fast_gains.clear();
  if (rows >= 2 && row_begin + 1 < map.ysize && width >= 2) region_loop(full, p, band, map, row_begin, row_end);
  if (rows == 0 || p.distance > 5.0f) return 0.0f;
  if (full) {
    // The alternatives still waiting are checked on what the quads left.
    for (uint64_t by = row_begin; by < row_end; ++by) {
      for (uint64_t bx = 0; bx < width; ++bx) {
        BlockEntry& e = band.entries[(by - row_begin) * width + bx];
        // A block without an alternative, or one now inside a larger transform, has nothing to
        // check.
        if (e.alt_code_a == 255 || !map.is_first(bx, by)) continue;
        const uint8_t c = map.code_at(bx, by);
        // Only the 8x8 DCT and the split codes may still give way; pairs and larger shapes
        // starting here stay.
        if (!(c == 0 || c == 5 || c == 6 || c == 7 || (c >= 10 && c <= 13))) continue;
        if (e.alt_cost_a >= e.cost) continue;  // NaN does not skip
        const SmallOption flat{true, e.alt_cost_a, 0.0f, e.alt_code_a, c};
        const SmallOption other{e.alt_code_b != 255, e.alt_cost_b, 0.0f, e.alt_code_b, c};
        const SmallOption r =
            confirm_small_transform(p, band, bx, by, flat, other, block_qac(p, bx, by), p.extra_bits, e.cost);
        if (r.valid) {
          set_block_strategy(map, bx, by, r.code);
          e.gain = r.gain;
          e.replaced_code = c;
        }
      }
    }
    // The full mode returns no sum; its gains are left in the entries.
    return 0.0f;
  }
  float gains = 0.0f;
  if (!p.pair_flag) return gains;
  for (uint64_t by = row_begin; by < row_end; ++by) {
    for (uint64_t bx = 0; bx < width; ++bx) {
      const uint8_t raw = map.data[by * width + bx];
      // The map byte is twice the code plus the first-block bit, so an 8x8 DCT reads 1 and blocks
      // of other transforms are skipped.
      if (raw > 1) continue;
      const float c8 = band.scratch.fast_costs[(by - row_begin) * width + bx];
      const float q = block_qac(p, bx, by);
      const SmallTransformOptions o = small_transform_options(p, band, bx, by, std::isfinite(c8), q, p.extra_bits,
                                                              c8, small_factor(p.distance), p.distance <= 2.0f,
                                                              true);
      // A flat option has to beat the best split even if that split does not beat the 8x8. Where
      // no split was tried the limit is infinite.
      const SmallOption r = confirm_small_transform(p, band, bx, by, o.flat, o.other, q, p.extra_bits, o.best_split);
      if (r.valid) {
        set_block_strategy(map, bx, by, r.code);
        gains += r.gain;
        band.fast_gains.push_back(r.gain);
      } else if (o.split.valid) {
        set_block_strategy(map, bx, by, o.split.code);
        gains += o.split.gain;
        band.fast_gains.push_back(o.split.gain);
      }
    }
  }
  return gains;
}

namespace {

void region_loop(bool full, const LeafFirstParams& p, SelectionBand& band, AcStrategyMap& map, uint64_t row_begin,
                 uint64_t row_end) {
  const uint64_t width = map.xsize;
  uint64_t by = row_begin;
  while (true) {
    // Regions need four whole rows inside both the map and the band, and in the fast mode
    // region_flag too; otherwise the row is walked quad by quad.
    const bool four = by % 4 == 0 && by + 4 <= map.ysize && by + 4 <= row_end && (full || p.region_flag);
    for (uint64_t bx = 0; bx + 1 < width;) {
      if (four && bx % 4 == 0 && bx + 4 <= width) {
        evaluate_region(full, p, band, map, row_begin, bx, by);
        bx += 4;
        continue;
      }
      // Columns left over beside full regions get two quads, one above the other, to cover the
      // same four rows. At width 11, regions start at 0 and 4, quads at 8, and column 10 is not
      // merged.
      const uint64_t quad_rows = four ? 2 : 1;
      for (uint64_t k = 0; k < quad_rows; ++k) {
        const uint64_t y = by + 2 * k;
        if (full) {
          const QuadDecision d = decide_quad(p, band, map, row_begin, bx, y);
          apply_quad_decision(map, band.merges, bx, y, d);
        } else {
          decide_quad_fast(p, band, map, row_begin, bx, y);
        }
      }
      bx += 2;
    }
    const uint64_t next = by + (four ? 4 : 2);
    // Stops when no two whole rows remain. With seven rows, a region row at 0 is followed by quads
    // at 4, and row 6 keeps its one-block transforms.
    if (next >= row_end || next + 1 >= map.ysize || next + 1 >= row_end) break;
    by = next;
  }
}

}  // namespace

}  // namespace trovex
