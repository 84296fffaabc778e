#include "ac_strategy/selection/layout_dp.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>

#include "ac_strategy/matrix_overhead.h"
#include "ac_strategy/selection/recon64.h"
#include "check.h"
#include "dct.h"
#include "image.h"
#include "lossy_settings.h"

namespace trovex {

namespace {

constexpr float INF = std::numeric_limits<float>::infinity();
constexpr uint64_t SIDE = 8;
// The small shapes in programme order: 8x8, 16x8, 8x16, 16x16.
constexpr std::array<uint8_t, 4> SMALL_CODES = {0, 2, 1, 3};

struct Placement {
  uint8_t x, y, code;
};

bool placement_less(const Placement& a, const Placement& b) {
  if (a.y != b.y) return a.y < b.y;
  if (a.x != b.x) return a.x < b.x;
  return a.code < b.code;
}

bool same_placement(const Placement& a, const Placement& b) {
  return a.x == b.x && a.y == b.y && a.code == b.code;
}

float nan_min(float a, float b) {
  if (a != a) return b;
  if (b != b) return a;
  return std::min(a, b);
}

struct Region {
  const LeafFirstParams* p;
  const AcStrategyMap* map;
  uint64_t x0, y0, w, h;
  bool shifted;
  uint64_t locked = 0;
  std::array<float, 24 * 64> cache;
  LayoutBand* band;

  // The cost of `code` at region offset (x, y) (cached, memoised per band).
  float cost(uint8_t code, uint64_t x, uint64_t y) {
    float& slot = cache[code * 64 + y * 8 + x];
    if (slot == slot) return slot;
    const uint64_t bx = x0 + x, by = y0 + y;
    const uint32_t key = static_cast<uint32_t>(code | (bx << 5) | (by << 13));
    const auto found = band->memo.find(key);
    if (found != band->memo.end()) return slot = found->second;
    const uint64_t cw = strategy_covered_x(code), ch = strategy_covered_y(code);
    const float qac = static_cast<float>(merged_block_quant(*p->quant_field, bx, by, cw, ch, p->distance)) *
                      p->quant_scale;
    const CflFactors cfl = cfl_factors_at_block(p->settings->cfl_params, *p->cfl, bx, by);
    const float c = block_strategy_cost_with_overhead(*p->settings, band->scratch, code, *p->image,
                                                      p->x0 + 8 * bx, p->y0 + 8 * by, qac, p->weight, 4.0f,
                                                      p->distance, cfl)
                        .cost;
    if (std::isfinite(c)) band->memo[key] = c;
    return slot = c;
  }

  bool admitted(uint8_t code, uint64_t x, uint64_t y) const {
    const uint64_t cw = strategy_covered_x(code), ch = strategy_covered_y(code);
    if (x + cw > w || y + ch > h) return false;
    for (uint64_t j = y; j < y + ch; ++j) {
      for (uint64_t i = x; i < x + cw; ++i) {
        if ((locked >> (j * w + i)) & 1) return false;
      }
    }
    const uint64_t bx = x0 + x, by = y0 + y;
    if (bx + cw > map->xsize || by + ch > map->ysize) return false;
    const uint64_t xe = bx ^ (bx + cw - 1), ye = by ^ (by + ch - 1);
    if (xe > 31 || ye > 31) return false;
    if (!shifted && (xe | ye) > 7) return false;
    return true;
  }
};

// The transforms of the region (first block inside, in raster order), and
// whether every one of them lies wholly inside.
bool old_layout(const AcStrategyMap& map, uint64_t x0, uint64_t y0, uint64_t w, uint64_t h,
                std::vector<Placement>& out, uint64_t& inside_area) {
  out.clear();
  inside_area = 0;
  bool all_inside = true;
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      if (!map.is_first(x0 + x, y0 + y)) continue;
      const uint8_t code = map.code_at(x0 + x, y0 + y);
      const uint64_t cw = strategy_covered_x(code), ch = strategy_covered_y(code);
      if (x + cw > w || y + ch > h) {
        all_inside = false;
        continue;
      }
      out.push_back({static_cast<uint8_t>(x), static_cast<uint8_t>(y), code});
      inside_area += cw * ch;
    }
  }
  return all_inside;
}

