#include "ac_strategy/selection.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include "ac_strategy/matrix_overhead.h"
#include "ac_strategy/rate_prices.h"
#include "ac_strategy/selection/band_jobs.h"
#include "ac_strategy/selection/layout_dp.h"
#include "ac_strategy/selection/recon64.h"
#include "ac_strategy/selection/leaf_first.h"
#include "check.h"
#include "dct.h"
#include "frame/dc_groups.h"
#include "image.h"
#include "inflated_cost.h"
#include "kernels.h"
#include "lossy_settings.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {

namespace {

constexpr uint64_t GROUP_LINE_BLOCKS = 32;  // blocks between 256-pixel lines
constexpr uint64_t DC_GROUP_PIXELS = 2048;

// Whether the transform whose first block is at (bx, by) is whole.
bool transform_whole(const AcStrategyMap& map, uint64_t bx, uint64_t by) {
  const uint8_t raw = map.data[by * map.xsize + bx];
  if (raw >= 2 * STRATEGY_COUNT || (raw & 1) == 0) return false;
  const uint8_t code = raw >> 1;
  const uint64_t cw = strategy_covered_x(code), ch = strategy_covered_y(code);
  if (bx + cw > map.xsize || by + ch > map.ysize) return false;
  if (bx / GROUP_LINE_BLOCKS != (bx + cw - 1) / GROUP_LINE_BLOCKS ||
      by / GROUP_LINE_BLOCKS != (by + ch - 1) / GROUP_LINE_BLOCKS) {
    return false;
  }
  for (uint64_t y = by; y < by + ch; ++y) {
    for (uint64_t x = bx; x < bx + cw; ++x) {
      if ((x != bx || y != by) && map.data[y * map.xsize + x] != 2 * code) return false;
    }
  }
  return true;
}

void check_tiling(const AcStrategyMap& map, const char* pass) {
  const std::string problem = strategy_tiling_problem(map);
  TROVEX_CHECK(problem.empty(), std::string("strategy map after ") + pass + ": " + problem);
}

// The large merge trial: every aligned 64x64 region whose four 32x32
// regions all carry a leaf-first cost may become one 64x64, two 32x64 or two
// 64x32 transforms. The candidates' costs read only the picture and the
// quantiser field, so every region's are priced as a piece of its own; the
// decisions are then taken region by region in raster order.
void large_merge_trial(const LeafFirstParams& p, const StrategyScratch& pricing, AcStrategyMap& map,
                       const std::vector<float>& region_cost_32, uint64_t regions_x, const BandJobs& jobs) {
  const float a = p.settings->quant_tuning[0], b = p.settings->quant_tuning[1];
  const float d = p.distance;
  struct Region {
    uint64_t bx, by;
    float c14 = 0.0f, c15l = 0.0f, c15r = 0.0f, c16t = 0.0f, c16b = 0.0f;
  };
  std::vector<Region> regions;
  for (uint64_t by = 0; by + 8 <= map.ysize; by += 8) {
    for (uint64_t bx = 0; bx + 8 <= map.xsize; bx += 8) {
      const uint64_t at = (by / 4) * regions_x + bx / 4;
      const float tl = region_cost_32[at], tr = region_cost_32[at + 1];
      const float bl = region_cost_32[at + regions_x], br = region_cost_32[at + regions_x + 1];
      if (!std::isfinite(tl) || !std::isfinite(tr) || !std::isfinite(bl) || !std::isfinite(br)) continue;
      regions.push_back({bx, by});
    }
  }
  run_band_pieces(jobs, pricing, regions.size(), [&](size_t i, BandJobBuffers& buffers) {
    Region& r = regions[i];
    const CflFactors cfl = cfl_factors_at_block(p.settings->cfl_params, *p.cfl, r.bx, r.by);
    const auto cost = [&](uint8_t code, uint64_t bx, uint64_t by) {
      const uint64_t cw = strategy_covered_x(code), ch = strategy_covered_y(code);
      const float qac = static_cast<float>(merged_block_quant(*p.quant_field, bx, by, cw, ch, d)) * p.quant_scale;
      return block_strategy_cost(*p.settings, buffers.scratch, code, *p.image, p.x0 + 8 * bx, p.y0 + 8 * by, qac,
                                 p.weight, d, cfl);
    };
    r.c14 = cost(14, r.bx, r.by);
    r.c15l = cost(15, r.bx, r.by);
    r.c15r = cost(15, r.bx + 4, r.by);
    r.c16t = cost(16, r.bx, r.by);
    r.c16b = cost(16, r.bx, r.by + 4);
  });
  for (const Region& region : regions) {
    const uint64_t bx = region.bx, by = region.by;
    const uint64_t at = (by / 4) * regions_x + bx / 4;
    const float tl = region_cost_32[at], tr = region_cost_32[at + 1];
    const float bl = region_cost_32[at + regions_x], br = region_cost_32[at + regions_x + 1];
    const float c14 = region.c14, c15l = region.c15l, c15r = region.c15r, c16t = region.c16t, c16b = region.c16b;
    const float l = tl + bl, r = tr + br, t = tl + tr, dn = bl + br, sum = tl + tr + bl + br;
    const float hl = c15l < l * b ? c15l / b : l, hr = c15r < r * b ? c15r / b : r;
    const float ht = c16t < t * b ? c16t / b : t, hd = c16b < dn * b ? c16b / b : dn;
    const float v = hl + hr, h = ht + hd, c = c14 / a;
    if (c <= h && c < sum && c <= v) {
      set_block_strategy(map, bx, by, 14);
    } else if (v <= h && v < sum) {
      if (c15l < l * b) set_block_strategy(map, bx, by, 15);
      if (c15r < r * b) set_block_strategy(map, bx + 4, by, 15);
    } else if (h < sum) {
      if (c16t < t * b) set_block_strategy(map, bx, by, 16);
      if (c16b < dn * b) set_block_strategy(map, bx, by + 4, 16);
    }
  }
}

// The 8x32 / 32x8 strip trial: in every whole 32x32 region, columns or rows
// tiled only by 8x8, 8x16 and 16x8 transforms may become 8x32 or 32x8
// transforms; the strips are kept only when their bits saved outweigh the
// signalling of their matrices in the frame's set (55 bits with the format's
// defaults), which images larger than one DC group skip.
struct Rect {
  uint64_t x, y, w, h;
};

bool strip_cost(const LeafFirstParams& p, StrategyScratch& scratch, const AcStrategyMap& map,
                const std::vector<Rect>& rects, uint64_t x, uint64_t y, uint64_t w, uint64_t h, float& sum) {
  sum = 0.0f;
  for (const Rect& r : rects) {
    if (x < r.x + r.w && r.x < x + w && y < r.y + r.h && r.y < y + h) return false;
  }
  uint64_t covered = 0;
  for (uint64_t by = y; by < y + h; ++by) {
    for (uint64_t bx = x; bx < x + w; ++bx) {
      const uint8_t raw = map.data[by * map.xsize + bx];
      if (raw >= 6) return false;
      if ((raw & 1) == 0) continue;
      const uint8_t code = raw >> 1;
      const uint64_t cw = strategy_covered_x(code), ch = strategy_covered_y(code);
      if (bx + cw > x + w || by + ch > y + h) return false;
      const float qac =
          static_cast<float>(merged_block_quant(*p.quant_field, bx, by, cw, ch, p.distance)) * p.quant_scale;
      const CflFactors cfl = cfl_factors_at_block(p.settings->cfl_params, *p.cfl, bx, by);
      sum += block_strategy_cost_with_overhead(*p.settings, scratch, code, *p.image, p.x0 + 8 * bx, p.y0 + 8 * by,
                                               qac, p.weight, 4.0f, p.distance, cfl)
                 .cost;
      covered += cw * ch;
    }
  }
  return covered == w * h;
}

void strip_trial(const LeafFirstParams& p, const StrategyScratch& pricing, AcStrategyMap& map,
                 const std::vector<Rect>& decided, const QuantMatrixSet* matrices, const BandJobs& jobs) {
  const std::vector<Rect>& rects = decided;
  struct Strip {
    uint64_t x, y;
    uint8_t code;
  };
  std::vector<Strip> strips;
  float total_bits = 0.0f;
  const auto strip_candidate = [&](StrategyScratch& scratch, uint8_t code, uint64_t x, uint64_t y) {
    const uint64_t cw = strategy_covered_x(code), ch = strategy_covered_y(code);
    const float qac =
        static_cast<float>(merged_block_quant(*p.quant_field, x, y, cw, ch, p.distance)) * p.quant_scale;
    const CflFactors cfl = cfl_factors_at_block(p.settings->cfl_params, *p.cfl, x, y);
    return block_strategy_cost_with_overhead(*p.settings, scratch, code, *p.image, p.x0 + 8 * x, p.y0 + 8 * y, qac,
                                             p.weight, 4.0f, p.distance, cfl)
        .cost;
  };
  // The map does not change until every region is priced: each 32x32
  // region's gains are worked out as a piece of its own, then taken in
  // raster order.
  const uint64_t regions_x = map.xsize / 4, regions_y = map.ysize / 4;
  struct Gains {
    std::array<float, 4> g22{}, g23{};
  };
  std::vector<Gains> gains(regions_x * regions_y);
  run_band_pieces(jobs, pricing, gains.size(), [&](size_t i, BandJobBuffers& buffers) {
    StrategyScratch& scratch = buffers.scratch;
    const uint64_t rx = 4 * (i % regions_x), ry = 4 * (i / regions_x);
    std::array<float, 4>& g22 = gains[i].g22;
    std::array<float, 4>& g23 = gains[i].g23;
    for (uint64_t k = 0; k < 4; ++k) {
      float cur = 0.0f;
      if (strip_cost(p, scratch, map, rects, rx + k, ry, 1, 4, cur)) {
        g22[k] = std::max(0.0f, cur - 1.1f * strip_candidate(scratch, 22, rx + k, ry));
      }
      if (strip_cost(p, scratch, map, rects, rx, ry + k, 4, 1, cur)) {
        g23[k] = std::max(0.0f, cur - 1.1f * strip_candidate(scratch, 23, rx, ry + k));
      }
    }
  });
  for (uint64_t ry = 0; ry + 4 <= map.ysize; ry += 4) {
    for (uint64_t rx = 0; rx + 4 <= map.xsize; rx += 4) {
      const std::array<float, 4>& g22 = gains[(ry / 4) * regions_x + rx / 4].g22;
      const std::array<float, 4>& g23 = gains[(ry / 4) * regions_x + rx / 4].g23;
      const float s22 = ((g22[0] + g22[1]) + g22[2]) + g22[3], s23 = ((g23[0] + g23[1]) + g23[2]) + g23[3];
      if (!(s22 > 0.0f) && !(s23 > 0.0f)) continue;
      for (uint64_t k = 0; k < 4; ++k) {
        if (s22 >= s23 && g22[k] > 0.0f) strips.push_back({rx + k, ry, 22});
        if (!(s22 >= s23) && g23[k] > 0.0f) strips.push_back({rx, ry + k, 23});
      }
      total_bits += std::max(s22, s23) / STRATEGY_RATE_LAMBDA;
    }
  }
  if (p.image->xsize() <= 2048 && p.image->ysize() <= 2048) {
    // The strips' tables, and the modes of every kind when nothing else of
    // the frame's set is signalled.
    float overhead = 4.0f + 51.0f;
    if (matrices != nullptr) {
      const std::array<uint64_t, 13> bits = matrix_kind_signal_bits(*matrices);
      const bool none_custom = std::all_of(bits.begin(), bits.begin() + 9, [](uint64_t b) { return b == 0; });
      overhead = static_cast<float>(bits[12] + (none_custom ? 51 : 0));
    }
    if (overhead > total_bits) strips.clear();
  }
  for (const Strip& st : strips) set_block_strategy(map, st.x, st.y, st.code);
}

}  // namespace

