// Spline records: a quantised spline (integer control points and four
// 32-term cosine series for X, Y, B and the stroke width sigma), the set of
// splines a frame carries, and the steps that turn one record into
// something that can be drawn: dequantisation, centripetal Catmull-Rom
// sampling, re-sampling at unit arc length, and one Gaussian segment per
// sample with its clipped pixel box.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "bit_writer.h"
#include "check.h"
#include "encoder_options.h"
#include "kernels.h"
#include "thread_pool.h"
#include "worker_scratch.h"
#include "patches.h"
#include "splines/dot_template.h"
#include "splines/spline_kernels.h"

namespace trovex {

// The worker pool that spline jobs run on, with the number of threads an
// encode may use (taken as at least 1) and the calling thread's scratch.
struct SplineWorkers {
  ThreadPool* pool = nullptr;  // null: every job runs on the calling thread
  size_t threads = 1;
  WorkerScratch* scratch = nullptr;

  size_t count() const { return threads > 0 ? threads : 1; }
  // Runs task(i, scratch) for i in 0 .. n - 1 on the pool (or inline without one).
  template <class F>
  void run(size_t n, F&& task) const {
    TROVEX_CHECK(scratch != nullptr, "spline jobs run with the caller's scratch");
    if (pool == nullptr) {
      for (size_t i = 0; i < n; ++i) task(i, *scratch);
      return;
    }
    parallel_for(*pool, count(), *scratch, n, count(), task);
  }
};

// What a lossy frame's writer may look for in its image: strokes (drawn as
// splines) and dots (drawn as patches of their own reference frame), as the
// library options ask; both take slow decoding and a tier with spline
// detection. `threads` bounds the workers of the search.
struct SplineSearchOptions {
  bool strokes = false;
  bool dots = false;
  DecodingSpeed decoding_speed = DecodingSpeed::Slow;
  size_t threads = 1;
  // What the frame's content analysis decided before the search, which the
  // residual pricing follows: the B matrix scale level (2..7) the frame
  // quantises B with, and the switches of the custom tables and of the
  // alternate set (which takes precedence over them).
  uint32_t b_qm_scale = 2;
  bool custom_matrices = false;
  bool alternate_matrices = false;
};

struct SplinePoint {
  int32_t x = 0;
  int32_t y = 0;
  bool operator==(const SplinePoint&) const = default;
};

// One spline in coded form. A record with exactly one control point is a
// dot: its four coefficient-0 values are its DotKey.
struct QuantizedSpline {
  std::vector<SplinePoint> control_points;  // absolute pixel positions, drawing order
  std::array<std::array<int32_t, 32>, 3> color_dct{};  // X, Y, B
  std::array<int32_t, 32> sigma_dct{};
};

// Dots already coded as a reference frame, with their patch entries and the
// frame's integer planes (Yq, Xq, Bq - Yq; width 0: not kept).
struct DotSideData {
  std::vector<PatchEntry> entries;
  std::shared_ptr<BitWriter> coded_frame;
  std::array<std::vector<int32_t>, 3> planes{};
  uint64_t width = 0, height = 0;
};

// The splines a frame carries, in selection order. Its owner keeps it
// optional and makes a set that becomes empty absent.
struct SplineSet {
  std::vector<QuantizedSpline> splines;
  std::optional<DotSideData> dot_side_data;
  int32_t quantization_adjustment = 4;  // the dequantisation below is built for 4
};

// One detected feature offered to the selection: alternative encodings of
// which at most one is kept.
struct SplineCandidate {
  std::vector<QuantizedSpline> variants;  // never empty
  float bit_factor = 1.0f;                // multiplies a curve variant's estimated bits
  uint8_t kind = 0;                       // 0 curve, 1 dot
};

// Alternative fits of one merged line.
struct LineAlternatives {
  std::vector<std::array<float, 2>> points;
  std::vector<QuantizedSpline> fits;
};

// What detection hands the selection: curve candidates first, then dots.
// Never present with an empty candidate list.
struct SplineDetection {
  std::vector<SplineCandidate> candidates;
  std::vector<LineAlternatives> line_alternatives;
};

// A point on the curve and the arc length it stands for.
struct SplineSample {
  float x = 0.0f;
  float y = 0.0f;
  float weight = 1.0f;
};

struct PixelBox {
  uint64_t x_min = 0, y_min = 0, x_max = 0, y_max = 0;  // inclusive
};

// Which image of a rendered spline is drawn.
enum : uint8_t {
  kDotSamples = 0,      // the template's float samples
  kDotDequantized = 1,  // the template's dequantised integer samples
  kCurve = 2,           // segments, no template
};

// A spline ready to be drawn.
struct RenderedSpline {
  std::optional<PixelBox> bounding_box;  // absent when nothing would be drawn
  std::vector<SplineSegment> segments;   // in sample order; empty for a dot
  std::shared_ptr<const DotTemplate> dot_template;
  int32_t dot_origin_x = 0;  // image position of the template's first sample, not clipped
  int32_t dot_origin_y = 0;
  uint8_t dot_variant = kCurve;
  DrawSegmentRowKernel row_kernel = nullptr;
  uint64_t width = 0;
};

// The pixels a curve's drawing reaches, reckoned without clipping: per
// unit arc-length sample a square of side 2r + 1, r where the sample's
// Gaussian falls to 1e-5. It bounds from above what a decoder reckons for
// the same curve (see spline_area_budget).
double spline_covered_area(const KernelTable& kernels, const QuantizedSpline& spline);

// The series of a record as floats, with the fixed colour correlation (B
// takes Y once) and the scale of the cosine series folded in.
DequantizedSpline dequantize_spline(const QuantizedSpline& spline);

// The curve through points[first .. end] (16 steps per span).
std::vector<std::array<float, 2>> catmull_rom_upsample(const std::vector<std::array<float, 2>>& points, size_t first,
                                                       size_t end);

// Samples one unit of arc length apart; the last carries the leftover length.
std::vector<SplineSample> equally_spaced_points(const std::vector<std::array<float, 2>>& points);

struct SampledSpline {
  std::vector<SplineSample> samples;
  float arc_length = 0.0f;
};

// The unit arc-length samples of the curve through the control points.
// Spans between equal consecutive points are left out of the curve: they
// have no length and no direction, and the interpolation would divide by 0.
SampledSpline sample_spline_points(const std::vector<SplinePoint>& control_points);

// A record ready to be drawn into a width x height image: one segment per
// sample for a curve, the dot template (variant 0) for a one-point record.
RenderedSpline render_spline(const KernelTable& kernels, const QuantizedSpline& spline, uint64_t width,
                             uint64_t height);

}  // namespace trovex
