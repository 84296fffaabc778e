/*
 * Turns a rendered spline or dot into additions on pixels, either straight into whole planes or
 * through an index of the 8x8 blocks it touches. A dot is first placed and cut to the image; a
 * curve comes as segments that a row kernel draws row by row. The block index takes over the
 * render and lists its blocks in ascending order, which the region draw needs to walk the gathered
 * blocks once. Both targets compute a pixel from the same image coordinates. The polyline code
 * packs segments in fours for a distance kernel.
 */
#include "splines/render.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "check.h"

namespace trovex {

// The template window starts g pixels left of and above the control point and is cut to the image.
// With x = 2, g = 4, side = 9 and a wide image, the window -2 .. 6 becomes x0 = 0, x1 = 7, while
// the origin stays at -2 so that pixel 0 reads template column 2.
RenderedSpline render_dot_segments(const KernelTable& kernels, const std::vector<SplinePoint>& control_points,
                                   std::shared_ptr<const DotTemplate> dot, uint64_t width, uint64_t height,
                                   uint8_t variant) {
  TROVEX_CHECK(!control_points.empty() && dot != nullptr, "a dot has a position and a template");
  TROVEX_CHECK(variant == kDotSamples || variant == kDotDequantized, "a dot draws one of its two images");
  RenderedSpline r;
  r.row_kernel = kernels.draw_spline_segment_row;
  r.width = width;
  const int64_t side = static_cast<int64_t>(variant == kDotSamples ? dot->side : dot->crop_side);
  const int64_t g = variant == kDotSamples ? dot->radius : dot->crop_radius;
  const int64_t x = control_points[0].x, y = control_points[0].y;
  auto clamp = [](int64_t v, uint64_t hi) { return static_cast<uint64_t>(std::clamp<int64_t>(v, 0, static_cast<int64_t>(hi))); };
  const uint64_t x0 = clamp(x - g, width), x1 = clamp(x - g + side, width);
  const uint64_t y0 = clamp(y - g, height), y1 = clamp(y - g + side, height);
  // A dot wholly outside the image, or one whose dequantised samples are all zero, comes back
  // without a bounding box and marked as a curve with no segments added, so both draw targets
  // leave the pixels alone.
  if (x0 >= x1 || y0 >= y1 || (variant == kDotDequantized && dot->all_zero)) {
    r.dot_variant = kCurve;
    return r;
  }
  // The box is inclusive while x1 and y1 are exclusive; the return above guarantees they exceed x0
  // and y0, so the subtraction cannot wrap.
  r.bounding_box = PixelBox{x0, y0, x1 - 1, y1 - 1};
  r.dot_template = std::move(dot);
  r.dot_origin_x = static_cast<int32_t>(x - g);
  r.dot_origin_y = static_cast<int32_t>(y - g);
  r.dot_variant = variant;
  return r;
}

namespace {

uint64_t blocks_per_row(const RenderedSpline& r) { return (r.width + 7) / 8; }

// The template image a dot draws and its side.
std::span<const float> dot_image(const RenderedSpline& r, uint64_t& side) {
  const DotTemplate& t = *r.dot_template;
  side = r.dot_variant == kDotSamples ? t.side : t.crop_side;
  return r.dot_variant == kDotSamples ? std::span<const float>(t.samples) : std::span<const float>(t.dequantized);
}

// Adds one row of a dot's template: n samples from template index `at` of
// each plane the buffer holds.
void add_dot_row(std::span<const float> image, uint64_t side, uint64_t at, uint64_t n, float* x, float* y, float* b,
                 float scale) {
  // Planes lie one after another with side * side samples each, and an image that holds fewer
  // planes leaves the remaining channels untouched. The count is cut at the end of the plane so
  // that a long row does not run into the next channel.
  const uint64_t plane = side * side;
  TROVEX_CHECK(at < plane || image.size() < plane, "a dot row starts inside its template");
  const uint64_t count = std::min(n, plane > at ? plane - at : 0);
  float* out[3] = {x, y, b};
  for (uint64_t p = 0; p < 3; ++p) {
    if (image.size() < (p + 1) * plane) break;
    const float* src = image.data() + p * plane + at;
    for (uint64_t k = 0; k < count; ++k) out[p][k] += src[k] * scale;
  }
}

}  // namespace

// Both branches for curves give the same order: blocks ascending, and segment numbers ascending
// within a block. Counting walks every block of the bounding box, so it is used when there are at
// least as many pairs as box blocks and more than 255 pairs. A dot has no segment list and its
// ranges stay 0, 0.
SplineBlockIndex build_spline_block_index(RenderedSpline rendered) {
  SplineBlockIndex index;
  const uint64_t per_row = blocks_per_row(rendered);
  if (rendered.dot_variant != kCurve) {
    TROVEX_CHECK(rendered.bounding_box.has_value(), "a dot to draw has a window");
    const PixelBox& b = *rendered.bounding_box;
    for (uint64_t by = b.y_min / 8; by <= b.y_max / 8; ++by) {
      for (uint64_t bx = b.x_min / 8; bx <= b.x_max / 8; ++bx) index.blocks.push_back({by * per_row + bx, 0, 0});
    }
    index.rendered = std::move(rendered);
    return index;
  }
  std::vector<std::pair<uint64_t, uint64_t>> pairs;  // (block, segment)
  for (uint64_t n = 0; n < rendered.segments.size(); ++n) {
    const SplineSegment& s = rendered.segments[n];
    // Segment ends are exclusive, hence the - 1; it is unsigned, so x1 and y1 must be at least 1.
    for (uint64_t by = s.y0 / 8; by <= (s.y1 - 1) / 8; ++by) {
      for (uint64_t bx = s.x0 / 8; bx <= (s.x1 - 1) / 8; ++bx) pairs.emplace_back(by * per_row + bx, n);
    }
  }
  bool counting = false;
  uint64_t box_x0 = 0, box_y0 = 0, box_cols = 0, box_blocks = 0;
  if (rendered.bounding_box.has_value()) {
    const PixelBox& b = *rendered.bounding_box;
    box_x0 = b.x_min / 8;
    box_y0 = b.y_min / 8;
    box_cols = b.x_max / 8 - box_x0 + 1;
    box_blocks = box_cols * (b.y_max / 8 - box_y0 + 1);
    counting = pairs.size() >= box_blocks && pairs.size() > 255;
  }
  if (counting) {
    // Position of a block inside the bounding box. With 10 blocks per row and a box 4 blocks wide
    // from column 3, row 2, block 35 gives (3 - 2) * 4 + (5 - 3) = 6; the loop below turns 6 back
    // into (2 + 1) * 10 + 3 + 2 = 35.
    auto local = [&](uint64_t block) { return (block / per_row - box_y0) * box_cols + (block % per_row - box_x0); };
    std::vector<uint64_t> offsets(box_blocks + 1, 0);
    for (const auto& p : pairs) ++offsets[local(p.first) + 1];
    for (uint64_t i = 0; i < box_blocks; ++i) {
      // offsets[i + 1] is still the count of block i here and becomes its end after the test.
      // Counts 2, 0, 3 give the ranges 0 .. 2 and 2 .. 5, and the empty block is left out.
      if (offsets[i + 1] != 0) {
        const uint64_t block = (box_y0 + i / box_cols) * per_row + box_x0 + i % box_cols;
        index.blocks.push_back({block, offsets[i], offsets[i] + offsets[i + 1]});
      }
      offsets[i + 1] += offsets[i];
    }
    index.segment_indices.resize(pairs.size());
    // The pairs come in segment order, so filling from the start of each range keeps the segment
    // numbers ascending without a sort.
    std::vector<uint64_t> next(offsets.begin(), offsets.end() - 1);
    for (const auto& p : pairs) index.segment_indices[next[local(p.first)]++] = p.second;
  } else {
    std::sort(pairs.begin(), pairs.end());
    for (size_t i = 0; i < pairs.size(); ++i) {
      if (i == 0 || pairs[i].first != pairs[i - 1].first) index.blocks.push_back({pairs[i].first, i, i});
      index.blocks.back().end = i + 1;
      index.segment_indices.push_back(pairs[i].second);
    }
  }
  index.rendered = std::move(rendered);
  return index;
}

// One forward cursor serves the whole index because both lists ascend; with regions out of order
// it would run off the end and fail the check.
void draw_spline_into_region(std::span<RegionBlock> regions, const SplineBlockIndex& index, float scale) {
  const RenderedSpline& r = index.rendered;
  const uint64_t per_row = blocks_per_row(r);
  size_t at = 0;
  for (const SplineBlockIndex::Block& blk : index.blocks) {
    while (at < regions.size() && regions[at].block != blk.block) ++at;
    TROVEX_CHECK(at < regions.size(), "the region holds every block the spline touches");
    RegionBlock& region = regions[at];
    const uint64_t bx0 = blk.block % per_row * 8, by0 = blk.block / per_row * 8;
    if (r.dot_variant == kCurve) {
      for (uint64_t k = blk.start; k < blk.end; ++k) {
        const SplineSegment& s = r.segments[index.segment_indices[k]];
        const uint64_t x0 = std::max(s.x0, bx0), x1 = std::min(s.x1, bx0 + 8);
        const uint64_t y0 = std::max(s.y0, by0), y1 = std::min(s.y1, by0 + 8);
        for (uint64_t y = y0; y < y1; ++y) {
          const uint64_t o = (y - by0) * 8 + (x0 - bx0);
          r.row_kernel(s, x0, region.x.data() + o, region.y.data() + o, region.b.data() + o, x1 - x0,
                       static_cast<float>(y) - s.center_y, s.sigma_over_4_times_intensity * scale);
        }
      }
    } else {
      uint64_t side = 0;
      const std::span<const float> image = dot_image(r, side);
      const PixelBox& b = *r.bounding_box;
      const uint64_t x0 = std::max(b.x_min, bx0), x1 = std::min(b.x_max + 1, bx0 + 8);
      const uint64_t y0 = std::max(b.y_min, by0), y1 = std::min(b.y_max + 1, by0 + 8);
      for (uint64_t y = y0; y < y1; ++y) {
        // The origin can be negative, so the differences are taken in signed arithmetic first. For
        // origin (-2, -2), side 9 and pixel (0, 0) the index is 9 * 2 + 2 = 20.
        const uint64_t t = side * static_cast<uint64_t>(static_cast<int64_t>(y) - r.dot_origin_y) +
                           static_cast<uint64_t>(static_cast<int64_t>(x0) - r.dot_origin_x);
        const uint64_t o = (y - by0) * 8 + (x0 - bx0);
        add_dot_row(image, side, t, x1 - x0, region.x.data() + o, region.y.data() + o, region.b.data() + o, scale);
      }
    }
  }
}

void render_region_segments(const RenderedSpline& r, Image3& planes, float scale) {
  if (!r.bounding_box.has_value()) return;
  const uint64_t w = planes.xsize();
  TROVEX_CHECK(w == r.width, "a spline is drawn into planes of its own width");
  if (r.dot_variant == kCurve) {
    for (const SplineSegment& s : r.segments) {
      TROVEX_CHECK(s.x1 <= w && s.y1 <= planes.ysize(), "a segment lies inside the planes");
      for (uint64_t y = s.y0; y < s.y1; ++y) {
        const uint64_t o = y * w + s.x0;
        r.row_kernel(s, s.x0, planes.plane(0).f32() + o, planes.plane(1).f32() + o, planes.plane(2).f32() + o,
                     s.x1 - s.x0, static_cast<float>(y) - s.center_y, s.sigma_over_4_times_intensity * scale);
      }
    }
    return;
  }
  uint64_t side = 0;
  const std::span<const float> image = dot_image(r, side);
  const PixelBox& b = *r.bounding_box;
  TROVEX_CHECK(b.x_max < w && b.y_max < planes.ysize(), "a dot lies inside the planes");
  for (uint64_t y = b.y_min; y <= b.y_max; ++y) {
    const uint64_t t = side * static_cast<uint64_t>(static_cast<int64_t>(y) - r.dot_origin_y) +
                       static_cast<uint64_t>(static_cast<int64_t>(b.x_min) - r.dot_origin_x);
    const uint64_t o = y * w + b.x_min;
    add_dot_row(image, side, t, b.x_max - b.x_min + 1, planes.plane(0).f32() + o, planes.plane(1).f32() + o,
                planes.plane(2).f32() + o, scale);
  }
}

void draw_splines(const KernelTable& kernels, std::span<const QuantizedSpline> splines, Image3& planes, float scale) {
  for (const QuantizedSpline& s : splines) {
    render_region_segments(render_spline(kernels, s, planes.xsize(), planes.ysize()), planes, scale);
  }
}

PolylineGeometry build_segment_records(const KernelTable& kernels, const std::vector<std::array<float, 2>>& points) {
  PolylineGeometry g;
  g.distance_kernel = kernels.min_segment_distance_sq;
  // Six points give five segments in (5 + 3) / 4 = 2 records. The spare lanes of the last record
  // hold no segment, and min_distance_to_segments hands the kernel full records alone.
  g.count = points.empty() ? 0 : points.size() - 1;
  g.records.resize((g.count + 3) / 4);
  for (uint64_t k = 0; k < g.count; ++k) {
    SegmentQuad& q = g.records[k / 4];
    const size_t l = k % 4;
    q.ax[l] = points[k][0];
    q.ay[l] = points[k][1];
    q.dx[l] = points[k + 1][0] - points[k][0];
    q.dy[l] = points[k + 1][1] - points[k][1];
    q.len_sq[l] = q.dx[l] * q.dx[l] + q.dy[l] * q.dy[l];
  }
  return g;
}

float min_distance_to_segments(const PolylineGeometry& geometry, uint64_t start, uint64_t end, float px, float py) {
  TROVEX_CHECK(start <= end && end <= geometry.count, "a segment range lies inside the polyline");
  float best = std::numeric_limits<float>::infinity();
  // One segment measured alone, with the kernel's formula.
  auto one = [&](uint64_t k) {
    const SegmentQuad& q = geometry.records[k / 4];
    const size_t l = k % 4;
    float t = 0.0f;
    // A segment of almost no length keeps t = 0 and is measured to its start point, which avoids a
    // division by zero.
    if (q.len_sq[l] > 1e-12f) {
      t = ((px - q.ax[l]) * q.dx[l] + (py - q.ay[l]) * q.dy[l]) / q.len_sq[l];
      t = t > 0.0f ? t : 0.0f;
      t = t < 1.0f ? t : 1.0f;
    }
    const float ex = px - (q.ax[l] + q.dx[l] * t), ey = py - (q.ay[l] + q.dy[l] * t);
    const float d = ex * ex + ey * ey;
    if (d < best) best = d;
  };
  // The kernel takes whole records, so loose segments at both ends are measured singly. For 3 ..
  // 10 these are 3, 8 and 9, with 4 .. 7 going to the kernel. For 5 .. 7 both bounds become 7 and
  // the first loop does all the work.
  const uint64_t whole_begin = std::min((start + 3) / 4 * 4, end);
  const uint64_t whole_end = std::max(end / 4 * 4, whole_begin);
  for (uint64_t k = start; k < whole_begin; ++k) one(k);
  if (whole_end > whole_begin) {
    const float d = geometry.distance_kernel(geometry.records.data() + whole_begin / 4, (whole_end - whole_begin) / 4,
                                             px, py);
    if (d < best) best = d;
  }
  for (uint64_t k = whole_end; k < end; ++k) one(k);
  return best;
}

}  // namespace trovex
