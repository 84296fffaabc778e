// The SSIMULACRA2 judge of the encoder's perceptual loop: the metric's
// incremental state over an XYB reconstruction of a frame, fed through the
// judge's own linear-RGB planes, which are refreshed only over the rectangle
// that changed.
//
// Judge values are 100 minus the metric's score (lower is better), as 32-bit
// floats. A broken invariant (a view that does not fit the frame, a
// reconstruction the metric refuses) raises an InternalError.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "image.h"
#include "ssimulacra2.h"

namespace trovex {

// A pixel rectangle of a frame, x1 and y1 exclusive: the changed area and
// region argument of the perceptual judges.
struct PixelRect {
  uint64_t x0 = 0;
  uint64_t y0 = 0;
  uint64_t x1 = 0;
  uint64_t y1 = 0;
  bool operator==(const PixelRect&) const = default;
};

// Linear-RGB planes of a whole frame (row stride = width), as both judges
// read them.
struct MetricPlanes {
  std::array<std::vector<float>, 3> planes;
  uint64_t width = 0;
  uint64_t height = 0;
};

// Linear RGB of an XYB image (the default opsin inverse), width x height.
MetricPlanes image_to_metric_planes(const Image3& xyb);

// The metric's prepared reference of an XYB source frame; nothing when the
// frame is smaller than 8x8 or not finite.
std::shared_ptr<const Ssimulacra2Reference> prepare_ssimulacra2_reference(const Image3& xyb_source,
                                                                          size_t threads = 1);

struct Ssimulacra2Judge {
  std::shared_ptr<const Ssimulacra2Reference> reference;
  std::optional<Ssimulacra2State> state;
  MetricPlanes distorted;  // linear planes of the judged reconstruction

  uint64_t width() const { return distorted.width; }
  uint64_t height() const { return distorted.height; }
  // 100 - score, as a 32-bit float.
  float value() const;
};

// What a checkpointed trial changed: the metric's record and the judge's
// plane samples of the clipped rect (plane 0, 1, 2, each row by row).
struct Ssimulacra2JudgeCheckpoint {
  Ssimulacra2Checkpoint metric;
  std::optional<PixelRect> rect;
  std::vector<float> samples;
  bool empty() const { return !rect.has_value(); }
};

// The judge of a reconstruction (frame-sized XYB) against a reference.
Ssimulacra2Judge new_ssimulacra2_judge_state(std::shared_ptr<const Ssimulacra2Reference> reference,
                                             const Image3& reconstruction);
// The same; nothing when the metric refuses the reconstruction (a sample that
// is not finite).
std::optional<Ssimulacra2Judge> try_new_ssimulacra2_judge_state(std::shared_ptr<const Ssimulacra2Reference> reference,
                                                                const Image3& reconstruction);

// Refreshes the judge's planes from the reconstruction over `rect` clipped to
// the frame; the clipped rect, or nothing when nothing of it lies inside.
std::optional<PixelRect> ssimulacra2_region_source(Ssimulacra2Judge& judge, const Image3& reconstruction,
                                                   const PixelRect& rect);

// A permanent update after the reconstruction changed inside `rect`.
void ssimulacra2_update_region(Ssimulacra2Judge& judge, const Image3& reconstruction, const PixelRect& rect);

// A trial update: the checkpoint is emptied, then records what changed, so
// that `ssimulacra2_roll_back` restores the judge exactly. A rect wholly
// outside the frame changes nothing and leaves the checkpoint empty. False
// when the metric refuses the change (a sample that is not finite): the
// score is then that of the image before it, and the caller must not take
// the change; rolling back restores the judge's planes.
bool ssimulacra2_trial_region(Ssimulacra2Judge& judge, const Image3& reconstruction, const PixelRect& rect,
                              Ssimulacra2JudgeCheckpoint& checkpoint);

// Restores the judge (state and planes) as before the trial and empties the
// checkpoint; an empty checkpoint changes nothing.
void ssimulacra2_roll_back(Ssimulacra2Judge& judge, Ssimulacra2JudgeCheckpoint& checkpoint);

// 100 - the full-frame score of an XYB image; NaN when the metric fails.
float ssimulacra2_frame_score(const std::shared_ptr<const Ssimulacra2Reference>& reference, const Image3& xyb);

}  // namespace trovex
