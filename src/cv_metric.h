// A colour-aware visible-difference metric for still images (the sustained,
// single-frame part of a published colour video difference predictor).
//
// Both images are three linear-RGB float planes (BT.709 primaries, D65,
// 1.0 = display white), shown on a fixed 24-inch full-HD display at 0.6 m
// (about 37.84 pixels per degree), 200 cd/m^2 peak, in a lit room. Pixels
// become emitted light, then an achromatic and two opponent colour channels;
// a Laplacian pyramid splits them into bands; band contrast relative to the
// local background is weighted by a contrast-sensitivity table, masked by the
// contrast both images share, and pooled over pixels, bands and channels into
// one difference Q, which maps to a just-objectionable-difference scale.
//
// The score is 10 - JOD: 0 for identical images, lower is better (about 0.08
// for a very good JPEG, 2 for a poor one).
//
// Incremental use: every per-pixel quantity depends on a bounded
// neighbourhood, so `CvMetricState::update_region` recomputes only the
// rectangle that changed, widened per level by the reach of the filters, and
// repeats the pixel sums in one fixed order (per 64 columns of a row, the
// blocks of a row left to right, the rows top to bottom). The whole-image
// evaluation is the same update over the whole image, so an update gives bit
// for bit the score of a fresh evaluation, and a checkpoint records the old
// values of everything an update writes so that `roll_back` restores them.
//
// The contrast-sensitivity table is cv_metric_csf.txt beside this file
// (numbers under the MIT licence; see that file and THIRD_PARTY_NOTICES).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace trovex {

// Three linear-RGB planes of one image; `stride` is in samples.
struct CvMetricView {
  std::array<const float*, 3> planes{};
  size_t width = 0;
  size_t height = 0;
  size_t stride = 0;
};

// A pixel rectangle, x1 and y1 exclusive.
struct CvMetricRect {
  size_t x0 = 0;
  size_t y0 = 0;
  size_t x1 = 0;
  size_t y1 = 0;
};

// Status of a region update.
inline constexpr uint8_t kCvMetricOk = 255;
inline constexpr uint8_t kCvMetricViewMismatch = 1;  // size, planes or stride do not fit the model

// The computation form of the metric. Chosen once per process; the metric's
// arithmetic is portable double precision, so every processor gets the same
// numbers.
struct CvMetricBackend {
  const char* name = "";
};
// The process's backend; nothing when none can run here.
const CvMetricBackend* cv_metric_backend();

// Band count of an image: 7 once its smaller side reaches 256 pixels, fewer
// for smaller images (0 below 4 pixels: the whole image is the base band).
size_t cv_metric_band_count(size_t width, size_t height);

// The reference image's share of the metric: its band contrasts and the
// sensitivities at its local backgrounds. Shared read-only between states.
class CvReferenceModel {
 public:
  // Nothing when a side is 0, a plane is missing or the stride is shorter
  // than the width. Samples are clamped to [0, 1] (NaN counts as 0).
  // `threads` is the caller's thread budget, the calling thread included,
  // for this and for every evaluation against the model (0: the processors
  // this process may run on); large areas are shared out by rows, and the
  // scores do not depend on it.
  static std::shared_ptr<const CvReferenceModel> prepare(const CvMetricView& reference, size_t threads = 1);

  size_t width() const { return width_; }
  size_t height() const { return height_; }
  size_t bands() const { return bands_; }  // Laplacian bands; the base band is level bands()
  size_t threads() const { return threads_; }

  struct Level {
    size_t width = 0;
    size_t height = 0;
  };
  const std::vector<Level>& levels() const { return levels_; }  // 0 .. bands()

 private:
  friend class CvMetricState;
  size_t width_ = 0;
  size_t height_ = 0;
  size_t bands_ = 0;
  size_t threads_ = 1;
  std::vector<Level> levels_;
  // Per Laplacian band, per channel: the reference's weighted contrast R'
  // and the sensitivity times channel gain at its background.
  std::vector<std::array<std::vector<float>, 3>> contrast_;
  std::vector<std::array<std::vector<float>, 3>> sensitivity_;
  // Base band: the reference's contrast per channel, the sensitivity at its
  // mean background.
  std::array<std::vector<double>, 3> base_contrast_;
  std::array<double, 3> base_sensitivity_{};
};

