/*
 * Reorders lists of points so that coding the first point as it is and the others as zigzag
 * differences takes few estimated bits. order_paths weighs serpentine scans against the initial
 * orders, then runs two passes of local search, each with cost tables rebuilt from the orders
 * reached so far. Up to nine points are solved exactly; longer lists alternate segment reversals
 * and short segment moves on one PathSearchState. That state holds the tour, each point's position
 * and running step costs in both directions, which must be refreshed after a change of the tour
 * before the next gain is computed.
 */
#include "path_order.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>

#include "check.h"

namespace trovex {

namespace {

constexpr uint64_t kNone = std::numeric_limits<uint64_t>::max();
constexpr size_t kDirectValues = 4096;
constexpr size_t kTokens = 128;
constexpr size_t kExactLimit = 9;
constexpr size_t kSearchLimit = 65536;
constexpr size_t kNearest = 8;
constexpr int kMaxSweeps = 8;
// In bits. A move has to gain more than this, so differences that are mere rounding in the running
// sums do not count as progress.
constexpr double kMinGain = 0.001;

// Subtracts in unsigned arithmetic so that far apart coordinates wrap instead of overflowing, then
// interleaves the signs: differences 0, -1, 1, -2 become 0, 1, 2, 3.
uint32_t zigzag32(int32_t to, int32_t from) {
  const int32_t d = static_cast<int32_t>(static_cast<uint32_t>(to) - static_cast<uint32_t>(from));
  return (static_cast<uint32_t>(d) << 1) ^ static_cast<uint32_t>(d >> 31);
}

// Prices a token at log2(f / (count + 0.5)). The half count keeps unused tokens finite, and f is
// the sum of all these smoothed counts. Tokens past the priced range start one bit above an unused
// token and rise by one bit each. An empty histogram gives f = 1.5, so tokens 0 to 2 cost log2(3)
// and token 3 costs log2(3) + 1.
PathCostTable table_from_histogram(const std::array<uint64_t, kTokens>& histogram) {
  uint64_t total = 0;
  size_t largest = 0;
  for (size_t t = 0; t < kTokens; ++t) {
    total += histogram[t];
    if (histogram[t] != 0) largest = t;
  }
  // Reaches two tokens past the largest one used; the cap of 125 keeps the count within the 128
  // table entries.
  const size_t seen = std::min<size_t>(largest, 125) + 3;  // tokens priced from the histogram
  const float f = static_cast<float>(seen) * 0.5f + static_cast<float>(total);
  const float beyond = std::log2(2.0f * f);
  PathCostTable table;
  for (size_t t = 0; t < kTokens; ++t) {
    table.token_cost[t] = t < seen ? std::log2(f / (static_cast<float>(histogram[t]) + 0.5f))
                                   : static_cast<float>(t + 1 - seen) + beyond;
  }
  table.direct.resize(kDirectValues);
  for (uint32_t v = 0; v < kDirectValues; ++v) {
    uint32_t extra = 0;
    const uint32_t token = path_value_token(v, &extra);
    // No clamp is needed here: the largest value, 4095, has token 47.
    table.direct[v] = static_cast<float>(extra) + table.token_cost[token];
  }
  return table;
}

uint32_t capped_token(uint32_t v) {
  uint32_t extra = 0;
  return std::min<uint32_t>(path_value_token(v, &extra), kTokens - 1);
}

const PathPoint& point_at(const PathPoints& points, uint64_t index) {
  TROVEX_CHECK(index < points.size(), "path order index lies inside its point list");
  return points[index];
}

// Bits of `p` as a first point and of the step q -> p, each summed in f32.
double first_cost(const PathCostTables& t, const PathPoint& p) {
  // The cast turns a negative coordinate into a huge unsigned value: -1 gets token 127 with 29
  // extra bits.
  return static_cast<double>(t.first.value_cost(static_cast<uint32_t>(p.x)) +
                             t.first.value_cost(static_cast<uint32_t>(p.y)));
}

// Direction matters: a difference of 1 is coded as 2 but -1 as 1, so q -> p and p -> q can cost
// different amounts. This is why the search keeps separate forward and backward sums.
double step_cost(const PathCostTables& t, const PathPoint& q, const PathPoint& p) {
  return static_cast<double>(t.delta.value_cost(zigzag32(p.x, q.x)) + t.delta.value_cost(zigzag32(p.y, q.y)));
}

// The link cost with kNone for a missing end: a missing predecessor makes a
// first point, a missing successor costs nothing.
double link(const PathSearchState& s, uint64_t from, uint64_t to) {
  return path_order_delta_cost(s, from != kNone, from, to != kNone, to);
}

struct Bounds {
  int32_t x_min, x_max, y_min, y_max;
  // Widened before subtracting, since the span of two 32-bit coordinates can reach 2^32.
  int64_t width() const { return int64_t(x_max) - x_min + 1; }
  int64_t height() const { return int64_t(y_max) - y_min + 1; }
};

// Needs at least one point, because the first one seeds all four limits.
Bounds bounds_of(const PathPoints& points) {
  Bounds b{points[0].x, points[0].x, points[0].y, points[0].y};
  for (const PathPoint& p : points) {
    b.x_min = std::min(b.x_min, p.x);
    b.x_max = std::max(b.x_max, p.x);
    b.y_min = std::min(b.y_min, p.y);
    b.y_max = std::max(b.y_max, p.y);
  }
  return b;
}

// Serpentine scan: bands of `band_height` rows, left to right in even bands
// and right to left in odd ones.
PathOrder serpentine_scan(const PathPoints& points, const Bounds& b, int64_t band_height) {
  struct Key {
    int64_t band, x, y;
    uint64_t index;
  };
  std::vector<Key> keys(points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    const int64_t band = (int64_t(points[i].y) - b.y_min) / band_height;
    // Negating x in odd bands lets one ascending sort run them right to left.
    keys[i] = {band, (band & 1) ? -int64_t(points[i].x) : int64_t(points[i].x), points[i].y, i};
  }
  std::sort(keys.begin(), keys.end(), [](const Key& a, const Key& c) {
    if (a.band != c.band) return a.band < c.band;
    if (a.x != c.x) return a.x < c.x;
    if (a.y != c.y) return a.y < c.y;
    // The index settles duplicates, so the result does not depend on how std::sort treats equal
    // keys.
    return a.index < c.index;
  });
  PathOrder order(points.size());
  for (size_t i = 0; i < keys.size(); ++i) order[i] = keys[i].index;
  return order;
}

// Exact optimum over all orders of up to nine points.
PathOrder exact_order(const PathPoints& points, const PathCostTables& tables) {
  // Dynamic programming over subsets: cost[set * n + p] is the cheapest path that visits exactly
  // the points of `set` and ends at p, and pred holds the point before p on it. Nine points need
  // 512 x 9 entries. The list must not be empty.
  const size_t n = points.size();
  const size_t sets = size_t{1} << n;
  std::vector<double> cost(sets * n, std::numeric_limits<double>::infinity());
  std::vector<uint8_t> pred(sets * n, 0);
  for (size_t p = 0; p < n; ++p) cost[(size_t{1} << p) * n + p] = first_cost(tables, points[p]);
  // Adding a point always gives a larger set number, so counting upwards finishes each entry
  // before it is extended.
  for (size_t set = 1; set < sets; ++set) {
    for (size_t p = 0; p < n; ++p) {
      if (!(set >> p & 1)) continue;
      const double base = cost[set * n + p];
      if (!std::isfinite(base)) continue;
      for (size_t q = 0; q < n; ++q) {
        if (set >> q & 1) continue;
        const size_t to = (set | size_t{1} << q) * n + q;
        const double c = base + step_cost(tables, points[p], points[q]);
        if (c < cost[to]) {
          cost[to] = c;
          pred[to] = static_cast<uint8_t>(p);
        }
      }
    }
  }
  const size_t full = sets - 1;
  size_t last = 0;
  for (size_t p = 1; p < n; ++p) {
    if (cost[full * n + p] < cost[full * n + last]) last = p;
  }
  // Walks back from the cheapest end point, dropping one point from the set per step, so the chain
  // comes out last point first.
  PathOrder chain;
  chain.reserve(n);
  size_t set = full;
  size_t p = last;
  for (;;) {
    chain.push_back(p);
    const size_t rest = set & ~(size_t{1} << p);
    if (rest == 0) break;
    const size_t before = pred[set * n + p];
    set = rest;
    p = before;
  }
  std::reverse(chain.begin(), chain.end());
  return chain;
}

// Up to eight nearest points by Chebyshev distance from a bucket grid, then
// the neighbours in the (y, x) and (x, y) sorted orders.
void build_neighbours(PathSearchState& s) {
  const PathPoints& points = *s.points;
  const size_t n = points.size();
  const Bounds b = bounds_of(points);
  const double area = static_cast<double>(b.height()) * static_cast<double>(b.width()) / static_cast<double>(n);
  // A cell side of about the square root of the area per point gives roughly one point per cell on
  // average.
  int64_t g = static_cast<int64_t>(std::ceil(std::sqrt(area)));
  if (g < 2) g = 1;
  const int64_t columns = (b.width() + g - 1) / g;
  const int64_t rows = (b.height() + g - 1) / g;
  const size_t cells = static_cast<size_t>(columns * rows);
  std::vector<int64_t> cell_x(n), cell_y(n);
  std::vector<uint32_t> starts(cells + 1, 0);
  for (size_t i = 0; i < n; ++i) {
    cell_x[i] = (int64_t(points[i].x) - b.x_min) / g;
    cell_y[i] = (int64_t(points[i].y) - b.y_min) / g;
    // Counting sort: counts are stored one slot late, so that after the running sum cell c owns
    // bucket[starts[c] .. starts[c + 1]).
    ++starts[static_cast<size_t>(cell_y[i] * columns + cell_x[i]) + 1];
  }
  for (size_t c = 0; c < cells; ++c) starts[c + 1] += starts[c];
  std::vector<uint32_t> bucket(n);
  {
    std::vector<uint32_t> fill(starts.begin(), starts.end() - 1);
    for (size_t i = 0; i < n; ++i) bucket[fill[static_cast<size_t>(cell_y[i] * columns + cell_x[i])]++] = uint32_t(i);
  }
  const auto sorted_by = [&](bool y_first) {
    std::vector<uint32_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = uint32_t(i);
    std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t c) {
      const int32_t a1 = y_first ? points[a].y : points[a].x, c1 = y_first ? points[c].y : points[c].x;
      const int32_t a2 = y_first ? points[a].x : points[a].y, c2 = y_first ? points[c].x : points[c].y;
      if (a1 != c1) return a1 < c1;
      if (a2 != c2) return a2 < c2;
      return a < c;
    });
    std::vector<uint32_t> rank(n);
    for (size_t i = 0; i < n; ++i) rank[order[i]] = uint32_t(i);
    return std::pair{std::move(order), std::move(rank)};
  };
  const auto [by_y, rank_y] = sorted_by(true);
  const auto [by_x, rank_x] = sorted_by(false);