uint64_t cells_of(const Placement& pl, uint64_t w) {
  uint64_t m = 0;
  const uint64_t cw = strategy_covered_x(pl.code), ch = strategy_covered_y(pl.code);
  for (uint64_t j = pl.y; j < pl.y + ch; ++j) {
    for (uint64_t i = pl.x; i < pl.x + cw; ++i) m |= uint64_t{1} << (j * w + i);
  }
  return m;
}

void process_region(Region& r, std::vector<std::pair<uint32_t, uint8_t>>& moves) {
  const uint64_t w = r.w, h = r.h;
  if (w * h < 2) return;
  std::vector<Placement> old;
  uint64_t area = 0;
  const bool all_inside = old_layout(*r.map, r.x0, r.y0, w, h, old, area);
  const uint64_t full = w * h == 64 ? ~uint64_t{0} : (uint64_t{1} << (w * h)) - 1;
  if (!r.shifted) {
    if (!all_inside || area != w * h) return;
    r.locked = 0;
  } else {
    uint64_t covered = 0;
    for (const Placement& pl : old) covered |= cells_of(pl, w);
    r.locked = full & ~covered;
  }
  for (const Placement& pl : old) {
    if (pl.code == 17 || pl.code == 18) return;
  }
  r.cache.fill(std::numeric_limits<float>::quiet_NaN());
  std::array<std::array<float, 64>, 4> costs;
  for (auto& a : costs) a.fill(INF);
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      for (size_t s = 0; s < 4; ++s) {
        if (r.admitted(SMALL_CODES[s], x, y)) costs[s][y * w + x] = r.cost(SMALL_CODES[s], x, y);
      }
    }
  }
  uint64_t fixed_mask = 0;
  float fixed_sum = 0.0f;
  std::vector<Placement> fixed;
  for (const Placement& pl : old) {
    if (pl.code <= 3) continue;
    fixed.push_back(pl);
    fixed_mask |= cells_of(pl, w);
    fixed_sum += r.cost(pl.code, pl.x, pl.y);
  }
  std::vector<std::pair<uint32_t, uint8_t>> first_moves;
  const float u = profile_tiling_dp(costs, fixed_mask | r.locked, w, h, first_moves);
  const float p = fixed_sum + u;
  bool keep_fixed = true;
  if (fixed_mask != 0) {
    const float q = profile_tiling_dp(costs, r.locked, w, h, moves);
    if (q < p) {
      if (!std::isfinite(q)) return;
      keep_fixed = false;
    }
  }
  if (keep_fixed) {
    if (!std::isfinite(p)) return;
    moves = first_moves;
  }
  std::vector<Placement> next;
  for (const auto& [cell, move] : moves) {
    static constexpr uint8_t MOVE_CODE[5] = {0, 0, 2, 1, 3};
    next.push_back({static_cast<uint8_t>(cell % w), static_cast<uint8_t>(cell / w), MOVE_CODE[move]});
  }
  if (keep_fixed) next.insert(next.end(), fixed.begin(), fixed.end());
  std::sort(next.begin(), next.end(), placement_less);
  // Only what changed is compared and written.
  float new_sum = -0.0f, old_sum = -0.0f;
  std::vector<const Placement*> changed;
  for (const Placement& n : next) {
    if (std::none_of(old.begin(), old.end(), [&](const Placement& o) { return same_placement(o, n); })) {
      new_sum += r.cost(n.code, n.x, n.y);
      changed.push_back(&n);
    }
  }
  for (const Placement& o : old) {
    if (std::none_of(next.begin(), next.end(), [&](const Placement& n) { return same_placement(o, n); })) {
      old_sum += r.cost(o.code, o.x, o.y);
    }
  }
  if (!(new_sum < old_sum)) return;
  for (const Placement* n : changed) {
    r.band->items.push_back({r.x0 + n->x, r.y0 + n->y, std::numeric_limits<float>::quiet_NaN(), n->code});
  }
}

}  // namespace