float leaf_first_in_strips(bool full, const LeafFirstParams& p, SelectionBand& band, AcStrategyMap& map,
                           uint64_t first, uint64_t end, const BandJobs& jobs) {
  const uint64_t strips = end > first ? (end - first + 3) / 4 : 0;
  if (strips < 2) return leaf_first_select(full, p, band, map, first, end);
  struct Strip {
    std::vector<BlockEntry> entries;
    std::vector<RegionCostRecord> region_costs;
    std::vector<MergeRecord> merges;
    std::vector<ShortlistEntry> shortlist;
    std::vector<SquareCostRecord> squares;
    std::vector<RegionShapeRecord> region_shapes;
    std::vector<float> fast_costs;
    std::vector<float> fast_gains;
    std::vector<PricedBitsRecord> priced_bits;
  };
  std::vector<Strip> out(strips);
  run_band_pieces(jobs, band.scratch, strips, [&](size_t i, BandJobBuffers& buffers) {
    SelectionBand& s = buffers.strip;
    s.scratch.prices = band.scratch.prices;
    s.scratch.matrices = band.scratch.matrices;
    s.scratch.region_weight = band.scratch.region_weight;
    const uint64_t from = first + 4 * i, to = std::min(end, from + 4);
    Strip& o = out[i];
    leaf_first_select(full, p, s, map, from, to);
    o.entries.swap(s.entries);
    o.region_costs.swap(s.region_costs);
    o.merges.swap(s.merges);
    o.shortlist.swap(s.shortlist);
    o.squares.swap(s.squares);
    s.squares.clear();
    o.region_shapes.swap(s.region_shapes);
    s.region_shapes.clear();
    o.fast_costs.swap(s.scratch.fast_costs);
    o.fast_gains.swap(s.fast_gains);
    o.priced_bits.swap(s.priced_bits);
    s.priced_bits.clear();
  });
  band.entries.clear();
  band.region_costs.clear();
  band.merges.clear();
  band.shortlist.clear();
  band.squares.clear();
  band.region_shapes.clear();
  band.fast_gains.clear();
  band.priced_bits.clear();
  if (!full) band.scratch.fast_costs.clear();
  for (const Strip& o : out) {
    band.entries.insert(band.entries.end(), o.entries.begin(), o.entries.end());
    band.region_costs.insert(band.region_costs.end(), o.region_costs.begin(), o.region_costs.end());
    band.merges.insert(band.merges.end(), o.merges.begin(), o.merges.end());
    band.shortlist.insert(band.shortlist.end(), o.shortlist.begin(), o.shortlist.end());
    band.squares.insert(band.squares.end(), o.squares.begin(), o.squares.end());
    band.region_shapes.insert(band.region_shapes.end(), o.region_shapes.begin(), o.region_shapes.end());
    if (!full) band.scratch.fast_costs.insert(band.scratch.fast_costs.end(), o.fast_costs.begin(), o.fast_costs.end());
    band.fast_gains.insert(band.fast_gains.end(), o.fast_gains.begin(), o.fast_gains.end());
    band.priced_bits.insert(band.priced_bits.end(), o.priced_bits.begin(), o.priced_bits.end());
  }
  // The gains are added once more in block order, as the whole band adds
  // them, so the float sum does not depend on the strips.
  float result = 0.0f;
  for (const float g : band.fast_gains) result += g;
  return result;
}

uint64_t selection_band_limit(uint64_t ysize) { return std::clamp<uint64_t>(ysize / 32, 1, 8); }

std::vector<std::pair<uint64_t, uint64_t>> selection_bands(uint64_t ysize, uint64_t max_bands) {
  std::vector<std::pair<uint64_t, uint64_t>> bands;
  if (ysize < 8 || max_bands < 2) {
    bands.emplace_back(0, ysize);
    return bands;
  }
  uint64_t prev = 0;
  for (uint64_t i = 1; i < max_bands; ++i) {
    const uint64_t b = (i * ysize / max_bands) / 4 * 4;
    if (prev < b && b < ysize) {
      bands.emplace_back(prev, b);
      prev = b;
    }
  }
  bands.emplace_back(prev, ysize);
  return bands;
}

std::string strategy_tiling_problem(const AcStrategyMap& map) { return strategy_map_problem(map); }