  s.neighbours.clear();
  s.neighbour_offsets.assign(n + 1, 0);
  const int64_t max_rings = std::max(rows, columns);
  for (size_t p = 0; p < n; ++p) {
    std::array<uint32_t, kNearest> near{};
    std::array<int64_t, kNearest> dist{};
    size_t held = 0;
    const auto visit_cell = [&](int64_t cx, int64_t cy) {
      const size_t c = static_cast<size_t>(cy * columns + cx);
      for (uint32_t k = starts[c]; k < starts[c + 1]; ++k) {
        const uint32_t q = bucket[k];
        if (q == p) continue;
        const int64_t d = std::max(std::abs(int64_t(points[q].x) - points[p].x),
                                   std::abs(int64_t(points[q].y) - points[p].y));
        // `near` stays sorted by distance. Once it is full, a point no closer than the eighth is
        // dropped, so among equal distances the one found first wins.
        if (held == kNearest && d >= dist[kNearest - 1]) continue;
        size_t at = held < kNearest ? held : kNearest - 1;
        while (at > 0 && dist[at - 1] > d) {
          near[at] = near[at - 1];
          dist[at] = dist[at - 1];
          --at;
        }
        near[at] = q;
        dist[at] = d;
        held = std::min(held + 1, kNearest);
      }
    };
    for (int64_t r = 0; r < max_rings; ++r) {
      // A point r cells away is at least (r - 1) * g + 1 away, so no further ring can improve a
      // full list. With g = 10 and an eighth distance of 10 the search ends before ring 2, whose
      // points are at least 11 away.
      if (held == kNearest && (r - 1) * g >= dist[kNearest - 1]) break;
      // The cells at ring distance r, row by row; only those inside the grid.
      const int64_t x0 = cell_x[p] - r, x1 = cell_x[p] + r;
      for (int64_t cy = std::max<int64_t>(cell_y[p] - r, 0); cy <= std::min(cell_y[p] + r, rows - 1); ++cy) {
        if (cy == cell_y[p] - r || cy == cell_y[p] + r) {
          for (int64_t cx = std::max<int64_t>(x0, 0); cx <= std::min(x1, columns - 1); ++cx) visit_cell(cx, cy);
        } else {
          if (x0 >= 0) visit_cell(x0, cy);
          if (x1 < columns && r > 0) visit_cell(x1, cy);
        }
      }
    }
    const size_t begin = s.neighbours.size();
    const auto add = [&](uint32_t q) {
      if (q == p) return;
      for (size_t k = begin; k < s.neighbours.size(); ++k) {
        if (s.neighbours[k] == q) return;
      }
      s.neighbours.push_back(q);
    };
    for (size_t k = 0; k < held; ++k) add(near[k]);
    // The eight nearest may all lie in one tight cluster; the two points on either side in each
    // sorted order add links that can lead out of it. With duplicates skipped, a point has at most
    // 16 neighbours.
    for (const auto* sorted : {&by_y, &by_x}) {
      const std::vector<uint32_t>& rank = sorted == &by_y ? rank_y : rank_x;
      const int64_t r = rank[p];
      for (const int64_t off : {-2, -1, 1, 2}) {
        if (r + off >= 0 && r + off < int64_t(n)) add((*sorted)[static_cast<size_t>(r + off)]);
      }
    }
    s.neighbour_offsets[p + 1] = s.neighbours.size();
  }
}