// What a checkpointed update changed. Created empty; each checkpointed update
// overwrites it, and `roll_back` empties it.
class CvMetricCheckpoint {
 public:
  bool empty() const { return !filled_; }
  void clear();

 private:
  friend class CvMetricState;
  struct Span {
    uint8_t kind = 0;  // which array of the state
    uint8_t level = 0;
    uint8_t channel = 0;
    size_t offset = 0;  // first saved sample in the array
    size_t length = 0;  // samples per row
    size_t rows = 0;
    size_t row_step = 0;
    size_t saved_at = 0;  // first sample in floats_ or doubles_
  };
  bool filled_ = false;
  std::vector<Span> spans_;
  std::vector<float> floats_;
  std::vector<double> doubles_;
  // Score, pooled difference and the test image's base-band mean.
  std::array<double, 3> saved_{};
};

// The metric's state for one test image against a reference model.
class CvMetricState {
 public:
  // Evaluates the whole image. Nothing when the view does not fit the model.
  static std::optional<CvMetricState> create(std::shared_ptr<const CvReferenceModel> model, const CvMetricView& test);

  // Re-scores after the test image changed inside `rect` (clipped to the
  // image; an empty rect changes nothing). `test` holds the whole changed
  // image. With a checkpoint, it is cleared and then records what the update
  // changed. Returns kCvMetricOk, or kCvMetricViewMismatch (nothing changed,
  // checkpoint left empty).
  uint8_t update_region(const CvMetricView& test, const CvMetricRect& rect, CvMetricCheckpoint* checkpoint = nullptr);

  // Restores the state as it was before the checkpointed update and empties
  // the checkpoint. An empty checkpoint changes nothing.
  void roll_back(CvMetricCheckpoint& checkpoint);

  // 10 - JOD; 0 for identical images, lower is better.
  double score() const { return score_; }
  // The pooled difference Q that the score maps.
  double pooled() const { return pooled_; }
  // Per band (the base band last) and channel (achromatic, red-green,
  // yellow-violet): the band's pooled difference Q[l][c].
  std::vector<std::array<double, 3>> band_differences() const;

  size_t width() const { return model_->width(); }
  size_t height() const { return model_->height(); }

 private:
  CvMetricState() = default;
  struct Sums {
    size_t blocks_per_row = 0;
    std::array<std::vector<double>, 3> blocks;  // [row][block]
    std::array<std::vector<double>, 3> rows;
    std::array<double, 3> total{};
  };
  float* floats_of(uint8_t kind, uint8_t level, uint8_t channel);
  double* doubles_of(uint8_t kind, uint8_t level, uint8_t channel);
  void rescore();

  std::shared_ptr<const CvReferenceModel> model_;
  // Gaussian levels 0 .. N of the test image; level 0 (a function of the
  // test image sample by sample) is held only when it is the base band.
  std::vector<std::array<std::vector<float>, 3>> pyramid_;
  std::vector<std::array<std::vector<float>, 3>> contrast_;  // T' per Laplacian band
  std::vector<std::array<std::vector<float>, 3>> error_;     // per-pixel P(D, 2) per Laplacian band
  std::vector<Sums> sums_;                                    // per band, base band last
  // Per Laplacian band, the difference powers P(|T' - R'|, p) of the last
  // small update's rectangle with the T' they were taken from: a sample
  // whose T' keeps its bits takes its power from here (R' never changes).
  // The second set is filled while the first is read.
  struct PowerCache {
    CvMetricRect rect;
    std::array<std::vector<float>, 3> contrast;
    std::array<std::vector<double>, 3> power;
  };
  std::vector<std::array<PowerCache, 2>> power_cache_;
  double base_mean_ = 0.0;
  double pooled_ = 0.0;
  double score_ = 0.0;
};

// The whole-image score without incremental state: the score, or nothing
// when the view does not fit the model.
std::optional<double> cv_metric_score(const CvMetricBackend& backend,
                                      std::shared_ptr<const CvReferenceModel> model, const CvMetricView& test);

}  // namespace trovex