bool layout_rect_is_closed(const AcStrategyMap& map, uint64_t x, uint64_t y, uint64_t w, uint64_t h) {
  if (w == 0 || h == 0 || x + w > map.xsize || y + h > map.ysize) return false;
  // Every block of the rectangle belongs to a transform whose first block
  // lies inside it and which ends inside it; a transform reaches at most 15
  // blocks right or down of its first block.
  const uint64_t x0 = x >= 15 ? x - 15 : 0, y0 = y >= 15 ? y - 15 : 0;
  for (uint64_t by = y0; by < y + h; ++by)
    for (uint64_t bx = x0; bx < x + w; ++bx) {
      if (!map.is_first(bx, by)) continue;
      const uint8_t code = map.code_at(bx, by);
      const uint64_t ex = bx + strategy_covered_x(code), ey = by + strategy_covered_y(code);
      if (ex <= x || ey <= y) continue;  // it ends before the rectangle begins
      const bool inside = bx >= x && by >= y && ex <= x + w && ey <= y + h;
      if (!inside) return false;
    }
  return true;
}

std::vector<LayoutAlternative> layout_alternatives(const AcStrategyMap& current, const AcStrategyMap& proposed) {
  TROVEX_CHECK(current.xsize == proposed.xsize && current.ysize == proposed.ysize, "two layouts of one size");
  const uint64_t xs = current.xsize, ys = current.ysize;
  // Each block's transform as its rectangle {x0, y0, x1, y1} in each map.
  using Box = std::array<uint64_t, 4>;
  const auto boxes = [&](const AcStrategyMap& map) {
    std::vector<Box> out(xs * ys, Box{0, 0, 0, 0});
    for (uint64_t by = 0; by < ys; ++by)
      for (uint64_t bx = 0; bx < xs; ++bx) {
        if (!map.is_first(bx, by)) continue;
        const uint8_t code = map.code_at(bx, by);
        const uint64_t ex = std::min(xs, bx + strategy_covered_x(code)), ey = std::min(ys, by + strategy_covered_y(code));
        for (uint64_t y = by; y < ey; ++y)
          for (uint64_t x = bx; x < ex; ++x) out[y * xs + x] = Box{bx, by, ex, ey};
      }
    return out;
  };
  const std::vector<Box> a = boxes(current), b = boxes(proposed);
  std::vector<uint8_t> taken(xs * ys, 0);
  std::vector<LayoutAlternative> out;
  for (uint64_t y = 0; y < ys; ++y) {
    for (uint64_t x = 0; x < xs; ++x) {
      if (taken[y * xs + x] || current.data[y * xs + x] == proposed.data[y * xs + x]) continue;
      // The smallest rectangle around the block that holds whole transforms
      // of both maps.
      Box r{x, y, x + 1, y + 1};
      for (bool grown = true; grown;) {
        grown = false;
        Box next = r;
        for (uint64_t by = r[1]; by < r[3]; ++by)
          for (uint64_t bx = r[0]; bx < r[2]; ++bx)
            for (const Box& t : {a[by * xs + bx], b[by * xs + bx]}) {
              next = Box{std::min(next[0], t[0]), std::min(next[1], t[1]), std::max(next[2], t[2]),
                         std::max(next[3], t[3])};
            }
        grown = next != r;
        r = next;
      }
      // Only inside one 256-pixel group, and apart from the rectangles
      // already found.
      bool free = r[0] / 32 == (r[2] - 1) / 32 && r[1] / 32 == (r[3] - 1) / 32;
      for (uint64_t by = r[1]; by < r[3] && free; ++by)
        for (uint64_t bx = r[0]; bx < r[2] && free; ++bx) free = !taken[by * xs + bx];
      for (uint64_t by = r[1]; by < r[3]; ++by)
        for (uint64_t bx = r[0]; bx < r[2]; ++bx) taken[by * xs + bx] = 1;
      if (!free) continue;
      LayoutAlternative alt{{}, r[0], r[1], r[2] - r[0], r[3] - r[1]};
      for (uint64_t by = r[1]; by < r[3]; ++by)
        for (uint64_t bx = r[0]; bx < r[2]; ++bx)
          if (proposed.is_first(bx, by)) alt.placements.push_back({bx - r[0], proposed.code_at(bx, by), by - r[1]});
      out.push_back(std::move(alt));
    }
  }
  return out;
}

uint64_t repair_strategy_map(AcStrategyMap& map) {
  std::vector<uint8_t> covered(map.data.size(), 0);
  for (uint64_t by = 0; by < map.ysize; ++by) {
    for (uint64_t bx = 0; bx < map.xsize; ++bx) {
      if (!transform_whole(map, bx, by)) continue;
      const uint8_t code = map.code_at(bx, by);
      const uint64_t cw = strategy_covered_x(code), ch = strategy_covered_y(code);
      for (uint64_t y = by; y < by + ch; ++y) {
        for (uint64_t x = bx; x < bx + cw; ++x) covered[y * map.xsize + x] = 1;
      }
    }
  }
  uint64_t reset = 0;
  for (size_t i = 0; i < map.data.size(); ++i) {
    if (covered[i] == 0) {
      map.data[i] = 1;
      ++reset;
    }
  }
  return reset;
}

void merge_transform_quant(const AcStrategyMap& map, QuantField& field, float distance) {
  TROVEX_CHECK(field.xsize == map.xsize && field.ysize == map.ysize, "quantiser field and strategy map sizes");
  for (uint64_t by = 0; by < map.ysize; ++by) {
    for (uint64_t bx = 0; bx < map.xsize; ++bx) {
      if (!map.is_first(bx, by)) continue;
      const uint8_t code = map.code_at(bx, by);
      const uint64_t cw = strategy_covered_x(code), ch = strategy_covered_y(code);
      if (cw * ch < 2) continue;
      const uint8_t q = merged_block_quant(field, bx, by, cw, ch, distance);
      for (uint64_t y = by; y < by + ch; ++y) {
        for (uint64_t x = bx; x < bx + cw; ++x) field.at(x, y) = q;
      }
    }
  }
}

namespace {

uint32_t quant_context(int64_t q) {
  if (q >= 13) return 0;
  if (q >= 7) return 1;
  if (q >= 5) return 2;
  return 3;
}

uint32_t zigzag_bin(int64_t v) {
  const int64_t z = v >= 0 ? 2 * v : -2 * v - 1;
  return static_cast<uint32_t>(std::min<int64_t>(z, 511));
}

// The candidates of one transform (quant_candidate_job of one block).
void quant_candidates_at(const LeafFirstParams& p, StrategyScratch& scratch, InflatedCostScratch& cost_scratch,
                         const AcStrategyMap& map, uint64_t x, uint64_t y, std::vector<QuantCandidates>& out) {
  const uint8_t code = map.code_at(x, y);
  const uint8_t q = p.quant_field->at(x, y);
  if (code == 14 || code == 15 || code == 16 || q < 2) return;
  const CflFactors cfl = cfl_factors_at_block(p.settings->cfl_params, *p.cfl, x, y);
  QuantCandidates r;
  r.x = x;
  r.y = y;
  // One step finer only under the alternate matrix set.
  const int up = p.alternate_matrices ? std::min(q + 1, 255) : q;
  const int third = p.distance >= 2.0f ? q - 2 : up;
  const int fourth = p.distance >= 2.0f ? up : q;
  r.quant[0] = q;
  r.quant[1] = static_cast<uint8_t>(q - 1);
  r.count = 2;
  if (third != 0 && third != q && third != q - 1) r.quant[r.count++] = static_cast<uint8_t>(third);
  bool seen = false;
  for (uint64_t k = 0; k < r.count; ++k) seen = seen || r.quant[k] == fourth;
  if (!seen) r.quant[r.count++] = static_cast<uint8_t>(fourth);
  // Every byte's cost from one transform of the block.
  std::array<float, 4> qacs{};
  std::array<CandidateCost, 4> costs{};
  for (uint64_t k = 0; k < r.count; ++k) qacs[k] = p.quant_scale * static_cast<float>(r.quant[k]);
  reconstruction_candidate_costs(*p.settings, scratch, cost_scratch, code, *p.image, p.x0 + 8 * x, p.y0 + 8 * y,
                                 std::span<const float>(qacs.data(), r.count), p.weight, p.distance, cfl, costs);
  for (uint64_t k = 0; k < r.count; ++k) r.cost[k] = costs[k].cost;
  const float v0 = r.cost[0];
  for (uint64_t k = r.count; k < 4; ++k) {
    r.quant[k] = q;
    r.cost[k] = v0;
  }
  out.push_back(r);
}

}  // namespace

