// The bounded frontier layout search: directed rounding, the lower bounds
// and dominance of a region's candidates, the search's plan against an
// exhaustive cover, its expansion budget, and a band over a real picture.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include "ac_strategy.h"
#include "ac_strategy/rate_prices.h"
#include "ac_strategy/selection.h"
#include "ac_strategy/selection/layout_dp.h"
#include "encoder_options.h"
#include "image.h"
#include "kernels.h"
#include "lossy_settings.h"
#include "strategy_test_support.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {
namespace {

constexpr double DINF = std::numeric_limits<double>::infinity();

TEST(DirectedRounding, StepsAwayFromTheExactSumOnlyWhenInexact) {
  struct Case {
    double a, b;
    bool exact;
  };
  const Case cases[] = {{1.0, 2.0, true}, {0.1, 0.2, false}, {1e16, 1.0, false}, {-0.1, -0.2, false},
                        {0.5, -0.25, true}, {1.0, -1.0, true}, {DINF, 1.0, true}};
  for (const Case& c : cases) {
    const double down = add_rounded_down(c.a, c.b), up = add_rounded_up(c.a, c.b), plain = c.a + c.b;
    SCOPED_TRACE(std::to_string(c.a) + " + " + std::to_string(c.b));
    if (c.exact) {
      EXPECT_EQ(down, plain);
      EXPECT_EQ(up, plain);
      continue;
    }
    EXPECT_LT(down, up);
    EXPECT_EQ(std::nextafter(down, DINF), up);
    EXPECT_TRUE(down == plain || up == plain);
  }
  // 1e16 + 1 rounds to 1e16 (ties to even): the exact sum lies above.
  EXPECT_EQ(add_rounded_down(1e16, 1.0), 1e16);
  EXPECT_GT(add_rounded_up(1e16, 1.0), 1e16);
}

// A region's candidates from a compact description.
std::vector<CandidateRect> cells(uint64_t w, uint64_t h, const std::vector<double>& one) {
  std::vector<CandidateRect> c;
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      c.push_back({1, 1, one[y * w + x], static_cast<uint8_t>(x), static_cast<uint8_t>(y), 0});
    }
  }
  return c;
}

// The entries of two guillotine tables for the sub-rectangles of a w x h
// region up to mw x mh: the same kind, value and cost.
void expect_same_entries(const GuillotineTable& got, const GuillotineTable& want, uint64_t w, uint64_t h, uint64_t mw,
                         uint64_t mh) {
  for (uint64_t y = 0; y < h; ++y) {
    for (uint64_t x = 0; x < w; ++x) {
      for (uint64_t rh = 1; rh <= std::min(mh, h - y); ++rh) {
        for (uint64_t rw = 1; rw <= std::min(mw, w - x); ++rw) {
          const size_t at = y * 648 + x * 81 + rh * 9 + rw;
          EXPECT_EQ(got[at].kind, want[at].kind);
          EXPECT_EQ(got[at].value, want[at].value);
          EXPECT_EQ(got[at].cost, want[at].cost);
        }
      }
    }
  }
}

TEST(FrontierBounds, WorkedRegions) {
  {
    // A pair cheaper than its two cells: one column with gain 0.5, both
    // rows tie in the ratio test and the first is taken.
    std::vector<CandidateRect> c = cells(2, 1, {1.0, 1.0});
    c.push_back({2, 1, 1.5, 0, 0, 2});
    FrontierBounds b;
    b.build(c, 2, 1);
    EXPECT_EQ(b.dominated[2], 0);
    ASSERT_TRUE(b.lp_valid);
    EXPECT_DOUBLE_EQ(b.lb[0], 0.5);
    EXPECT_DOUBLE_EQ(b.lb[1], 1.0);
  }
  {
    // A pair costing exactly its cells is dominated; with no column left the
    // cell bounds are the cell costs.
    std::vector<CandidateRect> c = cells(2, 1, {1.0, 1.0});
    c.push_back({2, 1, 2.0, 0, 0, 2});
    FrontierBounds b;
    b.build(c, 2, 1);
    EXPECT_EQ(b.dominated[2], 1);
    EXPECT_EQ(b.lb[0], 1.0);
    EXPECT_EQ(b.lb[1], 1.0);
  }
  {
    // The full skyline costs nothing more under every bound.
    std::vector<CandidateRect> c = cells(3, 2, {1, 2, 3, 4, 5, 6});
    c.push_back({2, 2, 3.0, 0, 0, 3});
    FrontierBounds b;
    b.build(c, 3, 2);
    EXPECT_EQ(b.state_bound({2, 2, 2, 0, 0, 0, 0, 0}), 0.0);
    EXPECT_GT(b.state_bound({0, 0, 0, 0, 0, 0, 0, 0}), 0.0);
  }
}

