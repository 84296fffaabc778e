#include "ac_strategy/selection/layout_dp.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <type_traits>

#include "ac_strategy/matrix_overhead.h"
#include "ac_strategy/selection/recon64.h"
#include "check.h"
#include "dct.h"
#include "image.h"
#include "inflated_cost.h"
#include "unset_allocator.h"
#include "kernels.h"
#include "lossy_settings.h"

namespace trovex {

namespace {

constexpr float INF = std::numeric_limits<float>::infinity();
constexpr uint64_t SIDE = 8;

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
  // Where the region's piece of the pass prices, writes its items and keeps
  // the costs it measured beyond the small shapes (the band's memo takes
  // them after the pass; no other region of the pass asks for them).
  StrategyScratch* scratch = nullptr;
  std::vector<ApplyItem>* items = nullptr;
  std::vector<std::pair<uint32_t, float>>* measured = nullptr;

  // The cost of `code` at region offset (x, y) (cached, memoised per band).
  // The band's record of `code` at block (bx, by) (a small shape), or null.
  float* small_cost(uint8_t code, uint64_t bx, uint64_t by) const {
    if (code > 3 || by < band->small_first || by >= band->small_first + band->small_rows) return nullptr;
    return &band->small_costs[(code * band->small_rows + by - band->small_first) * map->xsize + bx];
  }

  // The band's luma bound of small shape `code` at block (bx, by), or null.
  float* small_bound(uint8_t code, uint64_t bx, uint64_t by) const {
    if (code > 3 || by < band->small_first || by >= band->small_first + band->small_rows) return nullptr;
    return &band->small_bounds[(code * band->small_rows + by - band->small_first) * map->xsize + bx];
  }

  // Keeps a measured cost (finite ones only) in the band.
  void remember(uint8_t code, uint64_t bx, uint64_t by, float c) {
    if (!std::isfinite(c)) return;
    if (float* s = small_cost(code, bx, by)) {
      *s = c;
    } else {
      measured->emplace_back(static_cast<uint32_t>(code | (bx << 5) | (by << 13)), c);
    }
  }

  // What the band knows of `code` at block (bx, by).
  bool recalled(uint8_t code, uint64_t bx, uint64_t by, float& out) const {
    if (const float* s = small_cost(code, bx, by)) {
      out = *s;
      return out == out;
    }
    const auto found = band->memo.find(static_cast<uint32_t>(code | (bx << 5) | (by << 13)));
    if (found == band->memo.end()) return false;
    out = found->second;
    return true;
  }

  float cost(uint8_t code, uint64_t x, uint64_t y) {
    float& slot = cache[code * 64 + y * 8 + x];
    if (slot == slot) return slot;
    const uint64_t bx = x0 + x, by = y0 + y;
    float known_cost;
    if (recalled(code, bx, by, known_cost)) return slot = known_cost;
    const uint64_t cw = strategy_covered_x(code), ch = strategy_covered_y(code);
    const float qac = static_cast<float>(merged_block_quant(*p->quant_field, bx, by, cw, ch, p->distance)) *
                      p->quant_scale;
    const CflFactors cfl = cfl_factors_at_block(p->settings->cfl_params, *p->cfl, bx, by);
    const float c = block_strategy_cost_with_overhead(*p->settings, *scratch, code, *p->image,
                                                      p->x0 + 8 * bx, p->y0 + 8 * by, qac, p->weight, 4.0f,
                                                      p->distance, cfl)
                        .cost;
    remember(code, bx, by, c);
    return slot = c;
  }

  // The cost of `code` at (x, y) where it is already known (cached or
  // memoised), without measuring it.
  bool known(uint8_t code, uint64_t x, uint64_t y, float& out) {
    float& slot = cache[code * 64 + y * 8 + x];
    if (slot == slot) {
      out = slot;
      return true;
    }
    if (!recalled(code, x0 + x, y0 + y, out)) return false;
    slot = out;
    return true;
  }

  // The cost of `code` at (x, y) where the tiling programme can use it, or
  // +infinity where its luma alone shows that it cannot: the luma's bound
  // is not strictly below `limit`, and the programme admits the shape only
  // below that sum of 8x8 costs. With `exact` the cost is always measured.
  // The luma measured for the bound is not measured again.
  float cost_below(uint8_t code, uint64_t x, uint64_t y, float limit, bool exact) {
    float c;
    if (known(code, x, y, c)) return c;
    const uint64_t bx = x0 + x, by = y0 + y;
    // The luma of a placement depends on the placement alone: a bound an
    // earlier run measured here turns it away as measuring it again would.
    float* kept_bound = small_bound(code, bx, by);
    if (!exact && kept_bound != nullptr && *kept_bound >= limit) return INF;
    const uint64_t cw = strategy_covered_x(code), ch = strategy_covered_y(code);
    const float qac = static_cast<float>(merged_block_quant(*p->quant_field, bx, by, cw, ch, p->distance)) *
                      p->quant_scale;
    const LumaCostPart part = block_strategy_luma_part(*p->settings, *scratch, code, *p->image, p->x0 + 8 * bx,
                                                       p->y0 + 8 * by, qac, 4.0f, p->distance);
    if (!part.valid) return cost(code, x, y);
    if (!exact && part.bound >= limit) {
      if (kept_bound != nullptr) *kept_bound = part.bound;
      return INF;
    }
    const CflFactors cfl = cfl_factors_at_block(p->settings->cfl_params, *p->cfl, bx, by);
    c = block_strategy_cost_after_luma(*p->settings, *scratch, code, *p->image, p->x0 + 8 * bx, p->y0 + 8 * by,
                                       qac, p->weight, 4.0f, p->distance, cfl, part)
            .cost;
    remember(code, bx, by, c);
    cache[code * 64 + y * 8 + x] = c;
    return c;
  }