float profile_tiling_dp(const std::array<std::array<float, 64>, 4>& c, uint64_t blocked, uint64_t w, uint64_t h,
                        std::vector<std::pair<uint32_t, uint8_t>>& moves) {
  moves.clear();
  TROVEX_CHECK(w >= 1 && h >= 1 && w <= SIDE && h <= SIDE, "layout region size");
  const uint64_t n = w * h;
  const auto& c8 = c[0];
  const auto& c16x8 = c[1];
  const auto& c8x16 = c[2];
  const auto& c16 = c[3];
  std::array<bool, 64> a16x8{}, a8x16{}, a16{};
  for (uint64_t j = 0; j < n; ++j) {
    const uint64_t x = j % w, y = j / w;
    a16x8[j] = x + 1 < w && c8[j] + c8[j + 1] > c16x8[j];
    a8x16[j] = y + 1 < h && c8x16[j] < c8[j] + c8[j + w];
    if (x + 1 < w && y + 1 < h) {
      const float m = nan_min(nan_min(c8[j] + c8[j + 1] + c8[j + w] + c8[j + w + 1], c16x8[j] + c16x8[j + w]),
                              c8x16[j] + c8x16[j + 1]);
      a16[j] = c16[j] < m;
    }
  }
  const uint64_t window = w + 2;
  const uint32_t states = 1u << window;
  const uint32_t low = states - 1;
  // Working arrays, kept per thread between calls (every state cost is
  // back at +infinity and every reached flag clear when a call returns).
  struct Work {
    std::vector<float> cost = std::vector<float>(1024, INF), next_cost = std::vector<float>(1024, INF);
    std::vector<uint32_t> back = std::vector<uint32_t>(1024, 0);
    std::vector<uint32_t> active, next_active;
    std::vector<uint8_t> reached = std::vector<uint8_t>(1024, 0);
    // Per step: (state, backpointer) of every state reached.
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> log = std::vector<std::vector<std::pair<uint32_t, uint32_t>>>(64);
  };
  thread_local Work work;
  TROVEX_CHECK(states <= 1024, "layout region window");
  std::vector<float>& cost = work.cost;
  std::vector<float>& next_cost = work.next_cost;
  std::vector<uint32_t>& back = work.back;
  std::vector<uint32_t>& active = work.active;
  std::vector<uint32_t>& next_active = work.next_active;
  std::vector<uint8_t>& reached = work.reached;
  std::vector<std::vector<std::pair<uint32_t, uint32_t>>>& log = work.log;
  active.clear();
  next_active.clear();
  const auto blocked_bit = [&](uint64_t cell) -> uint32_t {
    return cell < n ? static_cast<uint32_t>((blocked >> cell) & 1) : 0u;
  };
  uint32_t start = 0;
  for (uint64_t i = 0; i < window; ++i) start |= blocked_bit(i) << i;
  start &= low;
  cost[start] = 0.0f;
  active.push_back(start);
  for (uint64_t j = 0; j < n; ++j) {
    const uint32_t nb = blocked_bit(j + window) << (w + 1);
    next_active.clear();
    const auto reach = [&](uint32_t s2, float v, uint32_t from, uint32_t move) {
      if (!reached[s2]) {
        reached[s2] = 1;
        next_active.push_back(s2);
        next_cost[s2] = v;
        back[s2] = from * 8 + move;
        return;
      }
      if (v < next_cost[s2]) {
        next_cost[s2] = v;
        back[s2] = from * 8 + move;
      }
    };
    for (const uint32_t s : active) {
      const float b = cost[s];
      if (s & 1) {
        reach((s >> 1) | nb, b, s, 0);
        continue;
      }
      reach((s >> 1) | nb, b + c8[j], s, 1);
      if (!((s >> 1) & 1) && a16x8[j]) reach(((s >> 1) | nb) | 1, b + c16x8[j], s, 2);
      if (!((s >> w) & 1)) {
        if (a8x16[j]) reach(((s | (1u << w)) >> 1) | nb, b + c8x16[j], s, 3);
        if (!((s >> 1) & 1) && !((s >> (w + 1)) & 1) && a16[j]) {
          reach(((s | (3u << w)) >> 1) | nb | 1, b + c16[j], s, 4);
        }
      }
    }
    log[j].clear();
    for (const uint32_t s : active) cost[s] = INF;
    for (const uint32_t s : next_active) {
      log[j].emplace_back(s, back[s]);
      cost[s] = next_cost[s];
      next_cost[s] = INF;
      reached[s] = 0;
    }
    std::swap(active, next_active);
  }
  const float result = cost[0];
  for (const uint32_t s : active) cost[s] = INF;
  if (!std::isfinite(result)) return INF;
  uint32_t s = 0;
  for (uint64_t j = n; j-- > 0;) {
    const auto it = std::find_if(log[j].begin(), log[j].end(), [&](const auto& e) { return e.first == s; });
    TROVEX_CHECK(it != log[j].end(), "the optimum's states were all reached");
    const uint32_t move = it->second & 7;
    if (move != 0) moves.emplace_back(static_cast<uint32_t>(j), static_cast<uint8_t>(move));
    s = it->second >> 3;
  }
  return result;
}