// The per-cell bounds of the packing programme as a tableau with a column
// for every variable (candidates, then the cells' slacks) steps them, one
// value at a time, with the same entering and leaving rules.
std::array<double, 64> every_column_bounds(const std::vector<CandidateRect>& c, uint64_t w, uint64_t h,
                                           const FrontierBounds& b, bool& valid) {
  const uint64_t n = w * h;
  std::vector<size_t> taken;
  std::vector<double> gain;
  for (size_t i = 0; i < c.size(); ++i) {
    if (!std::isfinite(c[i].cost) || c[i].w * c[i].h <= 1 || b.dominated[i]) continue;
    double plain = 0.0;
    for (uint64_t y = c[i].y; y < c[i].y + c[i].h; ++y) {
      for (uint64_t x = c[i].x; x < c[i].x + c[i].w; ++x) plain += b.cell_min[y * w + x];
    }
    taken.push_back(i);
    gain.push_back(plain - c[i].cost);
  }
  const size_t k = taken.size(), nc = k + n + 1;
  std::vector<double> t((n + 1) * nc, 0.0);
  std::vector<size_t> basis(n);
  for (size_t j = 0; j < k; ++j) {
    const CandidateRect& r = c[taken[j]];
    for (uint64_t y = r.y; y < r.y + r.h; ++y) {
      for (uint64_t x = r.x; x < r.x + r.w; ++x) t[(y * w + x) * nc + j] = 1.0;
    }
    t[n * nc + j] = -gain[j];
  }
  for (size_t i = 0; i < n; ++i) {
    t[i * nc + k + i] = 1.0;
    t[i * nc + nc - 1] = 1.0;
    basis[i] = k + i;
  }
  for (int pivots = 0; pivots < 512; ++pivots) {
    size_t enter = nc;
    double lowest = -1e-10;
    for (size_t col = 0; col + 1 < nc; ++col) {
      if (t[n * nc + col] < lowest) {
        lowest = t[n * nc + col];
        enter = col;
      }
    }
    if (enter == nc) break;
    size_t leave = n;
    double best = 0.0;
    for (size_t row = 0; row < n; ++row) {
      const double e = t[row * nc + enter];
      if (!(e > 1e-12)) continue;
      const double ratio = t[row * nc + nc - 1] / e;
      if (leave == n || ratio < best - 1e-12 || (std::fabs(ratio - best) <= 1e-12 && basis[row] < basis[leave])) {
        leave = row;
        best = ratio;
      }
    }
    if (leave == n) break;
    double* p = &t[leave * nc];
    const double pe = p[enter];
    for (size_t col = 0; col < nc; ++col) p[col] /= pe;
    p[enter] = 1.0;
    for (size_t row = 0; row <= n; ++row) {
      double* r = &t[row * nc];
      const double f = r[enter];
      if (row == leave || f == 0.0) continue;
      for (size_t col = 0; col < nc; ++col) r[col] = r[col] - f * p[col];
      r[enter] = 0.0;
    }
    basis[leave] = enter;
  }
  std::array<double, 64> lb;
  lb.fill(DINF);
  valid = true;
  for (size_t i = 0; i < n; ++i) {
    lb[i] = b.cell_min[i] - std::max(t[n * nc + k + i], 0.0);
    valid = valid && std::isfinite(lb[i]);
  }
  if (!valid) return lb;
  for (const CandidateRect& r : c) {
    if (!std::isfinite(r.cost)) continue;
    double sum = 0.0;
    for (uint64_t y = r.y; y < r.y + r.h; ++y) {
      for (uint64_t x = r.x; x < r.x + r.w; ++x) sum = add_rounded_up(sum, lb[y * w + x]);
    }
    if (r.cost < sum) lb[r.y * w + r.x] = add_rounded_down(lb[r.y * w + r.x], add_rounded_down(r.cost, -sum));
  }
  return lb;
}

