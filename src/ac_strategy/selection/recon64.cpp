/*
 * Re-examines transforms already chosen for an image by reconstructing them and asking whether a
 * mix of smaller transforms over the same area costs less. The band pass walks a block map row by
 * row, sends larger transforms to a branch-and-bound search and smaller ones to a full dyadic
 * tiling, and collects the replacements as findings without touching the map. Both checks price
 * through one pricer interface, so costs compare directly, and both require the replacement to
 * beat the current cost times a replace factor. A later pass takes those findings, revisits the
 * blocks left as plain 8x8 DCT and does write to the map.
 */
#include "ac_strategy/selection/recon64.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <utility>

#include "ac_strategy/matrix_overhead.h"
#include "ac_strategy/rate_prices.h"
#include "check.h"
#include "color_correlation.h"
#include "dct.h"
#include "image.h"
#include "kernels.h"
#include "lossy_settings.h"

namespace trovex {

namespace {

constexpr float INF = std::numeric_limits<float>::infinity();
// Marks a candidate cost that has not been measured yet. It differs from itself, which is how
// candidate_cost recognises it.
constexpr float NaN = std::numeric_limits<float>::quiet_NaN();

// Rounds up to the next exponent: 1 gives 0, 4 gives 2 and 3 would also give 2. The callers here
// pass block counts that are powers of two, for which the result is exact.
uint64_t log2_of(uint64_t v) {
  uint64_t r = 0;
  while ((uint64_t{1} << r) < v) ++r;
  return r;
}

// Clearing the lowest set bit leaves zero only for a single-bit value; zero itself is refused by
// the first test.
bool power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// A hint that adds a candidate: a one-block code other than the 8x8 DCT.
bool one_block_hint(uint8_t code) {
  return code != 0 && code < 24 && strategy_covered_x(code) == 1 && strategy_covered_y(code) == 1;
}

// The leaf-first code of block (bx, by) when the check has them (0 past
// their end or without them).
uint8_t block_hint(const Recon64Params& params, const AcStrategyMap& map, uint64_t bx, uint64_t by) {
  if (params.cell_hints == nullptr) return 0;
  // Hints are stored in raster order with the map's full width as stride, so bx and by are map
  // coordinates and not offsets inside a transform.
  const uint64_t at = by * map.xsize + bx;
  return at < params.cell_hints->size() ? (*params.cell_hints)[at] : 0;
}

// One float step downwards or upwards. Rounding a lower bound down and a budget up keeps the
// pruning from discarding a plan that float rounding alone pushed over the limit.
float down(float v) { return std::nextafter(v, -INF); }
float up(float v) { return std::nextafter(v, INF); }

// The admission rules shared by both checks for a sub-candidate of `code` at
// offset (dx, dy) of a w x h area at (x0, y0).
bool sub_candidate_fits(const AcStrategyMap& map, bool non_square, uint8_t code, uint64_t x0, uint64_t y0,
                        uint64_t dx, uint64_t dy, uint64_t w, uint64_t h) {
  // This must come first: the covered sizes below are looked up only for codes under 24 that are
  // outside 19 to 21. It also filters the 255 that stands for no hint.
  if (code >= 24 || (code >= 19 && code <= 21)) return false;
  const uint64_t cw = strategy_covered_x(code), ch = strategy_covered_y(code);
  // A candidate covering the whole area is refused, because it would compare the transform's area
  // with itself instead of with a division of it.
  if (dx + cw > w || dy + ch > h || (cw == w && ch == h)) return false;
  // Offsets must be multiples of the candidate's own size. A two-block-wide candidate may start at
  // column 0 or 2 but not at 1, which is what lets the area be cut in halves repeatedly.
  if (dx % cw != 0 || dy % ch != 0) return false;
  if (cw != ch && !non_square) return false;
  return strategy_fits(map.xsize, map.ysize, x0 + dx, y0 + dy, cw, ch);
}

// The memoised branch-and-bound over the dyadic sub-rectangles of one
// 64-pixel transform's area.
struct RegionSearch {
  struct Candidate {
    uint64_t x, y, w, h;
    uint8_t code;
    // Stays NaN until the search really needs this candidate, so a pruned one costs no
    // reconstruction.
    float cost = NaN;
    // Lower limit on the cost, known before anything is measured. The pruning is only correct
    // while the measured cost does not fall below it.
    float bound = 0.0f;
  };
  struct Node {
    uint8_t kind = 0;  // 0 unsolved, 1 candidate, 2 vertical split, 3 horizontal split
    uint32_t candidate = 0;
    float cost = INF;
    // Indices into candidates of up to two transforms of this exact place and shape, -1 when free.
    // Two are needed because a single block can hold both the 8x8 DCT and its hint.
    std::array<int32_t, 2> slots{-1, -1};
    // Least cost that any tiling of the node may have; infinity means nothing can fill it. Solving
    // the node raises this to the exact cost.
    float bound = INF;
    // Largest budget for which the node is known to have no plan, so a repeated request at or
    // below it is answered at once.
    float failed = -INF;
  };

  ReconPricer* pricer = nullptr;
  uint64_t x0 = 0, y0 = 0;
  std::vector<Candidate> candidates;
  // Indexed by place and by the base-two logarithms of width and height: 8 x 8 places times 4 x 4
  // shapes makes 1024.
  std::array<Node, 1024> nodes{};
  uint64_t evaluated = 0;

  // Needs x and y below 8, and a and b at most 3. The largest index is 7 + 56 + 192 + 768 = 1023,
  // the last node.
  static uint64_t index(uint64_t x, uint64_t y, uint64_t a, uint64_t b) { return x + 8 * y + 64 * a + 256 * b; }

  // Only records the candidate; no cost is measured here. The caller has to fold the bounds into
  // the nodes before it calls solve, since adding leaves the node's own bound alone.
  void add(uint64_t x, uint64_t y, uint8_t code, float bound) {
    const uint64_t cw = strategy_covered_x(code), ch = strategy_covered_y(code);
    Node& n = nodes[index(x, y, log2_of(cw), log2_of(ch))];
    const int32_t at = static_cast<int32_t>(candidates.size());
    if (n.slots[0] < 0) {
      n.slots[0] = at;
    } else {
      TROVEX_CHECK(n.slots[1] < 0, "a region node with a third candidate");
      n.slots[1] = at;
    }
    candidates.push_back({x, y, cw, ch, code, NaN, bound});
  }

  float candidate_cost(uint32_t i) {
    Candidate& c = candidates[i];
    // True only for NaN, so an already measured cost is reused when the search returns with
    // another budget.
    if (c.cost != c.cost) {
      c.cost = pricer->cost(c.code, x0 + c.x, y0 + c.y);
      ++evaluated;
    }
    return c.cost;
  }