  bool admitted(uint8_t code, uint64_t x, uint64_t y) const {
    // The four small shapes' extents without a call (8x8, 8x16, 16x8, 16x16).
    const uint64_t cw = code <= 3 ? 1 + (code >> 1) : strategy_covered_x(code);
    const uint64_t ch = code <= 3 ? 1 + (code & 1) : strategy_covered_y(code);
    if (x + cw > w || y + ch > h) return false;
    const uint64_t row = ((uint64_t{1} << cw) - 1) << x;
    for (uint64_t j = y; j < y + ch; ++j) {
      if ((locked >> (j * w)) & row) return false;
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

// The region's transforms (old_layout) and its locked cells: a plain region
// is re-tiled only when it holds exactly whole transforms (false otherwise,
// nothing locked); a shifted one keeps the cells no transform inside covers.
bool region_layout(const AcStrategyMap& map, uint64_t x0, uint64_t y0, uint64_t w, uint64_t h, bool shifted,
                   std::vector<Placement>& old, uint64_t& locked) {
  uint64_t area = 0;
  const bool all_inside = old_layout(map, x0, y0, w, h, old, area);
  if (!shifted) {
    locked = 0;
    return all_inside && area == w * h;
  }
  const uint64_t full = w * h == 64 ? ~uint64_t{0} : (uint64_t{1} << (w * h)) - 1;
  uint64_t covered = 0;
  for (const Placement& pl : old) covered |= cells_of(pl, w);
  locked = full & ~covered;
  return true;
}

void process_region(Region& r, std::vector<std::pair<uint32_t, uint8_t>>& moves) {
  const uint64_t w = r.w, h = r.h;
  if (w * h < 2) return;
  std::vector<Placement> old;
  if (!region_layout(*r.map, r.x0, r.y0, w, h, r.shifted, old, r.locked)) return;
  for (const Placement& pl : old) {
    if (pl.code == 17 || pl.code == 18) return;
  }
  r.cache.fill(std::numeric_limits<float>::quiet_NaN());
  // The programme admits a 16x8, 8x16 or 16x16 only where it is strictly
  // cheaper than the 8x8 blocks it covers (and a 16x16 only below the pairs
  // too). A candidate whose luma bound already reaches the 8x8 sum is never
  // admitted: it enters the programme as +infinity unmeasured, unless a
  // 16x16 that may be admitted compares itself with it.
  std::array<std::array<float, 64>, 4> costs;
  for (auto& a : costs) a.fill(INF);
  std::array<float, 64>& c8 = costs[0];
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      if (r.admitted(0, x, y)) c8[y * w + x] = r.cost(0, x, y);
    }
  }
  std::array<bool, 64> square_open{};
  for (uint64_t y = 0; y + 1 < h; ++y) {
    for (uint64_t x = 0; x + 1 < w; ++x) {
      const uint64_t j = y * w + x;
      if (!r.admitted(3, x, y)) continue;
      const float sum = c8[j] + c8[j + 1] + c8[j + w] + c8[j + w + 1];
      const float c = r.cost_below(3, x, y, sum, false);
      costs[3][j] = c;
      square_open[j] = !(c >= sum);
    }
  }
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      const uint64_t j = y * w + x;
      if (r.admitted(2, x, y)) {
        const bool exact = square_open[j] || (y > 0 && square_open[j - w]);
        costs[1][j] = r.cost_below(2, x, y, c8[j] + c8[j + 1], exact);
      }
      if (r.admitted(1, x, y)) {
        const bool exact = square_open[j] || (x > 0 && square_open[j - 1]);
        costs[2][j] = r.cost_below(1, x, y, c8[j] + c8[j + w], exact);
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
  // Re-tiling the large transforms' cells too wins only below p: where the
  // least shares of the cells already reach p (with room for the rounding of
  // any sum of the programme), the programme need not run.
  if (fixed_mask != 0 &&
      !(profile_tiling_lower_bound(costs, r.locked, w, h) * (1.0 - 0x1p-12) >= static_cast<double>(p))) {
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
  // Only what changed is compared and written. Each layout starts at most
  // one transform at a cell: a placement is in the other layout exactly
  // where that layout starts the same code at its cell.
  constexpr uint8_t NO_START = 0xFF;
  std::array<uint8_t, 64> old_start, next_start;
  old_start.fill(NO_START);
  next_start.fill(NO_START);
  for (const Placement& o : old) old_start[o.y * SIDE + o.x] = o.code;
  for (const Placement& n : next) next_start[n.y * SIDE + n.x] = n.code;
  float new_sum = -0.0f, old_sum = -0.0f;
  std::vector<const Placement*> changed;
  for (const Placement& n : next) {
    if (old_start[n.y * SIDE + n.x] != n.code) {
      new_sum += r.cost(n.code, n.x, n.y);
      changed.push_back(&n);
    }
  }
  for (const Placement& o : old) {
    if (next_start[o.y * SIDE + o.x] != o.code) old_sum += r.cost(o.code, o.x, o.y);
  }
  if (!(new_sum < old_sum)) return;
  for (const Placement* n : changed) {
    r.items->push_back({r.x0 + n->x, r.y0 + n->y, std::numeric_limits<float>::quiet_NaN(), n->code});
  }
}

}  // namespace

double profile_tiling_lower_bound(const std::array<std::array<float, 64>, 4>& c, uint64_t blocked, uint64_t w,
                                  uint64_t h) {
  const uint64_t n = w * h;
  const float* c8 = c[0].data();
  const float* c16x8 = c[1].data();
  const float* c8x16 = c[2].data();
  const float* c16 = c[3].data();
  TROVEX_CHECK(w >= 1 && h >= 1 && w <= SIDE && h <= SIDE, "layout region size");
  constexpr double NONE = -std::numeric_limits<double>::infinity();
  // Each free cell's least share of a shape the programme may place over it.
  std::array<double, 64> share;
  for (uint64_t j = 0; j < n; ++j) share[j] = static_cast<double>(c8[j]);
  bool signed_costs = false;
  const auto lower = [&](uint64_t j, double v) {
    signed_costs = signed_costs || !(v >= 0.0);
    if (v < share[j]) share[j] = v;
  };
  for (uint64_t j = 0; j < n; ++j) {
    const uint64_t x = j % w, y = j / w;
    if (x + 1 < w && c8[j] + c8[j + 1] > c16x8[j]) {
      const double v = 0.5 * static_cast<double>(c16x8[j]);
      lower(j, v);
      lower(j + 1, v);
    }
    if (y + 1 < h && c8x16[j] < c8[j] + c8[j + w]) {
      const double v = 0.5 * static_cast<double>(c8x16[j]);
      lower(j, v);
      lower(j + w, v);
    }
    if (x + 1 < w && y + 1 < h) {
      const float m = nan_min(nan_min(c8[j] + c8[j + 1] + c8[j + w] + c8[j + w + 1], c16x8[j] + c16x8[j + w]),
                              c8x16[j] + c8x16[j + 1]);
      if (c16[j] < m) {
        const double v = 0.25 * static_cast<double>(c16[j]);
        lower(j, v);
        lower(j + 1, v);
        lower(j + w, v);
        lower(j + w + 1, v);
      }
    }
  }
  double sum = 0.0;
  for (uint64_t j = 0; j < n; ++j) {
    if ((blocked >> j) & 1) continue;
    signed_costs = signed_costs || !(static_cast<double>(c8[j]) >= 0.0);
    sum += share[j];
  }
  // The rounding argument needs costs of one sign (none negative or NaN).
  return signed_costs ? NONE : sum;
}

float profile_tiling_dp(const std::array<std::array<float, 64>, 4>& c, uint64_t blocked, uint64_t w, uint64_t h,
                        std::vector<std::pair<uint32_t, uint8_t>>& moves) {
  moves.clear();
  TROVEX_CHECK(w >= 1 && h >= 1 && w <= SIDE && h <= SIDE, "layout region size");
  const uint64_t n = w * h;
  const float* c8 = c[0].data();
  const float* c16x8 = c[1].data();
  const float* c8x16 = c[2].data();
  const float* c16 = c[3].data();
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
  constexpr uint32_t MAX_STATES = 1024;
  TROVEX_CHECK(states <= MAX_STATES, "layout region window");
  // Working arrays, kept per thread between calls. A state's cost is valid
  // in the step whose number its slot's `seen` holds (the number and the
  // cost side by side: one line read per arrival); steps holds, per cell
  // and state, the move that reached it last, written at the state's every
  // arrival in that cell's step: the walk back from the last cell reads only
  // states reached in the steps it passes, and works each previous state out
  // of the state and its move (a move clears the window bits it set).
  // Only the slots need a first value (no step has seen them); the state
  // lists and the moves are read only where this call wrote them, so they
  // are made unset and a thread faults in only the pages its regions reach.
  struct Slot {
    uint32_t seen;
    float cost;
  };
  using UnsetStates = std::vector<uint32_t, UnsetAllocator<uint32_t>>;
  using UnsetMoves = std::vector<uint8_t, UnsetAllocator<uint8_t>>;
  struct Work {
    std::vector<Slot> slots = std::vector<Slot>(MAX_STATES, Slot{0, 0.0f});
    std::vector<Slot> next_slots = std::vector<Slot>(MAX_STATES, Slot{0, 0.0f});
    UnsetStates active = UnsetStates(MAX_STATES), next_active = UnsetStates(MAX_STATES);
    UnsetMoves steps = UnsetMoves(64 * MAX_STATES);
    uint32_t step = 0;
  };
  thread_local Work work;
  if (work.step > 0xFFFFFFFFu - 128) {
    for (Slot& slot : work.slots) slot.seen = 0;
    for (Slot& slot : work.next_slots) slot.seen = 0;
    work.step = 0;
  }
  Slot* current = work.slots.data();
  Slot* next = work.next_slots.data();
  uint32_t* active = work.active.data();
  uint32_t* next_active = work.next_active.data();
  uint8_t* steps = work.steps.data();
  const auto blocked_bit = [&](uint64_t cell) -> uint32_t {
    return cell < n ? static_cast<uint32_t>((blocked >> cell) & 1) : 0u;
  };
  uint32_t start = 0;
  for (uint64_t i = 0; i < window; ++i) start |= blocked_bit(i) << i;
  start &= states - 1;
  uint32_t step = work.step;
  // The start state, valid in the step before the first cell's.
  current[start] = Slot{step, 0.0f};
  size_t active_count = 1;
  active[0] = start;
  for (uint64_t j = 0; j < n; ++j) {
    // States in 64-bit registers: an index needs no widening.
    const uint64_t nb = uint64_t{blocked_bit(j + window)} << (w + 1);
    uint8_t* back = steps + j * MAX_STATES;
    size_t next_count = 0;
    ++step;
    // The first arrival at a state sets it; a later one replaces it only
    // when strictly cheaper. Inlined at every move (left out of line, each
    // arrival would reload the counters through the closure).
    const auto reach = [&](uint64_t s2, float v, uint8_t move) __attribute__((always_inline)) {
      Slot& slot = next[s2];
      if (slot.seen != step) {
        slot.seen = step;
        slot.cost = v;
        next_active[next_count++] = static_cast<uint32_t>(s2);
        back[s2] = move;
        return;
      }
      if (v < slot.cost) {
        slot.cost = v;
        back[s2] = move;
      }
    };
    const float v8 = c8[j], v16x8 = c16x8[j], v8x16 = c8x16[j], v16 = c16[j];
    // The states in order, each with its moves in order; the shapes the cell
    // does not admit are left out of the loop.
    const auto advance = [&](auto p16x8, auto p8x16, auto p16) {
      for (size_t k = 0; k < active_count; ++k) {
        const uint64_t s = active[k];
        const float b = current[s].cost;
        const uint64_t shifted = (s >> 1) | nb;
        if (s & 1) {
          reach(shifted, b, 0);
          continue;
        }
        reach(shifted, b + v8, 1);
        if constexpr (p16x8) {
          if (!((s >> 1) & 1)) reach(shifted | 1, b + v16x8, 2);
        }
        if constexpr (p8x16 || p16) {
          if (!((s >> w) & 1)) {
            if constexpr (p8x16) reach(((s | (uint64_t{1} << w)) >> 1) | nb, b + v8x16, 3);
            if constexpr (p16) {
              if (!((s >> 1) & 1) && !((s >> (w + 1)) & 1)) reach(((s | (uint64_t{3} << w)) >> 1) | nb | 1, b + v16, 4);
            }
          }
        }
      }
    };
    using Yes = std::true_type;
    using No = std::false_type;
    switch (static_cast<uint32_t>(a16x8[j]) | static_cast<uint32_t>(a8x16[j]) << 1 |
            static_cast<uint32_t>(a16[j]) << 2) {
      case 0: advance(No{}, No{}, No{}); break;
      case 1: advance(Yes{}, No{}, No{}); break;
      case 2: advance(No{}, Yes{}, No{}); break;
      case 3: advance(Yes{}, Yes{}, No{}); break;
      case 4: advance(No{}, No{}, Yes{}); break;
      case 5: advance(Yes{}, No{}, Yes{}); break;
      case 6: advance(No{}, Yes{}, Yes{}); break;
      default: advance(Yes{}, Yes{}, Yes{}); break;
    }
    std::swap(current, next);
    std::swap(active, next_active);
    active_count = next_count;
  }
  work.step = step;
  const float result = current[0].seen == step ? current[0].cost : INF;
  if (!std::isfinite(result)) return INF;
  // The window bits each move sets in the state it reaches (beside the
  // cells the shift brings in): cleared, the state shifted back is the one
  // the move left, whose first cell is covered only when nothing was placed.
  const uint32_t set_bits[5] = {0u, 0u, 1u, 1u << (w - 1), (3u << (w - 1)) | 1u};
  uint32_t s = 0;
  for (uint64_t j = n; j-- > 0;) {
    const uint32_t move = steps[j * MAX_STATES + s];
    if (move != 0) moves.emplace_back(static_cast<uint32_t>(j), static_cast<uint8_t>(move));
    s = (((s & ~set_bits[move]) << 1) | (move == 0 ? 1u : 0u)) & (states - 1);
  }
  TROVEX_CHECK(s == start, "the optimum's path leads back to the start state");
  return result;
}

std::vector<std::pair<uint64_t, uint64_t>> layout_shifts(bool shifted, bool all_three) {
  if (!shifted) return {};
  if (!all_three) return {{4, 4}};
  return {{4, 4}, {4, 0}, {0, 4}};
}

void layout_dp_band(const LeafFirstParams& params, const AcStrategyMap& map, uint64_t first, uint64_t end,
                    uint64_t dx, uint64_t dy, bool shifted, LayoutBand& band, const BandJobs& jobs) {
  band.items.clear();
  if (!shifted) {
    band.memo.clear();
    for (const auto& [key, c] : band.large_costs) band.memo[key] = c;
    // Regions start in the band's rows and reach at most 7 rows below.
    band.small_first = first;
    band.small_rows = std::min(map.ysize, std::max(first, end) + SIDE) - first;
    band.small_costs.assign(4 * band.small_rows * map.xsize, std::numeric_limits<float>::quiet_NaN());
    band.small_bounds.assign(4 * band.small_rows * map.xsize, std::numeric_limits<float>::quiet_NaN());
    const uint64_t seeded = std::min(band.block_costs.size(), band.small_rows * map.xsize);
    std::copy_n(band.block_costs.begin(), seeded, band.small_costs.begin());
    // A known 16x16 enters the programme as it would measured: where its
    // luma alone would turn it away, its cost is no lower than the four
    // blocks' sum, which admits it no more than +infinity does.
    const uint64_t squares = std::min(band.square_costs.size(), band.small_rows * map.xsize);
    std::copy_n(band.square_costs.begin(), squares, band.small_costs.begin() + 3 * band.small_rows * map.xsize);
  }
  // The regions of the pass do not overlap, and each one measures and
  // records only placements whose first block it holds: they are worked
  // out as pieces of their own, then taken in raster order.
  struct Piece {
    uint64_t x, y;
    std::vector<ApplyItem> items;
    std::vector<std::pair<uint32_t, float>> measured;
  };
  std::vector<Piece> pieces;
  const uint64_t from = first > dy ? first - dy : 0;
  for (uint64_t y = dy + SIDE * ((from + SIDE - 1) / SIDE); y < std::min(end, map.ysize); y += SIDE) {
    for (uint64_t x = dx; x < map.xsize; x += SIDE) pieces.push_back({x, y, {}, {}});
  }
  run_band_pieces(jobs, band.scratch, pieces.size(), [&](size_t i, BandJobBuffers& buffers) {
    Piece& piece = pieces[i];
    Region r;
    r.p = &params;
    r.map = &map;
    r.shifted = shifted;
    r.band = &band;
    r.scratch = &buffers.scratch;
    r.items = &piece.items;
    r.measured = &piece.measured;
    r.x0 = piece.x;
    r.y0 = piece.y;
    r.w = std::min(SIDE, map.xsize - piece.x);
    r.h = std::min(SIDE, map.ysize - piece.y);
    std::vector<std::pair<uint32_t, uint8_t>> moves;
    process_region(r, moves);
  });
  for (const Piece& piece : pieces) {
    band.items.insert(band.items.end(), piece.items.begin(), piece.items.end());
    for (const auto& [key, c] : piece.measured) band.memo[key] = c;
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
                  LayoutBand& band, InflatedCostScratch& cost_scratch, const std::vector<BlockRect>& decided) {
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
    if (std::any_of(decided.begin(), decided.end(), [&](const BlockRect& r) {
          return e.x < r.x + r.w && r.x < e.x + cw && e.y < r.y + r.h && r.y < e.y + ch;
        })) {
      continue;
    }
    const float q = static_cast<float>(merged_block_quant(*p.quant_field, e.x, e.y, cw, ch, d));
    const ElongatedBias bias = elongated_block_bias(*p.image, e.code, p.x0 + 8 * e.x, p.y0 + 8 * e.y, d);
    const CandidateCost n = reconstruction_candidate_cost(
        *p.settings, band.scratch, cost_scratch, e.code, *p.image, p.x0 + 8 * e.x, p.y0 + 8 * e.y,
        q * p.quant_scale, p.weight, d, cfl_factors_at_block(p.settings->cfl_params, *p.cfl, e.x, e.y),
        UPGRADE_EXTRA_BITS, bias.gradient, bias.masked);
    // What covers the rectangle now, each transform with its own byte and
    // measured with the candidate's gradient weights.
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
                                                  UPGRADE_EXTRA_BITS, bias.gradient, bias.masked)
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

namespace trovex {

namespace {

constexpr double DINF = std::numeric_limits<double>::infinity();
constexpr uint64_t LP_PIVOT_LIMIT = 512;

size_t guillotine_at(uint64_t x, uint64_t y, uint64_t w, uint64_t h) { return y * 648 + x * 81 + h * 9 + w; }

// The double next below a finite s, as std::nextafter(s, -infinity) gives
// it, without the library call: the bits one step toward zero above zero,
// one step away from it below (from either zero, the least negative value).
inline double step_down(double s) {
  if (s == 0.0) return -std::numeric_limits<double>::denorm_min();
  const uint64_t bits = std::bit_cast<uint64_t>(s);
  return std::bit_cast<double>(s > 0.0 ? bits - 1 : bits + 1);
}

// add_rounded_down, inlined into the bounds' loops.
inline __attribute__((always_inline)) double sum_down(double a, double b) {
  const double s = a + b;
  if (!std::isfinite(s)) return s;
  const double bp = s - a;
  const double e = (a - (s - bp)) + (b - bp);
  return e < 0.0 ? step_down(s) : s;
}

}  // namespace

double add_rounded_down(double a, double b) { return sum_down(a, b); }

double add_rounded_up(double a, double b) { return -sum_down(-a, -b); }

void FrontierBounds::build(const std::vector<CandidateRect>& c, uint64_t w, uint64_t h) {
  TROVEX_CHECK(w >= 1 && w <= SIDE && h >= 1 && h <= SIDE, "frontier bounds region size");
  w_ = w;
  h_ = h;
  const uint64_t n = w * h;
  cell_min.fill(DINF);
  for (const CandidateRect& r : c) {
    if (!std::isfinite(r.cost) || r.w != 1 || r.h != 1) continue;
    double& m = cell_min[r.y * w + r.x];
    if (r.cost < m) m = r.cost;
  }
  // Dominance: a candidate no cheaper than the cheapest cells of its area
  // can always be replaced by them; the others are the programme's columns.
  dominated.assign(c.size(), 0);
  std::vector<std::pair<size_t, double>> columns;
  for (size_t i = 0; i < c.size(); ++i) {
    const CandidateRect& r = c[i];
    if (!std::isfinite(r.cost) || r.w * r.h <= 1) continue;
    double up = 0.0, plain = 0.0;
    for (uint64_t y = r.y; y < r.y + r.h; ++y) {
      for (uint64_t x = r.x; x < r.x + r.w; ++x) {
        up = add_rounded_up(up, cell_min[y * w + x]);
        plain += cell_min[y * w + x];
      }
    }
    if (up <= r.cost) {
      dominated[i] = 1;
    } else {
      columns.emplace_back(i, plain - r.cost);
    }
  }
  // The packing programme: maximise the gain of the columns taken, each cell
  // used at most once; its duals lower every cell's cost.
  //
  // The simplex keeps a column for every variable that is not basic (the
  // non-dominated candidates at first, the cells' slacks basic) and one to
  // spare, beside the right-hand side: a basic variable's column is the
  // unit column of its row, whose zeros a step leaves as they are (its
  // factor times the pivot row's zero) while the factor is finite. A step
  // moves the leaving variable's unit column into the spare one before the
  // pivot row is divided, and the entering column, a unit one after the
  // step, becomes the next spare: every value the steps compute is the one
  // a tableau of every variable would hold (zeros up to their sign, which
  // no comparison and no bound sees). Where an entering column holds a
  // value that is not finite (a factor's products with those zeros are
  // NaN), the programme runs again with every variable's column.
  const size_t k = columns.size();
  constexpr size_t NO_VARIABLE = ~size_t{0};
  std::vector<size_t>& basis = basis_;
  std::vector<size_t>& slot_var = slot_var_;
  const LpEliminateKernel eliminate = kernels().lp_eliminate;
  std::array<double, 64> duals{};
  const auto run = [&](bool condensed) {
    const size_t nc = condensed ? k + 2 : k + n + 1;
    // Rows of whole 32-byte steps from a 32-byte boundary: the elimination
    // then never loads or stores across a cache line (the padding columns
    // are stepped with the rest and never read).
    const size_t stride = (nc + 3) & ~size_t{3};
    tableau_.assign((n + 1) * stride + 3, 0.0);
    const size_t lead = (4 - (reinterpret_cast<uintptr_t>(tableau_.data()) / sizeof(double)) % 4) % 4;
    double* const t = tableau_.data() + lead;
    basis.assign(n, 0);
    slot_var.resize(nc - 1);
    for (size_t col = 0; col + 1 < nc; ++col) slot_var[col] = col;
    size_t spare = k;
    if (condensed) slot_var[spare] = NO_VARIABLE;
    for (size_t j = 0; j < k; ++j) {
      const CandidateRect& r = c[columns[j].first];
      for (uint64_t y = r.y; y < r.y + r.h; ++y) {
        for (uint64_t x = r.x; x < r.x + r.w; ++x) t[(y * w + x) * stride + j] = 1.0;
      }
      t[n * stride + j] = -columns[j].second;
    }
    for (size_t i = 0; i < n; ++i) {
      if (!condensed) t[i * stride + k + i] = 1.0;
      t[i * stride + nc - 1] = 1.0;
      basis[i] = k + i;
    }
    for (uint64_t pivots = 0; pivots < LP_PIVOT_LIMIT; ++pivots) {
      // The entering variable: the first of the least reduced costs below
      // -1e-10. The least value comes out of four running minima (no chain
      // of dependent steps through the row), its variable out of a second
      // look (the spare column's zero never enters).
      const double* objective = &t[n * stride];
      constexpr double ENTER_BELOW = -1e-10;
      double m0 = ENTER_BELOW, m1 = ENTER_BELOW, m2 = ENTER_BELOW, m3 = ENTER_BELOW;
      size_t col = 0;
      for (; col + 4 < nc; col += 4) {
        m0 = objective[col] < m0 ? objective[col] : m0;
        m1 = objective[col + 1] < m1 ? objective[col + 1] : m1;
        m2 = objective[col + 2] < m2 ? objective[col + 2] : m2;
        m3 = objective[col + 3] < m3 ? objective[col + 3] : m3;
      }
      for (; col + 1 < nc; ++col) m0 = objective[col] < m0 ? objective[col] : m0;
      m0 = m1 < m0 ? m1 : m0;
      m2 = m3 < m2 ? m3 : m2;
      const double lowest = m2 < m0 ? m2 : m0;
      if (!(lowest < ENTER_BELOW)) break;
      size_t enter = 0;
      while (objective[enter] != lowest) ++enter;
      if (condensed) {
        for (size_t other = enter + 1; other + 1 < nc; ++other) {
          if (objective[other] == lowest && slot_var[other] < slot_var[enter]) enter = other;
        }
      }
      size_t leave = n;
      double best = 0.0;
      bool finite = std::isfinite(objective[enter]);
      for (size_t row = 0; row < n; ++row) {
        const double e = t[row * stride + enter];
        finite = finite && std::isfinite(e);
        if (!(e > 1e-12)) continue;
        const double ratio = t[row * stride + nc - 1] / e;
        if (leave == n || ratio < best - 1e-12 || (std::fabs(ratio - best) <= 1e-12 && basis[row] < basis[leave])) {
          leave = row;
          best = ratio;
        }
      }
      if (leave == n) break;
      if (condensed && !finite) return false;
      double* prow = &t[leave * stride];
      const double pe = prow[enter];
      if (condensed) prow[spare] = 1.0;
      // x / 1 is x to the bit.
      if (pe != 1.0) {
        for (size_t col = 0; col < nc; ++col) prow[col] /= pe;
      }
      prow[enter] = 1.0;
      eliminate(t, n + 1, stride, leave, enter);
      if (condensed) {
        // The other rows' entries are zero (cleared, or skipped as zero).
        prow[enter] = 0.0;
        slot_var[spare] = basis[leave];
        basis[leave] = slot_var[enter];
        slot_var[enter] = NO_VARIABLE;
        spare = enter;
      } else {
        basis[leave] = enter;
      }
    }
    // The slacks' reduced costs: zero where basic.
    duals.fill(0.0);
    for (size_t col = 0; col + 1 < nc; ++col) {
      if (slot_var[col] != NO_VARIABLE && slot_var[col] >= k) duals[slot_var[col] - k] = t[n * stride + col];
    }
    return true;
  };
  if (!run(true)) run(false);
  lb.fill(DINF);
  lp_valid = true;
  for (size_t i = 0; i < n; ++i) {
    lb[i] = cell_min[i] - std::max(duals[i], 0.0);
    if (!std::isfinite(lb[i])) lp_valid = false;
  }
  if (lp_valid) {
    // The pivot limit may stop short of the optimum: lower the top-left cell
    // of any candidate still cheaper than its cells' bounds.
    for (const CandidateRect& r : c) {
      if (!std::isfinite(r.cost)) continue;
      double sum = 0.0;
      for (uint64_t y = r.y; y < r.y + r.h; ++y) {
        for (uint64_t x = r.x; x < r.x + r.w; ++x) sum = add_rounded_up(sum, lb[y * w + x]);
      }
      if (r.cost < sum) {
        double& top = lb[r.y * w + r.x];
        top = add_rounded_down(top, add_rounded_down(r.cost, -sum));
      }
    }
    for (uint64_t col = 0; col < w; ++col) {
      lp_col_[col][h] = 0.0;
      for (uint64_t y = h; y-- > 0;) lp_col_[col][y] = add_rounded_down(lb[y * w + col], lp_col_[col][y + 1]);
    }
  }
  // The share bounds: every candidate spread evenly over its columns (rows).
  std::array<std::array<std::array<double, 9>, 8>, 8> unit_col, unit_row;
  for (auto& a : unit_col) {
    for (auto& b : a) b.fill(DINF);
  }
  unit_row = unit_col;
  for (const CandidateRect& r : c) {
    if (!std::isfinite(r.cost)) continue;
    for (uint64_t x = r.x; x < r.x + r.w; ++x) {
      double& v = unit_col[x][r.y][r.h];
      v = std::min(v, r.cost / static_cast<double>(r.w));
    }
    for (uint64_t y = r.y; y < r.y + r.h; ++y) {
      double& v = unit_row[y][r.x][r.w];
      v = std::min(v, r.cost / static_cast<double>(r.h));
    }
  }
  for (uint64_t x = 0; x < w; ++x) {
    col_share_[x][h] = 0.0;
    for (uint64_t y = h; y-- > 0;) {
      double best = DINF;
      for (uint64_t len = 1; len <= h - y; ++len) best = std::min(best, add_rounded_down(unit_col[x][y][len], col_share_[x][y + len]));
      col_share_[x][y] = best;
    }
  }
  row_run_.fill(DINF);
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t l = 0; l <= w; ++l) row_run_[y * 81 + l * 9 + l] = 0.0;
    for (uint64_t l = 1; l <= w; ++l) {
      for (uint64_t j = l; j-- > 0;) {
        double best = DINF;
        for (uint64_t len = 1; len <= l - j; ++len) {
          best = std::min(best, add_rounded_down(unit_row[y][j][len], row_run_[y * 81 + (j + len) * 9 + l]));
        }
        row_run_[y * 81 + j * 9 + l] = best;
      }
    }
  }
}

double FrontierBounds::state_bound(const std::array<uint8_t, 8>& heights) const {
  double col = 0.0, rows = 0.0, lp = -DINF;
  // The columns at each height, a bit per column (heights reach at most h).
  std::array<uint32_t, 9> at_height{};
  for (uint64_t c = 0; c < w_; ++c) {
    col = sum_down(col, col_share_[c][heights[c]]);
    at_height[heights[c]] |= uint32_t{1} << c;
  }
  // Row r's uncovered runs are the runs of columns no higher than r, summed
  // row by row and left to right within a row (rows below every column's
  // height have none).
  uint32_t open = 0;
  for (uint64_t r = 0; r < h_; ++r) {
    open |= at_height[r];
    for (uint32_t m = open; m != 0;) {
      const uint32_t j = static_cast<uint32_t>(__builtin_ctz(m));
      const uint32_t end = j + static_cast<uint32_t>(__builtin_ctz(~(m >> j)));
      rows = sum_down(rows, row_run_[r * 81 + j * 9 + end]);
      m &= ~((uint32_t{1} << end) - 1);
    }
  }
  if (lp_valid) {
    lp = 0.0;
    for (uint64_t c = 0; c < w_; ++c) lp = sum_down(lp, lp_col_[c][heights[c]]);
  }
  double best = -DINF;
  for (const double v : {col, rows, lp}) {
    if (v > best) best = v;
  }
  return best;
}

void guillotine_partition_table(const std::vector<CandidateRect>& c, uint64_t w, uint64_t h, GuillotineTable& table,
                                uint64_t max_w, uint64_t max_h, size_t known, uint64_t known_w, uint64_t known_h) {
  // Only the sub-rectangles of the region are reset and read. An entry
  // depends only on the entries of the narrower or lower rectangles it is
  // cut into, so those up to max_w x max_h come out the same alone.
  max_w = std::min(max_w, w);
  max_h = std::min(max_h, h);
  known = std::min(known, c.size());
  known_w = std::min(known_w, max_w);
  known_h = std::min(known_h, max_h);
  if (known == 0) known_w = known_h = 0;
  table.resize(5184);
  // The kept entries that a later candidate reaches, a bit per top-left cell
  // (y * 8 + x) for each size (h * 9 + w): an entry reaches the candidates
  // lying in its rectangle, and a candidate lying in it but other than it
  // lies wholly on one side of one of its cuts, so an entry is reached where
  // it is a later candidate's rectangle or where one of its cuts' parts is
  // reached. The others hold what they would come out as made again.
  std::array<uint64_t, 81> reached{};
  for (size_t i = known; i < c.size(); ++i) {
    const CandidateRect& r = c[i];
    if (!std::isfinite(r.cost) || r.w > known_w || r.h > known_h) continue;
    reached[r.h * 9 + r.w] |= uint64_t{1} << (r.y * 8 + r.x);
  }
  for (uint64_t hh = 1; hh <= known_h; ++hh) {
    for (uint64_t ww = 1; ww <= known_w; ++ww) {
      uint64_t m = reached[hh * 9 + ww];
      for (uint64_t cut = 1; cut < ww; ++cut) m |= reached[hh * 9 + cut] | (reached[hh * 9 + ww - cut] >> cut);
      for (uint64_t cut = 1; cut < hh; ++cut) m |= reached[cut * 9 + ww] | (reached[(hh - cut) * 9 + ww] >> (8 * cut));
      reached[hh * 9 + ww] = m;
    }
  }
  const auto made = [&](uint64_t x, uint64_t y, uint64_t ww, uint64_t hh) {
    return ww > known_w || hh > known_h || ((reached[hh * 9 + ww] >> (y * 8 + x)) & 1) != 0;
  };
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      for (uint64_t hh = 1; hh <= std::min(max_h, h - y); ++hh) {
        for (uint64_t ww = 1; ww <= std::min(max_w, w - x); ++ww) {
          if (made(x, y, ww, hh)) table[guillotine_at(x, y, ww, hh)] = GuillotineEntry{};
        }
      }
    }
  }
  for (size_t i = 0; i < c.size(); ++i) {
    const CandidateRect& r = c[i];
    if (!std::isfinite(r.cost) || r.w > max_w || r.h > max_h || !made(r.x, r.y, r.w, r.h)) continue;
    GuillotineEntry& e = table[guillotine_at(r.x, r.y, r.w, r.h)];
    if (r.cost < e.cost) e = {1, static_cast<uint32_t>(i), r.cost};
  }
  for (uint64_t hh = 1; hh <= max_h; ++hh) {
    for (uint64_t ww = 1; ww <= max_w; ++ww) {
      const bool all = ww > known_w || hh > known_h;
      const uint64_t mask = all ? ~uint64_t{0} : reached[hh * 9 + ww];
      if (mask == 0) continue;
      for (uint64_t y = 0; y + hh <= h; ++y) {
        for (uint64_t x = 0; x + ww <= w; ++x) {
          if (((mask >> (y * 8 + x)) & 1) == 0) continue;
          // The cuts read only smaller rectangles: the entry is kept in
          // registers and written once.
          GuillotineEntry& slot = table[guillotine_at(x, y, ww, hh)];
          GuillotineEntry e = slot;
          const GuillotineEntry* const at = &table[guillotine_at(x, y, 0, 0)];
          for (uint64_t cut = 1; cut < ww; ++cut) {
            const double v = at[hh * 9 + cut].cost + at[cut * 81 + hh * 9 + ww - cut].cost;
            if (v < e.cost) e = {2, static_cast<uint32_t>(cut), v};
          }
          for (uint64_t cut = 1; cut < hh; ++cut) {
            const double v = at[cut * 9 + ww].cost + at[cut * 648 + (hh - cut) * 9 + ww].cost;
            if (v < e.cost) e = {3, static_cast<uint32_t>(cut), v};
          }
          slot = e;
        }
      }
    }
  }
}

namespace {

void collect_guillotine_plan(uint64_t x, uint64_t y, uint64_t w, uint64_t h, const GuillotineTable& table,
                             std::vector<uint64_t>& out) {
  for (;;) {
    const GuillotineEntry& e = table[guillotine_at(x, y, w, h)];
    TROVEX_CHECK(e.kind != 0, "infeasible rectangle in a finite fallback");
    if (e.kind == 1) {
      out.push_back(e.value);
      return;
    }
    if (e.kind == 2) {
      collect_guillotine_plan(x, y, e.value, h, table, out);
      x += e.value;
      w -= e.value;
    } else {
      collect_guillotine_plan(x, y, w, e.value, table, out);
      y += e.value;
      h -= e.value;
    }
  }
}

using Skyline = std::array<uint8_t, 8>;

uint32_t skyline_key(const Skyline& s) {
  uint32_t k = 0;
  for (uint32_t i = 0; i < 8; ++i) k |= uint32_t{s[i]} << (4 * i);
  return k;
}

class FrontierSearch {
 public:
  using Outcome = FrontierWork::Outcome;
  FrontierSearch(const std::vector<CandidateRect>& c, uint64_t w, uint64_t h, FrontierWork& work)
      : c_(c), w_(w), h_(h), work_(work) {}