// The programme keeps columns only for the variables outside the basis:
// its bounds match the every-column tableau's bit for bit on random regions
// up to 8 x 8 whose whole-valued costs make ties and degenerate steps
// common, and where a cell has no finite cost of its own (a gain that is
// not finite), on work records that have stepped other regions before.
TEST(FrontierBounds, ProgrammeMatchesATableauOfEveryColumn) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> whole(1, 4);
  FrontierBounds b;
  for (int trial = 0; trial < 48; ++trial) {
    const uint64_t w = 1 + (trial * 5) % 8, h = 1 + (trial * 3) % 8;
    SCOPED_TRACE("trial " + std::to_string(trial) + " " + std::to_string(w) + "x" + std::to_string(h));
    std::vector<double> one(w * h);
    for (double& v : one) v = whole(rng);
    if (trial % 8 == 7) one[(trial / 8) % (w * h)] = DINF;
    std::vector<CandidateRect> c = cells(w, h, one);
    std::uniform_int_distribution<uint64_t> side(1, 4);
    for (uint64_t extra = 0; extra < 4 * w * h; ++extra) {
      const uint64_t rw = std::min(side(rng), w), rh = std::min(side(rng), h);
      if (rw * rh < 2) continue;
      const uint64_t x = std::uniform_int_distribution<uint64_t>(0, w - rw)(rng);
      const uint64_t y = std::uniform_int_distribution<uint64_t>(0, h - rh)(rng);
      const double cost = static_cast<double>(whole(rng) * rw * rh) * 0.375;
      c.push_back({rw, rh, cost, static_cast<uint8_t>(x), static_cast<uint8_t>(y), 3});
    }
    b.build(c, w, h);
    bool valid = false;
    const std::array<double, 64> want = every_column_bounds(c, w, h, b, valid);
    EXPECT_EQ(b.lp_valid, valid);
    EXPECT_EQ(std::memcmp(b.lb.data(), want.data(), sizeof(double) * w * h), 0);
  }
}

// One pivot's elimination in both kernel forms against the row operation
// done one value at a time: widths around the AVX2 form's four-value step,
// every row and pivot column, zeros (rows whose factor is zero stay as they
// are), signed zeros and a non-finite factor (its products with zero are
// NaN), compared bit for bit.
TEST(FrontierBounds, EliminationFormsAgreeToTheBit) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(-2.0, 2.0);
  const size_t rows = 5;
  for (const size_t cols : {1u, 3u, 4u, 5u, 8u, 11u}) {
    for (size_t pivot = 0; pivot < rows; ++pivot) {
      for (size_t enter = 0; enter < cols; ++enter) {
        std::vector<double> t(rows * cols);
        for (double& v : t) {
          const double r = u(rng);
          v = r < -1.2 ? 0.0 : r < -1.0 ? -0.0 : r;
        }
        t[((pivot + 1) % rows) * cols + enter] = 0.0;
        if (cols > 2) t[((pivot + 2) % rows) * cols + enter] = DINF;
        std::vector<double> want = t;
        const double* p = &want[pivot * cols];
        for (size_t row = 0; row < rows; ++row) {
          double* r = &want[row * cols];
          const double f = r[enter];
          if (row == pivot || f == 0.0) continue;
          for (size_t col = 0; col < cols; ++col) r[col] = r[col] - f * p[col];
          r[enter] = 0.0;
        }
        SCOPED_TRACE(std::to_string(cols) + " columns, pivot " + std::to_string(pivot) + ", column " +
                     std::to_string(enter));
        std::vector<double> base = t;
        lp_eliminate_baseline(base.data(), rows, cols, pivot, enter);
        EXPECT_EQ(std::memcmp(base.data(), want.data(), want.size() * sizeof(double)), 0);
        if (!cpu_features().avx2) continue;
        std::vector<double> wide = t;
        lp_eliminate_avx2(wide.data(), rows, cols, pivot, enter);
        EXPECT_EQ(std::memcmp(wide.data(), want.data(), want.size() * sizeof(double)), 0);
      }
    }
  }
}

// The cheapest exact cover of the cells at or above each column's height
// by candidates lying wholly in them (+infinity when there is none).
double exhaustive_cover(const std::vector<CandidateRect>& c, uint64_t w, uint64_t h, std::vector<uint8_t> free) {
  uint64_t first = w * h;
  for (uint64_t i = 0; i < w * h; ++i) {
    if (free[i]) {
      first = i;
      break;
    }
  }
  if (first == w * h) return 0.0;
  double best = DINF;
  for (const CandidateRect& r : c) {
    if (r.y * w + r.x != first || !std::isfinite(r.cost)) continue;
    bool fits = true;
    for (uint64_t y = r.y; y < r.y + r.h; ++y) {
      for (uint64_t x = r.x; x < r.x + r.w; ++x) fits = fits && free[y * w + x];
    }
    if (!fits) continue;
    std::vector<uint8_t> rest = free;
    for (uint64_t y = r.y; y < r.y + r.h; ++y) {
      for (uint64_t x = r.x; x < r.x + r.w; ++x) rest[y * w + x] = 0;
    }
    best = std::min(best, r.cost + exhaustive_cover(c, w, h, rest));
  }
  return best;
}