  // The node's cost within budget q0, or +infinity when no tiling of it
  // costs at most q0.
  float solve(uint64_t x, uint64_t y, uint64_t a, uint64_t b, float q0) {
    Node& n = nodes[index(x, y, a, b)];
    // A solved node holds its optimum, so the budget only decides whether that cost may be
    // reported. With a stored cost of 50, a budget of 60 returns 50 and a budget of 40 returns
    // infinity.
    if (n.kind != 0) return q0 >= n.cost ? n.cost : INF;
    // Two ways to give up without measuring: even the lower bound is over budget, or an equal or
    // larger budget has failed before.
    if (n.bound > q0 || q0 <= n.failed) return INF;
    float o = INF;
    uint8_t kind = 0;
    uint32_t chosen = 0;
    if (n.slots[0] >= 0) {
      const float c = candidate_cost(static_cast<uint32_t>(n.slots[0]));
      if (c <= q0 && std::isfinite(c)) {
        o = c;
        kind = 1;
        chosen = static_cast<uint32_t>(n.slots[0]);
      }
    }
    if (n.slots[1] >= 0) {
      const float c = candidate_cost(static_cast<uint32_t>(n.slots[1]));
      // The second candidate must be strictly cheaper, so on a tie the one added first stays.
      if (c < o && c <= q0) {
        o = c;
        kind = 1;
        chosen = static_cast<uint32_t>(n.slots[1]);
      }
    }
    // Tries one way of halving the node, where ca and cb are the logarithmic sizes shared by both
    // halves. It updates the best cost and kind only when both halves can be filled within the
    // budget.
    const auto split = [&](uint64_t ax, uint64_t ay, uint64_t bx, uint64_t by, uint64_t ca, uint64_t cb,
                           uint8_t split_kind) {
      // The best cost found so far tightens the budget, so a later split is dropped as soon as it
      // cannot match it.
      const float q = std::min(q0, o);
      const float bound_first = nodes[index(ax, ay, ca, cb)].bound, bound_second = nodes[index(bx, by, ca, cb)].bound;
      if (bound_first + bound_second > q) return;
      // The first half may spend what remains after the least the second can cost. With a budget
      // of 100 and a second bound of 30 it gets 70, plus a small slack for rounding in the
      // subtraction. The slack cannot admit an overspent plan, because the sum is tested against
      // q0 again below.
      const float s = solve(ax, ay, ca, cb, up(q - bound_second) + (std::fabs(bound_second) + std::fabs(q)) * 0x1p-21f);
      if (!std::isfinite(s)) return;
      // The first half's real cost now replaces its bound, which usually leaves the second half a
      // tighter budget.
      const float v = solve(bx, by, ca, cb, up(q - s) + (std::fabs(q) + std::fabs(s)) * 0x1p-21f);
      if (!std::isfinite(v)) return;
      const float sum = s + v;
      // Fixes the order on equal costs: a vertical split beats both a horizontal split and a
      // candidate, and a horizontal split beats a candidate. With a candidate at 10 and both
      // splits at 10, the vertical split is kept.
      const bool better = split_kind == 2 ? sum <= o : (sum < o || (sum == o && kind != 2));
      if (sum <= q0 && better) {
        o = sum;
        kind = split_kind;
      }
    };
    if (a > 0) {
      const uint64_t half = uint64_t{1} << (a - 1);
      split(x, y, x + half, y, a - 1, b, 2);
    }
    if (b > 0) {
      const uint64_t half = uint64_t{1} << (b - 1);
      split(x, y, x, y + half, a, b - 1, 3);
    }
    Node& m = nodes[index(x, y, a, b)];
    if (!std::isfinite(o)) {
      // The early exit above guarantees that q0 is larger than the earlier failed budget, so this
      // value only grows. The kind stays 0 and a larger budget can try again.
      m.failed = q0;
      return INF;
    }
    m.kind = kind;
    m.candidate = chosen;
    m.cost = o;
    m.bound = o;
    return o;
  }