void choose_quant_values(const AcStrategyMap& map, QuantField& field, const std::vector<QuantCandidates>& records,
                         float distance) {
  TROVEX_CHECK(map.xsize > 0 && map.ysize > 0, "quant value choice on an empty map");
  std::vector<uint64_t> index(map.xsize * map.ysize, ~uint64_t{0});
  for (size_t k = 0; k < records.size(); ++k) {
    const QuantCandidates& r = records[k];
    TROVEX_CHECK(r.count >= 1 && r.count <= 4 && r.x < map.xsize && r.y < map.ysize, "quant candidate record");
    index[r.y * map.xsize + r.x] = k;
  }
  struct Transform {
    uint64_t x, y;
    uint8_t code;
    uint8_t q0;
    const QuantCandidates* rec;
  };
  std::vector<Transform> ts;
  for (uint64_t y = 0; y < map.ysize; ++y) {
    for (uint64_t x = 0; x < map.xsize; ++x) {
      if (!map.is_first(x, y)) continue;
      const uint64_t k = index[y * map.xsize + x];
      ts.push_back({x, y, map.code_at(x, y), field.at(x, y), k < records.size() ? &records[k] : nullptr});
    }
  }
  std::vector<uint8_t> q(ts.size());
  for (size_t i = 0; i < ts.size(); ++i) {
    q[i] = ts[i].q0;
    if (ts[i].rec != nullptr) {
      size_t best = 0;
      for (size_t j = 1; j < ts[i].rec->count; ++j) {
        if (ts[i].rec->cost[j] < ts[i].rec->cost[best]) best = j;
      }
      q[i] = ts[i].rec->quant[best];
    }
  }
  const float lambda = reconstruction_lambda(distance);
  const int64_t s = strategy_codestream_value(ts[0].code);
  std::vector<std::array<uint32_t, 512>> counts(4);
  std::array<uint32_t, 4> totals{};
  std::vector<std::array<float, 512>> bit_cost(4);
  std::vector<uint8_t> back(ts.size() * 4, 0);
  for (int round = 0; round < 2; ++round) {
    for (auto& c : counts) c.fill(0);
    totals.fill(0);
    int64_t prev = s;
    for (size_t i = 0; i < ts.size(); ++i) {
      const int64_t v = int64_t{q[i]} - 1;
      const uint32_t ctx = quant_context(prev + 1);
      ++counts[ctx][zigzag_bin(v - prev)];
      ++totals[ctx];
      prev = v;
    }
    for (uint32_t c = 0; c < 4; ++c) {
      for (uint32_t k = 0; k < 512; ++k) {
        const float pseudo = std::ldexp(1.0f, -static_cast<int>(std::min<uint32_t>(k, 99)));
        bit_cost[c][k] = -std::log2((static_cast<float>(counts[c][k]) + pseudo) / (static_cast<float>(totals[c]) + 2.0f));
      }
    }
    // States of a transform: its candidates, or its current byte at cost 0.
    const auto states = [&](size_t i, std::array<uint8_t, 4>& vq, std::array<float, 4>& vc) -> size_t {
      if (ts[i].rec == nullptr) {
        vq[0] = ts[i].q0;
        vc[0] = 0.0f;
        return 1;
      }
      for (size_t j = 0; j < ts[i].rec->count; ++j) {
        vq[j] = ts[i].rec->quant[j];
        vc[j] = ts[i].rec->cost[j];
      }
      return ts[i].rec->count;
    };
    std::array<uint8_t, 4> pq{}, cq{};
    std::array<float, 4> pc{}, cc{}, acc{}, next{};
    size_t pn = states(0, pq, pc);
    for (size_t j = 0; j < pn; ++j) {
      acc[j] = pc[j] + lambda * bit_cost[quant_context(s + 1)][zigzag_bin(int64_t{pq[j]} - 1 - s)];
    }
    const auto normalise = [](std::array<float, 4>& a, size_t n) {
      float m = std::numeric_limits<float>::infinity();
      for (size_t j = 0; j < n; ++j) {
        if (a[j] == a[j]) m = std::min(m, a[j]);
      }
      if (std::isfinite(m)) {
        for (size_t j = 0; j < n; ++j) a[j] -= m;
      }
    };
    normalise(acc, pn);
    for (size_t i = 1; i < ts.size(); ++i) {
      const size_t cn = states(i, cq, cc);
      for (size_t j = 0; j < cn; ++j) {
        float best = std::numeric_limits<float>::infinity();
        uint8_t from = 0;
        for (size_t k = 0; k < pn; ++k) {
          const float v = acc[k] + lambda * bit_cost[quant_context(pq[k])][zigzag_bin(int64_t{cq[j]} - pq[k])];
          if (v < best) {
            best = v;
            from = static_cast<uint8_t>(k);
          }
        }
        next[j] = cc[j] + best;
        back[i * 4 + j] = from;
      }
      acc = next;
      normalise(acc, cn);
      pq = cq;
      pn = cn;
    }
    size_t state = 0;
    for (size_t j = 1; j < pn; ++j) {
      if (acc[j] < acc[state]) state = j;
    }
    for (size_t i = ts.size(); i-- > 0;) {
      std::array<uint8_t, 4> vq{};
      std::array<float, 4> vc{};
      states(i, vq, vc);
      q[i] = vq[state];
      TROVEX_CHECK(back[i * 4 + state] < 4, "quant value back-pointer");
      state = back[i * 4 + state];
    }
  }
  for (size_t i = 0; i < ts.size(); ++i) {
    if (q[i] == ts[i].q0) continue;
    const uint64_t cw = strategy_covered_x(ts[i].code), ch = strategy_covered_y(ts[i].code);
    TROVEX_CHECK(ts[i].x + cw <= field.xsize && ts[i].y + ch <= field.ysize, "transform outside the quantiser field");
    for (uint64_t y = ts[i].y; y < ts[i].y + ch; ++y) {
      for (uint64_t x = ts[i].x; x < ts[i].x + cw; ++x) field.at(x, y) = q[i];
    }
  }
}

