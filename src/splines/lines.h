// Spline detection: the driver that turns a frame's XYB planes into spline
// candidates for the selection, with the steps it owns itself: cutting
// traced lines at sharp corners, and the detail planes (each plane minus its
// local background away from the lines) that splines are fitted to.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "image.h"
#include "kernels.h"
#include "splines/detect.h"
#include "splines/select.h"
#include "splines/splines.h"

namespace trovex {

// Each line replaced by its pieces between sharp corners with straight flanks.
std::vector<RidgeLine> split_at_corners(const std::vector<RidgeLine>& lines);

// X, Y and B minus their blurred background, the lines' neighbourhoods left
// out of the background.
Image3 build_detail_planes(const std::vector<RidgeLine>& lines, const Image3& planes, const SplineWorkers& workers);

// A nearly straight traced line: its centroid and principal axis.
struct StraightSegment {
  std::array<float, 2> centroid{};
  std::array<float, 2> direction{};  // (cos, sin) of the axis
  uint64_t line = 0;
};

// The traced lines of at least 20 points that lie within 1.2 px (RMS) of
// their principal axis, in line order.
std::vector<StraightSegment> straight_segments(const std::vector<RidgeLine>& lines);

// Collinear straight pieces chained into groups and merged into one line
// each, gaps filled; long single straight lines are kept as they are.
// `straight_groups` lists the merged lines of three or more pieces that
// cover at least half of their merged line.
struct StraightGrouping {
  std::vector<RidgeLine> merged_lines;
  std::vector<uint64_t> straight_groups;
};
// From `tree_from` straight segments on, the candidates of a growing group
// come from a k-d tree over the segments' end points (the same groups as
// offering every segment).
inline constexpr size_t kEndpointTreeSegments = 256;
StraightGrouping group_straight_segments(const std::vector<RidgeLine>& lines,
                                         size_t tree_from = kEndpointTreeSegments);

struct SplineDetectionInputs {
  SplineWorkers workers;
  const KernelTable* kernels = nullptr;
  const SplinePricingContext* pricing = nullptr;  // prices fitted splines against the residual
  std::span<const float> block_field;              // one quantisation scale per 8x8 block, row-major
  std::span<const uint8_t> patch_mask;             // empty, or non-zero for blocks a patch covers
  float distance = 1.0f;
  bool lines = true;  // the line stage
  // The dot stage: dot candidates follow the curve candidates.
  bool dots = false;
  // Codes the dots reference frame in the selection; without it no dot is kept.
  LossySettings* settings = nullptr;
};

// The curve (and dot) candidates of a frame, or nothing for frames smaller than
// 64 x 64, beyond distance 16, with at most 32 sampled colours, or where
// nothing is found.
std::optional<SplineDetection> detect_splines(const SplineDetectionInputs& inputs, const Image3& planes);

// What the lossy frame calls: detection, then the selection on `image` (the
// frame's XYB planes, replaced by the residual with the kept splines drawn
// out). The returned set goes to write_splines_section; nothing when no
// spline pays.
std::optional<SplineSet> detect_and_select_splines(const SplineDetectionInputs& inputs, Image3& image);

}  // namespace trovex