  // Writes the solved plan of a node into an 8 x 8 code grid.
  void place(uint64_t x, uint64_t y, uint64_t a, uint64_t b, std::array<uint8_t, 64>& grid) const {
    // Follows the stored choices with an explicit stack. The node must have been solved with a
    // finite cost; the halves of a chosen split are then solved too, as both had to return finite
    // costs.
    std::vector<std::array<uint64_t, 4>> stack = {{x, y, a, b}};
    while (!stack.empty()) {
      const auto [nx, ny, na, nb] = stack.back();
      stack.pop_back();
      const Node& n = nodes[index(nx, ny, na, nb)];
      TROVEX_CHECK(n.kind != 0, "finite plan has an empty region");
      if (n.kind == 1) {
        const Candidate& c = candidates[n.candidate];
        // Only the top-left cell of a transform is written. Its other cells keep what the caller
        // filled the grid with, 255 in the check that uses this.
        grid[c.y * 8 + c.x] = c.code;
      } else if (n.kind == 2) {
        const uint64_t half = uint64_t{1} << (na - 1);
        stack.push_back({nx + half, ny, na - 1, nb});
        stack.push_back({nx, ny, na - 1, nb});
      } else {
        const uint64_t half = uint64_t{1} << (nb - 1);
        stack.push_back({nx, ny + half, na, nb - 1});
        stack.push_back({nx, ny, na, nb - 1});
      }
    }
  }
};

// The live pricer: reconstruction costs at the group's quantiser bytes,
// measured with the gradient weights of the transform under check.
class BandPricer final : public ReconPricer {
 public:
  BandPricer(const LeafFirstParams& p, StrategyScratch& scratch, InflatedCostScratch& cost_scratch)
      : p_(p), scratch_(scratch), cost_scratch_(cost_scratch) {}
  // Extra error weights used in the measurements that follow. The band pass sets them before a
  // small-transform check and clears them afterwards, so they must not be left over from another
  // transform.
  ElongatedBias bias;
  float cost(uint8_t code, uint64_t bx, uint64_t by) override { return measure(code, bx, by, nullptr).cost; }
  // Gives the same cost as the plain call when it finishes, but lets the reconstruction stop
  // early. The caller treats a result that is not below infinity as over the limit.
  float cost_within(uint8_t code, uint64_t bx, uint64_t by, float limit) override {
    // Written as a negation so that an infinite or NaN limit takes the ordinary, complete
    // measurement.
    if (!(limit < std::numeric_limits<float>::infinity())) return cost(code, bx, by);
    const uint64_t cw = strategy_covered_x(code), ch = strategy_covered_y(code);
    // A quantiser byte of zero is raised to 1, so the scaled quantiser passed on is not zero
    // merely because the byte was. The full measurement does the same, which keeps the two costs
    // equal.
    const uint8_t q = std::max<uint8_t>(merged_block_quant(*p_.quant_field, bx, by, cw, ch, p_.distance), 1);
    const CflFactors cfl = cfl_factors_at_block(p_.settings->cfl_params, *p_.cfl, bx, by);
    // The luma is measured first; a candidate whose luma distortion and
    // bits already pass the limit is not reconstructed further.
    const CandidateCost c = reconstruction_candidate_cost(
        *p_.settings, scratch_, cost_scratch_, code, *p_.image, p_.x0 + 8 * bx, p_.y0 + 8 * by,
        static_cast<float>(q) * p_.quant_scale, p_.weight, p_.distance, cfl, RECON_EXTRA_BITS, bias.gradient,
        bias.masked, limit, nullptr);
    float v = c.cost;
    // Codes 17 and 18 carry a surcharge of a tenth of their bits, at most 24: 100 bits add 10, and
    // anything from 240 bits up adds 24. It has to match the surcharge in measure.
    if (code == 17 || code == 18) v += reconstruction_lambda(p_.distance) * std::min(0.1f * c.bits, 24.0f);
    return v;
  }
  MeasuredCost measure(uint8_t code, uint64_t bx, uint64_t by, CandidateErrors* errors) override {
    const uint64_t cw = strategy_covered_x(code), ch = strategy_covered_y(code);
    const uint8_t q = std::max<uint8_t>(merged_block_quant(*p_.quant_field, bx, by, cw, ch, p_.distance), 1);
    const CflFactors cfl = cfl_factors_at_block(p_.settings->cfl_params, *p_.cfl, bx, by);
    // The pixel errors are kept only on request. The flag is written on each call because the
    // detail object is reused between measurements.
    detail_.keep_errors = errors != nullptr;
    const CandidateCost c = reconstruction_candidate_cost(
        *p_.settings, scratch_, cost_scratch_, code, *p_.image, p_.x0 + 8 * bx, p_.y0 + 8 * by,
        static_cast<float>(q) * p_.quant_scale, p_.weight, p_.distance, cfl, RECON_EXTRA_BITS, bias.gradient,
        bias.masked, std::numeric_limits<float>::infinity(), &detail_);
    MeasuredCost m{c.cost, detail_.distortion, c.bits, detail_.region_error};
    if (code == 17 || code == 18) m.cost += reconstruction_lambda(p_.distance) * std::min(0.1f * c.bits, 24.0f);
    // Swapping hands the error planes to the caller and leaves the caller's previous storage here
    // to be reused, so the detail's errors must not be read after this.
    if (errors != nullptr) std::swap(*errors, detail_.errors);
    return m;
  }
  MosaicSeamCost seams(uint64_t bx, uint64_t by, uint64_t w, uint64_t h,
                       const std::array<const float*, 2>& blocks) override {
    return mosaic_seam_cost(p_.settings->seam_channel_weights, *p_.image, p_.x0 + 8 * bx, p_.y0 + 8 * by, w, h,
                            p_.distance, blocks.data(), blocks.size());
  }
  float rate_floor_bits(uint8_t code, uint64_t bx, uint64_t by) override {
    const RatePrices* prices = scratch_.prices;
    // Without prices for the code the floor is zero bits, which is still a valid lower bound and
    // merely prunes less.
    if (prices == nullptr || !prices->entries[code].has_value()) return 0.0f;
    const uint64_t cw = strategy_covered_x(code), ch = strategy_covered_y(code);
    const uint8_t q = merged_block_quant(*p_.quant_field, bx, by, cw, ch, p_.distance);
    const uint32_t k = rate_price_block_bit(*prices, static_cast<float>(q) * p_.quant_scale);
    const auto& f = prices->entries[code]->rate_floor;
    // Adds the three channels' floors for the quantiser's price row and rounds the result down, so
    // that it remains a lower bound after float arithmetic.
    return down(rate_price_factor(code, p_.distance) * prices->bit_ratio * (f[0][k] + f[1][k] + f[2][k]));
  }