std::vector<CandidateRect> random_region(std::mt19937& rng, uint64_t w, uint64_t h) {
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<double> one(w * h);
  for (double& v : one) v = 1.0 + u(rng);
  std::vector<CandidateRect> c = cells(w, h, one);
  std::uniform_int_distribution<uint64_t> side(1, 4);
  const uint64_t extra = 3 * w * h;
  for (uint64_t k = 0; k < extra; ++k) {
    const uint64_t rw = std::min(side(rng), w), rh = std::min(side(rng), h);
    if (rw * rh < 2) continue;
    const uint64_t x = std::uniform_int_distribution<uint64_t>(0, w - rw)(rng);
    const uint64_t y = std::uniform_int_distribution<uint64_t>(0, h - rh)(rng);
    const double cost = u(rng) < 0.1 ? DINF : static_cast<double>(rw * rh) * (0.6 + 1.2 * u(rng));
    c.push_back({rw, rh, cost, static_cast<uint8_t>(x), static_cast<uint8_t>(y), 3});
  }
  return c;
}

// On random regions: every skyline's bound stays at or below the cheapest
// cover of what is left, the search finds the cheapest cover, its plan
// tiles the region and adds up to its cost, and with no expansions left it
// still returns the guillotine fallback.
TEST(FrontierSearch, RandomRegionsAgainstAnExhaustiveCover) {
  std::mt19937 rng(7);
  FrontierWork work;
  for (int trial = 0; trial < 60; ++trial) {
    const uint64_t w = 1 + trial % 4, h = 1 + (trial / 4) % 4;
    const std::vector<CandidateRect> c = random_region(rng, w, h);
    SCOPED_TRACE("trial " + std::to_string(trial) + " " + std::to_string(w) + "x" + std::to_string(h));
    const double exact = exhaustive_cover(c, w, h, std::vector<uint8_t>(w * h, 1));
    ASSERT_TRUE(std::isfinite(exact));

    FrontierBounds bounds;
    bounds.build(c, w, h);
    for (int s = 0; s < 20; ++s) {
      std::array<uint8_t, 8> heights{};
      std::vector<uint8_t> free(w * h, 0);
      for (uint64_t x = 0; x < w; ++x) {
        heights[x] = static_cast<uint8_t>(std::uniform_int_distribution<uint64_t>(0, h)(rng));
        for (uint64_t y = heights[x]; y < h; ++y) free[y * w + x] = 1;
      }
      EXPECT_LE(bounds.state_bound(heights), exhaustive_cover(c, w, h, free) + 1e-12);
    }

    work.node_budget = 5000;
    const FrontierPlan plan = frontier_region_plan(c, w, h, work);
    EXPECT_NEAR(plan.cost, exact, 1e-9);
    std::vector<uint8_t> hit(w * h, 0);
    double sum = 0.0;
    for (const uint64_t i : plan.chosen) {
      sum += c[i].cost;
      for (uint64_t y = c[i].y; y < c[i].y + c[i].h; ++y) {
        for (uint64_t x = c[i].x; x < c[i].x + c[i].w; ++x) ++hit[y * w + x];
      }
    }
    EXPECT_EQ(hit, std::vector<uint8_t>(w * h, 1));
    EXPECT_NEAR(sum, plan.cost, 1e-9);

    work.node_budget = 0;
    const FrontierPlan fallback = frontier_region_plan(c, w, h, work);
    GuillotineTable table;
    guillotine_partition_table(c, w, h, table);
    EXPECT_EQ(fallback.cost, table[h * 9 + w].cost);
    EXPECT_GE(fallback.cost, exact - 1e-9);
    // A table made only up to a size agrees with the whole one there.
    for (const auto& [mw, mh] : std::vector<std::pair<uint64_t, uint64_t>>{{1, 2}, {2, 2}, {4, 1}, {3, 4}}) {
      GuillotineTable part;
      guillotine_partition_table(c, w, h, part, mw, mh);
      expect_same_entries(part, table, w, h, mw, mh);
    }
  }
}

// A table made again for candidates added in groups (the cells, then
// larger shapes, the sizes made growing from group to group as the layout
// pass does) matches one made afresh for the same candidates entry for
// entry: the kind, the value and the cost. Costs of a few whole values make
// ties common, so the order of the cuts tried shows.
TEST(FrontierSearch, TableMadeAgainForLaterCandidatesMatchesAFreshOne) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> whole(1, 4);
  for (int trial = 0; trial < 40; ++trial) {
    const uint64_t w = 1 + trial % 8, h = 1 + (trial * 3) % 8;
    SCOPED_TRACE("trial " + std::to_string(trial) + " " + std::to_string(w) + "x" + std::to_string(h));
    std::vector<double> one(w * h);
    for (double& v : one) v = whole(rng);
    std::vector<CandidateRect> c = cells(w, h, one);
    GuillotineTable grown;
    size_t known = 0;
    uint64_t known_w = 0, known_h = 0;
    // Each step: the largest side of the shapes it adds, and the size of
    // the table made before they are added.
    const std::array<std::array<uint64_t, 3>, 5> steps = {{{2, 2, 2}, {4, 4, 4}, {4, 4, 4}, {4, 4, 8}, {8, 8, 8}}};
    for (const auto& [side, mw, mh] : steps) {
      guillotine_partition_table(c, w, h, grown, mw, mh, known, known_w, known_h);
      GuillotineTable fresh;
      guillotine_partition_table(c, w, h, fresh, mw, mh);
      expect_same_entries(grown, fresh, w, h, mw, mh);
      known = c.size();
      known_w = mw;
      known_h = mh;
      std::uniform_int_distribution<uint64_t> extent(1, side);
      for (int k = 0; k < 12; ++k) {
        const uint64_t rw = std::min(extent(rng), w), rh = std::min(extent(rng), h);
        if (rw * rh < 2) continue;
        const uint64_t x = std::uniform_int_distribution<uint64_t>(0, w - rw)(rng);
        const uint64_t y = std::uniform_int_distribution<uint64_t>(0, h - rh)(rng);
        const double cost = k == 5 ? DINF : static_cast<double>(whole(rng) * rw * rh) * 0.5;
        c.push_back({rw, rh, cost, static_cast<uint8_t>(x), static_cast<uint8_t>(y), 3});
      }
    }
  }
}