float select_ac_strategies(const SelectionRequest& req, WorkerScratch& scratch, QuantField& quant_field,
                           AcStrategyMap& map, std::vector<RegionDecision>& region_decisions,
                           std::vector<uint8_t>& fallback_codes) {
  region_decisions.clear();
  fallback_codes.clear();
  const LossySettings& settings = *req.settings;
  const SpeedProfile& profile = speed_profile(settings.speed_tier);
  ThreadPool& band_pool = req.pool != nullptr ? *req.pool : const_cast<LossySettings&>(settings).pool;
  const float d = req.distance;
  // Custom matrices are never chosen here, so the low-distance exception
  // does not arise.
  if (!profile.flag(1) || !(d > 0.056713395f)) return 0.0f;
  TROVEX_CHECK(quant_field.xsize == map.xsize && quant_field.ysize == map.ysize,
               "quantiser field and strategy map sizes");
  if (map.xsize == 0 || map.ysize == 0) return 0.0f;

  LeafFirstParams params;
  params.settings = &settings;
  params.image = req.image;
  params.cfl = req.cfl;
  params.x0 = req.x0;
  params.y0 = req.y0;
  params.distance = d;
  params.quant_scale = req.quant_scale;
  params.weight = std::pow(1.25f, static_cast<float>(req.level) - 2.0f);
  params.quant_field = &quant_field;
  params.extra_bits = 4.0f;
  params.pair_flag = profile.flag(15);
  params.region_flag = profile.flag(2);
  params.no_early_out = profile.flag(3);
  params.shortlist32 = profile.flag(16) && settings.cv_judge_primary && !profile.flag(69) && d >= 2.0f;
  params.square_shortlist = profile.flag(16);
  params.alternate_matrices = req.alternate_matrices;
  params.weights = leaf_first_weights(settings);
  // The layout passes below take the costs the leaf-first pass measured.
  const bool layout_passes = !req.trial && profile.flag(25) && !profile.flag(21) && settings.mode == 0;
  params.record_shapes = layout_passes;

  const std::vector<std::pair<uint64_t, uint64_t>> bands =
      selection_bands(map.ysize, selection_band_limit(map.ysize));
  std::vector<SelectionBand> states(bands.size());

  const RatePrices* prices = req.trial ? nullptr : req.prices.get();
  const float region_weight = colour_edge_weight(d, req.alternate_matrices);
  for (SelectionBand& b : states) {
    b.scratch.prices = prices;
    b.scratch.matrices = req.matrices;
    b.scratch.region_weight = region_weight;
  }
  // Where the pieces of one band's passes run (the band's own jobs on the
  // thread that runs the band).
  const auto band_jobs = [&](WorkerScratch& ws) {
    return BandJobs{&band_pool, std::max<size_t>(req.threads, 1), &ws};
  };
  const bool full = prices != nullptr ? d <= 5.0f : d <= 1.5f;
  const bool track_small = full;
  float result = 0.0f;
  if (bands.size() == 1) {
    result = leaf_first_in_strips(full, params, states[0], map, 0, map.ysize, band_jobs(scratch));
  } else {
    for (SelectionBand& b : states) b.map = AcStrategyMap(map.xsize, map.ysize);
    parallel_for(band_pool, std::max<size_t>(req.threads, 1), scratch, bands.size(),
                 std::max<size_t>(req.threads, 1), [&](size_t i, WorkerScratch& ws) {
                   SelectionBand& b = states[i];
                   b.result =
                       leaf_first_in_strips(full, params, b, b.map, bands[i].first, bands[i].second, band_jobs(ws));
                 });
    for (size_t i = 0; i < bands.size(); ++i) {
      const SelectionBand& b = states[i];
      std::copy(b.map.data.begin() + bands[i].first * map.xsize, b.map.data.begin() + bands[i].second * map.xsize,
                map.data.begin() + bands[i].first * map.xsize);
      result += b.result;
    }
    // A band's transform reaching into the next band's rows would be cut
    // by the copy: such a transform is not whole any more and its blocks
    // fall back to 8x8.
    repair_strategy_map(map);
  }
  check_tiling(map, "the leaf-first pass");

  std::vector<float> small_gain;
  if (track_small) {
    small_gain.assign(map.xsize * map.ysize, 0.0f);
    fallback_codes.assign(map.xsize * map.ysize, 0);
    for (size_t i = 0; i < bands.size(); ++i) {
      const SelectionBand& b = states[i];
      for (size_t k = 0; k < b.entries.size(); ++k) {
        const size_t at = bands[i].first * map.xsize + k;
        small_gain[at] = b.entries[k].gain;
        fallback_codes[at] = b.entries[k].replaced_code;
      }
    }
  }

  // Every 32x32 region's leaf-first cost (NaN where none was recorded).
  const uint64_t regions_x = (map.xsize + 3) / 4, regions_y = (map.ysize + 3) / 4;
  std::vector<float> region_cost_32(regions_x * regions_y, std::numeric_limits<float>::quiet_NaN());
  for (const SelectionBand& b : states) {
    for (const RegionCostRecord& r : b.region_costs) region_cost_32[(r.by / 4) * regions_x + r.bx / 4] = r.cost;
  }
  if (d >= 1.0f && profile.flag(17) && map.ysize >= 8) {
    large_merge_trial(params, states[0].scratch, map, region_cost_32, regions_x, band_jobs(scratch));
    check_tiling(map, "the large merge trial");
  }

  // Exact re-tiling of each 64-pixel region with the small shapes, on the
  // plain grid and then on the shifted grids of the tier. The slower tiers
  // hand the layout to the bounded frontier search at the end instead.
  if (layout_passes) {
    std::vector<LayoutBand> layout(bands.size());
    for (size_t i = 0; i < bands.size(); ++i) {
      LayoutBand& b = layout[i];
      b.scratch.prices = prices;
      b.scratch.matrices = req.matrices;
      b.scratch.region_weight = region_weight;
      leaf_first_block_costs(params, full, states[i], bands[i].first, bands[i].second, b.block_costs);
      leaf_first_square_costs(params, states[i], bands[i].first, bands[i].second, b.square_costs);
      leaf_first_region_shape_costs(params, states[i], bands[i].first, bands[i].second, b.large_costs);
    }
    std::vector<std::pair<uint64_t, uint64_t>> grids = {{0, 0}};
    for (const auto& shift : layout_shifts(profile.flag(23), profile.flag(24))) grids.push_back(shift);
    for (size_t g = 0; g < grids.size(); ++g) {
      const bool shifted = g > 0;
      parallel_for(band_pool, std::max<size_t>(req.threads, 1), scratch,
                   bands.size(), std::max<size_t>(req.threads, 1), [&](size_t i, WorkerScratch& ws) {
                     layout_dp_band(params, map, bands[i].first, bands[i].second, grids[g].first, grids[g].second,
                                    shifted, layout[i], band_jobs(ws));
                   });
      for (const LayoutBand& b : layout) {
        for (const ApplyItem& item : b.items) set_block_strategy(map, item.x, item.y, item.code);
      }
      repair_strategy_map(map);
      check_tiling(map, shifted ? "a shifted layout pass" : "the layout pass");
    }
  }

  // Every multi-block transform priced once more on its reconstruction,
  // replaced by smaller transforms where they are cheaper: the region pass,
  // up to distance 1.7090992 unless the tier asks for it everywhere, and not
  // where the tier hands the layout to the bounded frontier search.
  const bool region_gate = d <= 1.7090992f || profile.flag(16);
  // Where the tier hands layouts to the perceptual loop (its pair-block
  // flag), the bounded search below runs on a copy of the layout as it
  // stands before the region pass (the layout the search starts from where
  // it applies) and its result becomes alternatives for the loop.
  const bool frontier_collects = !req.trial && region_gate && settings.mode == 0 && profile.flag(21) &&
                                 profile.flag(69) && req.alternatives != nullptr;
  AcStrategyMap collected;
  if (frontier_collects) collected = map;
  const bool upgrade_suppressed = profile.flag(21) && !profile.flag(69) && settings.mode == 0;
  std::vector<RegionDecision> recon_regions;
  // Where leaf-first kept its per-block choices they are the blocks' hints
  // of the reconstruction check and of the frontier search.
  std::vector<uint8_t> leaf_codes;
  if (track_small && !req.trial && region_gate) {
    leaf_codes.assign(map.xsize * map.ysize, 0);
    for (size_t i = 0; i < bands.size(); ++i) {
      const SelectionBand& b = states[i];
      for (size_t k = 0; k < b.entries.size(); ++k) leaf_codes[bands[i].first * map.xsize + k] = b.entries[k].code;
    }
  }
  // Each band's pairs the reconstruction check coded as smaller transforms:
  // the upgrade pass leaves them alone.
  std::vector<std::vector<BlockRect>> band_decided(bands.size());
  if (!req.trial && region_gate && !upgrade_suppressed) {
    Recon64Params tier;
    tier.pair_variants = profile.flag(18) && (!profile.flag(21) || profile.flag(69));
    tier.colour_edges = req.alternate_matrices;
    tier.strict = req.alternate_matrices && req.override_level >= 0.8f;
    if (track_small) tier.cell_hints = &leaf_codes;
    std::vector<ReconBand> recon(bands.size());
    for (ReconBand& b : recon) {
      b.scratch.prices = prices;
      b.scratch.matrices = req.matrices;
      b.scratch.region_weight = region_weight;
    }
    parallel_for(band_pool, std::max<size_t>(req.threads, 1), scratch, bands.size(),
                 std::max<size_t>(req.threads, 1), [&](size_t i, WorkerScratch& ws) {
                   recon_check_band(params, map, bands[i].first, bands[i].second, states[i].merges,
                                    profile.flag(15), recon[i], tier, band_jobs(ws));
                 });
    for (const ReconBand& b : recon) {
      for (const LayoutDecision& d : b.decisions) {
        for (uint64_t j = 0; j < d.h; ++j) {
          for (uint64_t i = 0; i < d.w; ++i) {
            if (d.grid[j * 8 + i] != 255) set_block_strategy(map, d.x + i, d.y + j, d.grid[j * 8 + i]);
          }
        }
      }
      recon_regions.insert(recon_regions.end(), b.regions.begin(), b.regions.end());
    }
    for (size_t i = 0; i < recon.size(); ++i) {
      for (const RegionDecision& r : recon[i].regions) band_decided[i].push_back({r.x, r.y, r.w, r.h});
    }
    check_tiling(map, "the reconstruction check");
    // The blocks the check left as 8x8 DCTs may take 8x8-class shapes.
    if (d <= 5.0f && profile.flag(15)) {
      result += refine_checked_blocks(params, states, recon, map, small_gain, fallback_codes);
      check_tiling(map, "the refinement of the checked blocks");
    }
  }

  // The upgrade pass over the leaf-first near misses: from distance 2 on,
  // where the region pass runs and the tier does not hand the layout to its
  // later passes; the 16x16 run, then the 32x32 run where the tier asks.
  if (!req.trial && region_gate && d >= 2.0f && !upgrade_suppressed) {
    std::vector<LayoutBand> upgrade(bands.size());
    for (LayoutBand& b : upgrade) {
      b.scratch.prices = prices;
      b.scratch.matrices = req.matrices;
      b.scratch.region_weight = region_weight;
    }
    const bool second = profile.flag(16) && settings.cv_judge_primary && !profile.flag(69);
    for (int run = 0; run < (second ? 2 : 1); ++run) {
      const float factor = run == 0 ? upgrade_factor(d) : 1.0f;
      parallel_for(band_pool, std::max<size_t>(req.threads, 1), scratch,
                   bands.size(), std::max<size_t>(req.threads, 1), [&](size_t i, WorkerScratch&) {
                     upgrade_band(params, map, bands[i].first, bands[i].second, states[i].shortlist, factor,
                                  run == 1, full, upgrade[i], states[i].cost_scratch, band_decided[i]);
                   });
      for (const LayoutBand& b : upgrade) {
        for (const ApplyItem& item : b.items) set_block_strategy(map, item.x, item.y, item.code);
      }
      check_tiling(map, run == 0 ? "the 16x16 upgrade run" : "the 32x32 upgrade run");
    }
  }

  // The 8x32 / 32x8 strips, outside the pairs the reconstruction check
  // coded as two blocks.
  if (profile.flag(15) && settings.mode == 0) {
    std::vector<Rect> decided;
    for (const RegionDecision& r : recon_regions) decided.push_back({r.x, r.y, r.w, r.h});
    strip_trial(params, states[0].scratch, map, decided, req.matrices, band_jobs(scratch));
    check_tiling(map, "the strip trial");
  }

  // The bounded frontier search re-tiles every 64-pixel region with shapes
  // up to 32x32 (16x16 below the slow tier), on the plain grid and then on
  // the tier's shifted grids; where leaf-first kept its per-block choices
  // they are each cell's one-block candidates.
  if (!req.trial && region_gate && settings.mode == 0 && profile.flag(21) &&
      (!profile.flag(69) || frontier_collects)) {
    AcStrategyMap& target = frontier_collects ? collected : map;
    const std::vector<uint8_t>& hints = leaf_codes;
    // The pair variants the reconstruction check decided stay as they are
    // (the copy has none: it is taken before the check, and it gets the
    // strip trial the check's layout had).
    std::vector<BlockRect> decided;
    if (frontier_collects) {
      if (profile.flag(15)) strip_trial(params, states[0].scratch, target, {}, req.matrices, band_jobs(scratch));
    } else {
      for (const RegionDecision& r : recon_regions) decided.push_back({r.x, r.y, r.w, r.h});
    }
    // The search prices every placement of every region: the group's
    // window statistics are measured once for all of them.
    SourceWindowTable windows;
    build_source_window_table(windows, *params.image, params.x0, params.y0, 8 * map.xsize, 8 * map.ysize,
                              kernels().cost);
    LeafFirstParams frontier_params = params;
    frontier_params.source_windows = &windows;
    std::vector<FrontierBand> frontier(bands.size());
    for (size_t i = 0; i < frontier.size(); ++i) {
      FrontierBand& b = frontier[i];
      b.scratch.prices = prices;
      b.scratch.matrices = req.matrices;
      b.scratch.region_weight = region_weight;
      // Leaf-first priced with the same prices, settings and picture.
      set_known_bits(b, std::move(states[i].priced_bits));
    }
    std::vector<std::pair<uint64_t, uint64_t>> grids = {{0, 0}};
    for (const auto& shift : layout_shifts(profile.flag(23), profile.flag(24))) grids.push_back(shift);
    for (size_t g = 0; g < grids.size(); ++g) {
      const bool shifted = g > 0;
      parallel_for(band_pool, std::max<size_t>(req.threads, 1), scratch, bands.size(),
                   std::max<size_t>(req.threads, 1), [&](size_t i, WorkerScratch& ws) {
                     bounded_layout_band(frontier_params, target, bands[i].first, bands[i].second, grids[g].first,
                                         grids[g].second, shifted, decided, profile.flag(22), hints,
                                         frontier[i], band_jobs(ws));
                   });
      for (const FrontierBand& b : frontier) {
        for (const ApplyItem& item : b.items) set_block_strategy(target, item.x, item.y, item.code);
      }
      repair_strategy_map(target);
      check_tiling(target, shifted ? "a shifted bounded layout pass" : "the bounded layout pass");
    }
    if (frontier_collects) {
      const std::vector<LayoutAlternative> found = layout_alternatives(map, target);
      req.alternatives->insert(req.alternatives->end(), found.begin(), found.end());
    }
  }

  if (track_small) {
    // The gain of the blocks that ended as IDENTITY or 2x2 outside the
    // pairs coded as two blocks.
    result = 0.0f;
    const auto in_region = [&](uint64_t x, uint64_t y) {
      return std::any_of(recon_regions.begin(), recon_regions.end(), [&](const RegionDecision& r) {
        return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
      });
    };
    for (uint64_t y = 0; y < map.ysize; ++y) {
      for (uint64_t x = 0; x < map.xsize; ++x) {
        const uint8_t c = map.code_at(x, y);
        if (map.is_first(x, y) && (c == 17 || c == 18) && !in_region(x, y)) result += small_gain[y * map.xsize + x];
      }
    }
  }
  if (region_gate) region_decisions = recon_regions;

  merge_transform_quant(map, quant_field, d);
  check_tiling(map, "the merged quantisers");

  // The quantiser byte of every transform, by reconstruction cost and the
  // bits of coding the bytes.
  if (d >= 1.5f && profile.flag(4) && !req.trial) {
    // Every transform's candidates are priced on their own: the rows are
    // pieces of their own, their records taken in row order.
    std::vector<std::vector<QuantCandidates>> lists(map.ysize);
    parallel_for(band_pool, std::max<size_t>(req.threads, 1), scratch, bands.size(),
                 std::max<size_t>(req.threads, 1), [&](size_t i, WorkerScratch& ws) {
                   const uint64_t first = bands[i].first;
                   run_band_pieces(band_jobs(ws), states[i].scratch, bands[i].second - first,
                                   [&](size_t row, BandJobBuffers& buffers) {
                                     const uint64_t y = first + row;
                                     for (uint64_t x = 0; x < map.xsize; ++x) {
                                       if (map.is_first(x, y)) {
                                         quant_candidates_at(params, buffers.scratch, buffers.cost_scratch, map, x, y,
                                                             lists[y]);
                                       }
                                     }
                                   });
                 });
    std::vector<QuantCandidates> records;
    for (const auto& l : lists) records.insert(records.end(), l.begin(), l.end());
    choose_quant_values(map, quant_field, records, d);
  }
  return result;
}