  uint64_t lowest(const Skyline& s) const {
    uint64_t at = 0;
    for (uint64_t i = 1; i < w_; ++i) {
      if (s[i] < s[at]) at = i;
    }
    return at;
  }

  // The guillotine partitions of the columns' uncovered runs, left to right.
  template <typename F>
  void for_each_run(const Skyline& s, F&& f) const {
    uint64_t c = 0;
    while (c < w_) {
      const uint8_t g = s[c];
      const uint64_t j = c;
      while (c < w_ && s[c] == g) ++c;
      if (g < h_) f(j, g, c - j);
    }
  }

  Outcome search(const Skyline& s, double budget) {
    const uint32_t key = skyline_key(s);
    if (const Outcome* hit = work_.memo.find(key); hit != nullptr) {
      if (hit->kind == 1 || hit->kind == 4) return *hit;
      if (hit->bound >= budget) return FAILED;
    }
    const uint64_t col = lowest(s);
    const uint8_t g = s[col];
    if (g >= h_) return {0, 0.0, 0, 0.0};
    double best = 0.0;
    for_each_run(s, [&](uint64_t j, uint8_t y, uint64_t len) { best += work_.table[guillotine_at(j, y, len, h_ - y)].cost; });
    int64_t kind = 4;
    uint64_t chosen = 0;
    const std::vector<uint32_t>& list = work_.lists[g * 8 + col];
    if (work_.nodes != 0 && work_.listed[g * 8 + col] != 0) {
      --work_.nodes;
      for (const uint32_t num : list) {
        const CandidateRect& r = c_[num];
        const double limit = budget != budget ? best : std::min(best, budget);
        bool flat = true;
        for (uint64_t x = r.x; x < r.x + r.w; ++x) flat = flat && s[x] == g;
        if (!flat) continue;
        Skyline next = s;
        for (uint64_t x = r.x; x < r.x + r.w; ++x) next[x] = static_cast<uint8_t>(g + r.h);
        const uint32_t next_key = skyline_key(next);
        double rest;
        const Outcome* known = work_.memo.find(next_key);
        if (known != nullptr) {
          rest = known->kind == -1 ? known->bound : known->cost;
        } else {
          rest = work_.bounds.state_bound(next);
          work_.memo[next_key] = {-1, rest, 0, 0.0};
        }
        if (!(add_rounded_down(r.cost, rest) < limit)) continue;
        const Outcome sub = search(next, add_rounded_up(limit, -r.cost));
        if (sub.kind >= 0 && best > r.cost + sub.cost) {
          best = r.cost + sub.cost;
          kind = 1;
          chosen = num;
        }
      }
    }
    if (std::isfinite(best) && best <= budget) {
      const Outcome o{kind, 0.0, chosen, best};
      work_.memo[key] = o;
      return o;
    }
    work_.memo[key] = {-1, budget, 0, 0.0};
    return FAILED;
  }