 private:
  const LeafFirstParams& p_;
  StrategyScratch& scratch_;
  InflatedCostScratch& cost_scratch_;
  ReconstructionDetail detail_;
};

// The 8x8 block at (bx, by) (in blocks) of a candidate's pixel errors of
// pixel width `width`: X, Y, B, 64 each.
std::array<float, 192> block_errors(const CandidateErrors& errors, uint64_t width, uint64_t bx, uint64_t by) {
  std::array<float, 192> out{};
  for (size_t c = 0; c < 3; ++c) {
    for (uint64_t y = 0; y < 8; ++y) {
      // The width is that of the whole candidate in pixels. In a 16-pixel-wide candidate, block
      // (1, 0) therefore starts at sample 8 of each row.
      for (uint64_t x = 0; x < 8; ++x) out[64 * c + 8 * y + x] = errors[c][(8 * by + y) * width + 8 * bx + x];
    }
  }
  return out;
}

}  // namespace

// Works out two extra error weights for the two-block transforms, codes 1 and 2, from the distance
// and the texture under them. Other codes get none. The distance ramps come first, so no
// statistics are computed where both weights would be zero.
ElongatedBias elongated_block_bias(const Image3& image, uint8_t code, uint64_t x, uint64_t y, float distance) {
  if (code != 1 && code != 2) return {};
  const float d = distance;
  const auto clamp01 = [](float v) { return std::min(1.0f, std::max(0.0f, v)); };
  // Fades the second weight out at high distances: 1 up to distance 3, 0.5 at 3.25 and 0 from 3.5.
  const float a = 1.0f - clamp01(2.0f * (d - 3.0f));
  // Fade-in ramps: the first rises between distances 0.5 and 0.8, the second between 1.2 and 1.8.
  const float c0 = clamp01((d - 0.5f) / 0.3f), c1 = clamp01((d - 1.2f) / 0.59999996f);
  const float f0 = 1.0f - clamp01(2.0f * (d - 1.0f));
  // Drops from 192 at distance 1.9 to 96 at 2.0 and stays there.
  const float f1 = 192.0f - 96.0f * clamp01((d - 1.9f) / 0.10000002f);
  // At distance 1.25, f0 is 0.5 and c0 is 1, giving m0 = 4, while c1 is about 0.083 and f1 is 192,
  // giving m1 of about 16. At distance 2.5 only m1 is left, at 96.
  const float m0 = 8.0f * f0 * c0, m1 = a * f1 * c1;
  if (m0 == 0.0f && m1 == 0.0f) return {};
  const uint64_t w = code == 1 ? 8 : 16, h = code == 1 ? 16 : 8;
  const TexturePlanes planes{image.plane(0).row_f32(0), image.plane(1).row_f32(0), image.plane(2).row_f32(0),
                             image.xsize(), image.ysize()};
  // NaN statistics fail every test below.
  if (d < 2.0f) {
    const TextureStats t = kernels().region_texture_stats(planes, x, y, w, h, 1e-5f);
    const bool structured = t.structure_ratio >= 0.4f;
    return {structured ? m0 : 0.0f, structured && t.mean_luma >= 0.45f ? m1 : 0.0f};
  }
  // From distance 2 on, chroma activity is needed as well: colourful areas get no second weight.
  // Here m0 is already zero, because f0 reaches zero at distance 1.5.
  const TextureStats t = kernels().region_texture_chroma_stats(planes, x, y, w, h, 1e-5f);
  if (!(t.structure_ratio >= 0.4f)) return {};
  return {m0, t.mean_luma >= 0.45f && t.chroma_activity <= 0.01f ? m1 : 0.0f};
}

// Finds the cheapest division of the area by dynamic programming from small rectangles to large
// ones. Candidates that are misaligned or do not fit are ignored. The result names the candidate
// index at each chosen top-left cell, with 255 elsewhere, and costs infinity when the candidates
// cannot fill the area.
DyadicTiling best_dyadic_tiling(const std::vector<TilingCandidate>& candidates, uint64_t w, uint64_t h) {
  TROVEX_CHECK(w > 0 && h > 0 && w <= 4 && h <= 4 && power_of_two(w) && power_of_two(h),
               "a dyadic tiling of at most 4 x 4 blocks");
  struct Node {
    std::array<uint8_t, 16> cells;
    float cost;
  };
  // Four columns, four rows and three sizes per axis (1, 2 and 4 blocks). The array starts
  // uninitialised, so the loop below has to clear all nodes before use.
  std::array<Node, 4 * 4 * 3 * 3> nodes;
  for (Node& n : nodes) {
    n.cells.fill(255);
    n.cost = INF;
  }
  const auto at = [&](uint64_t x, uint64_t y, uint64_t a, uint64_t b) -> Node& {
    return nodes[((b * 3 + a) * 4 + y) * 4 + x];
  };
  for (size_t i = 0; i < candidates.size(); ++i) {
    const TilingCandidate& c = candidates[i];
    if (!power_of_two(c.w) || !power_of_two(c.h) || c.w > w || c.h > h || c.x >= w || c.y >= h) continue;
    if (c.x % c.w != 0 || c.y % c.h != 0) continue;
    Node& n = at(c.x, c.y, log2_of(c.w), log2_of(c.h));
    // Strict comparison: the earlier of two equal candidates stays, and a NaN cost is never taken.
    if (c.cost < n.cost) {
      n.cost = c.cost;
      n.cells.fill(255);
      // The index is kept in one byte and 255 means an empty cell, so the candidate list must stay
      // shorter than 256 entries and index 255 unused.
      n.cells[c.y * 4 + c.x] = static_cast<uint8_t>(i);
    }
  }
  const auto merged = [](const Node& first, const Node& second) {
    Node r;
    // The halves cover different cells, so overlaying the second on the first loses nothing.
    for (size_t k = 0; k < 16; ++k) r.cells[k] = second.cells[k] != 255 ? second.cells[k] : first.cells[k];
    r.cost = first.cost + second.cost;
    return r;
  };
  const uint64_t la = log2_of(w), lb = log2_of(h);
  // Sizes grow in both loops, so both halves of a rectangle are final before the rectangle itself
  // is worked out.
  for (uint64_t b = 0; b <= lb; ++b) {
    for (uint64_t a = 0; a <= la; ++a) {
      const uint64_t nw = uint64_t{1} << a, nh = uint64_t{1} << b;
      for (uint64_t y = 0; y + nh <= h; y += nh) {
        for (uint64_t x = 0; x + nw <= w; x += nw) {
          Node best{{}, INF};
          best.cells.fill(255);
          if (a > 0) best = merged(at(x, y, a - 1, b), at(x + nw / 2, y, a - 1, b));
          if (b > 0) {
            const Node split = merged(at(x, y, a, b - 1), at(x, y + nh / 2, a, b - 1));
            // On equal costs the split into left and right halves is kept over the one into top
            // and bottom.
            if (split.cost < best.cost) best = split;
          }
          Node& n = at(x, y, a, b);
          // A single candidate must be strictly cheaper than the best split to survive; on a tie
          // the split replaces it.
          if (!(n.cost < best.cost)) n = best;
        }
      }
    }
  }
  const Node& root = at(0, 0, la, lb);
  return {root.cells, root.cost};
}

// Decides whether a two-block transform is better coded as two blocks, each with one of three
// choices, where choice 0 is the plain one. Scores combine the repriced costs with 32 times the
// seam total. It returns nothing unless a changed pair beats the present transform, the plain pair
// and the best tiling.
std::optional<PairVariant> pair_variant_test(const PairVariantInputs& in,
                                             const std::function<MosaicSeamCost(uint32_t)>& seams) {
  const float mp = std::max(reconstruction_lambda(in.distance), STRATEGY_RATE_LAMBDA);
  // Prices are rebuilt from distortion and bits, so the surcharge that the pricer adds to codes 17
  // and 18 does not count here. Those choices pay a flat 8 extra bits instead.
  const auto repriced = [&](const MeasuredCost& m, float more_bits) {
    return m.distortion + mp * (m.bits + RECON_EXTRA_BITS + more_bits);
  };
  std::vector<TilingCandidate> tiling = in.tiling;
  // Relies on tiling and tiling_cost having the same order, one measurement per candidate.
  for (size_t i = 0; i < tiling.size(); ++i) tiling[i].cost = repriced(in.tiling_cost[i], 0.0f);
  const float tiled = best_dyadic_tiling(tiling, in.w, in.h).cost;
  constexpr size_t BLOCKS = 2;
  std::array<std::array<float, 3>, BLOCKS> cost{};
  float plain = 0.0f, plain_region = 0.0f;
  for (size_t i = 0; i < BLOCKS; ++i) {
    for (size_t j = 0; j < 3; ++j) cost[i][j] = repriced(in.blocks[i][j], j > 0 ? 8.0f : 0.0f);
    plain += cost[i][0];
    plain_region += in.blocks[i][0].region_error;
  }
  const float current = repriced(in.current, 0.0f);
  const float current_score = current + 32.0f * in.current_seams.total;
  // Baseline region error for the strict rule: the lower of the plain pair and the present
  // transform. It stays zero when the strict rule is off.
  const float a = in.strict ? std::min(plain_region, in.current.region_error) : 0.0f;
  const float cap = 0.95f * std::min({current, plain, tiled});
  float best = INF, reference = INF;
  std::optional<PairVariant> chosen;
  for (uint32_t k = 0; k < 9; ++k) {
    // The combination number is a two-digit base-three value with the first block lowest: k = 5
    // means choice 2 for the first block and choice 1 for the second. The seams callback has to
    // decode it the same way.
    const std::array<uint8_t, BLOCKS> choice = {static_cast<uint8_t>(k % 3), static_cast<uint8_t>(k / 3)};
    float sum = 0.0f, region = 0.0f;
    uint32_t changed = 0;
    for (size_t i = 0; i < BLOCKS; ++i) {
      sum += cost[i][choice[i]];
      region += in.blocks[i][choice[i]].region_error;
      changed += choice[i] != 0 ? 1 : 0;
    }
    // Drops a combination costing more than 8 bits' worth over the plain pair per changed block.
    // This happens before the seams are measured, so hopeless combinations skip that work.
    if (k > 0 && sum > plain + 8.0f * mp * static_cast<float>(changed)) continue;
    const MosaicSeamCost s = seams(k);
    const float score = 32.0f * s.total + sum;
    // The unchanged pair comes first and only sets the reference score. It cannot be chosen here.
    if (k == 0) {
      reference = score;
      continue;
    }
    if (!(score < best)) continue;
    // The ordinary way to win is to lower both the worst seam and the seam total compared with the
    // present transform.
    bool wins = s.max < in.current_seams.max && s.total < in.current_seams.total;
    if (!wins && in.strict) {
      const float diff = a - region;
      // The strict alternative accepts some worse seams for a lower region error. With a = 100 and
      // a region error of 90 the drop is 10, above the required 5; seams that grow by 0.3 in all
      // count as 9.6, which the drop still covers. The cost must also be at least 5% under the
      // cheapest alternative.
      wins = diff > 0.05f * a &&
             32.0f * (std::max(0.0f, s.max - in.current_seams.max) +
                      std::max(0.0f, s.total - in.current_seams.total)) <= diff &&
             sum <= cap;
    }
    if (!wins) continue;
    best = score;
    chosen = PairVariant{choice, 0.0f};
  }
  // With no winner best is still infinity. The negated comparisons also reject a NaN score.
  if (!chosen.has_value() || !(best < tiled) || !(best < reference) || !(best < in.replace_factor * current_score)) {
    return std::nullopt;
  }
  chosen->gain = current_score - best;
  return chosen;
}

// Checks a transform of up to 8 x 8 blocks. Candidates are first registered with cheap lower
// bounds, and the search then reconstructs only those that could still fit the budget. The output
// is filled only on success, while the evaluation count, if asked for, is written either way.
bool check_large_transform(const AcStrategyMap& map, ReconPricer& pricer, const Recon64Params& params, uint8_t code,
                           uint64_t x0, uint64_t y0, LayoutDecision& out, uint64_t* evaluated) {
  const uint64_t w = strategy_covered_x(code), h = strategy_covered_y(code);
  TROVEX_CHECK(w <= 8 && h <= 8, "a 64-pixel check of a larger transform");
  const float current = pricer.cost(code, x0, y0);
  const float m = reconstruction_lambda(params.distance);

  // Kept on the heap because its node table alone holds 1024 entries.
  auto search = std::make_unique<RegionSearch>();
  search->pricer = &pricer;
  search->x0 = x0;
  search->y0 = y0;
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      const uint8_t hint = block_hint(params, map, x0 + x, y0 + y);
      const std::array<uint8_t, 12> codes = {0, hint, 1, 2, 3, 8, 9, 4, 22, 23, 15, 16};
      for (size_t k = 0; k < codes.size(); ++k) {
        const uint8_t c = codes[k];
        // Only the hint's slot is tested: a hint of 0 would repeat the plain DCT, and a larger
        // code would not belong to a single-block node.
        if (k == 1 && !one_block_hint(c)) continue;
        if (!sub_candidate_fits(map, params.non_square, c, x0, y0, x, y, w, h)) continue;
        const uint64_t cw = strategy_covered_x(c), ch = strategy_covered_y(c);
        const float floor_bits = pricer.rate_floor_bits(c, x0 + x, y0 + y);
        // The least possible cost: the fixed extra bits and the floor bits at the rate price, less
        // an allowance of 0.001 times the channel weight sum per covered block. The allowance lets
        // the distortion term fall slightly below zero without breaking the bound.
        const float bound = down(m * RECON_EXTRA_BITS + m * floor_bits -
                                 0.001f * params.channel_weight_sum * static_cast<float>(cw * ch));
        search->add(x, y, c, bound);
      }
    }
  }
  // Lower bounds: each node's cheapest candidate bound, or the sum of its
  // halves' bounds when lower.
  for (auto& n : search->nodes) {
    for (const int32_t s : n.slots) {
      if (s >= 0) n.bound = std::min(n.bound, search->candidates[static_cast<size_t>(s)].bound);
    }
  }
  const uint64_t la = log2_of(w), lb = log2_of(h);
  // Sizes must grow from small to large, because a node's bound reads those of its halves. The
  // sums are rounded down so that they stay lower bounds.
  for (uint64_t b = 0; b <= lb; ++b) {
    for (uint64_t a = 0; a <= la; ++a) {
      const uint64_t nw = uint64_t{1} << a, nh = uint64_t{1} << b;
      for (uint64_t y = 0; y + nh <= h; y += nh) {
        for (uint64_t x = 0; x + nw <= w; x += nw) {
          auto& n = search->nodes[RegionSearch::index(x, y, a, b)];
          if (a > 0) {
            n.bound = std::min(n.bound, down(search->nodes[RegionSearch::index(x, y, a - 1, b)].bound +
                                             search->nodes[RegionSearch::index(x + nw / 2, y, a - 1, b)].bound));
          }
          if (b > 0) {
            n.bound = std::min(n.bound, down(search->nodes[RegionSearch::index(x, y, a, b - 1)].bound +
                                             search->nodes[RegionSearch::index(x, y + nh / 2, a, b - 1)].bound));
          }
        }
      }
    }
  }
  // Used as the search budget, so branches that could not replace the transform are cut as well.
  // At a current cost of 200 and a factor of 0.95, nothing above 190 is explored.
  const float budget = current * params.replace_factor;
  const float plan = search->solve(0, 0, la, lb, budget);
  if (evaluated != nullptr) *evaluated = search->evaluated;
  // The search accepts a plan exactly equal to the budget; this test demands one strictly below
  // it.
  if (!std::isfinite(plan) || !(budget > plan)) return false;
  out.grid.fill(255);
  search->place(0, 0, la, lb, out.grid);
  out.x = x0;
  out.y = y0;
  out.w = w;
  out.h = h;
  return true;
}