std::span<const uint32_t> neighbours_of(const PathSearchState& s, uint64_t p) {
  return std::span<const uint32_t>(s.neighbours.data() + s.neighbour_offsets[p],
                                   s.neighbours.data() + s.neighbour_offsets[p + 1]);
}

// Looking at next_active as well lets a move made earlier in this sweep wake its points at once
// rather than in the next sweep.
bool is_active(const PathSearchState& s, uint64_t p) { return s.active[p] != 0 || s.next_active[p] != 0; }

void mark(PathSearchState& s, std::initializer_list<uint64_t> points) {
  for (uint64_t p : points) {
    if (p != kNone) s.next_active[p] = 1;
  }
}

// Reverses tour[i..j] wherever that gains; returns whether any move was made.
bool reversal_phase(PathSearchState& s) {
  // For each start i, finds the best end j by gain and reverses at most once, then goes on from i
  // + 1 in the changed tour. Starts where neither the head nor the point before it is active are
  // skipped.
  const size_t n = s.tour.size();
  bool moved = false;
  for (size_t i = 0; i + 1 < n; ++i) {
    const uint64_t before = i > 0 ? s.tour[i - 1] : kNone;
    const uint64_t head = s.tour[i];
    if (!is_active(s, head) && !(before != kNone && is_active(s, before))) continue;
    double best = kMinGain;
    size_t best_j = 0;
    const auto consider = [&](size_t j) {
      const uint64_t after = j + 1 < n ? s.tour[j + 1] : kNone;
      // Old cost minus new cost of the stretch: the two outer links change ends, and the inner
      // steps are read as differences of running sums, forward before the move and backward after
      // it, so a candidate takes constant time.
      const double gain = link(s, before, head) + (s.fwd[j] - s.fwd[i]) + link(s, s.tour[j], after) -
                          link(s, before, s.tour[j]) - (s.bwd[j] - s.bwd[i]) - link(s, head, after);
      if (gain > best) {
        best = gain;
        best_j = j;
      }
    };
    // Reversing the whole tail is tried even without a neighbour there, as it leaves no link after
    // the segment to pay for.
    consider(n - 1);
    // A reversal makes tour[j] follow `before` and the head precede tour[j + 1]. Neighbours of
    // `before` are therefore tried as j, those of the head as j + 1.
    if (before != kNone) {
      for (uint32_t q : neighbours_of(s, before)) {
        if (s.pos[q] > i) consider(s.pos[q]);
      }
    }
    for (uint32_t q : neighbours_of(s, head)) {
      if (s.pos[q] > i + 1) consider(s.pos[q] - 1);
    }
    // Each j considered is greater than i, so 0 can stand for no gain found.
    if (best_j == 0) continue;
    // Must come before the reversal, which puts the head at best_j.
    mark(s, {before, head, s.tour[best_j], best_j + 1 < n ? s.tour[best_j + 1] : kNone});
    std::reverse(s.tour.begin() + ptrdiff_t(i), s.tour.begin() + ptrdiff_t(best_j) + 1);
    path_order_apply_reversal(s, i, best_j + 1);
    moved = true;
  }
  return moved;
}