  void reconstruct(std::vector<uint64_t>& out) const {
    Skyline s{};
    for (;;) {
      const uint64_t col = lowest(s);
      if (s[col] >= h_) return;
      const Outcome* hit = work_.memo.find(skyline_key(s));
      TROVEX_CHECK(hit != nullptr, "a winning state is in the frontier memo");
      const Outcome& o = *hit;
      TROVEX_CHECK(o.kind != -1, "a winning backpointer must have an exact suffix");
      TROVEX_CHECK(o.kind == 1 || o.kind == 4, "invalid frontier backpointer");
      if (o.kind == 4) {
        for_each_run(s, [&](uint64_t j, uint8_t y, uint64_t len) {
          collect_guillotine_plan(j, y, len, h_ - y, work_.table, out);
        });
        return;
      }
      const CandidateRect& r = c_[o.candidate];
      out.push_back(o.candidate);
      for (uint64_t x = r.x; x < r.x + r.w; ++x) s[x] = static_cast<uint8_t>(r.y + r.h);
    }
  }

 private:
  static constexpr Outcome FAILED{-1, 0.0, 0, 0.0};
  const std::vector<CandidateRect>& c_;
  uint64_t w_, h_;
  FrontierWork& work_;
};

// The search itself (frontier_region_plan without its memo).
FrontierPlan search_region_plan(const std::vector<CandidateRect>& c, uint64_t w, uint64_t h, FrontierWork& work,
                                const FrontierKnownTable& known) {
  work.bounds.build(c, w, h);
  for (auto& l : work.lists) l.clear();
  work.listed.fill(0);
  for (size_t i = 0; i < c.size(); ++i) {
    if (work.bounds.dominated[i]) continue;
    // A refused candidate is passed over at every node that meets it: only
    // the cell's having one is kept.
    work.listed[c[i].y * 8 + c[i].x] = 1;
    if (std::isfinite(c[i].cost)) work.lists[c[i].y * 8 + c[i].x].push_back(static_cast<uint32_t>(i));
  }
  guillotine_partition_table(c, w, h, work.table, SIDE, SIDE, known.candidates, known.w, known.h);
  work.nodes = work.node_budget;
  work.memo.clear();
  FrontierSearch search(c, w, h, work);
  const FrontierWork::Outcome root = search.search(Skyline{}, DINF);
  FrontierPlan plan;
  if (root.kind < 0 || !std::isfinite(root.cost)) return plan;
  plan.cost = root.cost;
  search.reconstruct(plan.chosen);
  return plan;
}

// The most key words the plan memo of one work record holds.
constexpr size_t PLAN_MEMO_WORDS = size_t{1} << 16;

}  // namespace

FrontierPlan frontier_region_plan(const std::vector<CandidateRect>& c, uint64_t w, uint64_t h, FrontierWork& work,
                                  const FrontierKnownTable& known) {
  TROVEX_CHECK(w >= 1 && w <= SIDE && h >= 1 && h <= SIDE, "frontier region size");
  for (const CandidateRect& r : c) {
    TROVEX_CHECK(r.w >= 1 && r.h >= 1 && r.x + r.w <= w && r.y + r.h <= h, "frontier candidate inside its region");
  }
  std::vector<uint64_t>& key = work.plan_key;
  key.assign({w | h << 8, work.node_budget});
  for (const CandidateRect& r : c) {
    key.push_back(r.w | r.h << 8 | uint64_t{r.x} << 16 | uint64_t{r.y} << 24);
    key.push_back(std::bit_cast<uint64_t>(r.cost));
  }
  uint64_t hash = 0;
  for (const uint64_t v : key) hash = (hash ^ v) * 0x9E3779B97F4A7C15u + (hash >> 29);
  const auto [hit, hit_end] = work.plan_index.equal_range(hash);
  for (auto it = hit; it != hit_end; ++it) {
    const FrontierWork::PlanRecord& record = work.plan_records[it->second];
    if (record.key == key) return record.plan;
  }
  const FrontierPlan plan = search_region_plan(c, w, h, work, known);
  if (work.plan_words + key.size() > PLAN_MEMO_WORDS) {
    work.plan_index.clear();
    work.plan_records.clear();
    work.plan_words = 0;
  }
  work.plan_index.emplace(hash, work.plan_records.size());
  work.plan_records.push_back({key, plan});
  work.plan_words += key.size();
  return plan;
}


void set_known_bits(FrontierBand& band, std::vector<PricedBitsRecord> records) {
  std::stable_sort(records.begin(), records.end(),
                   [](const PricedBitsRecord& a, const PricedBitsRecord& b) { return a.key < b.key; });
  band.known_bits = std::move(records);
}

const float* known_priced_bits(const FrontierBand& band, uint32_t key, float qac, float fx, float fb) {
  const auto same = [](float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); };
  auto it = std::lower_bound(band.known_bits.begin(), band.known_bits.end(), key,
                             [](const PricedBitsRecord& r, uint32_t k) { return r.key < k; });
  for (; it != band.known_bits.end() && it->key == key; ++it) {
    if (same(it->qac, qac) && same(it->fx, fx) && same(it->fb, fb)) return &it->bits;
  }
  return nullptr;
}

