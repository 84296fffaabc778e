/*
 * Turns XYB frames into linear-RGB planes and has the SSIMULACRA2 metric score them as 100 minus
 * its score. A judge owns those planes, and the metric's state is given pointers into them, so a
 * region is converted into the planes before the state is asked to re-score it. A trial saves the
 * old samples first, then converts and re-scores; a roll back returns both the state and the
 * planes to what they were. Bad sizes or a missing state fail a check, while samples the metric
 * refuses come back as an empty result, false or NaN.
 */
#include "ssimulacra2_judge.h"

#include <cmath>
#include <limits>

#include "check.h"
#include "xyb.h"

namespace trovex {
namespace {

constexpr const char* kPlanesMessage = "frame-sized linear planes";

// A view of the judge's planes, after the checks every use makes.
Ssimulacra2View checked_view(const Ssimulacra2Judge& judge) {
  const MetricPlanes& p = judge.distorted;
  const uint64_t w = judge.reference ? judge.reference->width() : 0;
  const uint64_t h = judge.reference ? judge.reference->height() : 0;
  // A missing reference gives zero sizes and fails here too. The division comes after the zero
  // test and ensures that w * h below cannot wrap.
  TROVEX_CHECK(w != 0 && h != 0 && w <= std::numeric_limits<uint64_t>::max() / h, kPlanesMessage);
  TROVEX_CHECK(p.width == w && p.height == h, kPlanesMessage);
  for (const auto& plane : p.planes) TROVEX_CHECK(plane.size() >= w * h, kPlanesMessage);
  // The view borrows the judge's vectors, so it is valid only while they are neither resized nor
  // destroyed.
  return {{p.planes[0].data(), p.planes[1].data(), p.planes[2].data()}, w, h, w};
}

// Expects a rectangle already clipped to both images, as nothing is checked here. Source and
// target use the same coordinates: with out.width 100, x0 8 and y 3, the row is written from index
// 308.
void convert_rows(const Image3& xyb, uint64_t x0, uint64_t y0, uint64_t x1, uint64_t y1, MetricPlanes& out) {
  const uint64_t n = x1 - x0;
  for (uint64_t y = y0; y < y1; ++y) {
    const size_t at = y * out.width + x0;
    xyb_to_linear_rows({xyb.plane(0).row_f32(y) + x0, n}, {xyb.plane(1).row_f32(y) + x0, n},
                       {xyb.plane(2).row_f32(y) + x0, n}, {out.planes[0].data() + at, n},
                       {out.planes[1].data() + at, n}, {out.planes[2].data() + at, n});
  }
}

}  // namespace

MetricPlanes image_to_metric_planes(const Image3& xyb) {
  MetricPlanes out;
  out.width = xyb.xsize();
  out.height = xyb.ysize();
  TROVEX_CHECK(out.height == 0 || out.width <= std::numeric_limits<size_t>::max() / out.height, kPlanesMessage);
  for (auto& plane : out.planes) plane.assign(out.width * out.height, 0.0f);
  if (out.width != 0) convert_rows(xyb, 0, 0, out.width, out.height, out);
  return out;
}

std::shared_ptr<const Ssimulacra2Reference> prepare_ssimulacra2_reference(const Image3& xyb_source,
                                                                          size_t threads) {
  const MetricPlanes p = image_to_metric_planes(xyb_source);
  // The view points into the local planes, which live until prepare has returned.
  return Ssimulacra2Reference::prepare({{p.planes[0].data(), p.planes[1].data(), p.planes[2].data()}, p.width,
                                        p.height, p.width},
                                       threads);
}

float Ssimulacra2Judge::value() const {
  TROVEX_CHECK(state.has_value(), "ssimulacra2 judge state");
  return static_cast<float>(100.0 - state->score());
}

std::optional<Ssimulacra2Judge> try_new_ssimulacra2_judge_state(std::shared_ptr<const Ssimulacra2Reference> reference,
                                                                const Image3& reconstruction) {
  Ssimulacra2Judge judge;
  judge.reference = std::move(reference);
  judge.distorted = image_to_metric_planes(reconstruction);
  // A size mismatch fails the check here, so an empty result is left to mean that the metric
  // refused the image.
  const Ssimulacra2View view = checked_view(judge);
  judge.state = Ssimulacra2State::create(judge.reference, view);
  if (!judge.state) return std::nullopt;
  return judge;
}

Ssimulacra2Judge new_ssimulacra2_judge_state(std::shared_ptr<const Ssimulacra2Reference> reference,
                                             const Image3& reconstruction) {
  std::optional<Ssimulacra2Judge> judge = try_new_ssimulacra2_judge_state(std::move(reference), reconstruction);
  TROVEX_CHECK(judge.has_value(), "finite reconstruction");
  return std::move(*judge);
}

std::optional<PixelRect> ssimulacra2_region_source(Ssimulacra2Judge& judge, const Image3& reconstruction,
                                                   const PixelRect& rect) {
  const uint64_t x1 = std::min(rect.x1, judge.width()), y1 = std::min(rect.y1, judge.height());
  // Catches empty and inverted rectangles as well as those outside the frame. In a frame 100 wide,
  // columns 96 to 112 become 96 to 100, while 100 to 112 leave nothing.
  if (rect.x0 >= x1 || rect.y0 >= y1) return std::nullopt;
  TROVEX_CHECK(reconstruction.xsize() >= x1 && reconstruction.ysize() >= y1, kPlanesMessage);
  convert_rows(reconstruction, rect.x0, rect.y0, x1, y1, judge.distorted);
  return PixelRect{rect.x0, rect.y0, x1, y1};
}

void ssimulacra2_update_region(Ssimulacra2Judge& judge, const Image3& reconstruction, const PixelRect& rect) {
  const std::optional<PixelRect> clipped = ssimulacra2_region_source(judge, reconstruction, rect);
  if (!clipped) return;
  const Ssimulacra2View view = checked_view(judge);
  TROVEX_CHECK(judge.state.has_value(), "ssimulacra2 judge state");
  // The metric refuses only non-finite samples; the state then keeps the
  // score of the image before the change.
  judge.state->update_region(view, {clipped->x0, clipped->y0, clipped->x1, clipped->y1});
}

bool ssimulacra2_trial_region(Ssimulacra2Judge& judge, const Image3& reconstruction, const PixelRect& rect,
                              Ssimulacra2JudgeCheckpoint& checkpoint) {
  // The metric's record is left to the state, which may take it up again.
  checkpoint.rect.reset();
  checkpoint.samples.clear();
  const uint64_t x1 = std::min(rect.x1, judge.width()), y1 = std::min(rect.y1, judge.height());
  if (rect.x0 >= x1 || rect.y0 >= y1) {
    checkpoint.metric.clear();
    return true;
  }
  // Keep the planes' samples, so that a roll-back leaves the planes as the
  // state sees them.
  const PixelRect clipped{rect.x0, rect.y0, x1, y1};
  // Must run before the conversion below overwrites these samples. An 8x8 rectangle stores 3 * 64
  // = 192 floats.
  for (const auto& plane : judge.distorted.planes)
    for (uint64_t y = clipped.y0; y < clipped.y1; ++y) {
      const float* row = plane.data() + y * judge.width();
      checkpoint.samples.insert(checkpoint.samples.end(), row + clipped.x0, row + clipped.x1);
    }
  // Set before the update, so that a refused trial can still be rolled back.
  checkpoint.rect = clipped;
  ssimulacra2_region_source(judge, reconstruction, clipped);
  const Ssimulacra2View view = checked_view(judge);
  TROVEX_CHECK(judge.state.has_value(), "ssimulacra2 judge state");
  return judge.state->update_region(view, {clipped.x0, clipped.y0, clipped.x1, clipped.y1}, checkpoint.metric);
}

void ssimulacra2_roll_back(Ssimulacra2Judge& judge, Ssimulacra2JudgeCheckpoint& checkpoint) {
  if (!checkpoint.rect) return;
  TROVEX_CHECK(judge.state.has_value(), "ssimulacra2 judge state");
  // After a refused trial the metric's record is empty and this changes nothing, but the planes
  // below still need restoring.
  judge.state->roll_back(checkpoint.metric);
  const PixelRect r = *checkpoint.rect;
  size_t at = 0;
  for (auto& plane : judge.distorted.planes)
    for (uint64_t y = r.y0; y < r.y1; ++y) {
      // Reads the samples in the order the trial stored them: plane by plane, then row by row.
      // They overwrite whatever the rectangle holds now, so roll back before making another change
      // there.
      std::copy_n(checkpoint.samples.data() + at, r.x1 - r.x0, plane.data() + y * judge.width() + r.x0);
      at += r.x1 - r.x0;
    }
  checkpoint.rect.reset();
  checkpoint.samples.clear();
}

float ssimulacra2_frame_score(const std::shared_ptr<const Ssimulacra2Reference>& reference, const Image3& xyb) {
  // The probe has no state; it only holds the planes so that checked_view can test them.
  Ssimulacra2Judge probe;
  probe.reference = reference;
  probe.distorted = image_to_metric_planes(xyb);
  const Ssimulacra2View view = checked_view(probe);
  const std::optional<double> score = ssimulacra2_full_score(reference, view);
  if (!score) return std::numeric_limits<float>::quiet_NaN();
  return static_cast<float>(100.0 - *score);
}

}  // namespace trovex