TEST(FrontierSearch, TiesKeepTheFallbackAndACheaperNonGuillotinePlanWins) {
  FrontierWork work;
  {
    // The pair ties the fallback (which takes the pair itself): one
    // placement either way, never the two cells.
    std::vector<CandidateRect> c = cells(2, 1, {1.0, 1.0});
    c.push_back({2, 1, 1.5, 0, 0, 2});
    const FrontierPlan plan = frontier_region_plan(c, 2, 1, work);
    EXPECT_EQ(plan.cost, 1.5);
    EXPECT_EQ(plan.chosen, std::vector<uint64_t>{2});
  }
  {
    // A pinwheel of four 2x1 / 1x2 pieces around a centre cell tiles 3x3
    // with no straight cut: only the search finds it.
    std::vector<CandidateRect> c = cells(3, 3, std::vector<double>(9, 10.0));
    c.push_back({2, 1, 1.0, 0, 0, 2});
    c.push_back({1, 2, 1.0, 2, 0, 1});
    c.push_back({2, 1, 1.0, 1, 2, 2});
    c.push_back({1, 2, 1.0, 0, 1, 1});
    c[4].cost = 1.0;  // the centre
    GuillotineTable table;
    guillotine_partition_table(c, 3, 3, table);
    const FrontierPlan plan = frontier_region_plan(c, 3, 3, work);
    EXPECT_EQ(plan.cost, 5.0);
    EXPECT_GT(table[3 * 9 + 3].cost, 5.0);
    EXPECT_EQ(plan.chosen.size(), 5u);
  }
}

// Regions whose inputs come again take the remembered plan; one that
// differs from an earlier one only in a cost, a position or the node budget
// gets its own. Each plan of a work record that has seen the others matches
// a fresh record's.
TEST(FrontierSearch, RememberedPlansMatchAFreshSearch) {
  struct Case {
    std::vector<CandidateRect> c;
    uint64_t w, h, budget;
  };
  std::vector<Case> cases;
  const auto with = [](std::vector<CandidateRect> c, const CandidateRect& extra) {
    c.push_back(extra);
    return c;
  };
  // A pair cheaper, then dearer, than its two cells.
  cases.push_back({with(cells(2, 1, {1.0, 1.0}), {2, 1, 1.5, 0, 0, 2}), 2, 1, 5000});
  cases.push_back({with(cells(2, 1, {1.0, 1.0}), {2, 1, 2.5, 0, 0, 2}), 2, 1, 5000});
  // The same pair on the left, then on the right of three cells.
  cases.push_back({with(cells(3, 1, {1.0, 1.0, 1.0}), {2, 1, 1.0, 0, 0, 2}), 3, 1, 5000});
  cases.push_back({with(cells(3, 1, {1.0, 1.0, 1.0}), {2, 1, 1.0, 1, 0, 2}), 3, 1, 5000});
  // The pinwheel with and without expansions (the search, the fallback).
  std::vector<CandidateRect> pinwheel = cells(3, 3, std::vector<double>(9, 10.0));
  pinwheel[4].cost = 1.0;
  for (const CandidateRect& r : std::vector<CandidateRect>{
           {2, 1, 1.0, 0, 0, 2}, {1, 2, 1.0, 2, 0, 1}, {2, 1, 1.0, 1, 2, 2}, {1, 2, 1.0, 0, 1, 1}}) {
    pinwheel.push_back(r);
  }
  cases.push_back({pinwheel, 3, 3, 5000});
  cases.push_back({pinwheel, 3, 3, 0});
  std::mt19937 rng(11);
  for (uint64_t i = 0; i < 4; ++i) cases.push_back({random_region(rng, 2 + i % 3, 2 + i / 2), 2 + i % 3, 2 + i / 2, 5000});

  std::vector<FrontierPlan> fresh;
  for (const Case& k : cases) {
    FrontierWork work;
    work.node_budget = k.budget;
    fresh.push_back(frontier_region_plan(k.c, k.w, k.h, work));
  }
  EXPECT_NE(fresh[0].chosen, fresh[1].chosen);
  EXPECT_NE(fresh[2].chosen, fresh[3].chosen);
  EXPECT_NE(fresh[4].cost, fresh[5].cost);
  FrontierWork shared;
  for (int round = 0; round < 2; ++round) {
    for (size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE("round " + std::to_string(round) + " case " + std::to_string(i));
      shared.node_budget = cases[i].budget;
      const FrontierPlan plan = frontier_region_plan(cases[i].c, cases[i].w, cases[i].h, shared);
      EXPECT_EQ(std::bit_cast<uint64_t>(plan.cost), std::bit_cast<uint64_t>(fresh[i].cost));
      EXPECT_EQ(plan.chosen, fresh[i].chosen);
    }
  }
}

