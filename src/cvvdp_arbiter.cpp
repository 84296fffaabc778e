/*
 * Decodes a reconstruction to linear planes, keeps a visible-difference metric state in step with
 * them, and weighs score changes against bit changes for two judges. A judge is installed from a
 * source image, evaluated on a whole frame, and from then on updated by rectangle; reading or
 * updating its state before that evaluation fails a check. A trial expects the change to be in the
 * arbiter's reconstruction already and puts its judge back afterwards, unless a confirmed change
 * is to be kept. The reconstruction's pixels are not restored here, so a caller that rejects a
 * change undoes them itself.
 */
#include "cvvdp_arbiter.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "check.h"
#include "xyb.h"

namespace trovex {
namespace {

constexpr const char* kDecodedMessage = "decoded planes";
constexpr const char* kModelMessage = "prepared reference";
constexpr const char* kResetMessage = "reset";

// The view of frame-sized planes, after the size checks every use makes.
CvMetricView checked_view(const CvJudge& judge, const std::array<std::vector<float>, 3>& planes) {
  const uint64_t w = judge.width, h = judge.height;
  // Zero sizes are refused first because the next check divides by h. That check keeps w * h * 12
  // within 64 bits, so the product in the size test after it cannot wrap.
  TROVEX_CHECK(w != 0 && h != 0, kDecodedMessage);
  TROVEX_CHECK(w <= std::numeric_limits<uint64_t>::max() / h / 12, kDecodedMessage);
  for (const auto& p : planes) TROVEX_CHECK(p.size() >= w * h, kDecodedMessage);
  return {{planes[0].data(), planes[1].data(), planes[2].data()}, w, h, w};
}

// Clips to the frame and makes an inverted rectangle empty. In a frame 100 wide, x from 120 to 130
// becomes 100 to 100, and x from 50 to 40 becomes 50 to 50.
PixelRect clip_to(const PixelRect& r, uint64_t w, uint64_t h) {
  PixelRect c{std::min(r.x0, w), std::min(r.y0, h), std::min(r.x1, w), std::min(r.y1, h)};
  c.x1 = std::max(c.x1, c.x0);
  c.y1 = std::max(c.y1, c.y0);
  return c;
}

}  // namespace

float CvJudge::score() const {
  TROVEX_CHECK(state.has_value(), kResetMessage);
  return static_cast<float>(state->score());
}

std::shared_ptr<const CvReferenceModel> cv_reference_model(const Image3& xyb_source, size_t threads) {
  const MetricPlanes p = image_to_metric_planes(xyb_source);
  return CvReferenceModel::prepare(
      {{p.planes[0].data(), p.planes[1].data(), p.planes[2].data()}, p.width, p.height, p.width}, threads);
}

CvJudge install_cvvdp_reference(const Image3& xyb_source, std::shared_ptr<const CvReferenceModel> model) {
  CvJudge judge;
  judge.backend = cv_metric_backend();
  TROVEX_CHECK(judge.backend != nullptr, "visible-difference metric backend");
  const size_t w = xyb_source.xsize(), h = xyb_source.ysize();
  // Rounded up, so a partial block at the edge counts: a width of 17 gives (17 + 7) / 8 = 3
  // blocks, the last one column wide.
  const size_t bw = (w + 7) / 8, bh = (h + 7) / 8;
  judge.reference_means = image3_new(bw, bh);
  for (size_t c = 0; c < 3; ++c) {
    const ImagePlane& plane = xyb_source.plane(c);
    for (size_t by = 0; by < bh; ++by)
      for (size_t bx = 0; bx < bw; ++bx) {
        const size_t x0 = 8 * bx, x1 = std::min(w, x0 + 8), y0 = 8 * by, y1 = std::min(h, y0 + 8);
        // Each row is summed on its own and the row sums are then added. Float addition depends on
        // grouping, so another order could change the last bits of a mean and, through the decoded
        // planes, the score.
        float sum = 0.0f;
        for (size_t y = y0; y < y1; ++y) {
          float row = 0.0f;
          for (size_t x = x0; x < x1; ++x) row += plane.row_f32(y)[x];
          sum += row;
        }
        judge.reference_means.plane(c).row_f32(by)[bx] = sum / static_cast<float>((x1 - x0) * (y1 - y0));
      }
  }
  judge.model = std::move(model);
  judge.width = w;
  judge.height = h;
  return judge;
}

std::optional<CvJudge> prepare_cv_judge(const Image3& xyb_source, size_t threads) {
  std::shared_ptr<const CvReferenceModel> model = cv_reference_model(xyb_source, threads);
  if (!model) return std::nullopt;
  // The judge has no state yet: evaluate_cvvdp_judge must run before score or update_judge_region.
  return install_cvvdp_reference(xyb_source, std::move(model));
}

void decoded_region_planes(CvJudge& judge, const Image3& reconstruction, const Image3& dc, const PixelRect& rect,
                           std::array<std::vector<float>, 3>& planes) {
  if (rect.x0 >= rect.x1 || rect.y0 >= rect.y1) return;
  TROVEX_CHECK(rect.x1 <= judge.width && rect.y1 <= judge.height, kDecodedMessage);
  TROVEX_CHECK(reconstruction.xsize() >= judge.width && reconstruction.ysize() >= judge.height, kDecodedMessage);
  TROVEX_CHECK(dc.xsize() >= (judge.width + 7) / 8 && dc.ysize() >= (judge.height + 7) / 8, kDecodedMessage);
  for (const auto& p : planes) TROVEX_CHECK(p.size() >= judge.width * judge.height, kDecodedMessage);
  const size_t n = rect.x1 - rect.x0;
  // The rows keep their largest size so far; the spans passed on below are cut to n, so samples
  // left from a wider region are not read.
  for (auto& row : judge.row_scratch)
    if (row.size() < n) row.resize(n, 0.0f);
  for (uint64_t y = rect.y0; y < rect.y1; ++y) {
    const size_t by = y / 8;
    for (size_t c = 0; c < 3; ++c) {
      const float* recon = reconstruction.plane(c).row_f32(y);
      const float* dc_row = dc.plane(c).row_f32(by);
      const float* mean_row = judge.reference_means.plane(c).row_f32(by);
      float* out = judge.row_scratch[c].data();
      for (size_t j = 0; j < n; ++j) {
        const size_t x = rect.x0 + j, bx = x / 8;
        // Shifts the sample by the gap between the block's decoded DC and the source block's mean:
        // with a DC of 0.52, a mean of 0.50 and a reconstructed 0.60 the result is 0.62.
        out[j] = dc_row[bx] - mean_row[bx] + recon[x];
      }
    }
    const size_t at = y * judge.width + rect.x0;
    // The three rows are converted together because each linear channel depends on X, Y and B.
    xyb_to_linear_rows({judge.row_scratch[0].data(), n}, {judge.row_scratch[1].data(), n},
                       {judge.row_scratch[2].data(), n}, {planes[0].data() + at, n}, {planes[1].data() + at, n},
                       {planes[2].data() + at, n});
  }
}

void evaluate_cvvdp_judge(CvJudge& judge, const Image3& reconstruction, const Image3& dc) {
  for (auto& p : judge.decoded) p.resize(judge.width * judge.height, 0.0f);
  decoded_region_planes(judge, reconstruction, dc, {0, 0, judge.width, judge.height}, judge.decoded);
  const CvMetricView view = checked_view(judge, judge.decoded);
  // The old state is dropped before a new one is built, so until create succeeds the judge has no
  // state and its score cannot be read.
  judge.state.reset();
  TROVEX_CHECK(judge.model != nullptr, kModelMessage);
  judge.state = CvMetricState::create(judge.model, view);
  TROVEX_CHECK(judge.state.has_value(), kModelMessage);
}

float update_judge_region(CvJudge& judge, const Image3& reconstruction, const Image3& dc, const PixelRect& rect,
                          CvCheckpoint& checkpoint) {
  TROVEX_CHECK(judge.state.has_value(), kResetMessage);
  checkpoint.tag = 1;
  checkpoint.rect = rect;
  checkpoint.saved.clear();
  if (rect.y0 < rect.y1 && rect.x0 < rect.x1) {
    TROVEX_CHECK(rect.x1 <= judge.width && rect.y1 <= judge.height, kDecodedMessage);
    // Called for its size checks alone, before pointers into the planes are formed.
    checked_view(judge, judge.decoded);
    // The old samples must be copied before the decode below overwrites them. A 10 x 4 rectangle
    // saves 3 x 40 = 120 floats, with plane 1 starting at index 40.
    for (const auto& p : judge.decoded)
      for (uint64_t y = rect.y0; y < rect.y1; ++y) {
        const float* row = p.data() + y * judge.width;
        checkpoint.saved.insert(checkpoint.saved.end(), row + rect.x0, row + rect.x1);
      }
  }
  decoded_region_planes(judge, reconstruction, dc, rect, judge.decoded);
  const CvMetricView view = checked_view(judge, judge.decoded);
  TROVEX_CHECK(judge.state.has_value(), kResetMessage);
  // The metric reads the new samples through the view, so the decode has to come first. Its old
  // values go into the same checkpoint as the samples saved above, because a roll-back needs both.
  const uint8_t status = judge.state->update_region(view, {rect.x0, rect.y0, rect.x1, rect.y1}, &checkpoint.metric);
  TROVEX_CHECK(status == kCvMetricOk, kModelMessage);
  return static_cast<float>(judge.state->score());
}

void rollback_cv_judge(CvJudge& judge, CvCheckpoint& checkpoint) {
  if (checkpoint.tag != 1) return;
  const PixelRect& r = checkpoint.rect;
  if (r.y0 < r.y1 && r.x0 < r.x1) {
    size_t at = 0;
    // Walks planes and rows in the order update_judge_region saved them; a different nesting would
    // put samples back in the wrong place.
    for (auto& p : judge.decoded)
      for (uint64_t y = r.y0; y < r.y1; ++y) {
        std::copy_n(checkpoint.saved.data() + at, r.x1 - r.x0, p.data() + y * judge.width + r.x0);
        at += r.x1 - r.x0;
      }
  }
  TROVEX_CHECK(judge.state.has_value(), kResetMessage);
  judge.state->roll_back(checkpoint.metric);
  // Spent: rolling back twice, or after a later update, would bring back
  // samples that the metric no longer agrees with.
  checkpoint.tag = 0;
  checkpoint.saved.clear();
}

float cv_frame_score(CvJudge& judge, const Image3& reconstruction, const Image3& dc) {
  // Local planes leave judge.decoded and judge.state untouched, so this also works before an
  // evaluation. What may change in the judge is the size and content of its scratch rows.
  std::array<std::vector<float>, 3> planes;
  for (auto& p : planes) p.assign(judge.width * judge.height, 0.0f);
  decoded_region_planes(judge, reconstruction, dc, {0, 0, judge.width, judge.height}, planes);
  const CvMetricView view = checked_view(judge, planes);
  TROVEX_CHECK(judge.backend != nullptr && judge.model != nullptr, kModelMessage);
  const std::optional<double> score = cv_metric_score(*judge.backend, judge.model, view);
  TROVEX_CHECK(score.has_value(), kModelMessage);
  return static_cast<float>(*score);
}

// ---------------------------------------------------------------------------

namespace {

// The arbiter of `reconstruction`; with `owned` (the same image) its pixels
// are taken rather than copied, once the judges are built from them.
std::unique_ptr<PerceptualArbiter> build_arbiter(std::shared_ptr<const Ssimulacra2Reference> reference,
                                                 const Image3& reconstruction, Image3* owned, const Image3& source,
                                                 const Image3* dc, std::shared_ptr<const CvReferenceModel> cv_model,
                                                 float lambda_c, float lambda_s, uint64_t generation) {
  auto arbiter = std::make_unique<PerceptualArbiter>();
  Ssimulacra2Judge judge = new_ssimulacra2_judge_state(std::move(reference), reconstruction);
  if (dc != nullptr && cv_model != nullptr) {
    CvJudge cv = install_cvvdp_reference(source, std::move(cv_model));
    evaluate_cvvdp_judge(cv, reconstruction, *dc);
    arbiter->dc = image3_clone(*dc);
    arbiter->lambda_c = lambda_c;
    arbiter->cv_score = cv.score();
    arbiter->cv_judge = std::move(cv);
    arbiter->cv_checkpoint.tag = 0;
  } else {
    arbiter->cv_checkpoint.tag = 2;
  }
  // `owned` and `reconstruction` name one image, so after the move the latter must not be read
  // again.
  arbiter->reconstruction = owned != nullptr ? std::move(*owned) : image3_clone(reconstruction);
  arbiter->ssimulacra2 = std::move(judge);
  arbiter->lambda_s = lambda_s;
  arbiter->ssimulacra2_value = arbiter->ssimulacra2.value();
  arbiter->generation = generation;
  return arbiter;
}

}  // namespace

std::unique_ptr<PerceptualArbiter> build_perceptual_arbiter(
    std::shared_ptr<const Ssimulacra2Reference> reference, const Image3& reconstruction, const Image3& source,
    const Image3* dc, std::shared_ptr<const CvReferenceModel> cv_model, float lambda_c, float lambda_s,
    uint64_t generation) {
  return build_arbiter(std::move(reference), reconstruction, nullptr, source, dc, std::move(cv_model), lambda_c,
                       lambda_s, generation);
}

std::unique_ptr<PerceptualArbiter> build_perceptual_arbiter(
    std::shared_ptr<const Ssimulacra2Reference> reference, Image3&& reconstruction, const Image3& source,
    const Image3* dc, std::shared_ptr<const CvReferenceModel> cv_model, float lambda_c, float lambda_s,
    uint64_t generation) {
  return build_arbiter(std::move(reference), reconstruction, &reconstruction, source, dc, std::move(cv_model),
                       lambda_c, lambda_s, generation);
}

void rescore_arbiter_ssimulacra2(PerceptualArbiter& arbiter, const PixelRect& rect) {
  ssimulacra2_update_region(arbiter.ssimulacra2, arbiter.reconstruction, rect);
  // The next trial measures its change from this stored value, so it has to be refreshed after an
  // accepted change.
  arbiter.ssimulacra2_value = arbiter.ssimulacra2.value();
}

void rescore_arbiter_state(PerceptualArbiter& arbiter, const PixelRect& rect) {
  rescore_arbiter_ssimulacra2(arbiter, rect);
  if (!arbiter.has_cv()) return;
  CvJudge& cv = *arbiter.cv_judge;
  // The SSIMULACRA2 update above gets the rectangle as given; the CV planes cover just the frame,
  // and decoding refuses a rectangle that reaches past it.
  const PixelRect r = clip_to(rect, cv.width, cv.height);
  decoded_region_planes(cv, arbiter.reconstruction, arbiter.dc, r, cv.decoded);
  const CvMetricView view = checked_view(cv, cv.decoded);
  TROVEX_CHECK(cv.state.has_value(), kResetMessage);
  // No checkpoint is passed, so rollback_cv_judge cannot undo this update.
  TROVEX_CHECK(cv.state->update_region(view, {r.x0, r.y0, r.x1, r.y1}) == kCvMetricOk, kModelMessage);
  arbiter.cv_score = cv.score();
}

float arbiter_ssimulacra2_trial(PerceptualArbiter& arbiter, const PixelRect& rect, float bits) {
  const float before = arbiter.ssimulacra2_value;
  const bool measured =
      ssimulacra2_trial_region(arbiter.ssimulacra2, arbiter.reconstruction, rect, arbiter.ssimulacra2_checkpoint);
  // Must be computed before the roll-back. With lambda_s = 0.01, a saving of 50 bits and a value
  // risen by 0.3, the gain is -0.5 + 0.3 = -0.2, so the change pays.
  const float gain = arbiter.lambda_s * bits + (arbiter.ssimulacra2.value() - before);
  ssimulacra2_roll_back(arbiter.ssimulacra2, arbiter.ssimulacra2_checkpoint);
  return measured ? gain : std::numeric_limits<float>::quiet_NaN();
}

bool arbiter_cv_confirms(PerceptualArbiter& arbiter, const PixelRect& rect, float bits, bool keep_confirmed) {
  if (!arbiter.has_cv()) return true;
  CvJudge& cv = *arbiter.cv_judge;
  const PixelRect r = clip_to(rect, cv.width, cv.height);
  const float score = update_judge_region(cv, arbiter.reconstruction, arbiter.dc, r, arbiter.cv_checkpoint);
  // With lambda_c = 0.002, 100 extra bits and a score fallen by 0.3, the gain is 0.2 - 0.3 = -0.1,
  // which confirms. A gain of exactly 0, or NaN, does not.
  const float gain = bits * arbiter.lambda_c + (score - arbiter.cv_score);
  const bool confirmed = gain < 0.0f;
  if (keep_confirmed && confirmed) {
    // The update a commit would repeat: its checkpoint is spent instead.
    arbiter.cv_score = score;
    // Tag 0 empties the checkpoint while has_cv stays true. With tag 1 left in place, a later
    // rollback_cv_judge would undo the change that was kept.
    arbiter.cv_checkpoint.tag = 0;
    arbiter.cv_checkpoint.saved.clear();
    arbiter.cv_checkpoint.metric.clear();
  } else {
    // arbiter.cv_score was not touched, so it matches the judge again after the roll-back.
    rollback_cv_judge(cv, arbiter.cv_checkpoint);
  }
  return confirmed;
}

}  // namespace trovex