std::optional<TrialMosaic> trial_mosaic(const Image3& image, uint64_t x0, uint64_t y0, const QuantField& quant_field,
                                        const CflMaps& cfl) {
  // Tiles wholly inside the frame.
  const uint64_t bw = std::min<uint64_t>(quant_field.xsize, image.xsize() > x0 ? (image.xsize() - x0) / 8 : 0);
  const uint64_t bh = std::min<uint64_t>(quant_field.ysize, image.ysize() > y0 ? (image.ysize() - y0) / 8 : 0);
  const uint64_t tiles_x = bw / 8, tiles = tiles_x * (bh / 8);
  if (tiles < 4) return std::nullopt;
  const uint64_t n = std::min<uint64_t>(tiles, 96);
  const uint64_t side = static_cast<uint64_t>(std::ceil(std::sqrt(static_cast<float>(n))));
  const uint64_t rows = (n + side - 1) / side;
  TrialMosaic m{image3_new(64 * side, 64 * rows), QuantField(8 * side, 8 * rows, 0), new_cfl_maps(8 * side, 8 * rows)};
  for (uint64_t c = 0; c < side * rows; ++c) {
    const uint64_t col = c % side, row = c / side;
    // One tile per stratum of the tile order, at a hashed place inside it;
    // the cells past n repeat the last sample.
    const uint64_t k = std::min(c, n - 1);
    const uint64_t lo = k * tiles / n, hi = (k + 1) * tiles / n;
    const uint64_t hash = static_cast<uint32_t>(k * 2654435769u) >> 16;
    const uint64_t t = lo + hash % std::max<uint64_t>(hi - lo, 1);
    const uint64_t tx = t % tiles_x, ty = t / tiles_x;
    for (size_t p = 0; p < 3; ++p) {
      for (uint64_t y = 0; y < 64; ++y) {
        const float* from = image.plane(p).row_f32(y0 + 64 * ty + y) + x0 + 64 * tx;
        std::copy(from, from + 64, m.image.plane(p).row_f32(64 * row + y) + 64 * col);
      }
    }
    for (uint64_t y = 0; y < 8; ++y) {
      for (uint64_t x = 0; x < 8; ++x) m.quant_field.at(8 * col + x, 8 * row + y) = quant_field.at(8 * tx + x, 8 * ty + y);
    }
    const uint64_t mx = std::min(tx, cfl.ytox.xsize - 1), my = std::min(ty, cfl.ytox.ysize - 1);
    m.cfl.ytox.at(col, row) = cfl.ytox.at(mx, my);
    m.cfl.ytob.at(col, row) = cfl.ytob.at(std::min(tx, cfl.ytob.xsize - 1), std::min(ty, cfl.ytob.ysize - 1));
  }
  return m;
}