using test_pictures::textured_image;

// A band over a picture of partial regions, on the plain grid and the
// shifted ones, with and without the large shapes: whatever it changes
// leaves the map a tiling and never touches an excluded rectangle, and a
// second plain run over its own result changes nothing.
TEST(FrontierSearch, BandKeepsTheMapATilingAndSettles) {
  for (const bool large : {false, true}) {
    SCOPED_TRACE(large ? "large shapes" : "up to 16x16");
    EncoderOptions o = encoder_options_default();
    o.speed_tier = SpeedTier::Slow;
    o.num_threads = 1;
    const float d = 1.5f;
    std::unique_ptr<LossySettings> settings = build_lossy_settings(o, 256 * 256, d);
    const uint64_t bw = 19, bh = 13;
    const Image3 img = textured_image(8 * bw - 3, 8 * bh - 5, 11);
    QuantField field(bw, bh, 20);
    for (size_t i = 0; i < field.data.size(); ++i) field.data[i] = static_cast<uint8_t>(14 + i % 7);
    const CflMaps cfl = new_cfl_maps(bw, bh);
    LeafFirstParams p;
    p.settings = settings.get();
    p.image = &img;
    p.cfl = &cfl;
    p.distance = d;
    p.quant_scale = 0.05f;
    p.quant_field = &field;
    AcStrategyMap map(bw, bh);
    set_block_strategy(map, 0, 0, 4);
    set_block_strategy(map, 8, 8, 3);
    set_block_strategy(map, 10, 2, 1);
    const std::vector<BlockRect> excluded = {{16, 0, 3, 4}};
    const AcStrategyMap before = map;
    FrontierBand band;
    const auto run = [&](uint64_t dx, uint64_t dy) {
      bounded_layout_band(p, map, 0, bh, dx, dy, dx + dy > 0, excluded, large, {}, band);
      for (const ApplyItem& item : band.items) {
        EXPECT_TRUE(std::isfinite(item.value));
        set_block_strategy(map, item.x, item.y, item.code);
      }
      return band.items.size();
    };
    EXPECT_GT(run(0, 0), 0u);
    ASSERT_EQ(strategy_tiling_problem(map), "");
    EXPECT_EQ(run(0, 0), 0u);
    for (const auto& [dx, dy] : std::vector<std::pair<uint64_t, uint64_t>>{{4, 4}, {4, 0}, {0, 4}}) {
      run(dx, dy);
      ASSERT_EQ(strategy_tiling_problem(map), "") << dx << "," << dy;
    }
    for (uint64_t y = 0; y < 4; ++y) {
      for (uint64_t x = 16; x < bw; ++x) EXPECT_EQ(map.data[y * bw + x], before.data[y * bw + x]) << x << "," << y;
    }
  }
}