// Moves segments of one to three points elsewhere, possibly reversed.
bool move_phase(PathSearchState& s) {
  const size_t n = s.tour.size();
  bool moved = false;
  std::vector<uint64_t> rebuilt;
  // The limit of n - 1 leaves at least one point outside the segment, which the two end placements
  // below rely on.
  for (size_t len = 1; len <= std::min<size_t>(3, n - 1); ++len) {
    for (size_t start = 0; start + len <= n; ++start) {
      const uint64_t first = s.tour[start], last = s.tour[start + len - 1];
      if (!is_active(s, first) && !is_active(s, last)) continue;
      const size_t end = start + len;  // one past the segment
      const uint64_t prev = start > 0 ? s.tour[start - 1] : kNone;
      const uint64_t next = end < n ? s.tour[end] : kNone;
      const double forward = s.fwd[end - 1] - s.fwd[start];
      const double backward = s.bwd[end - 1] - s.bwd[start];
      // What closing the gap saves: the links on both sides and the inner steps, less the new link
      // from prev to next.
      const double removal = link(s, prev, first) + forward + link(s, last, next) - link(s, prev, next);
      double best = kMinGain;
      bool found = false, best_reversed = false;
      uint64_t best_u = kNone, best_v = kNone;
      // u and v are consecutive in the tour without the segment, with kNone for an open end. Going
      // back to the old place unreversed gains nothing, so it is not picked. A single point has no
      // reversed form.
      const auto consider = [&](uint64_t u, uint64_t v) {
        const double joined = link(s, u, v);
        const double gain_f = removal - (link(s, u, first) + forward + link(s, last, v) - joined);
        if (gain_f > best) {
          best = gain_f;
          found = true;
          best_reversed = false;
          best_u = u;
          best_v = v;
        }
        if (len > 1) {
          const double gain_r = removal - (link(s, u, last) + backward + link(s, first, v) - joined);
          if (gain_r > best) {
            best = gain_r;
            found = true;
            best_reversed = true;
            best_u = u;
            best_v = v;
          }
        }
      };
      consider(kNone, start == 0 ? s.tour[len] : s.tour[0]);
      consider(end == n ? s.tour[start - 1] : s.tour[n - 1], kNone);
      const auto around = [&](uint64_t p) {
        for (uint32_t q : neighbours_of(s, p)) {
          const size_t at = s.pos[q];
          if (at >= start && at < end) continue;
          // Steps over the segment, as if it were already taken out. With the segment at 5 and 6,
          // the point at 4 is followed by the one at 7, and the point at 7 is preceded by the one
          // at 4.
          size_t succ = at + 1 == start ? end : at + 1;
          consider(q, succ < n ? s.tour[succ] : kNone);
          const size_t pred = at == end ? start : at;  // place after the predecessor
          consider(pred > 0 ? s.tour[pred - 1] : kNone, q);
        }
      };
      around(first);
      if (len > 1) around(last);
      if (!found) continue;
      mark(s, {prev, next, first, last, best_u, best_v});
      // Take the segment out and put it back after best_u.
      rebuilt.clear();
      for (size_t k = 0; k < n; ++k) {
        if (k < start || k >= end) rebuilt.push_back(s.tour[k]);
      }
      size_t insert = 0;
      // s.pos still describes the old tour here, so a position behind the segment shifts down by
      // its length. With start 2, len 2 and best_u at 6, the segment goes in at 6 - 2 + 1 = 5.
      if (best_u != kNone) insert = (s.pos[best_u] < start ? s.pos[best_u] : s.pos[best_u] - len) + 1;
      std::vector<uint64_t> segment(s.tour.begin() + ptrdiff_t(start), s.tour.begin() + ptrdiff_t(end));
      if (best_reversed) std::reverse(segment.begin(), segment.end());
      rebuilt.insert(rebuilt.begin() + ptrdiff_t(insert), segment.begin(), segment.end());
      s.tour.swap(rebuilt);
      // Only positions between the old and the new place changed: in that example 2 to 6, passed
      // as the range 2 to 7 with its end excluded.
      path_order_apply_reversal(s, std::min(start, insert), std::max(start, insert) + len);
      moved = true;
    }
  }
  return moved;
}

}  // namespace