// Checks a transform of up to 4 x 4 blocks against its plain 8x8 blocks, the best mix of
// candidates and, for pairs, the block variants. Shortcuts return false once no replacement can
// win. The output may have been written even when the result is false, so it counts only after
// true; region is set only when a pair variant wins.
bool check_small_transform(const AcStrategyMap& map, ReconPricer& pricer, const Recon64Params& params, uint8_t code,
                           uint64_t x0, uint64_t y0, const std::array<uint8_t, 16>& hints, LayoutDecision& out,
                           RegionDecision* region) {
  const uint64_t w = strategy_covered_x(code), h = strategy_covered_y(code);
  TROVEX_CHECK(w <= 4 && h <= 4, "a small-transform check of a larger transform");
  const float d = params.distance;
  const float mp = std::max(reconstruction_lambda(d), STRATEGY_RATE_LAMBDA);
  // Pairs may be coded as two blocks of their own where the tier asks.
  const bool gate = (code == 1 || code == 2) && params.pair_variants && (params.colour_edges || d <= 3.0f);
  PairVariantInputs variant;
  CandidateErrors current_errors;
  variant.current = pricer.measure(code, x0, y0, gate ? &current_errors : nullptr);
  const float current = variant.current.cost;
  bool variants = false;
  if (gate && (d <= 3.0f || variant.current.region_error > 16.0f * mp) && !current_errors[0].empty()) {
    const uint64_t width = 8 * w;
    // The second block lies at (w - 1, h - 1), which is (1, 0) for a wide pair and (0, 1) for a
    // tall one.
    const std::array<std::array<float, 192>, 2> pair_blocks = {block_errors(current_errors, width, 0, 0),
                                                                block_errors(current_errors, width, w - 1, h - 1)};
    variant.current_seams = pricer.seams(x0, y0, w, h, {pair_blocks[0].data(), pair_blocks[1].data()});
    // A transform without measurable seams leaves the variants nothing to improve on, so it goes
    // through the ordinary comparison.
    variants = variant.current_seams.total > 0.0f && variant.current_seams.max > 0.0f;
  }
  // Runs in step with codes: the tiling returns positions in this list, and codes turns them back
  // into transforms. With variants on, tiling_cost follows the same order.
  std::vector<TilingCandidate> candidates;
  std::vector<uint8_t> codes;
  float plain = 0.0f;
  // Position 0 must remain the plain DCT, because the pair test treats choice 0 as unchanged.
  static constexpr std::array<uint8_t, 3> CHOICES = {0, 17, 18};
  // The blocks' errors of each choice, cleared only where the pair variants
  // are tried (nothing else reads them).
  std::array<std::array<std::array<float, 192>, 3>, 2> choice_errors;
  if (variants) {
    for (auto& block : choice_errors) {
      for (auto& choice : block) choice.fill(0.0f);
    }
  }
  // Where the 8x8 blocks are the area's only candidates, every tiling of it
  // costs their sum: a block that alone costs more than the current cost x
  // the replace factor less the blocks priced before it and the least the
  // blocks after it can cost (as the 64-pixel check bounds its candidates)
  // settles that nothing replaces the transform, and its reconstruction
  // stops at its luma. The limit leaves room for the rounding of any order
  // of the sum.
  bool only_blocks = !variants;
  for (uint64_t y = 0; y < h && only_blocks; ++y) {
    for (uint64_t x = 0; x < w && only_blocks; ++x) {
      // These trial codes and tests have to agree with the candidate loop further down. If that
      // loop accepted a code this one misses, the early exit for blocks alone could reject a
      // transform that the code would have replaced.
      const std::array<uint8_t, 6> tries = {hints[y * 4 + x], 1, 2, 3, 8, 9};
      for (size_t k = 0; k < tries.size(); ++k) {
        const uint8_t c = tries[k];
        if (c == 0 || c == 255 || c >= 24) continue;
        if (k == 0 && !one_block_hint(c)) continue;
        if (sub_candidate_fits(map, params.non_square, c, x0, y0, x, y, w, h)) only_blocks = false;
      }
    }
  }
  // Least cost of one block, with its bits taken as zero. It may be negative, as the allowance for
  // the distortion is subtracted.
  const double block_floor =
      static_cast<double>(down(reconstruction_lambda(d) * RECON_EXTRA_BITS - 0.001f * params.channel_weight_sum));
  // The replacement budget with a small relative and absolute margin, so the early exits fire only
  // when rounding could not change the outcome.
  const double settled_at =
      static_cast<double>(current) * static_cast<double>(params.replace_factor) * (1.0 + 0x1p-12) + 0x1p-7;
  double priced = 0.0;
  uint64_t unpriced = w * h;
  // A 32x32 whose area offers only its blocks, their one-block hints and
  // its four 16x16 quadrants: every tiling of it costs at least, quadrant by
  // quadrant, the cheaper of the quadrant's 16x16 and its cells' cheapest
  // candidates. The candidates are priced quadrant by quadrant (the 16x16
  // first), each unpriced one counted at its floor (the floors the 64-pixel
  // check uses); once these least costs reach the limit above, neither the
  // tiling nor the plain blocks can replace the transform and the rest goes
  // unpriced. Otherwise every cost is the one the loops below would
  // measure, taken from here in their order.
  const bool by_quadrant = !variants && !only_blocks && w == 4 && h == 4 && !params.non_square;
  // Costs measured ahead of time, so the loops below can reuse them. Blocks and hints are indexed
  // by cell, squares by quadrant.
  std::array<float, 16> quadrant_block{}, quadrant_hint{};
  std::array<float, 4> quadrant_square{};
  if (by_quadrant) {
    const double square_floor = static_cast<double>(
        down(reconstruction_lambda(d) * RECON_EXTRA_BITS - 0.001f * params.channel_weight_sum * 4.0f));
    std::array<bool, 16> has_hint{};
    std::array<bool, 4> has_square{};
    for (uint64_t i = 0; i < 16; ++i) {
      const uint64_t x = i % 4, y = i / 4;
      const uint8_t hint = hints[y * 4 + x];
      has_hint[i] = hint != 0 && hint != 255 && hint < 24 && one_block_hint(hint) &&
                    sub_candidate_fits(map, params.non_square, hint, x0, y0, x, y, w, h);
    }
    for (uint64_t q = 0; q < 4; ++q) {
      has_square[q] = sub_candidate_fits(map, params.non_square, 3, x0, y0, 2 * (q % 2), 2 * (q / 2), w, h);
    }
    // Per quadrant: its 16x16 (or its floor), and per cell the cheaper of
    // its priced candidates (or the block floor until both are priced).
    std::array<double, 4> square_least{};
    std::array<std::array<double, 4>, 4> cell_least{};
    for (uint64_t q = 0; q < 4; ++q) {
      // A quadrant whose 16x16 is not allowed gets infinity, so only its cells count in the
      // minimum.
      square_least[q] = has_square[q] ? square_floor : INF;
      cell_least[q].fill(block_floor);
    }
    // A NaN cost turns the early exit off for the rest of this check, as no lower bound can be
    // trusted to include it. The final comparisons then decide.
    bool comparable = true;
    const auto settled = [&] {
      double least = 0.0;
      for (uint64_t q = 0; q < 4; ++q) {
        const double cells = (cell_least[q][0] + cell_least[q][1]) + (cell_least[q][2] + cell_least[q][3]);
        // The cheaper side counts even if it is only a floor. A 16x16 priced at 60 adds just 8
        // while its four cells still stand at a floor of 2 each.
        least += std::min(square_least[q], cells);
      }
      return comparable && least >= settled_at;
    };
    const auto note = [&](float c) {
      comparable = comparable && !std::isnan(c);
      return c;
    };
    for (uint64_t q = 0; q < 4; ++q) {
      const uint64_t qx = 2 * (q % 2), qy = 2 * (q / 2);
      if (has_square[q]) {
        quadrant_square[q] = note(pricer.cost(3, x0 + qx, y0 + qy));
        square_least[q] = quadrant_square[q];
        if (settled()) return false;
      }
      for (uint64_t k = 0; k < 4; ++k) {
        const uint64_t x = qx + k % 2, y = qy + k / 2, i = y * 4 + x;
        quadrant_block[i] = note(pricer.cost(0, x0 + x, y0 + y));
        if (has_hint[i]) {
          quadrant_hint[i] = note(pricer.cost(hints[y * 4 + x], x0 + x, y0 + y));
        }
        // Once the cell's candidates are priced, the cheaper one replaces the floor, with infinity
        // standing in for a missing hint.
        cell_least[q][k] = std::min(static_cast<double>(quadrant_block[i]),
                                    has_hint[i] ? static_cast<double>(quadrant_hint[i]) : INF);
        if (settled()) return false;
      }
    }
  }
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      float c = 0.0f;
      if (variants) {
        const size_t i = y * w + x;
        for (size_t j = 0; j < CHOICES.size(); ++j) {
          CandidateErrors e;
          variant.blocks[i][j] = pricer.measure(CHOICES[j], x0 + x, y0 + y, &e);
          if (e[0].empty()) {
            // A pricer that supplies no pixel errors ends the variant attempt. The plain cost just
            // measured is still used, and the remaining blocks are priced the ordinary way.
            variants = false;
          } else {
            choice_errors[i][j] = block_errors(e, 8, 0, 0);
          }
        }
        c = variant.blocks[i][0].cost;
        variant.tiling_cost.push_back(variant.blocks[i][0]);
      } else if (only_blocks) {
        --unpriced;
        // What this block may cost at most. With a limit of 100, two blocks and a floor of 3, the
        // first may cost 97; if it costs 40, the second may cost 60.
        const double room = settled_at - priced - static_cast<double>(unpriced) * block_floor;
        // One step up makes good the loss of converting to float. A huge or NaN room means no
        // limit at all.
        const float limit = room < 1e30 ? std::nextafter(static_cast<float>(room), INF) : INF;
        c = pricer.cost_within(0, x0 + x, y0 + y, limit);
        // The block stopped at its limit, or its cost is not a number: the plain blocks cannot
        // replace the transform, and they were the only alternative.
        if (!(c < INF)) return false;
        priced += static_cast<double>(c);
      } else if (by_quadrant) {
        c = quadrant_block[y * 4 + x];
      } else {
        c = pricer.cost(0, x0 + x, y0 + y);
      }
      candidates.push_back({x, y, 1, 1, c});
      codes.push_back(0);
      plain += c;
    }
  }
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      const uint8_t hint = hints[y * 4 + x];
      const std::array<uint8_t, 6> tries = {hint, 1, 2, 3, 8, 9};
      for (size_t k = 0; k < tries.size(); ++k) {
        const uint8_t c = tries[k];
        if (c == 0 || c == 255 || c >= 24) continue;
        if (k == 0 && !one_block_hint(c)) continue;
        if (!sub_candidate_fits(map, params.non_square, c, x0, y0, x, y, w, h)) continue;
        float cost = 0.0f;
        if (variants) {
          // The full measurement is kept, not just the cost, because the pair test prices it again
          // from its distortion and bits.
          variant.tiling_cost.push_back(pricer.measure(c, x0 + x, y0 + y, nullptr));
          cost = variant.tiling_cost.back().cost;
        } else if (by_quadrant) {
          // Only the hint (k 0) and the 16x16 (at even cells) fit here.
          TROVEX_CHECK(k == 0 || (c == 3 && x % 2 == 0 && y % 2 == 0), "a quadrant check's candidate");
          // Quadrants are numbered row by row, so the 16x16 at cell (2, 2) is entry 3.
          cost = k == 0 ? quadrant_hint[y * 4 + x] : quadrant_square[(y / 2) * 2 + x / 2];
        } else {
          cost = pricer.cost(c, x0 + x, y0 + y);
        }
        candidates.push_back({x, y, strategy_covered_x(c), strategy_covered_y(c), cost});
        codes.push_back(c);
      }
    }
  }
  const DyadicTiling tiling = best_dyadic_tiling(candidates, w, h);
  out.grid.fill(255);
  out.x = x0;
  out.y = y0;
  out.w = w;
  out.h = h;
  if (variants) {
    variant.distance = d;
    variant.replace_factor = params.replace_factor;
    variant.strict = params.strict;
    variant.w = w;
    variant.h = h;
    variant.tiling = candidates;
    // Splits k as the pair test does, the first block from the remainder and the second from the
    // quotient by 3.
    const auto seams_of = [&](uint32_t k) {
      return pricer.seams(x0, y0, w, h, {choice_errors[0][k % 3].data(), choice_errors[1][k / 3].data()});
    };
    // A winning pair variant takes precedence over the tiling; otherwise the ordinary comparison
    // below still applies.
    if (const std::optional<PairVariant> v = pair_variant_test(variant, seams_of)) {
      RegionDecision r;
      r.grid.fill(0);
      for (size_t i = 0; i < 2; ++i) {
        // Places the two blocks at opposite ends of the pair. For a tall pair the second is (0,
        // 1): entry 8 in the output grid, which is 8 wide, and entry 4 in the region grid, which
        // is 4 wide.
        const uint64_t bx = i * (w - 1), by = i * (h - 1);
        out.grid[by * 8 + bx] = CHOICES[v->choice[i]];
        r.grid[by * 4 + bx] = CHOICES[v->choice[i]];
      }
      r.x = x0;
      r.y = y0;
      r.w = w;
      r.h = h;
      r.gain = v->gain;
      r.code = code;
      if (region != nullptr) *region = r;
      return true;
    }
  }
  const float scaled = current * params.replace_factor;
  // The mixed tiling is used only when strictly cheaper than the plain blocks, so equal costs give
  // plain blocks.
  if (plain > tiling.cost) {
    if (!(scaled > tiling.cost)) return false;
    for (size_t k = 0; k < 16; ++k) {
      // Moves from a stride of 4 to a stride of 8: cell 6, at column 2 of row 1, goes to entry 10.
      if (tiling.cells[k] != 255) out.grid[(k / 4) * 8 + k % 4] = codes[tiling.cells[k]];
    }
    return true;
  }
  if (!(scaled > plain)) return false;
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) out.grid[y * 8 + x] = 0;
  }
  return true;
}

