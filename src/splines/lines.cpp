/*
 * Finds spline candidates in an image and hands them to the selection. Ridge lines are traced on
 * plane 1, cut at corners, prolonged, and joined into longer merged lines where they lie on a
 * common axis; the fits then run against planes from which the local background has been
 * subtracted. Work is spread over the workers, with results written to slots by task index and
 * gathered in that order, so the order of candidates does not depend on scheduling. Dots are
 * detected separately and appended last. The steps build on each other: occupancy needs the split
 * lines, and the alternative fits need the finished candidates.
 */
#include "splines/lines.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>

#include "check.h"
#include "splines/dot_detect.h"
#include "splines/extend.h"
#include "splines/filter.h"
#include "splines/fit.h"
#include "splines/geometry.h"

namespace trovex {

// Walks along each line and measures the turn between the six steps before and the six steps after
// a point. Where it reaches 45 degrees, the sharpest point of that run becomes a split if both
// arms are straight and long enough. Lines of 12 points or fewer have no room for the measure and
// pass unchanged, as do lines without a split.
std::vector<RidgeLine> split_at_corners(const std::vector<RidgeLine>& lines) {
  std::vector<RidgeLine> out;
  for (const RidgeLine& line : lines) {
    const std::vector<std::array<float, 2>>& p = line.points;
    const size_t n = p.size();
    if (n <= 12) {
      out.push_back(line);
      continue;
    }
    // Cosine of the angle between the two chords: 1 is straight on, 0.7071 is a turn of 45
    // degrees, and smaller values turn more sharply. The floor under the divisor keeps coincident
    // points from dividing by zero. It needs six points on both sides of i, which the loop bounds
    // ensure.
    auto turn = [&](size_t i) {
      const float ax = p[i][0] - p[i - 6][0], ay = p[i][1] - p[i - 6][1];
      const float bx = p[i + 6][0] - p[i][0], by = p[i + 6][1] - p[i][1];
      return (ax * bx + ay * by) / std::max(std::sqrt(ax * ax + ay * ay) * std::sqrt(bx * bx + by * by), 1e-6f);
    };
    auto straight = [&](size_t from, size_t to) {  // points from .. to against their chord
      const float cx = p[to][0] - p[from][0], cy = p[to][1] - p[from][1];
      const float len = std::max(std::sqrt(cx * cx + cy * cy), 1e-6f);
      for (size_t t = from; t <= to; ++t) {
        const float ex = p[t][0] - p[from][0], ey = p[t][1] - p[from][1];
        if (std::fabs(ex * cy - ey * cx) / len > 0.75f) return false;
      }
      return true;
    };
    std::vector<size_t> splits;
    size_t i = 6;
    while (i + 6 < n) {
      if (turn(i) >= 0.70710677f) {
        ++i;
        continue;
      }
      // Neighbouring points around one corner all exceed the limit, so the whole run is consumed
      // and yields at most one split, at its smallest cosine.
      size_t s = i, e = i;
      float smallest = turn(i);
      while (e + 6 < n && turn(e) < 0.70710677f) {
        if (turn(e) < smallest) {
          smallest = turn(e);
          s = e;
        }
        ++e;
      }
      // These bounds leave each piece at least 20 points, the least that straight_segments
      // accepts. The first split is at 22 or later, giving points 0 to 19; a later one is at least
      // 25 further on, and 23 points must remain from the split to the end. With both bounds met,
      // k is always 16, so the index subtractions below cannot wrap.
      const size_t lo = splits.empty() ? 22 : splits.back() + 25;
      const size_t m = std::min(s, n - s - 1), k = std::min<size_t>(m, 16);
      if (s >= lo && n >= s + 23 && m >= 6 && straight(s - k, s - 2) && straight(s + 2, s + k)) splits.push_back(s);
      i = e;
    }
    if (splits.empty()) {
      out.push_back(line);
      continue;
    }
    // The corner point and two points on either side are dropped, since they belong to neither
    // arm. A split at 30 in a line of 60 points gives points 0 to 27 and 33 to 59.
    size_t begin = 0;
    for (size_t s : splits) {
      RidgeLine piece;
      piece.points.assign(p.begin() + static_cast<std::ptrdiff_t>(begin), p.begin() + static_cast<std::ptrdiff_t>(s - 2));
      piece.mean_scale = line.mean_scale;
      out.push_back(std::move(piece));
      begin = s + 3;
    }
    RidgeLine last;
    last.points.assign(p.begin() + static_cast<std::ptrdiff_t>(begin), p.end());
    last.mean_scale = line.mean_scale;
    out.push_back(std::move(last));
  }
  return out;
}

namespace {

using P2 = std::array<float, 2>;

// atan2 and sine-cosine (in that order) in double precision, rounded to
// float once.
float atan2_f(float y, float x) { return kernels().trig.atan2(y, x); }
P2 sincos_f(float a) { return kernels().trig.sincos(a); }

// Centroid and unit axis of a set of point lists.
struct Frame {
  P2 c{}, d{};
  float t_min = 0, t_max = 0;
};

// Signed position along the axis and signed distance from it. Both are in pixels because d has
// unit length.
float along(const P2& p, const P2& c, const P2& d) { return (p[0] - c[0]) * d[0] + (p[1] - c[1]) * d[1]; }
float across(const P2& p, const P2& c, const P2& d) { return (p[1] - c[1]) * d[0] - (p[0] - c[0]) * d[1]; }

// Fits one principal axis through all points of the group, so longer members weigh more. The
// extent is taken from the first and last point of each member, which must therefore not be empty.
Frame group_frame(const std::vector<RidgeLine>& lines, const std::vector<uint64_t>& group) {
  Frame f;
  uint64_t n = 0;
  P2 sum{0, 0};
  for (uint64_t m : group) {
    for (const P2& p : lines[m].points) {
      sum[0] += p[0];
      sum[1] += p[1];
      ++n;
    }
  }
  const float nf = static_cast<float>(std::max<uint64_t>(n, 1));
  f.c = {sum[0] / nf, sum[1] / nf};
  float sxx = 0, sxy = 0, syy = 0;
  for (uint64_t m : group) {
    for (const P2& p : lines[m].points) {
      const float u = p[0] - f.c[0], v = p[1] - f.c[1];
      sxx += u * u;
      sxy += u * v;
      syy += v * v;
    }
  }
  // Half the angle of (2 sxy, sxx - syy) is the direction of greatest spread. For points on y = x
  // the two variances are equal and sxy is positive, so atan2 gives 90 degrees and theta is 45.
  // The sine comes first in the returned pair, hence the swap on the way into d.
  const float theta = atan2_f(2 * sxy, sxx - syy) / 2;
  const P2 sc = sincos_f(theta);
  f.d = {sc[1], sc[0]};
  f.t_min = std::numeric_limits<float>::infinity();
  f.t_max = -std::numeric_limits<float>::infinity();
  for (uint64_t m : group) {
    for (const P2* p : {&lines[m].points.front(), &lines[m].points.back()}) {
      const float t = along(*p, f.c, f.d);
      f.t_min = std::min(f.t_min, t);
      f.t_max = std::max(f.t_max, t);
    }
  }
  return f;
}

}  // namespace

std::vector<StraightSegment> straight_segments(const std::vector<RidgeLine>& lines) {
  std::vector<StraightSegment> out;
  for (uint64_t i = 0; i < lines.size(); ++i) {
    const std::vector<P2>& p = lines[i].points;
    if (p.size() < 20) continue;
    const float n = static_cast<float>(p.size());
    P2 c{0, 0};
    for (const P2& q : p) {
      c[0] += q[0];
      c[1] += q[1];
    }
    c = {c[0] / n, c[1] / n};
    float sxx = 0, syy = 0, sxy = 0;
    for (const P2& q : p) {
      sxx += (q[0] - c[0]) * (q[0] - c[0]);
      syy += (q[1] - c[1]) * (q[1] - c[1]);
      sxy += (q[0] - c[0]) * (q[1] - c[1]);
    }
    const P2 sc = sincos_f(atan2_f(2 * sxy, sxx - syy) * 0.5f);
    float r = 0;
    for (const P2& q : p) {
      const float e = (q[1] - c[1]) * sc[1] - (q[0] - c[0]) * sc[0];
      r += e * e;
    }
    if (std::sqrt(r / n) <= 1.2f) out.push_back({c, {sc[1], sc[0]}, i});
  }
  return out;
}

namespace {

// A k-d tree over segment end points: items (point, segment index) and nodes
// in pre-order (the left child of node i is node i + 1).
struct EndpointTree {
  struct Item {
    P2 p{};
    uint64_t segment = 0;
  };
  struct Node {
    uint64_t start = 0, end = 0;
    P2 min{}, max{};
    uint64_t right = 0;  // 0: a leaf
  };
  std::vector<Item> items;
  std::vector<Node> nodes;
};

// Builds the node for items start to end and returns its index. The node is stored before its
// children are built, which is what puts the left child at index + 1. The box skips NaN
// coordinates.
uint64_t build_endpoint_tree(EndpointTree& tree, uint64_t start, uint64_t end) {
  EndpointTree::Node node;
  node.start = start;
  node.end = end;
  node.min = {std::numeric_limits<float>::infinity(), std::numeric_limits<float>::infinity()};
  node.max = {-std::numeric_limits<float>::infinity(), -std::numeric_limits<float>::infinity()};
  for (uint64_t i = start; i < end; ++i) {
    for (int a = 0; a < 2; ++a) {
      const float v = tree.items[i].p[a];
      if (std::isnan(v)) continue;
      node.min[a] = std::min(node.min[a], v);
      node.max[a] = std::max(node.max[a], v);
    }
  }
  const uint64_t index = tree.nodes.size();
  tree.nodes.push_back(node);
  // Up to 16 items stay in one leaf. Larger ranges are halved by count along the longer side of
  // the box, so 17 items become 8 and 9, and equal coordinates cannot make the recursion endless.
  if (end - start > 16) {
    const int axis = (node.max[0] - node.min[0]) >= (node.max[1] - node.min[1]) ? 0 : 1;
    const uint64_t m = (end - start) / 2;
    const auto first = tree.items.begin() + static_cast<std::ptrdiff_t>(start);
    std::nth_element(first, first + static_cast<std::ptrdiff_t>(m), tree.items.begin() + static_cast<std::ptrdiff_t>(end),
                     [axis](const EndpointTree::Item& a, const EndpointTree::Item& b) {
                       return std::strong_order(a.p[axis], b.p[axis]) < 0;
                     });
    build_endpoint_tree(tree, start, start + m);
    const uint64_t right = build_endpoint_tree(tree, start + m, end);
    // The recursion may have reallocated the node vector, so the parent is reached by index again.
    // A right child is never node 0, the root, which leaves 0 free to mark a leaf.
    tree.nodes[index].right = right;
  }
  return index;
}

// The group's axis and its extent along it.
struct SegmentQuery {
  P2 origin{}, direction{};
  float t_min = 0, t_max = 0;
};

// Appends the segments of every leaf whose box can hold an end point within
// 1.6 px of the axis and near either end of the extent (4 px inside, 160 px
// beyond).
void query_endpoint_tree(const EndpointTree& tree, uint64_t i, const SegmentQuery& q, std::vector<uint64_t>& out) {
  const EndpointTree::Node& node = tree.nodes[i];
  // Projecting the four corners onto the axis bounds everything in the box, along and across. The
  // test is deliberately loose: a leaf is offered whole, and the caller checks each segment
  // exactly. A segment can appear twice, once for each end point.
  float t_lo = std::numeric_limits<float>::infinity(), t_hi = -t_lo, s_lo = t_lo, s_hi = -t_lo;
  for (const P2& corner : {P2{node.min[0], node.min[1]}, P2{node.max[0], node.min[1]}, P2{node.min[0], node.max[1]},
                           P2{node.max[0], node.max[1]}}) {
    const float t = along(corner, q.origin, q.direction), s = across(corner, q.origin, q.direction);
    t_lo = std::min(t_lo, t);
    t_hi = std::max(t_hi, t);
    s_lo = std::min(s_lo, s);
    s_hi = std::max(s_hi, s);
  }
  if (s_lo > 1.6f || s_hi < -1.6f) return;
  const bool near_start = !(t_hi < q.t_min - 160.0f || t_lo > q.t_min + 4.0f);
  const bool near_end = !(t_hi < q.t_max - 4.0f || t_lo > q.t_max + 160.0f);
  if (!near_start && !near_end) return;
  if (node.right == 0) {
    for (uint64_t k = node.start; k < node.end; ++k) out.push_back(tree.items[k].segment);
    return;
  }
  query_endpoint_tree(tree, i + 1, q, out);
  query_endpoint_tree(tree, node.right, q, out);
}

}  // namespace

// Grows groups greedily. The longest unused segment starts one, the nearest segment that fits its
// axis is added, and the axis is refitted before the next search, until nothing fits. Groups
// become merged lines, and straight_groups holds indices into merged_lines. Below tree_from
// segments the candidates are found by a plain scan.
StraightGrouping group_straight_segments(const std::vector<RidgeLine>& lines, size_t tree_from) {
  StraightGrouping out;
  std::vector<StraightSegment> segments = straight_segments(lines);
  // The stable sort lets lines of equal length keep their input order, which keeps the grouping
  // repeatable. Tree items refer to positions in this sorted list, so it must not change
  // afterwards.
  std::stable_sort(segments.begin(), segments.end(), [&](const StraightSegment& a, const StraightSegment& b) {
    return lines[a.line].points.size() > lines[b.line].points.size();
  });
  // With many segments only those with an end point near the group's axis
  // and ends are offered; the test below turns down every other one anyway.
  EndpointTree tree;
  if (segments.size() >= tree_from) {
    bool finite = true;
    for (uint64_t i = 0; i < segments.size(); ++i) {
      for (const P2* p : {&lines[segments[i].line].points.front(), &lines[segments[i].line].points.back()}) {
        finite = finite && std::isfinite((*p)[0]) && std::isfinite((*p)[1]);
        tree.items.push_back({*p, i});
      }
    }
    // With a non-finite end point the tree stays without nodes, and the search below falls back to
    // offering all segments.
    if (finite) {
      build_endpoint_tree(tree, 0, tree.items.size());
    } else {
      tree.items.clear();
    }
  }
  std::vector<uint64_t> offered;
  std::vector<uint8_t> used(lines.size(), 0);
  for (const StraightSegment& start : segments) {
    if (used[start.line]) continue;
    std::vector<uint64_t> group = {start.line};
    while (true) {
      const Frame f = group_frame(lines, group);
      bool found = false;
      float best_gap = 0;
      uint64_t best_line = 0;
      offered.clear();
      if (!tree.nodes.empty()) {
        query_endpoint_tree(tree, 0, SegmentQuery{f.c, f.d, f.t_min, f.t_max}, offered);
        // Ascending order matches the plain scan. Because a tie in gap goes to the segment met
        // first, both ways pick the same one.
        std::sort(offered.begin(), offered.end());
        offered.erase(std::unique(offered.begin(), offered.end()), offered.end());
      } else {
        offered.resize(segments.size());
        for (uint64_t i = 0; i < segments.size(); ++i) offered[i] = i;
      }
      for (uint64_t si : offered) {
        const StraightSegment& s = segments[si];
        const uint64_t a = s.line;
        if (used[a] || std::find(group.begin(), group.end(), a) != group.end()) continue;
        // Within 7 degrees of the group's axis; the absolute value accepts segments traced in the
        // opposite direction.
        if (std::fabs(s.direction[0] * f.d[0] + s.direction[1] * f.d[1]) < 0.9925462f) continue;
        const std::vector<P2>& p = lines[a].points;
        if (std::fabs(across(p.front(), f.c, f.d)) > 1.6f || std::fabs(across(p[p.size() / 2], f.c, f.d)) > 1.6f ||
            std::fabs(across(p.back(), f.c, f.d)) > 1.6f) {
          continue;
        }
        const float b = along(p.front(), f.c, f.d), c = along(p.back(), f.c, f.d);
        // Distance between the two extents along the axis, negative where they overlap. For a
        // group from 0 to 40, a segment from 45 to 70 has gap 5, while one from 10 to 30 has gap
        // -30 and is turned down. The negated range test below also rejects NaN.
        const float gap = std::max(std::min(b, c) - f.t_max, f.t_min - std::max(b, c));
        if (!(gap >= -4.0f && gap <= 160.0f)) continue;
        if (!found || gap < best_gap) {
          found = true;
          best_gap = gap;
          best_line = a;
        }
      }
      if (!found) break;
      group.push_back(best_line);
    }
    // A lone line is passed on only from 60 points up. A shorter one stays unmarked, so a later
    // group can still take it in.
    if (group.size() == 1) {
      if (lines[start.line].points.size() >= 60) {
        used[start.line] = 1;
        out.merged_lines.push_back(lines[start.line]);
      }
      continue;
    }
    for (uint64_t m : group) used[m] = 1;
    // The frame is computed afresh because the last search may have used fewer members. Sorting by
    // middle point and flipping members to face along the axis makes the joined points run one
    // way.
    const Frame f = group_frame(lines, group);
    std::stable_sort(group.begin(), group.end(), [&](uint64_t a, uint64_t b) {
      const float ka = along(lines[a].points[lines[a].points.size() / 2], f.c, f.d);
      const float kb = along(lines[b].points[lines[b].points.size() / 2], f.c, f.d);
      return std::strong_order(ka, kb) < 0;
    });
    RidgeLine merged;
    float weight = 0, count = 0;
    uint64_t member_points = 0;
    for (uint64_t m : group) {
      std::vector<P2> p = lines[m].points;
      if (along(p.front(), f.c, f.d) > along(p.back(), f.c, f.d)) std::reverse(p.begin(), p.end());
      if (!merged.points.empty()) {
        const P2 l = merged.points.back(), first = p.front();
        const float dist = std::hypot(first[0] - l[0], first[1] - l[1]);
        // Bridges the gap with points about a pixel apart. A distance of 5.4 gives k = 5 and four
        // points at 0.2, 0.4, 0.6 and 0.8; under two pixels nothing is added.
        const uint64_t k = std::isnan(dist) || dist < 0 ? 0 : static_cast<uint64_t>(dist);
        for (uint64_t j = 1; k >= 2 && j < k; ++j) {
          const float t = static_cast<float>(j) / static_cast<float>(k);
          merged.points.push_back({l[0] + (first[0] - l[0]) * t, l[1] + (first[1] - l[1]) * t});
        }
      }
      merged.points.insert(merged.points.end(), p.begin(), p.end());
      count += static_cast<float>(p.size());
      weight += static_cast<float>(p.size()) * lines[m].mean_scale;
      member_points += p.size();
    }
    // The mean scale is weighted by traced points; bridging points carry no measured scale and do
    // not count.
    merged.mean_scale = weight / std::max(count, 1.0f);
    const uint64_t merged_count = merged.points.size();
    out.merged_lines.push_back(std::move(merged));
    // At least three members are needed, and traced points must make up at least half of the
    // merged line: 60 of 120 pass, 60 of 121 do not.
    if (group.size() >= 3 && member_points >= (merged_count + 1) / 2) out.straight_groups.push_back(out.merged_lines.size() - 1);
  }
  return out;
}

// Subtracts from each plane a blurred background that ignores pixels near the lines. Both plane
// times mask and the mask itself are blurred, and their quotient is the average of the unmasked
// surroundings. Without the mask a line would brighten or darken its own background and lose part
// of its contrast.
Image3 build_detail_planes(const std::vector<RidgeLine>& lines, const Image3& planes, const SplineWorkers& workers) {
  const uint64_t w = planes.xsize(), h = planes.ysize(), n = w * h;
  std::vector<float> mask(n, 1.0f);
  const int64_t diamond[13][2] = {{0, -2}, {-1, -1}, {0, -1}, {1, -1}, {-2, 0}, {-1, 0}, {0, 0},
                                  {1, 0},  {2, 0},   {-1, 1}, {0, 1},  {1, 1},  {0, 2}};
  for (const RidgeLine& line : lines) {
    for (const auto& pt : line.points) {
      // The clamp keeps the cast within int64 range and leaves room for the diamond offsets.
      // Points outside the image are harmless, as each pixel is bounds-checked before it is
      // written.
      const int64_t x = std::isnan(pt[0]) ? 0 : static_cast<int64_t>(std::clamp(pt[0], -9.0e18f, 9.0e18f));
      const int64_t y = std::isnan(pt[1]) ? 0 : static_cast<int64_t>(std::clamp(pt[1], -9.0e18f, 9.0e18f));
      for (const auto& d : diamond) {
        const int64_t px = x + d[0], py = y + d[1];
        if (px >= 0 && py >= 0 && px < static_cast<int64_t>(w) && py < static_cast<int64_t>(h)) mask[py * w + px] = 0.0f;
      }
    }
  }
  const GaussianKernels g = gaussian_weights(3.0f);
  const SeparableKernel rows = separable_kernel(w, g.value), cols = separable_kernel(h, g.value);
  std::vector<float> scratch;
  const std::vector<float> bm = blur_plane(w, h, rows, cols, workers, mask, scratch);
  Image3 detail = image3_new(w, h);
  std::vector<float> product(n);
  for (int c = 0; c < 3; ++c) {
    const float* p = planes.plane(c).f32();
    for (uint64_t i = 0; i < n; ++i) product[i] = p[i] * mask[i];
    const std::vector<float> bp = blur_plane(w, h, rows, cols, workers, product, scratch);
    float* d = detail.plane(c).f32();
    // The small term avoids dividing by zero where the blur sees masked pixels alone. The
    // background is then 0 and the detail keeps the full plane value.
    for (uint64_t i = 0; i < n; ++i) d[i] = p[i] - bp[i] / (bm[i] + 1e-6f);
  }
  return detail;
}

namespace {

// More than 32 distinct colours among every third pixel of every third row.
bool enough_colours(const Image3& planes) {
  const uint64_t w = std::min({planes.plane(0).xsize(), planes.plane(1).xsize(), planes.plane(2).xsize()});
  const uint64_t h = planes.ysize();
  std::vector<std::array<int32_t, 3>> seen;
  seen.reserve(33);
  for (uint64_t y = 0; y < h; y += 3) {
    for (uint64_t x = 0; x < w; x += 3) {
      const uint64_t i = y * planes.xsize() + x;
      // Plane 0 is quantised 16 times finer than the others, so smaller steps in it count as new
      // colours: 0.001 scales to about 4.1 here but to 0.26 with the factor 256.
      const std::array<int32_t, 3> key = {round_to_i32(planes.plane(0).f32()[i] * 4096.0f),
                                          round_to_i32(planes.plane(1).f32()[i] * 256.0f),
                                          round_to_i32(planes.plane(2).f32()[i] * 256.0f)};
      if (std::find(seen.begin(), seen.end(), key) == seen.end()) {
        seen.push_back(key);
        if (seen.size() == 33) return true;
      }
    }
  }
  return false;
}

}  // namespace

std::optional<SplineDetection> detect_splines(const SplineDetectionInputs& in, const Image3& planes) {
  const uint64_t w = planes.xsize(), h = planes.ysize();
  // Written as a negated comparison so that a NaN distance is refused as well.
  if (w < 64 || h < 64 || !(in.distance <= 16.0f)) return std::nullopt;
  if (!enough_colours(planes)) return std::nullopt;
  TROVEX_CHECK(in.kernels != nullptr && in.pricing != nullptr, "detection has its kernels and its pricing");
  SplineDetection detection;
  if (in.lines) {
    RidgeMaps maps = ridge_response(*in.kernels, in.workers, planes.plane(1).f32_span(), w, h);
    std::vector<SeedKey> keys = ridge_peak_mask(maps, in.workers);
    const std::vector<RidgeLine> lines = split_at_corners(trace_seeds(maps, std::move(keys), in.workers));
    if (!lines.empty()) {
      // Prolongations of both ends of every line over free ground.
      std::vector<uint8_t> occupancy(w * h, 0);
      for (const RidgeLine& l : lines) mark_occupied(occupancy, w, h, l.points);
      std::vector<std::optional<LineExtension>> grown(2 * lines.size());
      // The occupancy map is complete before this parallel run and is passed to all tasks, each of
      // which fills its own slot. Choosing among the proposed extensions waits until they are all
      // present.
      in.workers.run(grown.size(), [&](size_t j, WorkerScratch&) {
        grown[j] = extend_line(lines, j, planes.plane(1).f32_span(), w, h, occupancy);
      });
      std::vector<LineExtension> present;
      for (std::optional<LineExtension>& g : grown) {
        if (g.has_value()) present.push_back(std::move(*g));
      }
      const std::vector<RidgeLine> extensions = accept_extensions(occupancy, w, h, std::move(present));

      const Image3 detail = build_detail_planes(lines, planes, in.workers);
      // env points at locals of this block, so the fits must finish before it is left.
      FitEnvironment env;
      env.kernels = in.kernels;
      env.detail = &detail;
      env.image = &planes;
      env.width = w;
      env.height = h;
      env.pricing = in.pricing;
      env.block_field = in.block_field;
      const StraightGrouping grouping = group_straight_segments(lines);
      // Tasks: the straight groups, the traced lines, the prolongations,
      // then the merged lines.
      const size_t g = grouping.straight_groups.size(), t = lines.size(), e = extensions.size();
      // With 2 groups, 10 lines and 3 extensions, slots 0 and 1 are groups, 2 to 11 lines, 12 to
      // 14 extensions, and merged lines start at 15. A straight group is itself a merged line, so
      // it is fitted in both roles.
      std::vector<std::optional<SplineCandidate>> slots(g + t + e + grouping.merged_lines.size());
      in.workers.run(slots.size(), [&](size_t i, WorkerScratch& scratch) {
        FitScratch& fit = scratch.part<FitScratch>();
        if (i < g) {
          slots[i] = fit_straight_group(env, grouping.merged_lines[grouping.straight_groups[i]], fit);
        } else if (i < g + t) {
          slots[i] = fit_traced_line(env, lines[i - g], fit);
        } else if (i < g + t + e) {
          slots[i] = fit_extension_line(env, extensions[i - g - t], fit);
        } else {
          slots[i] = fit_merged_line(env, grouping.merged_lines[i - g - t - e], fit);
        }
        trim_fit_scratch(fit);
      });
      for (std::optional<SplineCandidate>& c : slots) {
        if (c.has_value()) detection.candidates.push_back(std::move(*c));
      }
      // Alternative fits of the merged lines that run along a fitted spline.
      if (!grouping.merged_lines.empty()) {
        // These pointers lead into detection.candidates, which must not grow or move while they
        // are in use. Dots are appended after this block for that reason too, and so never serve
        // as references.
        std::vector<const QuantizedSpline*> variants;
        for (const SplineCandidate& c : detection.candidates) {
          for (const QuantizedSpline& v : c.variants) variants.push_back(&v);
        }
        std::vector<SplineOutline> references(variants.size());
        in.workers.run(variants.size(), [&](size_t i, WorkerScratch&) {
          const SampledPolyline sp = sampled_polyline_with_tangents(variants[i]->control_points);
          SplineOutline& o = references[i];
          o.samples = sp.samples;
          o.tangents = sp.tangents;
          // The box starts inverted and is narrowed to the control points. Unlike spline_outline,
          // no variant is skipped here, so references[i] always belongs to variants[i].
          o.x_min = o.y_min = INT32_MAX;
          o.x_max = o.y_max = INT32_MIN;
          for (const SplinePoint& p : variants[i]->control_points) {
            o.x_min = std::min(o.x_min, p.x);
            o.y_min = std::min(o.y_min, p.y);
            o.x_max = std::max(o.x_max, p.x);
            o.y_max = std::max(o.y_max, p.y);
          }
        });
        std::vector<std::optional<LineAlternatives>> alternatives(grouping.merged_lines.size());
        in.workers.run(alternatives.size(), [&](size_t i, WorkerScratch& scratch) {
          FitScratch& fit = scratch.part<FitScratch>();
          alternatives[i] = fit_line_alternatives(env, grouping.merged_lines[i], references, fit);
          trim_fit_scratch(fit);
        });
        for (std::optional<LineAlternatives>& a : alternatives) {
          if (a.has_value()) detection.line_alternatives.push_back(std::move(*a));
        }
      }
    }
  }
  if (in.dots) {
    for (SplineCandidate& c : detect_dots(planes, in.workers)) detection.candidates.push_back(std::move(c));
  }
  if (detection.candidates.empty()) return std::nullopt;
  return detection;
}

std::optional<SplineSet> detect_and_select_splines(const SplineDetectionInputs& in, Image3& image) {
  // Detection also checks that kernels and pricing are set before it can return a result, so the
  // dereference of in.pricing below depends on this early return. The selection gets the same pool
  // and scratch as detection.
  const std::optional<SplineDetection> detection = detect_splines(in, image);
  if (!detection.has_value()) return std::nullopt;
  SplineSelectionInputs s;
  s.pool = in.workers.pool;
  s.threads = in.workers.count();
  s.scratch = in.workers.scratch;
  s.kernels = in.kernels;
  s.pricing = *in.pricing;
  s.block_field = in.block_field;
  s.patch_mask = in.patch_mask;
  s.distance = in.distance;
  s.settings = in.settings;
  return select_splines_partitioned(s, &*detection, image);
}

}  // namespace trovex