std::vector<std::pair<uint64_t, uint64_t>> layout_shifts(bool shifted, bool all_three) {
  if (!shifted) return {};
  if (!all_three) return {{4, 4}};
  return {{4, 4}, {4, 0}, {0, 4}};
}

void layout_dp_band(const LeafFirstParams& params, const AcStrategyMap& map, uint64_t first, uint64_t end,
                    uint64_t dx, uint64_t dy, bool shifted, LayoutBand& band) {
  band.items.clear();
  if (!shifted) band.memo.clear();
  Region r;
  r.p = &params;
  r.map = &map;
  r.shifted = shifted;
  r.band = &band;
  std::vector<std::pair<uint32_t, uint8_t>> moves;
  const uint64_t from = first > dy ? first - dy : 0;
  for (uint64_t y = dy + SIDE * ((from + SIDE - 1) / SIDE); y < std::min(end, map.ysize); y += SIDE) {
    for (uint64_t x = dx; x < map.xsize; x += SIDE) {
      r.x0 = x;
      r.y0 = y;
      r.w = std::min(SIDE, map.xsize - x);
      r.h = std::min(SIDE, map.ysize - y);
      process_region(r, moves);
    }
  }
}

namespace {

// The extra bits every upgrade evaluation carries.
constexpr float UPGRADE_EXTRA_BITS = 2.646574f;

// The slot of a candidate in its cell, by run and code.
size_t upgrade_slot(uint8_t code, uint64_t x, uint64_t y, bool run32) {
  if (!run32) {
    if (code == 3) return 0;
    if (code == 1) return (x & 1) == 0 ? 1 : 2;
    TROVEX_CHECK(code == 2, "upgrade outside the 16x16 shortlist");
    return (y & 1) == 0 ? 3 : 4;
  }
  if (code == 4) return 0;
  if (code == 8) return (x & 2) == 0 ? 1 : 2;
  TROVEX_CHECK(code == 9, "upgrade outside the 32x32 shortlist");
  return (y & 2) == 0 ? 3 : 4;
}

}  // namespace

float upgrade_factor(float distance) {
  return 1.0f + 0.049999952f * std::min(1.0f, std::max(0.0f, (distance - 2.0f) * 0.5f));
}

bool upgrade_entry_admitted(const AcStrategyMap& map, const ShortlistEntry& e, uint64_t first, uint64_t end,
                            bool run32, bool hint_flag) {
  const uint64_t cw = strategy_covered_x(e.code), ch = strategy_covered_y(e.code);
  if ((std::max(cw, ch) > 2) != run32) return false;
  if (e.y < first || e.y >= end) return false;
  if (!strategy_fits(map.xsize, map.ysize, e.x, e.y, cw, ch)) return false;
  if (map.is_first(e.x, e.y) && map.code_at(e.x, e.y) == e.code) return false;
  uint64_t area = 0;
  for (uint64_t y = e.y; y < e.y + ch; ++y) {
    for (uint64_t x = e.x; x < e.x + cw; ++x) {
      const uint8_t code = map.code_at(x, y);
      const uint64_t w = strategy_covered_x(code), h = strategy_covered_y(code);
      if (run32 && !hint_flag && w * h == 1 && map.data[y * map.xsize + x] > 1) return false;
      if (!map.is_first(x, y)) continue;
      if (x + w > e.x + cw || y + h > e.y + ch) return false;
      area += w * h;
    }
  }
  return area == cw * ch;
}

uint32_t upgrade_cell_choice(const std::array<float, 5>& gains) {
  const auto g = [&](size_t k) { return gains[k] == gains[k] ? gains[k] : -INF; };
  uint32_t choice = 0;
  float best = -INF;
  if (g(0) > 0.0f) {
    choice = 1;
    best = g(0);
  }
  const std::array<std::pair<uint32_t, float>, 6> options = {{{2u, g(1)},
                                                              {4u, g(2)},
                                                              {6u, g(1) + g(2)},
                                                              {8u, g(3)},
                                                              {16u, g(4)},
                                                              {24u, g(3) + g(4)}}};
  for (const auto& [slots, total] : options) {
    if (total > best) {
      choice = slots;
      best = total;
    }
  }
  return choice;
}

