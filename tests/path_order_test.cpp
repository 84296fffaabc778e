// Path ordering of point lists: the value pricing, the exact search for short
// lists, the grid scans and local search for longer ones, and what the
// ordering promises its callers (flag 0 keeps the order, results are
// permutations, reruns agree).
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <vector>

#include "path_order.h"

namespace trovex {
namespace {

PathOrder identity(size_t n) {
  PathOrder o(n);
  std::iota(o.begin(), o.end(), uint64_t{0});
  return o;
}

bool is_permutation_of(const PathOrder& o, size_t n) {
  if (o.size() != n) return false;
  PathOrder sorted = o;
  std::sort(sorted.begin(), sorted.end());
  return sorted == identity(n);
}

double cost_of(const PathPoints& points, const PathOrder& order, bool shared = false) {
  return path_order_tour_cost(std::span<const PathPoints>(&points, 1), std::span<const PathOrder>(&order, 1), shared);
}

PathOrder order_one(const PathPoints& points, const PathOrder& start, uint8_t flag = 1, bool shared = false) {
  const std::vector<PathOrder> out =
      order_paths(std::span<const PathPoints>(&points, 1), std::span<const uint8_t>(&flag, 1),
                  std::span<const PathOrder>(&start, 1), shared);
  EXPECT_EQ(out.size(), 1u);
  return out.empty() ? PathOrder{} : out[0];
}

uint32_t zz(int32_t d) { return (uint32_t(d) << 1) ^ uint32_t(d >> 31); }

// The bits of `order` under fixed tables.
double priced(const PathPoints& points, const PathCostTables& t, const PathOrder& o) {
  if (o.empty()) return 0.0;
  double c = double(t.first.value_cost(uint32_t(points[o[0]].x)) + t.first.value_cost(uint32_t(points[o[0]].y)));
  for (size_t i = 1; i < o.size(); ++i) {
    c += double(t.delta.value_cost(zz(points[o[i]].x - points[o[i - 1]].x)) +
                t.delta.value_cost(zz(points[o[i]].y - points[o[i - 1]].y)));
  }
  return c;
}

// A zig-zag walk over a 6 x 5 grid of occurrences 40 apart, each row visited
// alternately from the far left and the far right: every step jumps across
// the row, where a row-by-row sweep only steps to the neighbour.
PathPoints zigzag_grid() {
  PathPoints points;
  for (int32_t row = 0; row < 5; ++row) {
    for (int32_t k = 0; k < 6; ++k) {
      const int32_t col = k % 2 == 0 ? k / 2 : 5 - k / 2;
      points.push_back({20 + 40 * col, 10 + 40 * row});
    }
  }
  return points;
}

TEST(PathValues, TokensAndPrices) {
  struct Case {
    uint32_t v, token, extra;
  };
  for (const Case c : {Case{0, 0, 0}, Case{15, 15, 0}, Case{16, 16, 2}, Case{23, 17, 2}, Case{31, 19, 2},
                       Case{4096, 48, 10}, Case{5000, 48, 10}, Case{0xFFFFFFFFu, 127, 29}}) {
    uint32_t extra = 99;
    EXPECT_EQ(path_value_token(c.v, &extra), c.token) << c.v;
    EXPECT_EQ(extra, c.extra) << c.v;
  }
  // Values past the direct table are priced by their token plus extra bits,
  // and agree with the table where it ends.
  const PathPoints points = {{5000, 3}, {0, 0}, {17, 2}};
  const PathCostTables t = path_order_cost_tables(std::span<const PathPoints>(&points, 1),
                                                  std::vector<PathOrder>{identity(3)}, false);
  EXPECT_FLOAT_EQ(t.first.value_cost(5000), 10.0f + t.first.token_cost[48]);
  EXPECT_FLOAT_EQ(t.first.value_cost(4095), t.first.direct[4095]);
  EXPECT_FLOAT_EQ(t.delta.value_cost(4096), 10.0f + t.delta.token_cost[48]);
  // A token seen more often is cheaper; unseen tokens above the seen range
  // cost one more bit per step.
  EXPECT_LT(t.first.token_cost[48], t.first.token_cost[47]);
  EXPECT_FLOAT_EQ(t.first.token_cost[52] - t.first.token_cost[51], 1.0f);
  // Separate statistics: first points and deltas have their own tables; shared: one.
  EXPECT_NE(t.first.token_cost[3], t.delta.token_cost[3]);
  const PathCostTables shared = path_order_cost_tables(std::span<const PathPoints>(&points, 1),
                                                       std::vector<PathOrder>{identity(3)}, true);
  EXPECT_EQ(shared.first.direct, shared.delta.direct);
}

TEST(PathOrdering, ShortAndDegenerateLists) {
  // Empty and one-point lists come back as given.
  EXPECT_EQ(order_one({}, {}), PathOrder{});
  EXPECT_EQ(order_one({{7, 9}}, {0}), (PathOrder{0}));
  // Two points: the cheaper start wins; on a tie the chain ending at index 0.
  EXPECT_EQ(order_one({{300, 200}, {0, 0}}, {0, 1}), (PathOrder{1, 0}));
  EXPECT_EQ(order_one({{0, 0}, {300, 200}}, {1, 0}), (PathOrder{0, 1}));
  EXPECT_EQ(order_one({{4, 4}, {4, 4}}, {0, 1}), (PathOrder{1, 0}));
  // Nine equal points go through the exact search, which ends at index 0;
  // ten or more keep the initial order since nothing is cheaper.
  const PathPoints nine(9, PathPoint{12, 34}), eleven(11, PathPoint{12, 34});
  EXPECT_EQ(order_one(nine, identity(9)), (PathOrder{8, 7, 6, 5, 4, 3, 2, 1, 0}));
  PathOrder shuffled = {3, 1, 4, 0, 5, 9, 2, 6, 8, 7, 10};
  EXPECT_EQ(order_one(eleven, shuffled), shuffled);
}

TEST(PathOrdering, ExactSearchMatchesBruteForce) {
  // Nine scattered points: no order is cheaper than the exact search's under
  // the tables it was given.
  const PathPoints points = {{90, 5}, {3, 70}, {41, 41}, {88, 60}, {10, 12}, {55, 90}, {70, 20}, {25, 50}, {5, 95}};
  const PathOrder start = identity(points.size());
  const PathCostTables t =
      path_order_cost_tables(std::span<const PathPoints>(&points, 1), std::span<const PathOrder>(&start, 1), false);
  const PathOrder best = path_order_local_search(points, t, start);
  ASSERT_TRUE(is_permutation_of(best, points.size()));
  PathOrder o = start;
  double brute = priced(points, t, o);
  while (std::next_permutation(o.begin(), o.end())) brute = std::min(brute, priced(points, t, o));
  EXPECT_NEAR(priced(points, t, best), brute, 1e-9);
}

TEST(PathOrdering, ZigZagPointsGetACheaperPermutation) {
  const PathPoints points = zigzag_grid();
  const PathOrder start = identity(points.size());
  for (const bool shared : {false, true}) {
    const PathOrder got = order_one(points, start, 1, shared);
    ASSERT_TRUE(is_permutation_of(got, points.size())) << shared;
    EXPECT_LT(cost_of(points, got, shared), cost_of(points, start, shared) * 0.8) << shared;
    // The same input gives the same order.
    EXPECT_EQ(order_one(points, start, 1, shared), got) << shared;
  }
  // The local search alone also improves the zig-zag walk, and keeps the
  // prefix bookkeeping it relies on: its result prices below the start.
  const PathCostTables t =
      path_order_cost_tables(std::span<const PathPoints>(&points, 1), std::span<const PathOrder>(&start, 1), false);
  const PathOrder searched = path_order_local_search(points, t, start);
  ASSERT_TRUE(is_permutation_of(searched, points.size()));
  EXPECT_LT(priced(points, t, searched), priced(points, t, start) - 1.0);
}

TEST(PathOrdering, LocalSearchOnlyTakesImprovingMoves) {
  // Under fixed tables every applied move gains: the searched order never
  // prices above its start, and a changed order prices strictly below it.
  struct Case {
    const char* tag;
    size_t n;
    uint32_t seed;
    int32_t spread_x, spread_y;
  };
  const Case cases[] = {
      {"text lines", 120, 1, 900, 60},  {"square", 300, 2, 500, 500}, {"column", 40, 3, 3, 4000},
      {"crowded", 64, 4, 6, 6},         {"ten", 10, 5, 70, 70},       {"huge range", 50, 6, 2000000000, 7},
  };
  for (const Case& c : cases) {
    PathPoints points;
    for (size_t i = 0; i < c.n; ++i) {
      const uint32_t h = (uint32_t(i) + 1) * 2654435761u ^ c.seed * 40503u;
      points.push_back({int32_t((h >> 3) % uint32_t(c.spread_x)) - c.spread_x / 3,
                        int32_t(((h * 2246822519u) >> 5) % uint32_t(c.spread_y))});
    }
    PathOrder start = identity(c.n);
    for (size_t i = c.n - 1; i > 0; --i) std::swap(start[i], start[(i * 7 + c.seed) % (i + 1)]);
    const PathCostTables t =
        path_order_cost_tables(std::span<const PathPoints>(&points, 1), std::span<const PathOrder>(&start, 1), false);
    const PathOrder searched = path_order_local_search(points, t, start);
    ASSERT_TRUE(is_permutation_of(searched, c.n)) << c.tag;
    if (searched == start) continue;
    EXPECT_LT(priced(points, t, searched), priced(points, t, start) - 0.0009) << c.tag;
  }
}

TEST(PathOrdering, FlagsAndLists) {
  // Several lists at once: a flag-0 list keeps its order exactly, flagged
  // lists come back as permutations, whichever statistics mode.
  const PathPoints zz = zigzag_grid();
  PathPoints scattered;
  for (int32_t i = 0; i < 200; ++i) scattered.push_back({(i * 7919) % 613, (i * 104729) % 401});
  const std::vector<PathPoints> lists = {zz, zz, scattered, {{1, 1}}, {{5, 5}, {0, 0}, {9, 1}}};
  std::vector<PathOrder> starts;
  for (const PathPoints& l : lists) starts.push_back(identity(l.size()));
  std::reverse(starts[1].begin(), starts[1].end());
  const std::vector<uint8_t> flags = {1, 0, 1, 1, 1};
  for (const bool shared : {false, true}) {
    const std::vector<PathOrder> got = order_paths(lists, flags, starts, shared);
    ASSERT_EQ(got.size(), lists.size());
    EXPECT_EQ(got[1], starts[1]);
    for (size_t k = 0; k < lists.size(); ++k) EXPECT_TRUE(is_permutation_of(got[k], lists[k].size())) << k;
    EXPECT_LT(path_order_tour_cost(lists, got, shared), path_order_tour_cost(lists, starts, shared));
    EXPECT_EQ(order_paths(lists, flags, starts, shared), got);
  }
  // All flags clear: everything stays.
  EXPECT_EQ(order_paths(lists, std::vector<uint8_t>(lists.size(), 0), starts, false), starts);
}

TEST(PathOrdering, SearchStateBookkeeping) {
  // Prefix costs after a change in the middle match a fresh computation.
  const PathPoints points = zigzag_grid();
  const PathOrder start = identity(points.size());
  const PathCostTables t =
      path_order_cost_tables(std::span<const PathPoints>(&points, 1), std::span<const PathOrder>(&start, 1), false);
  const auto fresh = [&](const PathOrder& tour) {
    PathSearchState s;
    s.points = &points;
    s.tables = &t;
    s.tour = tour;
    s.pos.assign(tour.size(), 0);
    s.fwd.assign(tour.size(), 0.0);
    s.bwd.assign(tour.size(), 0.0);
    path_order_apply_reversal(s, 0, tour.size());
    return s;
  };
  PathSearchState s = fresh(start);
  EXPECT_DOUBLE_EQ(path_order_delta_cost(s, false, 0, false, 3), 0.0);
  EXPECT_NEAR(s.fwd.back() + path_order_delta_cost(s, false, 0, true, 0), cost_of(points, start), 1e-9);
  std::reverse(s.tour.begin() + 7, s.tour.begin() + 19);
  path_order_apply_reversal(s, 7, 19);
  const PathSearchState want = fresh(s.tour);
  EXPECT_EQ(s.pos, want.pos);
  for (size_t k = 0; k < points.size(); ++k) {
    EXPECT_NEAR(s.fwd[k], want.fwd[k], 1e-9) << k;
    EXPECT_NEAR(s.bwd[k], want.bwd[k], 1e-9) << k;
  }
}

}  // namespace
}  // namespace trovex
