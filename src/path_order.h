// Visiting orders for lists of integer points that are coded as a first
// point followed by zigzag deltas from the previous point (spline start
// points, patch occurrence positions). The cost of an order is estimated
// with an adaptive token-cost model built from the orders themselves; short
// lists are solved exactly, longer ones start from serpentine grid scans and
// are improved by a local search (segment reversals and segment moves over
// nearest-neighbour candidates).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

namespace trovex {

struct PathPoint {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const PathPoint&) const = default;
};

using PathPoints = std::vector<PathPoint>;
// A permutation of indices into its point list.
using PathOrder = std::vector<uint64_t>;

// Estimated bits per token (`token_cost`) and per value below 4096 with its
// extra bits included (`direct`).
struct PathCostTable {
  std::array<float, 128> token_cost{};
  std::vector<float> direct;  // 4096 entries

  // Bits of value `v`: a lookup below 4096, else its token plus extra bits.
  float value_cost(uint32_t v) const;
};

// Costs of first-point coordinates and of the deltas between points.
struct PathCostTables {
  PathCostTable first;
  PathCostTable delta;
};

// The token of `v` under the position coding (values below 16 are their own
// token, then four tokens per power of two) and its number of extra bits.
uint32_t path_value_token(uint32_t v, uint32_t* extra_bits);

// Chooses an order for every list whose flag is 1; lists flagged 0 keep their
// initial order. `flags` must cover every list and every flagged list needs
// an initial order. With `shared_statistics` first points and deltas are
// priced from one histogram, otherwise from one each. Returns one order per
// initial order.
std::vector<PathOrder> order_paths(std::span<const PathPoints> lists, std::span<const uint8_t> flags,
                                   std::span<const PathOrder> initial_orders, bool shared_statistics);

// The cost tables built from the values that `orders` give their lists.
PathCostTables path_order_cost_tables(std::span<const PathPoints> lists, std::span<const PathOrder> orders,
                                      bool shared_statistics);

// The estimated bits of all lists in their orders, priced with tables built
// from those same orders.
double path_order_tour_cost(std::span<const PathPoints> lists, std::span<const PathOrder> orders,
                            bool shared_statistics);

// Improves `order` of `points` under fixed `tables`: the exact optimum for up
// to nine points, a local search for longer lists (up to 65536 points).
PathOrder path_order_local_search(const PathPoints& points, const PathCostTables& tables, PathOrder order);

// The working state of the local search over one list.
struct PathSearchState {
  const PathPoints* points = nullptr;
  const PathCostTables* tables = nullptr;
  PathOrder tour;
  std::vector<uint64_t> pos;  // place of each point in the tour
  std::vector<double> fwd;    // fwd[k]: cost of the links 1..k walked forwards
  std::vector<double> bwd;    // bwd[k]: cost of the links 1..k walked backwards
  std::vector<uint8_t> active, next_active;
  std::vector<uint32_t> neighbours;
  std::vector<uint64_t> neighbour_offsets;  // point p's neighbours: [offsets[p], offsets[p + 1])
};

// Cost of coding `point` after `predecessor` (as a first point without one);
// 0 when the point is absent.
double path_order_delta_cost(const PathSearchState& state, bool has_predecessor, uint64_t predecessor, bool present,
                             uint64_t point);

// After the tour changed at places [from, to): updates the places of those
// points and the prefix costs, shifting everything after the changed span.
void path_order_apply_reversal(PathSearchState& state, uint64_t from, uint64_t to);

}  // namespace trovex