// Values below 4096 come from the table; larger ones are priced by the same sum of extra bits and
// token cost.
float PathCostTable::value_cost(uint32_t v) const {
  if (v < kDirectValues) return direct[v];
  uint32_t extra = 0;
  const uint32_t token = path_value_token(v, &extra);
  return static_cast<float>(extra) + token_cost[std::min<uint32_t>(token, kTokens - 1)];
}

// Values below 16 are their own token. Above that, a token holds the position n of the leading bit
// and the next two bits, and the other n - 2 bits are extra. For 100, n = 6 and (100 - 64) >> 4 =
// 2, giving token 26 with 4 extra bits. The largest 32-bit value gives token 127.
uint32_t path_value_token(uint32_t v, uint32_t* extra_bits) {
  if (v < 16) {
    *extra_bits = 0;
    return v;
  }
  const uint32_t n = 31 - static_cast<uint32_t>(std::countl_zero(v));
  *extra_bits = n - 2;
  return 4 * n + ((v - (uint32_t{1} << n)) >> (n - 2));
}

PathCostTables path_order_cost_tables(std::span<const PathPoints> lists, std::span<const PathOrder> orders,
                                      bool shared_statistics) {
  std::array<uint64_t, kTokens> first{}, delta{};
  // With shared statistics the steps are counted in the same histogram as the first points, and
  // both tables come out equal.
  std::array<uint64_t, kTokens>& delta_histogram = shared_statistics ? first : delta;
  const size_t pairs = std::min(lists.size(), orders.size());
  for (size_t k = 0; k < pairs; ++k) {
    const PathOrder& order = orders[k];
    for (size_t i = 0; i < order.size(); ++i) {
      const PathPoint& p = point_at(lists[k], order[i]);
      if (i == 0) {
        ++first[capped_token(static_cast<uint32_t>(p.x))];
        ++first[capped_token(static_cast<uint32_t>(p.y))];
      } else {
        const PathPoint& q = point_at(lists[k], order[i - 1]);
        ++delta_histogram[capped_token(zigzag32(p.x, q.x))];
        ++delta_histogram[capped_token(zigzag32(p.y, q.y))];
      }
    }
  }
  PathCostTables tables;
  tables.first = table_from_histogram(first);
  tables.delta = shared_statistics ? tables.first : table_from_histogram(delta);
  return tables;
}