// Checks the transforms that start in rows first to end - 1 of a band. Rows may run as separate
// pieces, so each has its own pricer and its own findings, and the map is only read. Findings from
// an earlier call are cleared first.
void recon_check_band(const LeafFirstParams& params, const AcStrategyMap& map, uint64_t first, uint64_t end,
                      const std::vector<MergeRecord>& merges, bool non_square, ReconBand& band,
                      const Recon64Params& tier, const BandJobs& jobs) {
  band.decisions.clear();
  band.regions.clear();
  std::map<std::pair<uint64_t, uint64_t>, const MergeRecord*> hint_of;
  // Keyed by the merged transform's top-left block; a later record for the same place replaces an
  // earlier one.
  for (const MergeRecord& r : merges) hint_of[{r.x, r.y}] = &r;
  // A copy, so the distance and the non-square rule can be set for this band without changing the
  // caller's tier.
  Recon64Params rp = tier;
  rp.distance = params.distance;
  rp.non_square = non_square;
  // Every transform is checked against the map as the band found it, so
  // the rows are checked as pieces of their own and their findings taken
  // in row order.
  struct Row {
    std::vector<LayoutDecision> decisions;
    std::vector<RegionDecision> regions;
  };
  // The difference is unsigned, so an empty or reversed range has to be turned into zero rows
  // explicitly.
  const uint64_t rows = end > first ? end - first : 0;
  std::vector<Row> row_findings(rows);
  run_band_pieces(jobs, band.scratch, rows, [&](size_t row, BandJobBuffers& buffers) {
    const uint64_t y = first + row;
    // Works in the buffers handed to this piece and lives for one row, so the weights and scratch
    // it changes are not those of another pricer.
    BandPricer pricer(params, buffers.scratch, buffers.cost_scratch);
    Row& out = row_findings[row];
    for (uint64_t x = 0; x < map.xsize; ++x) {
      // Skips blocks that are covered by a transform starting elsewhere, so a transform is checked
      // only from its first block.
      if (!map.is_first(x, y)) continue;
      const uint8_t code = map.code_at(x, y);
      const uint64_t cw = strategy_covered_x(code), ch = strategy_covered_y(code);
      LayoutDecision d;
      if (code == 14 || code == 15 || code == 16) {
        if (check_large_transform(map, pricer, rp, code, x, y, d)) out.decisions.push_back(d);
      } else if (cw * ch >= 2 && cw <= 4 && ch <= 4) {
        std::array<uint8_t, 16> hints;
        hints.fill(255);
        // Per-block hints take precedence; the merge records serve only when there are none. Cells
        // without a hint keep 255, which the check ignores.
        if (rp.cell_hints != nullptr) {
          for (uint64_t j = 0; j < ch; ++j) {
            for (uint64_t i = 0; i < cw; ++i) hints[j * 4 + i] = block_hint(rp, map, x + i, y + j);
          }
        } else if (const auto found = hint_of.find({x, y}); found != hint_of.end()) {
          hints = found->second->replaced;
        }
        // Set before the check, so the present transform and its replacements are measured with
        // the same weights.
        pricer.bias = elongated_block_bias(*params.image, code, params.x0 + 8 * x, params.y0 + 8 * y, params.distance);
        RegionDecision region;
        // A zero width means that no pair variant was reported. The check fills the region only
        // when one wins.
        region.w = 0;
        const bool replaced = check_small_transform(map, pricer, rp, code, x, y, hints, d, &region);
        pricer.bias = {};
        if (replaced) out.decisions.push_back(d);
        if (replaced && region.w != 0) {
          region.quant = merged_block_quant(*params.quant_field, x, y, region.w, region.h, params.distance);
          out.regions.push_back(region);
        }
      }
    }
  });
  // Joining in row order makes the result independent of the order in which the pieces finished.
  for (const Row& row : row_findings) {
    band.decisions.insert(band.decisions.end(), row.decisions.begin(), row.decisions.end());
    band.regions.insert(band.regions.end(), row.regions.begin(), row.regions.end());
  }
}

