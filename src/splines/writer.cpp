/*
 * Writes a frame's splines as an entropy-coded section and keeps the set within the frame's
 * limits. keep_splines_within_frame_budgets trims the list, and spline_record_writable states what
 * a record must meet before it can be coded. write_splines_section checks those conditions, puts
 * the records in two candidate orders, turns each order into tokens and then bits, and appends the
 * shorter result. Order matters because start points are coded as differences from the preceding
 * spline's start.
 */
#include "splines/writer.h"

#include <algorithm>
#include <cstdlib>

#include "check.h"
#include "entropy/builder.h"
#include "entropy/write.h"
#include "lossless/header.h"
#include "path_order.h"

namespace trovex {

// Folds the sign into the lowest bit so that small magnitudes stay small: 0, -1, 1, -2 become 0,
// 1, 2, 3. The 64-bit argument lets INT32_MIN map to 2^32 - 1 without overflow.
uint32_t spline_zigzag(int64_t v) {
  TROVEX_CHECK(v >= INT32_MIN && v <= INT32_MAX, "a signed spline value fits 32 bits");
  return v >= 0 ? static_cast<uint32_t>(2 * v) : static_cast<uint32_t>(-2 * v - 1);
}

namespace {

// Second-order differences of consecutive control points: the change of
// the step from one point to the next (the first step against (0, 0)).
template <class F>
bool for_each_point_difference(const std::vector<SplinePoint>& p, F&& f) {
  // Points (10,10), (13,14), (16,18) give (3,4) and then (0,0), so evenly spaced points on a line
  // cost little. A single point gives no call. The differences are 64-bit because they can exceed
  // the 32-bit range, and a false from f stops the walk.
  int64_t px = 0, py = 0;
  for (size_t j = 1; j < p.size(); ++j) {
    const int64_t dx = static_cast<int64_t>(p[j].x) - p[j - 1].x;
    const int64_t dy = static_cast<int64_t>(p[j].y) - p[j - 1].y;
    if (!f(dx - px, dy - py)) return false;
    px = dx;
    py = dy;
  }
  return true;
}

bool fits_i32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

}  // namespace

uint64_t spline_control_point_budget(uint64_t width, uint64_t height) {
  // A decoder takes at most one control point per two pixels, and never more
  // than 2^20 in a frame.
  constexpr uint64_t MAX_CONTROL_POINTS = uint64_t{1} << 20;
  // A 1000 x 1000 frame allows 500000 points; 2048 x 2048 would allow 2^21 and is held at 2^20.
  return std::min(MAX_CONTROL_POINTS, width * height / 2);
}

double spline_area_budget(uint64_t width, uint64_t height) {
  constexpr double MAX_AREA = 1073741824.0;  // 2^30
  // The constant leaves small frames some room: 1000 x 1000 gives 8032768.
  return std::min(MAX_AREA, 8.0 * static_cast<double>(width) * static_cast<double>(height) + 32768.0);
}

// Goes through the splines in their given order, so earlier ones have first claim on both budgets.
// One-point records are kept without being charged.
void keep_splines_within_frame_budgets(const KernelTable& kernels, std::vector<QuantizedSpline>& splines,
                                       uint64_t width, uint64_t height) {
  const uint64_t point_budget = spline_control_point_budget(width, height);
  const double area_budget = spline_area_budget(width, height);
  uint64_t points = 0;
  double area = 0.0;
  std::vector<QuantizedSpline> kept;
  kept.reserve(splines.size());
  for (QuantizedSpline& s : splines) {
    if (s.control_points.size() > 1) {
      const double a = spline_covered_area(kernels, s);
      // A curve that does not fit is dropped without being charged, so a smaller one later in the
      // list may still be kept.
      if (points + s.control_points.size() > point_budget || area + a > area_budget) continue;
      points += s.control_points.size();
      area += a;
    }
    kept.push_back(std::move(s));
  }
  splines = std::move(kept);
}

// One-point records fail here, as do repeated neighbours and a sigma term 0 of zero or less. The
// last test ensures that spline_tokens never hands spline_zigzag a difference outside 32 bits.
bool spline_record_writable(const QuantizedSpline& spline) {
  const std::vector<SplinePoint>& p = spline.control_points;
  if (p.size() < 2 || spline.sigma_dct[0] <= 0) return false;
  for (size_t j = 1; j < p.size(); ++j) {
    if (p[j] == p[j - 1]) return false;
  }
  return for_each_point_difference(p, [](int64_t ddx, int64_t ddy) { return fits_i32(ddx) && fits_i32(ddy); });
}

// Gives the record's own part: point count less one, point differences, then 4 * 32 coefficients.
// The start point is missing because spline_section_tokens writes all starts together. Three
// control points make 1 + 4 + 128 = 133 tokens.
std::vector<Token> spline_tokens(const QuantizedSpline& spline) {
  const std::vector<SplinePoint>& p = spline.control_points;
  TROVEX_CHECK(!p.empty(), "a spline has at least one control point");
  std::vector<Token> tokens;
  tokens.reserve(1 + 2 * (p.size() - 1) + 128);
  tokens.emplace_back(kSplineNumPointsContext, static_cast<uint32_t>(p.size() - 1));
  for_each_point_difference(p, [&](int64_t ddx, int64_t ddy) {
    tokens.emplace_back(kSplineDeltaContext, spline_zigzag(ddx));
    tokens.emplace_back(kSplineDeltaContext, spline_zigzag(ddy));
    return true;
  });
  for (const auto& series : spline.color_dct) {
    for (int32_t c : series) tokens.emplace_back(kSplineCoefficientContext, spline_zigzag(c));
  }
  for (int32_t c : spline.sigma_dct) tokens.emplace_back(kSplineCoefficientContext, spline_zigzag(c));
  return tokens;
}

// The token order is fixed: spline count less one, all start points, the adjustment, then the
// records in the same order as their starts.
std::vector<Token> spline_section_tokens(int32_t quantization_adjustment,
                                         std::span<const QuantizedSpline* const> splines) {
  TROVEX_CHECK(!splines.empty() && splines.size() <= UINT32_MAX, "a splines section holds at least one spline");
  std::vector<Token> tokens;
  tokens.emplace_back(kSplineCountContext, static_cast<uint32_t>(splines.size() - 1));
  for (size_t i = 0; i < splines.size(); ++i) {
    TROVEX_CHECK(!splines[i]->control_points.empty(), "a spline has at least one control point");
    const SplinePoint& p = splines[i]->control_points[0];
    if (i == 0) {
      // The first start point is written as two plain unsigned values.
      TROVEX_CHECK(p.x >= 0 && p.y >= 0, "the first start point is not negative");
      tokens.emplace_back(kSplineStartContext, static_cast<uint32_t>(p.x));
      tokens.emplace_back(kSplineStartContext, static_cast<uint32_t>(p.y));
    } else {
      const SplinePoint& q = splines[i - 1]->control_points[0];
      // Starts (10,20) and (7,25) give differences -3 and 5, written as 5 and 10. The subtraction
      // is done in 64 bits, and spline_zigzag rejects a result that does not fit 32.
      tokens.emplace_back(kSplineStartContext, spline_zigzag(static_cast<int64_t>(p.x) - q.x));
      tokens.emplace_back(kSplineStartContext, spline_zigzag(static_cast<int64_t>(p.y) - q.y));
    }
  }
  tokens.emplace_back(kSplineAdjustmentContext, spline_zigzag(quantization_adjustment));
  for (const QuantizedSpline* s : splines) {
    const std::vector<Token> t = spline_tokens(*s);
    tokens.insert(tokens.end(), t.begin(), t.end());
  }
  return tokens;
}

// Each call builds a code from exactly these tokens, so the returned length includes the code's
// header and two orders can be compared by their totals.
BitWriter encode_spline_tokens(std::span<const Token> tokens, WorkerScratch& scratch) {
  BitWriter w;
  w.write_bits(1, 0);  // no LZ77
  const TokenStreamView stream(tokens.data(), tokens.size());
  const EntropyCode code = build_clustered_entropy_code(std::span<const TokenStreamView>(&stream, 1), kSplineContexts,
                                                        scratch, true, 0.995, ClusteringOptions{1, 128}, nullptr);
  const EntropyCodeView view = code.view();
  // The header goes before the tokens because a reader needs the code to decode them; both must
  // come from the same view.
  write_entropy_code_header(view, scratch, w);
  if (code.use_prefix_code) {
    for (const Token& t : tokens) write_prefix_coded_token(t.context, t.value, view, w);
  } else {
    ans_encode_tokens(tokens.data(), tokens.size(), view, w);
  }
  return w;
}

namespace {

int64_t floor_log2_plus_one(int64_t v) {  // floor(log2(v + 1)) for v >= 0
  // Adding 1 avoids counting the leading zeros of 0, which is undefined. 0, 1, 3 and 7 give 0, 1,
  // 2 and 3.
  return 63 - __builtin_clzll(static_cast<uint64_t>(v) + 1);
}

}  // namespace

// Starting from (0, 0), repeatedly takes the spline whose start is cheapest to reach from the last
// one chosen. The result points into set.splines, so the set must outlive it and stay unchanged.
// Time grows with the square of the number of splines.
std::vector<const QuantizedSpline*> greedy_spline_order(const SplineSet& set) {
  std::vector<const QuantizedSpline*> remaining;
  remaining.reserve(set.splines.size());
  for (const QuantizedSpline& s : set.splines) {
    TROVEX_CHECK(!s.control_points.empty(), "a spline has at least one control point");
    remaining.push_back(&s);
  }
  std::vector<const QuantizedSpline*> order;
  order.reserve(remaining.size());
  int64_t rx = 0, ry = 0;
  while (!remaining.empty()) {
    size_t chosen = 0;
    if (remaining.size() > 1) {
      int64_t best_bits = INT64_MAX, best_dist = INT64_MAX;
      for (size_t i = 0; i < remaining.size(); ++i) {
        const SplinePoint& p = remaining[i]->control_points[0];
        const int64_t ax = std::llabs(p.x - rx), ay = std::llabs(p.y - ry);
        const int64_t bits = floor_log2_plus_one(ax) + floor_log2_plus_one(ay), dist = ax + ay;
        // Estimated bits decide first, then distance. From (0, 0), starts (7,0) and (3,1) both
        // cost 3 bits, and (3,1) wins with distance 4 against 7. On a full tie the earlier entry
        // stays.
        if (bits < best_bits || (bits == best_bits && dist < best_dist)) {
          best_bits = bits;
          best_dist = dist;
          chosen = i;
        }
      }
    }
    const QuantizedSpline* s = remaining[chosen];
    // Filling the gap with the last entry is quick but reorders the rest, which decides later
    // ties; another way of removing could change the written order.
    remaining[chosen] = remaining.back();
    remaining.pop_back();
    order.push_back(s);
    rx = s->control_points[0].x;
    ry = s->control_points[0].y;
  }
  return order;
}

void write_splines_section(const SplineSet& set, WorkerScratch& scratch, BitWriter& writer) {
  TROVEX_CHECK(!set.splines.empty(), "a splines section holds at least one spline");
  // The scale in dequantize_spline is a constant for this value, so any other would make the
  // written splines differ from the ones rendered here.
  TROVEX_CHECK(set.quantization_adjustment == 4, "splines are dequantised for adjustment 4");
  for (const QuantizedSpline& s : set.splines) {
    TROVEX_CHECK(spline_record_writable(s),
                 "a written spline has two or more distinct consecutive control points and a positive width");
  }
  const std::vector<const QuantizedSpline*> greedy = greedy_spline_order(set);
  BitWriter chosen = encode_spline_tokens(spline_section_tokens(set.quantization_adjustment, greedy), scratch);

  PathPoints starts;
  starts.reserve(greedy.size());
  // The path ordering sees the starts in greedy order, so the indices it returns refer to greedy
  // and not to set.splines.
  for (const QuantizedSpline* s : greedy) starts.push_back({s->control_points[0].x, s->control_points[0].y});
  PathOrder identity(greedy.size());
  for (size_t i = 0; i < identity.size(); ++i) identity[i] = i;
  const uint8_t flag = 1;
  const std::vector<PathOrder> orders =
      order_paths(std::span<const PathPoints>(&starts, 1), std::span<const uint8_t>(&flag, 1),
                  std::span<const PathOrder>(&identity, 1), true);
  TROVEX_CHECK(!orders.empty(), "path ordering gives an order");
  const PathOrder& o = orders[0];
  const size_t compared = std::min(o.size(), identity.size());
  const bool differs = !std::equal(o.begin(), o.begin() + compared, identity.begin());
  // An unchanged order would only produce the same bits again, so the second encoding is left out.
  if (differs) {
    TROVEX_CHECK(o.size() == greedy.size(), "a path order covers every spline");
    std::vector<const QuantizedSpline*> ordered(greedy.size());
    for (size_t j = 0; j < o.size(); ++j) ordered[j] = greedy[o[j]];
    const SplinePoint& first = ordered[0]->control_points[0];
    // spline_section_tokens requires a first start that is not negative, so an order that breaks
    // this is passed over and the greedy one stays.
    if (first.x >= 0 && first.y >= 0) {
      BitWriter other = encode_spline_tokens(spline_section_tokens(set.quantization_adjustment, ordered), scratch);
      if (other.total < chosen.total) chosen = std::move(other);  // the greedy order wins ties
    }
  }
  bit_writer_append(writer, chosen);
}

// Measures the cost by really writing the dictionary into a local writer, which is then thrown
// away; only its total is kept.
float patch_dictionary_bits(std::span<const PatchEntry> entries, WorkerScratch& scratch) {
  BitWriter w;
  write_patch_dictionary(entries, false, scratch, w);
  return static_cast<float>(w.total);
}

}  // namespace trovex