namespace {

struct FrontierRegion {
  const LeafFirstParams* p;
  const AcStrategyMap* map;
  uint64_t x0, y0, w, h;
  bool shifted;
  uint64_t locked = 0;
  std::array<std::pair<float, float>, 24 * 64> cache;  // (cost, cost without signalling); NaN: not yet
  // The band's memo and limits: those of earlier passes, and the region's
  // own placements' as it measures them (only it asks for them in this
  // pass).
  FrontierBand* band;
  // Where the region's piece of the pass prices and searches, and its items.
  StrategyScratch* scratch = nullptr;
  InflatedCostScratch* cost_scratch = nullptr;
  FrontierWork* work = nullptr;
  std::vector<CandidateRect>* candidates = nullptr;
  std::vector<ApplyItem>* items = nullptr;

  // The cost of `code` at region offset (x, y); a placement the evaluator
  // proves to cost more than `cutoff` counts +infinity and is not memoised.
  std::pair<float, float> cost(uint8_t code, uint64_t x, uint64_t y, float cutoff) {
    std::pair<float, float>& slot = cache[code * 64 + y * 8 + x];
    if (slot.first == slot.first) return slot;
    const uint64_t bx = x0 + x, by = y0 + y;
    const uint32_t key = static_cast<uint32_t>(code | (bx << 5) | (by << 13));
    const size_t at = band->memo_slot(code, bx, by);
    TROVEX_CHECK(by >= band->memo_first && at < band->memo.size(), "a placement inside the band's memo rows");
    std::pair<float, float>& known = band->memo[at];
    if (known.first == known.first) return slot = known;
    // The evaluator turns a placement away once its luma part passes the
    // cutoff, and that part does not depend on the cutoff: a placement that
    // came out +infinity under a finite cutoff does so under any lower one.
    const bool bounded = code != 17 && code != 18 && cutoff < INF;
    // The largest cutoff exceeded so far.
    float& exceeded = band->exceeded[at];
    const float* limit = exceeded == exceeded ? &exceeded : nullptr;
    if (bounded && limit != nullptr && cutoff <= *limit) return slot = {INF, INF};
    const float d = p->distance;
    const uint64_t cw = strategy_covered_x(code), ch = strategy_covered_y(code);
    const ElongatedBias bias = elongated_block_bias(*p->image, code, p->x0 + 8 * bx, p->y0 + 8 * by, d);
    const float q = static_cast<float>(merged_block_quant(*p->quant_field, bx, by, cw, ch, d));
    const float qac = q * p->quant_scale;
    const CflFactors cfl = cfl_factors_at_block(p->settings->cfl_params, *p->cfl, bx, by);
    const CandidateCost c = reconstruction_candidate_cost(
        *p->settings, *scratch, *cost_scratch, code, *p->image, p->x0 + 8 * bx, p->y0 + 8 * by, qac, p->weight, d,
        cfl, RECON_EXTRA_BITS, bias.gradient, bias.masked, cutoff, nullptr,
        known_priced_bits(*band, key, qac, cfl.fx, cfl.fb), p->source_windows);
    const float lambda = reconstruction_lambda(d);
    float total = c.cost;
    if (code == 17 || code == 18) {
      total += scratch->prices != nullptr ? lambda * std::min(0.1f * c.bits, 24.0f)
                                               : 24.0f * std::max(lambda, STRATEGY_RATE_LAMBDA);
    }
    const std::pair<float, float> v = {total, c.cost - lambda * RECON_EXTRA_BITS};
    if (std::isfinite(v.first)) known = v;
    if (bounded && c.cost == INF) exceeded = limit != nullptr ? std::max(*limit, cutoff) : cutoff;
    return slot = v;
  }