// The band's regions worked out as pieces on a pool give the plain loop's
// items (costs to the bit), memo and limits in every pass, the shifted ones
// reading what the earlier passes learnt.
TEST(FrontierSearch, BandPiecesOnThePoolMatchThePlainLoop) {
  EncoderOptions o = encoder_options_default();
  o.speed_tier = SpeedTier::Slow;
  o.num_threads = 1;
  const float d = 1.0f;
  std::unique_ptr<LossySettings> settings = build_lossy_settings(o, 256 * 256, d);
  const uint64_t bw = 21, bh = 14;
  const Image3 img = textured_image(8 * bw - 5, 8 * bh - 3, 5);
  QuantField field(bw, bh, 20);
  for (size_t i = 0; i < field.data.size(); ++i) field.data[i] = static_cast<uint8_t>(10 + i % 9);
  const CflMaps cfl = new_cfl_maps(bw, bh);
  LeafFirstParams p;
  p.settings = settings.get();
  p.image = &img;
  p.cfl = &cfl;
  p.distance = d;
  p.quant_scale = 0.05f;
  p.quant_field = &field;
  const std::vector<BlockRect> excluded = {{8, 8, 2, 2}};
  const std::vector<std::pair<uint64_t, uint64_t>> grids = {{0, 0}, {4, 4}, {4, 0}, {0, 4}};
  const auto bits = [](float v) {
    uint32_t b;
    std::memcpy(&b, &v, 4);
    return b;
  };
  for (const bool large : {false, true}) {
    AcStrategyMap plain_map(bw, bh);
    set_block_strategy(plain_map, 0, 0, 4);
    FrontierBand plain;
    std::vector<std::vector<ApplyItem>> plain_items;
    for (const auto& [dx, dy] : grids) {
      bounded_layout_band(p, plain_map, 0, bh, dx, dy, dx + dy > 0, excluded, large, {}, plain);
      plain_items.push_back(plain.items);
      for (const ApplyItem& item : plain.items) set_block_strategy(plain_map, item.x, item.y, item.code);
    }
    // Changes, memo entries and limits to compare.
    ASSERT_FALSE(plain_items[0].empty());
    ASSERT_TRUE(std::any_of(plain.memo.begin(), plain.memo.end(),
                            [](const std::pair<float, float>& v) { return v.first == v.first; }));
    ASSERT_TRUE(std::any_of(plain.exceeded.begin(), plain.exceeded.end(), [](float v) { return v == v; }));
    for (const size_t threads : {1u, 3u}) {
      SCOPED_TRACE(std::string(large ? "large shapes, " : "") + std::to_string(threads) + " threads");
      ThreadPool pool = thread_pool_new(threads);
      std::unique_ptr<WorkerScratch> scratch = make_worker_scratch();
      AcStrategyMap map(bw, bh);
      set_block_strategy(map, 0, 0, 4);
      FrontierBand band;
      for (size_t g = 0; g < grids.size(); ++g) {
        const auto [dx, dy] = grids[g];
        bounded_layout_band(p, map, 0, bh, dx, dy, dx + dy > 0, excluded, large, {}, band,
                            BandJobs{&pool, threads, scratch.get()});
        ASSERT_EQ(band.items.size(), plain_items[g].size()) << "pass " << g;
        for (size_t k = 0; k < band.items.size(); ++k) {
          const ApplyItem &a = band.items[k], &b = plain_items[g][k];
          EXPECT_TRUE(a.x == b.x && a.y == b.y && a.code == b.code && bits(a.value) == bits(b.value))
              << "pass " << g << " item " << k;
        }
        for (const ApplyItem& item : band.items) set_block_strategy(map, item.x, item.y, item.code);
      }
      EXPECT_EQ(map.data, plain_map.data);
      // Slot for slot, to the bit (NaN where nothing was learnt).
      ASSERT_EQ(band.memo.size(), plain.memo.size());
      ASSERT_EQ(band.exceeded.size(), plain.exceeded.size());
      EXPECT_EQ(std::memcmp(band.memo.data(), plain.memo.data(), band.memo.size() * sizeof(band.memo[0])), 0);
      EXPECT_EQ(std::memcmp(band.exceeded.data(), plain.exceeded.data(), band.exceeded.size() * sizeof(float)), 0);
    }
  }
}

