// Drawing rendered splines: a curve as a sum of Gaussian segments, a dot as
// a copy of its template. Two targets: whole planes of an image, and a
// gathered list of 8x8 blocks reached through a per-spline block index.
// Every draw takes a signed scale (-1 takes a spline out, +1 puts it back).
// Also the polyline distance geometry that fitting uses.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "image.h"
#include "kernels.h"
#include "splines/splines.h"

namespace trovex {

// A dot placed at the first control point, drawing the template's float
// samples (variant 0) or its dequantised samples (variant 1).
RenderedSpline render_dot_segments(const KernelTable& kernels, const std::vector<SplinePoint>& control_points,
                                   std::shared_ptr<const DotTemplate> dot, uint64_t width, uint64_t height,
                                   uint8_t variant);

// The 8x8 blocks a rendered spline touches and, per block, its segments.
struct SplineBlockIndex {
  struct Block {
    uint64_t block = 0;  // by x blocks_per_row + bx
    uint64_t start = 0;  // range in segment_indices
    uint64_t end = 0;
    bool operator==(const Block&) const = default;
  };
  RenderedSpline rendered;
  std::vector<Block> blocks;  // ascending block
  std::vector<uint64_t> segment_indices;
};

// One gathered 8x8 block: row-major X, Y and B samples and its block index.
struct RegionBlock {
  std::array<float, 64> x{}, y{}, b{};
  uint64_t block = 0;
};

SplineBlockIndex build_spline_block_index(RenderedSpline rendered);

// Adds scale x the spline into the blocks; `regions` holds every block of
// the index in ascending order (others may lie between them).
void draw_spline_into_region(std::span<RegionBlock> regions, const SplineBlockIndex& index, float scale);

// Adds scale x the spline into whole planes of the rendered spline's size.
void render_region_segments(const RenderedSpline& rendered, Image3& planes, float scale);

// Adds scale x every spline into whole planes of the image (curves as
// segments, a one-point record as its dot template's float samples).
void draw_splines(const KernelTable& kernels, std::span<const QuantizedSpline> splines, Image3& planes, float scale);

// A polyline prepared for distance queries: segment k in record k / 4, lane k % 4.
struct PolylineGeometry {
  std::vector<SegmentQuad> records;
  MinSegmentDistanceKernel distance_kernel = nullptr;
  uint64_t count = 0;
};

PolylineGeometry build_segment_records(const KernelTable& kernels, const std::vector<std::array<float, 2>>& points);

// The smallest squared distance from (px, py) to segments start .. end - 1;
// +infinity for an empty range.
float min_distance_to_segments(const PolylineGeometry& geometry, uint64_t start, uint64_t end, float px, float py);

}  // namespace trovex