  bool is_locked(uint64_t x, uint64_t y) const { return (locked >> (y * w + x)) & 1; }

  bool admitted(uint8_t code, uint64_t x, uint64_t y) const {
    const uint64_t cw = strategy_covered_x(code), ch = strategy_covered_y(code);
    if (x + cw > w || y + ch > h) return false;
    for (uint64_t j = y; j < y + ch; ++j) {
      for (uint64_t i = x; i < x + cw; ++i) {
        if (is_locked(i, j)) return false;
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

// The shapes of the bounded search in candidate order: up to 16x16, then the
// strips, the 32-pixel halves and 32x32.
constexpr std::array<uint8_t, 9> LARGE_SHAPE_ORDER = {0, 1, 2, 3, 22, 23, 8, 9, 4};

bool one_block_code(uint8_t code) {
  return code < STRATEGY_COUNT && strategy_covered_x(code) == 1 && strategy_covered_y(code) == 1;
}

void process_frontier_region(FrontierRegion& r, const std::vector<BlockRect>& exclusions, bool large_shapes,
                             const std::vector<uint8_t>& hints) {
  const uint64_t w = r.w, h = r.h;
  if (w * h < 2) return;
  std::vector<Placement> old;
  if (!region_layout(*r.map, r.x0, r.y0, w, h, r.shifted, old, r.locked)) return;
  for (const BlockRect& e : exclusions) {
    if (e.x < r.x0 + w && r.x0 < e.x + e.w && e.y < r.y0 + h && r.y0 < e.y + e.h) return;
  }
  if (hints.empty()) {
    for (const Placement& pl : old) {
      if (pl.code == 17 || pl.code == 18) return;
    }
  }
  r.cache.fill({std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN()});
  FrontierWork& work = *r.work;
  std::vector<CandidateRect>& cands = *r.candidates;
  cands.clear();
  // The code each old transform starts at its cell (a layout starts at most
  // one at a cell), looked up instead of searching the list per candidate.
  constexpr uint16_t NO_START = 0xFFFF;
  std::array<uint16_t, 64> old_start;
  old_start.fill(NO_START);
  for (const Placement& o : old) old_start[o.y * SIDE + o.x] = o.code;
  const auto is_old = [&](uint8_t code, uint64_t x, uint64_t y) { return old_start[y * SIDE + x] == code; };
  const size_t shapes = large_shapes ? LARGE_SHAPE_ORDER.size() : 4;
  // The table is made again at each size group for the candidates so far,
  // only where the new ones reach it.
  FrontierKnownTable known;
  for (size_t k = 0; k < shapes; ++k) {
    const uint8_t code = LARGE_SHAPE_ORDER[k];
    // Larger shapes must beat the best partition of their area by the
    // smaller ones with a margin.
    // Each table serves the cutoffs of the shapes up to the next one, so it
    // is made only up to their size.
    if (k == 3 || k == 4 || k == 6 || k == 8) {
      const size_t group_end = std::min<size_t>(shapes, k == 4 || k == 6 ? k + 2 : k + 1);
      uint64_t max_w = 1, max_h = 1;
      for (size_t g = k; g < group_end; ++g) {
        max_w = std::max<uint64_t>(max_w, strategy_covered_x(LARGE_SHAPE_ORDER[g]));
        max_h = std::max<uint64_t>(max_h, strategy_covered_y(LARGE_SHAPE_ORDER[g]));
      }
      guillotine_partition_table(cands, w, h, work.table, max_w, max_h, known.candidates, known.w, known.h);
      known = {cands.size(), max_w, max_h};
    }
    const uint64_t cw = strategy_covered_x(code), ch = strategy_covered_y(code);
    if (cw > w || ch > h) continue;
    for (uint64_t y = 0; y + ch <= h; ++y) {
      for (uint64_t x = 0; x + cw <= w; ++x) {
        const uint8_t cx = static_cast<uint8_t>(x), cy = static_cast<uint8_t>(y);
        if (code == 0 && r.is_locked(x, y)) {
          cands.push_back({1, 1, 0.0, cx, cy, 0});
          continue;
        }
        if (!r.admitted(code, x, y)) continue;
        if (code == 0) {
          // The best one-block transform of the cell: the 8x8 DCT, what the
          // map holds there, the leaf-first choice.
          std::pair<float, float> win = r.cost(0, x, y, INF);
          uint8_t win_code = 0;
          const uint64_t bx = r.x0 + x, by = r.y0 + y;
          const uint8_t held = r.map->code_at(bx, by);
          const bool map_one = one_block_code(held);
          const uint8_t hint = hints.empty() ? 0 : hints[by * r.map->xsize + bx];
          const bool hint_one = one_block_code(hint);
          const uint8_t first_alt = map_one ? held : (hint_one ? hint : uint8_t{255});
          if (first_alt != 255) {
            const std::pair<float, float> v = r.cost(first_alt, x, y, INF);
            if (v.first < win.first) {
              win = v;
              win_code = first_alt;
            }
          }
          if (map_one && hint_one) {
            const std::pair<float, float> v = r.cost(hint, x, y, INF);
            if (v.first < win.first) {
              win = v;
              win_code = hint;
            }
          }
          cands.push_back({1, 1, win.first, cx, cy, win_code});
          continue;
        }
        float cutoff = INF;
        if (k >= 3 && !is_old(code, x, y)) {
          const float v = static_cast<float>(work.table[guillotine_at(x, y, cw, ch)].cost) * 0.9f;
          cutoff = std::isinf(v) || v != v ? v : std::nextafter(v, INF);
        }
        cands.push_back({cw, ch, r.cost(code, x, y, cutoff).first, cx, cy, code});
      }
    }
  }
  for (const Placement& o : old) {
    const uint64_t cw = strategy_covered_x(o.code), ch = strategy_covered_y(o.code);
    if (cw * ch < 2) continue;
    if (std::any_of(cands.begin(), cands.end(),
                    [&](const CandidateRect& c) { return c.x == o.x && c.y == o.y && c.code == o.code; })) {
      continue;
    }
    cands.push_back({cw, ch, r.cost(o.code, o.x, o.y, INF).first, o.x, o.y, o.code});
  }
  const FrontierPlan plan = frontier_region_plan(cands, w, h, work, known);
  if (!std::isfinite(plan.cost)) return;
  std::vector<Placement> next;
  for (const uint64_t i : plan.chosen) {
    const CandidateRect& c = cands[i];
    if (c.code == 0 && r.is_locked(c.x, c.y)) continue;
    next.push_back({c.x, c.y, c.code});
  }
  std::sort(next.begin(), next.end(), placement_less);
  float new_sum = -0.0f, old_sum = -0.0f;
  std::vector<const Placement*> changed;
  for (const Placement& n : next) {
    if (std::none_of(old.begin(), old.end(), [&](const Placement& o) { return same_placement(o, n); })) {
      new_sum += r.cost(n.code, n.x, n.y, INF).first;
      changed.push_back(&n);
    }
  }
  for (const Placement& o : old) {
    if (std::none_of(next.begin(), next.end(), [&](const Placement& n) { return same_placement(o, n); })) {
      old_sum += r.cost(o.code, o.x, o.y, INF).first;
    }
  }
  if (!(new_sum < old_sum)) return;
  for (const Placement* n : changed) {
    r.items->push_back({r.x0 + n->x, r.y0 + n->y, r.cost(n->code, n->x, n->y, INF).second, n->code});
  }
}

}  // namespace

void bounded_layout_band(const LeafFirstParams& params, const AcStrategyMap& map, uint64_t first, uint64_t end,
                         uint64_t dx, uint64_t dy, bool shifted, const std::vector<BlockRect>& exclusions,
                         bool large_shapes, const std::vector<uint8_t>& hints, FrontierBand& band,
                         const BandJobs& jobs) {
  band.items.clear();
  // Regions start in the band's rows and reach at most SIDE - 1 rows below.
  const uint64_t memo_rows = first < map.ysize ? std::min(map.ysize, std::max(first, end) + SIDE) - first : 0;
  if (!shifted || band.memo_first != first || band.memo_rows != memo_rows || band.memo_xsize != map.xsize) {
    band.memo_first = first;
    band.memo_rows = memo_rows;
    band.memo_xsize = map.xsize;
    const size_t slots = memo_rows * map.xsize * STRATEGY_COUNT;
    band.memo.assign(slots, {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN()});
    band.exceeded.assign(slots, std::numeric_limits<float>::quiet_NaN());
  }
  TROVEX_CHECK(hints.empty() || hints.size() == map.xsize * map.ysize, "one leaf-first hint per block");
  // The regions of the pass do not overlap, and each one measures and
  // records only placements whose first block it holds (in the band's
  // memo slots of its own blocks): they are worked out as pieces of their
  // own, then their items are taken in raster order.
  struct Piece {
    uint64_t x, y;
    std::vector<ApplyItem> items;
  };
  std::vector<Piece> pieces;
  const uint64_t from = first > dy ? first - dy : 0;
  for (uint64_t y = dy + SIDE * ((from + SIDE - 1) / SIDE); y < std::min(end, map.ysize); y += SIDE) {
    for (uint64_t x = dx; x < map.xsize; x += SIDE) pieces.push_back({x, y, {}});
  }
  const auto run_piece = [&](Piece& piece, StrategyScratch& scratch, InflatedCostScratch& cost_scratch,
                             FrontierWork& work, std::vector<CandidateRect>& candidates) {
    FrontierRegion r;
    r.p = &params;
    r.map = &map;
    r.shifted = shifted;
    r.band = &band;
    r.scratch = &scratch;
    r.cost_scratch = &cost_scratch;
    r.work = &work;
    r.candidates = &candidates;
    r.items = &piece.items;
    r.x0 = piece.x;
    r.y0 = piece.y;
    r.w = std::min(SIDE, map.xsize - piece.x);
    r.h = std::min(SIDE, map.ysize - piece.y);
    process_frontier_region(r, exclusions, large_shapes, hints);
  };
  if (jobs.pool == nullptr || jobs.scratch == nullptr || pieces.size() < 2) {
    for (Piece& piece : pieces) run_piece(piece, band.scratch, band.cost_scratch, band.work, band.candidates);
  } else {
    // Each participant lends its band buffers and a search work record of
    // its own, kept from piece to piece as the band's is from region to
    // region.
    struct SearchBuffers {
      FrontierWork work;
      std::vector<CandidateRect> candidates;
    };
    const size_t threads = std::max<size_t>(jobs.threads, 1);
    parallel_for(*jobs.pool, threads, *jobs.scratch, pieces.size(), threads, [&](size_t i, WorkerScratch& ws) {
      BandJobBuffers& buffers = ws.part<BandJobBuffers>();
      buffers.scratch.prices = band.scratch.prices;
      buffers.scratch.matrices = band.scratch.matrices;
      buffers.scratch.region_weight = band.scratch.region_weight;
      SearchBuffers& search = ws.part<SearchBuffers>();
      search.work.node_budget = band.work.node_budget;
      run_piece(pieces[i], buffers.scratch, buffers.cost_scratch, search.work, search.candidates);
    });
  }
  for (const Piece& piece : pieces) band.items.insert(band.items.end(), piece.items.begin(), piece.items.end());
}

}  // namespace trovex