void choose_dc_group_strategies(const SelectionRequest& request, WorkerScratch& scratch, QuantField& quant_field,
                                AcStrategyMap& map) {
  std::vector<RegionDecision> decisions;
  std::vector<uint8_t> fallback;
  SelectionRequest final_request = request;
  final_request.trial = false;
  const LossySettings& settings = *request.settings;
  // The trial runs where the settings allow it (the tier's trial flag and
  // the caller's switch), above the lowest distances or, below them, where
  // the custom low-distance matrices are in use without the alternate set.
  const SpeedProfile& profile = speed_profile(settings.speed_tier);
  const bool trial_distance = request.distance > 0.056713395f ||
                              (profile.flag(20) && settings.quant_low_enable != 0 && settings.quant_override == 0);
  if (settings.rate_price_trial == 1 && profile.flag(19) && trial_distance && !final_request.prices) {
    SelectionRequest trial = request;
    trial.trial = true;
    trial.prices = nullptr;
    const float qm_mult_x = std::pow(1.25f, static_cast<float>(request.level) - 2.0f);
    // A group of four or more whole 64-pixel tiles learns its prices from a
    // mosaic of at most 96 of them; a smaller one from itself.
    std::optional<TrialMosaic> mosaic = trial_mosaic(*request.image, request.x0, request.y0, quant_field,
                                                     *request.cfl);
    const Image3& image = mosaic ? mosaic->image : *request.image;
    const QuantField& field = mosaic ? mosaic->quant_field : quant_field;
    const CflMaps& cfl = mosaic ? mosaic->cfl : *request.cfl;
    const uint64_t x0 = mosaic ? 0 : request.x0, y0 = mosaic ? 0 : request.y0;
    trial.image = &image;
    trial.cfl = &cfl;
    trial.x0 = x0;
    trial.y0 = y0;
    QuantField trial_field = field;
    AcStrategyMap trial_map(field.xsize, field.ysize);
    select_ac_strategies(trial, scratch, trial_field, trial_map, decisions, fallback);
    final_request.prices = build_rate_prices(settings, scratch, image, x0, y0, field, cfl, &trial_map,
                                             request.quant_scale, qm_mult_x, request.distance, request.threads,
                                             request.matrices, request.pool);
  }
  const float small_gain = select_ac_strategies(final_request, scratch, quant_field, map, decisions, fallback);
  restore_region_pairs(decisions, *request.cfl, request.distance, scratch, quant_field, map);
  check_tiling(map, "the region decisions");
  // Blocks inside a decision's pair are left out: where the pair came back
  // they hold it, and where it did not their gain is the pair's, not counted
  // in the selection's small-transform gain.
  keep_or_replace_small_transforms(decisions, fallback, small_gain, *request.cfl, request.distance, scratch,
                                   quant_field, map);
  check_tiling(map, "the identity and 2x2 replacement");
}

namespace {

// The group's side information (strategy, quantiser bytes, chroma-from-luma
// tiles) in bits, as it would be coded.
uint64_t group_metadata_bits(const AcStrategyMap& map, const QuantField& quant_field, const CflMaps& cfl,
                             float distance, WorkerScratch& scratch) {
  DcGroupAnalysis group;
  group.strategy = map;
  group.quant_field = quant_field.data;
  group.quant_stride = quant_field.xsize;
  group.ytox = {cfl.ytox.data, cfl.ytox.xsize, cfl.ytox.ysize};
  group.ytob = {cfl.ytob.data, cfl.ytob.xsize, cfl.ytob.ysize};
  return estimate_metadata_bits(group, distance, scratch);
}

}  // namespace

void keep_or_replace_small_transforms(const std::vector<RegionDecision>& excluded,
                                      const std::vector<uint8_t>& fallback_codes, float gain, const CflMaps& cfl,
                                      float distance, WorkerScratch& scratch, const QuantField& quant_field,
                                      AcStrategyMap& map) {
  struct Replaced {
    uint64_t x, y;
    uint8_t code;
  };
  std::vector<Replaced> blocks;
  for (uint64_t y = 0; y < map.ysize; ++y) {
    for (uint64_t x = 0; x < map.xsize; ++x) {
      const uint8_t code = map.code_at(x, y);
      if (!map.is_first(x, y) || (code != 17 && code != 18)) continue;
      const bool inside = std::any_of(excluded.begin(), excluded.end(), [&](const RegionDecision& r) {
        return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h;
      });
      if (!inside) blocks.push_back({x, y, code});
    }
  }
  if (blocks.empty()) return;
  const uint64_t before = group_metadata_bits(map, quant_field, cfl, distance, scratch);
  for (const Replaced& b : blocks) {
    const size_t at = b.y * map.xsize + b.x;
    set_block_strategy(map, b.x, b.y, at < fallback_codes.size() ? fallback_codes[at] : 0);
  }
  const uint64_t after = group_metadata_bits(map, quant_field, cfl, distance, scratch);
  const uint64_t saved = before >= after ? before - after : 0;
  if (!(gain > static_cast<float>(saved) * STRATEGY_RATE_LAMBDA)) return;
  // The identity and 2x2 blocks earn more than their side information
  // costs: they stay.
  for (const Replaced& b : blocks) set_block_strategy(map, b.x, b.y, b.code);
}