void upgrade_band(const LeafFirstParams& p, const AcStrategyMap& map, uint64_t first, uint64_t end,
                  const std::vector<ShortlistEntry>& shortlist, float factor, bool run32, bool hint_flag,
                  LayoutBand& band, std::vector<float>& cost_scratch) {
  band.items.clear();
  const float d = p.distance;
  const uint64_t s = run32 ? 2 : 1;
  struct Slot {
    bool present = false;
    uint64_t x = 0, y = 0;
    float plain_cost = 0.0f, gain = 0.0f;
    uint8_t code = 0;
  };
  std::map<std::pair<uint64_t, uint64_t>, std::array<Slot, 5>> cells;
  const float lambda = reconstruction_lambda(d);
  const float merge_w = std::max(0.0f, 1.0f - 0.56391f * std::max(0.0f, d - 1.54138f));
  for (const ShortlistEntry& e : shortlist) {
    if (!upgrade_entry_admitted(map, e, first, end, run32, hint_flag)) continue;
    const uint64_t cw = strategy_covered_x(e.code), ch = strategy_covered_y(e.code);
    const float q = static_cast<float>(merged_block_quant(*p.quant_field, e.x, e.y, cw, ch, d));
    const ElongatedBias bias = elongated_block_bias(*p.image, e.code, p.x0 + 8 * e.x, p.y0 + 8 * e.y, d);
    const CandidateCost n = reconstruction_candidate_cost(
        *p.settings, band.scratch, cost_scratch, e.code, *p.image, p.x0 + 8 * e.x, p.y0 + 8 * e.y,
        q * p.quant_scale, p.weight, d, cfl_factors_at_block(p.settings->cfl_params, *p.cfl, e.x, e.y),
        UPGRADE_EXTRA_BITS, bias.gradient, bias.masked);
    // What covers the rectangle now, each transform with its own byte.
    float old_cost = 0.0f;
    for (uint64_t y = e.y; y < e.y + ch; ++y) {
      for (uint64_t x = e.x; x < e.x + cw; ++x) {
        if (!map.is_first(x, y)) continue;
        const uint8_t code = map.code_at(x, y);
        const uint64_t w = strategy_covered_x(code), h = strategy_covered_y(code);
        uint32_t m = 0, sum = 0;
        for (uint64_t j = y; j < y + h; ++j) {
          for (uint64_t i = x; i < x + w; ++i) {
            m = std::max<uint32_t>(m, p.quant_field->at(i, j));
            sum += p.quant_field->at(i, j);
          }
        }
        float v = static_cast<float>(m);
        if (w * h > 3) {
          const float mean = static_cast<float>(sum) / static_cast<float>(w * h);
          v = std::trunc(std::min(255.0f, std::max(1.0f, static_cast<float>(m) * merge_w + mean * (1.0f - merge_w) +
                                                             0.5f)));
        }
        old_cost += reconstruction_candidate_cost(*p.settings, band.scratch, cost_scratch, code, *p.image,
                                                  p.x0 + 8 * x, p.y0 + 8 * y, v * p.quant_scale, p.weight, d,
                                                  cfl_factors_at_block(p.settings->cfl_params, *p.cfl, x, y),
                                                  UPGRADE_EXTRA_BITS)
                        .cost;
      }
    }
    const float gain = old_cost - n.cost / factor;
    if (!(gain > 0.0f)) continue;
    Slot& slot = cells[{e.y >> s, e.x >> s}][upgrade_slot(e.code, e.x, e.y, run32)];
    slot = {true, e.x, e.y, n.cost - lambda * UPGRADE_EXTRA_BITS, gain, e.code};
  }
  for (const auto& [key, slots] : cells) {
    std::array<float, 5> gains;
    for (size_t k = 0; k < 5; ++k) gains[k] = slots[k].present ? slots[k].gain : NAN;
    const uint32_t choice = upgrade_cell_choice(gains);
    for (size_t k = 0; k < 5; ++k) {
      if ((choice >> k) & 1) band.items.push_back({slots[k].x, slots[k].y, slots[k].plain_cost, slots[k].code});
    }
  }
}

}  // namespace trovex