// Revisits the blocks that small-transform replacements left as plain 8x8 DCT and lets the
// small-transform choice pick another code. New codes go straight into the map, and the summed
// gain is returned. states[i] must belong to the same band as recon[i].
float refine_checked_blocks(const LeafFirstParams& params, std::vector<SelectionBand>& states,
                            const std::vector<ReconBand>& recon, AcStrategyMap& map, std::vector<float>& small_gain,
                            std::vector<uint8_t>& fallback_codes) {
  TROVEX_CHECK(states.size() >= recon.size(), "a search state for every band of the check");
  const float d = params.distance;
  // Rises from 1.15 at distance 0.5 to about 1.25 at 1.5 and stays there; distance 1 gives about
  // 1.2.
  const float factor = 1.15f + 0.100000024f * std::min(1.0f, std::max(0.0f, d - 0.5f));
  // Gains and fallbacks are recorded only when both arrays match the map's size; otherwise the
  // refinement still runs and returns its total.
  const bool tracked = small_gain.size() == map.data.size() && fallback_codes.size() == map.data.size();
  float total = 0.0f;
  for (size_t i = 0; i < recon.size(); ++i) {
    SelectionBand& band = states[i];
    for (const LayoutDecision& decision : recon[i].decisions) {
      if (decision.w > 4 || decision.h > 4) continue;
      // Blocks from a winning pair variant were chosen together with their seams, so changing one
      // alone would undo that comparison.
      const bool pair_variant = std::any_of(recon[i].regions.begin(), recon[i].regions.end(),
                                            [&](const RegionDecision& r) { return r.x == decision.x && r.y == decision.y; });
      if (pair_variant) continue;
      for (uint64_t j = 0; j < decision.h; ++j) {
        for (uint64_t k = 0; k < decision.w; ++k) {
          // This also skips 255, which marks cells covered by a larger transform.
          if (decision.grid[j * 8 + k] != 0) continue;
          const uint64_t bx = decision.x + k, by = decision.y + j;
          const float q = static_cast<float>(std::max<uint8_t>(params.quant_field->at(bx, by), 1)) * params.quant_scale;
          const SmallTransformOptions options =
              small_transform_options(params, band, bx, by, false, q, 4.0f, 0.0f, factor, d <= 2.0f, true);
          const SmallOption confirmed =
              confirm_small_transform(params, band, bx, by, options.flat, options.other, q, 4.0f, options.best_split);
          float gain = 0.0f;
          uint8_t code = 0, fallback = 0;
          if (confirmed.valid) {
            gain = confirmed.gain;
            code = confirmed.code;
            // A confirmed choice remembers the best split as its fallback, or 0, the plain DCT, if
            // there was none.
            fallback = options.split.valid ? options.split.code : 0;
          } else if (options.split.valid) {
            gain = options.split.gain;
            code = options.split.code;
          } else {
            // Neither a confirmed choice nor a split: the block keeps its code, and its recorded
            // gain and fallback stay as they were.
            continue;
          }
          set_block_strategy(map, bx, by, code);
          total += gain;
          if (tracked) {
            small_gain[by * map.xsize + bx] = gain;
            fallback_codes[by * map.xsize + bx] = fallback;
          }
        }
      }
    }
  }
  return total;
}

}  // namespace trovex
