// The colour-aware visible-difference judge (CV judge) of the encoder's
// perceptual loop, and the arbiter that carries both perceptual judges into
// the AC group encoder.
//
// The CV judge scores a decoded frame: the XYB reconstruction with each 8x8
// block's mean replaced by the block's decoded DC, converted to linear RGB.
// Its score is the metric's 10 - JOD (lower is better). Region updates
// recompute the decoded planes and the metric only over the changed
// rectangle; a checkpoint keeps the rectangle's old decoded samples and the
// metric's old values, so that a roll-back restores both bit for bit.
//
// The arbiter's rule: a change is taken when the SSIMULACRA2 judge finds
// that it pays, lambda_s x (bit change) + (change of 100 - score) < -1e-6,
// and the CV judge, when there is one, confirms it: lambda_c x (bit change)
// + (change of the CV score) is below 0.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "cv_metric.h"
#include "image.h"
#include "ssimulacra2_judge.h"

namespace trovex {

struct CvJudge {
  const CvMetricBackend* backend = nullptr;
  // Linear planes of the decoded frame (width x height once evaluated).
  std::array<std::vector<float>, 3> decoded;
  // One XYB row of a region per plane; grown on demand, never shrunk.
  std::array<std::vector<float>, 3> row_scratch;
  // Per plane, the mean of every 8x8 block of the source (edge blocks over
  // the pixels inside the frame).
  Image3 reference_means;
  std::optional<CvMetricState> state;  // absent until evaluated
  std::shared_ptr<const CvReferenceModel> model;
  uint64_t width = 0;
  uint64_t height = 0;

  // The metric's score read-out as a 32-bit float.
  float score() const;
};

struct CvCheckpoint {
  // 0 empty, 1 holds a checkpoint; inside an arbiter, 2 means no CV judge.
  uint64_t tag = 0;
  PixelRect rect;
  // The decoded samples of the rect before the update: plane 0, 1, 2, each
  // row by row.
  std::vector<float> saved;
  CvMetricCheckpoint metric;
};

// The metric's reference model of an XYB source; nothing when none can be
// built. `threads` is the thread budget of the model and of every whole-frame
// evaluation against it.
std::shared_ptr<const CvReferenceModel> cv_reference_model(const Image3& xyb_source, size_t threads = 1);

// A judge of `xyb_source` with a given model (not yet evaluated).
CvJudge install_cvvdp_reference(const Image3& xyb_source, std::shared_ptr<const CvReferenceModel> model);

// A judge of `xyb_source`, or nothing when the metric cannot model it.
std::optional<CvJudge> prepare_cv_judge(const Image3& xyb_source, size_t threads = 1);

// Writes the decoded image's linear samples over `rect` (inside the frame)
// into `planes` (frame-sized, stride = the judge's width).
void decoded_region_planes(CvJudge& judge, const Image3& reconstruction, const Image3& dc, const PixelRect& rect,
                           std::array<std::vector<float>, 3>& planes);

// Decodes the whole frame and evaluates the metric on it (replacing any
// earlier state). A metric that cannot model the frame is an internal error.
void evaluate_cvvdp_judge(CvJudge& judge, const Image3& reconstruction, const Image3& dc);

// Re-scores after the reconstruction changed inside `rect` (inside the
// frame), filling `checkpoint`; returns the new score. The metric refuses
// only a view that does not fit its model, which the judge's own planes
// always do: a refusal is an internal error.
float update_judge_region(CvJudge& judge, const Image3& reconstruction, const Image3& dc, const PixelRect& rect,
                          CvCheckpoint& checkpoint);

// Undoes the update that filled `checkpoint` (tag 1); any other tag changes
// nothing.
void rollback_cv_judge(CvJudge& judge, CvCheckpoint& checkpoint);

// The score of a whole reconstruction, leaving the judge as it was (a
// refusal of the metric is an internal error, as for a region update).
float cv_frame_score(CvJudge& judge, const Image3& reconstruction, const Image3& dc);

// ---------------------------------------------------------------------------

struct PerceptualArbiter {
  Ssimulacra2JudgeCheckpoint ssimulacra2_checkpoint;
  // CV part; `cv_checkpoint.tag` is 2 when the arbiter has none.
  CvCheckpoint cv_checkpoint;
  std::optional<CvJudge> cv_judge;
  Image3 dc;  // the decoded DC of every 8x8 block, XYB
  float lambda_c = 0.0f;
  float cv_score = 0.0f;
  // The arbiter's own copy of the reconstruction, which both judges see.
  Image3 reconstruction;
  Ssimulacra2Judge ssimulacra2;
  // The stamp of the pass that built the arbiter (the encode's own counter).
  uint64_t generation = 0;
  float lambda_s = 0.0f;
  float ssimulacra2_value = 0.0f;  // 100 - score

  bool has_cv() const { return cv_checkpoint.tag != 2; }
};

// Builds the arbiter of one encoding job. The CV part exists only when both a
// DC image and a CV reference model are given.
std::unique_ptr<PerceptualArbiter> build_perceptual_arbiter(
    std::shared_ptr<const Ssimulacra2Reference> reference, const Image3& reconstruction, const Image3& source,
    const Image3* dc, std::shared_ptr<const CvReferenceModel> cv_model, float lambda_c, float lambda_s,
    uint64_t generation);
// The same, taking the reconstruction's pixels instead of copying them (the
// judges are built first, from the image as given).
std::unique_ptr<PerceptualArbiter> build_perceptual_arbiter(
    std::shared_ptr<const Ssimulacra2Reference> reference, Image3&& reconstruction, const Image3& source,
    const Image3* dc, std::shared_ptr<const CvReferenceModel> cv_model, float lambda_c, float lambda_s,
    uint64_t generation);

// After an accepted change of the arbiter's reconstruction inside `rect`:
// both judges follow it, and their values are stored.
void rescore_arbiter_state(PerceptualArbiter& arbiter, const PixelRect& rect);

// The SSIMULACRA2 judge's objective change of the change now in the arbiter's
// reconstruction inside `rect`, for a bit change `bits`; the judge is rolled
// back afterwards. The change pays when the result is below -1e-6; NaN (never
// paying) when the metric refuses the change.
float arbiter_ssimulacra2_trial(PerceptualArbiter& arbiter, const PixelRect& rect, float bits);

// The CV judge's confirmation of that change (always given without a CV
// judge); the judge is rolled back afterwards, unless `keep_confirmed` and it
// confirms: the change then stays in it, its score stored, exactly as
// `rescore_arbiter_state` would leave it once the change is committed, and the
// caller commits the change and brings the SSIMULACRA2 judge along with
// `rescore_arbiter_ssimulacra2`.
bool arbiter_cv_confirms(PerceptualArbiter& arbiter, const PixelRect& rect, float bits, bool keep_confirmed = false);

// After an accepted change inside `rect` that the CV judge already holds:
// the SSIMULACRA2 judge follows it and its value is stored.
void rescore_arbiter_ssimulacra2(PerceptualArbiter& arbiter, const PixelRect& rect);

inline constexpr float kArbiterGainThreshold = -1e-6f;

}  // namespace trovex