void restore_region_pairs(const std::vector<RegionDecision>& all_decisions, const CflMaps& cfl, float distance,
                          WorkerScratch& scratch, QuantField& quant_field, AcStrategyMap& map) {
  // Only the pairs still coded as the check left them: a later pass may have
  // taken a block of one into a transform of its own, and putting the pair
  // back there would cut that transform.
  std::vector<RegionDecision> decisions;
  for (const RegionDecision& r : all_decisions) {
    bool intact = true;
    for (uint64_t i = 0; i < r.h && intact; ++i) {
      for (uint64_t j = 0; j < r.w && intact; ++j) {
        intact = map.is_first(r.x + j, r.y + i) && map.code_at(r.x + j, r.y + i) == r.grid[4 * i + j];
      }
    }
    if (intact) decisions.push_back(r);
  }
  if (decisions.empty()) return;
  // The group's side information as it would be coded, before and after.
  const auto metadata_bits = [&]() { return group_metadata_bits(map, quant_field, cfl, distance, scratch); };
  float gain = 0.0f;
  for (const RegionDecision& r : decisions) gain += r.gain;
  const uint64_t before = metadata_bits();
  std::vector<std::array<uint8_t, 16>> saved(decisions.size());
  for (size_t k = 0; k < decisions.size(); ++k) {
    const RegionDecision& r = decisions[k];
    TROVEX_CHECK(r.w <= 4 && r.h <= 4, "a region decision covers at most 4 x 4 blocks");
    for (uint64_t i = 0; i < r.h; ++i) {
      for (uint64_t j = 0; j < r.w; ++j) {
        saved[k][4 * i + j] = quant_field.at(r.x + j, r.y + i);
        quant_field.at(r.x + j, r.y + i) = r.quant;
      }
    }
    set_block_strategy(map, r.x, r.y, r.code);
  }
  const uint64_t after = metadata_bits();
  const uint64_t bits_saved = before >= after ? before - after : 0;
  const float lambda = std::max(reconstruction_lambda(distance), STRATEGY_RATE_LAMBDA);
  if (!(gain > lambda * static_cast<float>(bits_saved))) return;
  // The two blocks pay for their own signalling: they come back.
  for (size_t k = 0; k < decisions.size(); ++k) {
    const RegionDecision& r = decisions[k];
    for (uint64_t i = 0; i < r.h; ++i) {
      for (uint64_t j = 0; j < r.w; ++j) {
        quant_field.at(r.x + j, r.y + i) = saved[k][4 * i + j];
        set_block_strategy(map, r.x + j, r.y + i, r.grid[4 * i + j]);
      }
    }
  }
}

AcStrategyMap select_frame_strategies(const SelectionRequest& request, WorkerScratch& scratch,
                                      QuantField& quant_field, const std::vector<CflMaps>* group_cfl) {
  const uint64_t w = request.image->xsize(), h = request.image->ysize();
  const uint64_t bw = (w + 7) / 8, bh = (h + 7) / 8;
  TROVEX_CHECK(quant_field.xsize == bw && quant_field.ysize == bh, "frame quantiser field size");
  AcStrategyMap frame_map(bw, bh);
  const uint64_t group_blocks = DC_GROUP_PIXELS / 8;
  const uint64_t groups_x = (bw + group_blocks - 1) / group_blocks;
  TROVEX_CHECK(group_cfl == nullptr || group_cfl->size() == groups_x * ((bh + group_blocks - 1) / group_blocks),
               "one chroma-from-luma map per group");
  // One task per group: each reads the frame's planes and its own slice of
  // the quantiser bytes and fills its own slot; the slots go into the frame
  // in group order afterwards, so the result never follows the threads.
  struct GroupResult {
    QuantField field;
    AcStrategyMap map;
    std::vector<LayoutAlternative> alternatives;
  };
  const uint64_t groups = groups_x * ((bh + group_blocks - 1) / group_blocks);
  std::vector<GroupResult> results(groups);
  const auto analyse_group = [&](size_t gi, WorkerScratch& ws) {
    const uint64_t bx0 = (gi % groups_x) * group_blocks, by0 = (gi / groups_x) * group_blocks;
    const uint64_t gw = std::min(group_blocks, bw - bx0), gh = std::min(group_blocks, bh - by0);
    GroupResult& out = results[gi];
    out.field = QuantField(gw, gh);
    for (uint64_t y = 0; y < gh; ++y) {
      for (uint64_t x = 0; x < gw; ++x) out.field.at(x, y) = quant_field.at(bx0 + x, by0 + y);
    }
    out.map = AcStrategyMap(gw, gh);
    const CflMaps cfl = group_cfl != nullptr ? (*group_cfl)[gi] : new_cfl_maps(gw, gh);
    TROVEX_CHECK(cfl.ytox.xsize == (gw + 7) / 8 && cfl.ytox.ysize == (gh + 7) / 8 &&
                     cfl.ytob.xsize == cfl.ytox.xsize && cfl.ytob.ysize == cfl.ytox.ysize,
                 "a group's chroma-from-luma map has one tile per 64 pixels");
    SelectionRequest r = request;
    r.x0 = bx0 * 8;
    r.y0 = by0 * 8;
    r.cfl = &cfl;
    r.alternatives = request.alternatives != nullptr ? &out.alternatives : nullptr;
    choose_dc_group_strategies(r, ws, out.field, out.map);
  };
  if (request.pool != nullptr && groups > 1) {
    parallel_for(*request.pool, std::max<size_t>(request.threads, 1), scratch, groups,
                 std::max<size_t>(request.threads, 1), analyse_group);
  } else {
    for (size_t gi = 0; gi < groups; ++gi) analyse_group(gi, scratch);
  }
  for (size_t gi = 0; gi < groups; ++gi) {
    const uint64_t bx0 = (gi % groups_x) * group_blocks, by0 = (gi / groups_x) * group_blocks;
    GroupResult& g = results[gi];
    const uint64_t gw = g.map.xsize, gh = g.map.ysize;
    for (LayoutAlternative& a : g.alternatives) {
      a.x += bx0;
      a.y += by0;
      request.alternatives->push_back(std::move(a));
    }
    for (uint64_t y = 0; y < gh; ++y) {
      for (uint64_t x = 0; x < gw; ++x) {
        frame_map.data[(by0 + y) * bw + bx0 + x] = g.map.data[y * gw + x];
        quant_field.at(bx0 + x, by0 + y) = g.field.at(x, y);
      }
    }
  }
  check_tiling(frame_map, "the frame's groups");
  return frame_map;
}

void choose_frame_layout(const LossySettings& encode_settings, const Image3& coded, SpeedTier tier, float distance,
                         uint32_t x_qm_scale, float quant_scale, WorkerScratch& scratch, AcStrategyMap& map,
                         std::vector<uint8_t>& quant_field, const QuantMatrixSet* matrices, ThreadPool* pool,
                         uint32_t b_qm_scale, bool alternate_matrices, std::vector<LayoutAlternative>* alternatives,
                         const std::vector<CflMaps>* group_cfl, AcStrategyMap* chosen, bool rate_price_trial) {
  const uint64_t bw = (coded.xsize() + 7) / 8, bh = (coded.ysize() + 7) / 8;
  TROVEX_CHECK(map.xsize == bw && map.ysize == bh && quant_field.size() == bw * bh,
               "a frame's layout and quantiser bytes cover its blocks");
  if (!speed_profile(tier).flag(SpeedFlag::StrategySelection) || !(distance > 0.056713395f)) return;
  // The search reads the encode's settings. What the frame decides for
  // itself goes into the frame's view of them: its tier, the level its B
  // channel is quantised at (every candidate quantises B at it), the
  // tuning its own distance derives (a reference frame's distance is not
  // the encode's), and the rate-priced trial where the frame leaves it out.
  std::unique_ptr<LossySettings> settings = frame_settings_view(encode_settings, tier, distance);
  if (!rate_price_trial) settings->rate_price_trial = 0;
  raise_tuning_level(*settings, b_qm_scale);
  SelectionRequest request;
  request.settings = settings.get();
  request.image = &coded;
  request.level = x_qm_scale;
  request.distance = distance;
  request.quant_scale = quant_scale;
  request.pool = pool;
  request.threads = pool != nullptr ? pool->thread_count() : 1;
  request.matrices = matrices;
  request.alternate_matrices = alternate_matrices;
  request.alternatives = alternatives;
  QuantField field(bw, bh);
  field.data = quant_field;
  map = select_frame_strategies(request, scratch, field, group_cfl);
  // The optional matrix kinds whose parameters cost more to signal than
  // their transforms save give way to smaller shapes of the kept kinds.
  if (matrices != nullptr) {
    MatrixOverheadContext context;
    context.settings = settings.get();
    context.image = &coded;
    context.distance = distance;
    context.quant_scale = quant_scale;
    context.x_multiplier = std::pow(1.25f, static_cast<float>(x_qm_scale) - 2.0f);
    choose_matrix_kinds(context, *matrices, speed_profile(tier).flag(15), map, field, pool, scratch);
    check_tiling(map, "the matrix-kind choice");
  }
  quant_field = field.data;
  drop_lossy_settings(settings);
  if (chosen != nullptr) *chosen = map;
}

}  // namespace trovex