double path_order_tour_cost(std::span<const PathPoints> lists, std::span<const PathOrder> orders,
                            bool shared_statistics) {
  // The tables come from the very orders being priced, so each candidate set is judged by its own
  // statistics.
  const PathCostTables tables = path_order_cost_tables(lists, orders, shared_statistics);
  double total = 0.0;
  const size_t pairs = std::min(lists.size(), orders.size());
  for (size_t k = 0; k < pairs; ++k) {
    const PathOrder& order = orders[k];
    if (order.empty()) continue;
    total += first_cost(tables, point_at(lists[k], order[0]));
    for (size_t i = 1; i < order.size(); ++i) {
      total += step_cost(tables, point_at(lists[k], order[i - 1]), point_at(lists[k], order[i]));
    }
  }
  return total;
}

// The tests come before any indexing, so an index whose flag is false is not read; link relies on
// this when it passes kNone.
double path_order_delta_cost(const PathSearchState& state, bool has_predecessor, uint64_t predecessor, bool present,
                             uint64_t point) {
  if (!present) return 0.0;
  const PathPoints& points = *state.points;
  if (!has_predecessor) return first_cost(*state.tables, points[point]);
  return step_cost(*state.tables, points[predecessor], points[point]);
}

// Does not reorder anything: the caller has already changed tour[from .. to), and this brings pos,
// fwd and bwd back in line with it. Over the range 0 to n it fills them from scratch.
void path_order_apply_reversal(PathSearchState& state, uint64_t from, uint64_t to) {
  const uint64_t n = state.tour.size();
  for (uint64_t k = from; k < std::min(to, n); ++k) state.pos[state.tour[k]] = k;
  if (n < 2) return;
  // The step into tour[to] is redone too, since its predecessor may have changed; position 0 has
  // no step into it. A change of 3 to 5 (to = 6) recomputes steps 3 to 6.
  const uint64_t lo = std::max<uint64_t>(from, 1), hi = std::min(to, n - 1);
  if (lo > hi) return;
  const double old_fwd = state.fwd[hi], old_bwd = state.bwd[hi];
  for (uint64_t k = lo; k <= hi; ++k) {
    const uint64_t a = state.tour[k - 1], b = state.tour[k];
    state.fwd[k] = state.fwd[k - 1] + path_order_delta_cost(state, true, a, true, b);
    state.bwd[k] = state.bwd[k - 1] + path_order_delta_cost(state, true, b, true, a);
  }
  // Steps beyond hi are unchanged, so their running sums all move by the same amount.
  const double shift_fwd = state.fwd[hi] - old_fwd, shift_bwd = state.bwd[hi] - old_bwd;
  for (uint64_t k = hi + 1; k < n; ++k) {
    state.fwd[k] += shift_fwd;
    state.bwd[k] += shift_bwd;
  }
}