// With prices, the band takes the bits leaf-first priced for exactly the
// same placement, quantiser value and chroma factors: its items, memo and
// limits come out as when it prices every placement itself. Records whose
// quantiser value or chroma factor differs in the last bit are never taken
// (they carry wrong bits here, which would show), while wrong bits under the
// exact key do show, so the records are taken at all.
TEST(FrontierSearch, KnownBitsFromLeafFirstMatchPricingAfresh) {
  EncoderOptions o = encoder_options_default();
  o.speed_tier = SpeedTier::Slow;
  o.num_threads = 1;
  const float d = 1.0f;
  std::unique_ptr<LossySettings> settings = build_lossy_settings(o, 256 * 256, d);
  const uint64_t bw = 16, bh = 12;
  const Image3 img = textured_image(8 * bw - 3, 8 * bh - 5, 7);
  QuantField field(bw, bh, 20);
  for (size_t i = 0; i < field.data.size(); ++i) field.data[i] = static_cast<uint8_t>(10 + i % 5);
  CflMaps cfl = new_cfl_maps(bw, bh);
  for (size_t i = 0; i < cfl.ytox.data.size(); ++i) cfl.ytox.data[i] = static_cast<int8_t>(3 * (i % 3) - 2);
  for (size_t i = 0; i < cfl.ytob.data.size(); ++i) cfl.ytob.data[i] = static_cast<int8_t>(i % 2 + 1);
  std::unique_ptr<WorkerScratch> worker = make_worker_scratch();
  const std::shared_ptr<const RatePrices> prices =
      build_rate_prices(*settings, *worker, img, 0, 0, field, cfl, nullptr, 0.05f, 1.0f, d, 1);
  LeafFirstParams p;
  p.settings = settings.get();
  p.image = &img;
  p.cfl = &cfl;
  p.distance = d;
  p.quant_scale = 0.05f;
  p.quant_field = &field;
  p.pair_flag = true;
  p.weights = leaf_first_weights(*settings);
  SelectionBand leaf;
  leaf.scratch.prices = prices.get();
  AcStrategyMap start(bw, bh);
  leaf_first_select(true, p, leaf, start, 0, bh);
  ASSERT_EQ(strategy_tiling_problem(start), "");
  ASSERT_FALSE(leaf.priced_bits.empty());

  const std::vector<std::pair<uint64_t, uint64_t>> grids = {{0, 0}, {4, 4}, {4, 0}, {0, 4}};
  struct Outcome {
    std::vector<std::vector<ApplyItem>> items;
    std::vector<uint8_t> map;
    std::unordered_map<uint32_t, std::pair<float, float>> memo;
    std::unordered_map<uint32_t, float> exceeded;
  };
  const auto search = [&](std::vector<PricedBitsRecord> records) {
    Outcome out;
    AcStrategyMap map = start;
    FrontierBand band;
    band.scratch.prices = prices.get();
    set_known_bits(band, std::move(records));
    for (const auto& [dx, dy] : grids) {
      bounded_layout_band(p, map, 0, bh, dx, dy, dx + dy > 0, {}, true, {}, band);
      out.items.push_back(band.items);
      for (const ApplyItem& item : band.items) set_block_strategy(map, item.x, item.y, item.code);
    }
    out.map = map.data;
    // The band's measured slots by their placement keys.
    for (size_t i = 0; i < band.memo.size(); ++i) {
      const uint64_t block = i / STRATEGY_COUNT;
      const uint32_t key = static_cast<uint32_t>(i % STRATEGY_COUNT | (block % band.memo_xsize) << 5 |
                                                 (band.memo_first + block / band.memo_xsize) << 13);
      if (band.memo[i].first == band.memo[i].first) out.memo[key] = band.memo[i];
      if (band.exceeded[i] == band.exceeded[i]) out.exceeded[key] = band.exceeded[i];
    }
    return out;
  };
  const auto bits = [](float v) { return std::bit_cast<uint32_t>(v); };
  const auto same = [&](const Outcome& a, const Outcome& b) {
    if (a.map != b.map || a.items.size() != b.items.size() || a.exceeded != b.exceeded) return false;
    for (size_t g = 0; g < a.items.size(); ++g) {
      if (a.items[g].size() != b.items[g].size()) return false;
      for (size_t k = 0; k < a.items[g].size(); ++k) {
        const ApplyItem &x = a.items[g][k], &y = b.items[g][k];
        if (x.x != y.x || x.y != y.y || x.code != y.code || bits(x.value) != bits(y.value)) return false;
      }
    }
    if (a.memo.size() != b.memo.size()) return false;
    for (const auto& [key, v] : a.memo) {
      const auto it = b.memo.find(key);
      if (it == b.memo.end() || bits(it->second.first) != bits(v.first) || bits(it->second.second) != bits(v.second)) {
        return false;
      }
    }
    return true;
  };
  const Outcome fresh = search({});
  ASSERT_FALSE(fresh.memo.empty());
  struct Case {
    const char* name;
    std::function<void(PricedBitsRecord&)> change;
    bool same_as_fresh;
  };
  const Case cases[] = {
      {"as recorded", [](PricedBitsRecord&) {}, true},
      {"quantiser value one step off, wrong bits",
       [](PricedBitsRecord& r) {
         r.qac = std::nextafter(r.qac, 1e9f);
         r.bits += 500.0f;
       },
       true},
      {"X factor one step off, wrong bits",
       [](PricedBitsRecord& r) {
         r.fx = std::nextafter(r.fx, 1e9f);
         r.bits += 500.0f;
       },
       true},
      {"B factor one step off, wrong bits",
       [](PricedBitsRecord& r) {
         r.fb = std::nextafter(r.fb, -1e9f);
         r.bits += 500.0f;
       },
       true},
      {"exact key, wrong bits", [](PricedBitsRecord& r) { r.bits += 500.0f; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<PricedBitsRecord> records = leaf.priced_bits;
    for (PricedBitsRecord& r : records) c.change(r);
    EXPECT_EQ(same(search(std::move(records)), fresh), c.same_as_fresh);
  }
}

}  // namespace
}  // namespace trovex