PathOrder path_order_local_search(const PathPoints& points, const PathCostTables& tables, PathOrder order) {
  const size_t n = points.size();
  // Lists this short or this long come back in the order given, without the checks below.
  if (n < 2 || n > kSearchLimit) return order;
  TROVEX_CHECK(order.size() == n, "a path order covers its whole point list");
  // Called only for its range check; the search indexes points and pos with these values directly.
  for (uint64_t i : order) point_at(points, i);
  if (n <= kExactLimit) return exact_order(points, tables);

  PathSearchState s;
  s.points = &points;
  s.tables = &tables;
  s.tour = std::move(order);
  s.pos.assign(n, 0);
  s.fwd.assign(n, 0.0);
  s.bwd.assign(n, 0.0);
  // The first sweep looks at every point; later ones start from the points touched by moves of the
  // sweep before.
  s.active.assign(n, 1);
  s.next_active.assign(n, 0);
  build_neighbours(s);
  path_order_apply_reversal(s, 0, n);
  for (int sweep = 0; sweep < kMaxSweeps; ++sweep) {
    const bool reversed = reversal_phase(s);
    const bool moved = move_phase(s);
    if (!reversed && !moved) break;
    std::swap(s.active, s.next_active);
    std::fill(s.next_active.begin(), s.next_active.end(), 0);
  }
  // A member is not moved implicitly on return, so without std::move the tour would be copied.
  return std::move(s.tour);
}

std::vector<PathOrder> order_paths(std::span<const PathPoints> lists, std::span<const uint8_t> flags,
                                   std::span<const PathOrder> initial_orders, bool shared_statistics) {
  TROVEX_CHECK(flags.size() >= lists.size(), "every point list has an ordering flag");
  const size_t count = std::min(lists.size(), flags.size());
  for (size_t k = 0; k < count; ++k) {
    TROVEX_CHECK(flags[k] == 0 || k < initial_orders.size(), "every list to order has an initial order");
  }
  std::vector<PathOrder> best(initial_orders.begin(), initial_orders.end());

  // Serpentine scans over bands of one, two and four grid cells.
  std::vector<std::array<PathOrder, 3>> scans(count);
  bool any_scan = false;
  for (size_t k = 0; k < count; ++k) {
    const PathPoints& points = lists[k];
    // Flag 1 asks for scans and search, any other nonzero flag for search from the initial order
    // alone, and 0 keeps the order. Lists of up to nine points need no scan, as the exact solution
    // ignores its starting order.
    if (flags[k] != 1 || points.size() <= kExactLimit) continue;
    const Bounds b = bounds_of(points);
    const double cell = std::max(
        1.0, std::sqrt(static_cast<double>(b.height()) * static_cast<double>(b.width()) / double(points.size())));
    // For 100 points in a 400 x 100 box the cell is 20, giving bands of 20, 40 and 80 rows.
    for (int f = 0; f < 3; ++f) {
      const double c = std::round(cell * double(1 << f));
      const int64_t band = static_cast<int64_t>(std::clamp(c, 1.0, double(std::numeric_limits<int32_t>::max())));
      scans[k][size_t(f)] = serpentine_scan(points, b, band);
    }
    any_scan = true;
  }
  if (any_scan) {
    double best_cost = path_order_tour_cost(lists, best, shared_statistics);
    for (size_t f = 0; f < 3; ++f) {
      // One band width is tried for all scanned lists together, because they share cost tables;
      // the other lists keep their initial order. On a tie the earlier choice stays.
      std::vector<PathOrder> candidate(initial_orders.begin(), initial_orders.end());
      for (size_t k = 0; k < count; ++k) {
        if (!scans[k][f].empty()) candidate[k] = scans[k][f];
      }
      const double cost = path_order_tour_cost(lists, candidate, shared_statistics);
      if (cost < best_cost) {
        best_cost = cost;
        best = std::move(candidate);
      }
    }
  }

  // New orders change the token counts, so the second pass searches again with prices taken from
  // the first one's result. Within a pass the tables stay fixed for all lists.
  for (int pass = 0; pass < 2; ++pass) {
    const PathCostTables tables = path_order_cost_tables(lists, best, shared_statistics);
    for (size_t k = 0; k < count; ++k) {
      if (flags[k] != 0) best[k] = path_order_local_search(lists[k], tables, std::move(best[k]));
    }
  }
  return best;
}

}  // namespace trovex
