// SSIMULACRA2 (version 2.1): a full-reference perceptual image metric.
//
// Both images are given as three linear-light RGB float planes (sRGB/BT.709
// primaries, 1.0 = white). They are converted to a non-negative XYB (the
// codestream's default opsin transform), then compared at up to six scales,
// each half the size of the one before. At every scale and for every XYB plane
// three maps are built (the SSIM error, ringing/blocking "artifact" and
// smoothing "detail lost"), and their 1-norms and 4-norms over the plane give
// the 108 sub-scores, which a weighted sum maps to the score (100 = identical).
//
// Scale 0 is the input; each further scale is the linear image of the one
// before halved (2x2 means), made while that one is at least 8x8 pixels.
//
// The blur is a finite Gaussian of standard deviation 1.5: 9 taps (radius 4),
// a sum of three cosines that follows the recursive filter the metric's
// weights were tuned with, normalised to sum 1; samples outside the image
// count as 0, with no renormalisation. Being a finite filter, a change of a
// rectangle touches only that rectangle widened by 4 samples at each scale,
// which is what lets `Ssimulacra2State` update a region in place. Norm terms
// are summed per tile of 64 columns of a row, the tiles of a row in order,
// the rows in blocks of 64 in order, then the blocks in order: a region
// update recomputes exactly the tiles that can change and repeats the same
// sums, so it gives bit for bit the score of a full evaluation.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace trovex {

// Three linear-RGB planes of one image; `stride` is in samples.
struct Ssimulacra2View {
  std::array<const float*, 3> planes{};
  size_t width = 0;
  size_t height = 0;
  size_t stride = 0;
};

// A pixel rectangle, x1 and y1 exclusive.
struct Ssimulacra2Rect {
  size_t x0 = 0;
  size_t y0 = 0;
  size_t x1 = 0;
  size_t y1 = 0;
};

inline constexpr size_t kSsimulacra2MaxScales = 6;
inline constexpr size_t kSsimulacra2SubScoreCount = 108;
// Smallest width and height that the metric accepts.
inline constexpr size_t kSsimulacra2MinSize = 8;

// The 108 sub-scores, index = plane * 36 + scale * 6 + norm * 3 + map, with
// plane X, Y, B; norm 0 = 1-norm (mean), 1 = 4-norm; map 0 = SSIM error,
// 1 = artifact, 2 = detail lost. Scales that were not reached stay 0.
// (The weights are taken in the order the reached scales are walked, so with
// fewer than 6 scales a sub-score's weight is not the one of its own slot.)
struct Ssimulacra2SubScores {
  std::array<double, kSsimulacra2SubScoreCount> values{};
  size_t scales = 0;  // number of scales reached

  static constexpr size_t index(size_t plane, size_t scale, size_t norm, size_t map) {
    return plane * 36 + scale * 6 + norm * 3 + map;
  }
};

// The weighted combination of the sub-scores into the final score.
double ssimulacra2_score_from_sub_scores(const Ssimulacra2SubScores& sub);

// A caller's way of running the metric's parallel steps (the encoder's worker
// pool) instead of threads of the metric's own: `run(n, task)` runs task(0)
// .. task(n - 1), each once, on at most `threads` participants (the calling
// thread among them), and returns when all have run, passing on a task's
// failure. Without a run function, or below 2 threads, the steps keep the
// thread budget they are given.
struct Ssimulacra2Parallel {
  size_t threads = 0;
  std::function<void(size_t, const std::function<void(size_t)>&)> run;
};

// A float buffer whose samples stay uninitialised until written (large planes
// are then first touched by the threads that fill them). Large buffers are
// placed so that the system can back them with huge pages.
class Ssimulacra2Buffer {
 public:
  Ssimulacra2Buffer() = default;
  explicit Ssimulacra2Buffer(size_t size);
  float* data() { return data_.get(); }
  const float* data() const { return data_.get(); }
  size_t size() const { return size_; }

 private:
  struct Free {
    void operator()(float* p) const;
  };
  std::unique_ptr<float[], Free> data_;
  size_t size_ = 0;
};

// The prepared original: its XYB planes at every scale that is reached.
// Shared read-only between any number of evaluations and states.
class Ssimulacra2Reference {
 public:
  // Nothing when the image is smaller than 8x8, its planes are missing or its
  // stride is shorter than its width, or a sample is not finite. `threads` is
  // the caller's thread budget, the calling thread included, for this and for
  // every evaluation against the reference (0: the processors this process
  // may run on); the scores depend neither on it nor on the kernel forms
  // that run, so an encoder whose decisions follow them makes the same
  // choices on every processor.
  static std::shared_ptr<const Ssimulacra2Reference> prepare(const Ssimulacra2View& original, size_t threads = 0);
  // The same reference from the original's linear planes (stride = width),
  // taken over: each scale is made XYB in the memory of its linear image once
  // the next scale is halved from it, so no copy of the original is made.
  // With `on` given, the preparation runs through it; `threads` is then only
  // the budget of the evaluations against the reference.
  static std::shared_ptr<const Ssimulacra2Reference> prepare_in_place(std::array<Ssimulacra2Buffer, 3> linear,
                                                                      size_t width, size_t height,
                                                                      size_t threads = 0,
                                                                      const Ssimulacra2Parallel& on = {});

  size_t width() const { return width_; }
  size_t height() const { return height_; }
  size_t threads() const { return threads_; }

  struct Scale {
    size_t width = 0;
    size_t height = 0;
    std::array<Ssimulacra2Buffer, 3> planes;  // XYB, stride = width
  };
  const std::vector<Scale>& scales() const { return scales_; }
  // Per XYB plane, the mean of the original's plane. The blurs work on both
  // images less this value, so that variances keep their precision in float
  // (with the terms it adds at the borders, where the blur meets the zeros
  // outside the image, put back).
  const std::array<float, 3>& offsets() const { return offsets_; }
  // Per scale and XYB plane, the original less the offset and its square,
  // each blurred along the rows and then along the columns (stride = width):
  // the share of every evaluation's blurs that the original alone decides,
  // blurred once here. Empty for images above kSsimulacra2BlurMaxPixels,
  // whose evaluations blur the original themselves (the same values either
  // way).
  struct Blurs {
    std::array<Ssimulacra2Buffer, 3> mean, square;
  };
  const std::vector<Blurs>& blurs() const { return blurs_; }

 private:
  size_t width_ = 0;
  size_t height_ = 0;
  size_t threads_ = 0;
  std::vector<Scale> scales_;
  std::array<float, 3> offsets_{};
  // The plane means and blurs of a reference whose scales are made.
  static std::shared_ptr<const Ssimulacra2Reference> finish(std::shared_ptr<Ssimulacra2Reference> ref,
                                                            const Ssimulacra2Parallel& on);
  std::vector<Blurs> blurs_;
};

// Largest image (in pixels) whose reference keeps its blurs: they take
// twice the memory of its XYB pyramid.
inline constexpr size_t kSsimulacra2BlurMaxPixels = size_t{1} << 22;

// Largest image (in pixels) whose states keep the maps of every scale and
// plane (36 bytes per pixel of each scale).
inline constexpr size_t kSsimulacra2MapsMaxPixels = size_t{1} << 20;

// What a checkpointed region update changed, so that `roll_back` can restore
// the state exactly. Created empty; each checkpointed update overwrites it.
// After a roll back its record is still what it restored (the state that
// rolled back holds it meanwhile): the next update through it over the same
// rect of the same state, when nothing changed the state in between, takes
// that record as it is instead of saving it again.
class Ssimulacra2Checkpoint {
 public:
  bool empty() const { return !filled_; }
  void clear();

 private:
  friend class Ssimulacra2State;
  // Set by a roll back: the record equals the state it restored, whose
  // identity and version it names, over `rect`.
  bool restored_ = false;
  std::weak_ptr<const int> owner_;
  uint64_t version_ = 0;
  std::array<size_t, 4> rect_{};
  struct Span {
    uint8_t kind = 0;  // which array of the state
    uint8_t scale = 0;
    uint8_t plane = 0;
    size_t offset = 0;
    size_t length = 0;  // samples per row
    size_t rows = 0;
    size_t row_step = 0;
  };
  bool filled_ = false;
  std::vector<Span> spans_;
  std::vector<float> floats_;
  std::vector<double> doubles_;
  Ssimulacra2SubScores sub_scores_;
  double score_ = 0.0;
  uint64_t serial_ = 0;
};

// The metric's state for one distorted image against a reference, with the
// norm terms of every tile kept so that changed regions can be re-scored.
class Ssimulacra2State {
 public:
  // Evaluates the whole image, within the reference's thread budget. Nothing
  // when its size differs from the reference's, a plane is missing, the
  // stride is shorter than the width, or a sample is not finite.
  static std::optional<Ssimulacra2State> create(std::shared_ptr<const Ssimulacra2Reference> reference,
                                                const Ssimulacra2View& distorted);

  // The score `create` would give (and ssimulacra2_full_score), computed a
  // scale at a time with no pyramid kept: the distorted linear planes
  // (stride = width) are overwritten by their XYB, and only the next scale's
  // linear image is held beside them. With `on` given, it runs through it
  // instead of within the reference's thread budget (the same score).
  static std::optional<double> score_in_place(std::shared_ptr<const Ssimulacra2Reference> reference,
                                              const std::array<float*, 3>& linear, size_t width, size_t height,
                                              const Ssimulacra2Parallel& on = {});

  // Re-scores after the distorted image changed inside `rect` (clipped to the
  // image). `distorted` must hold the whole changed image. Returns false, and
  // changes nothing, when the view does not match or a sample in the rect is
  // not finite. With a checkpoint, it is cleared first and then records what
  // the update changed (it stays empty when the update fails).
  bool update_region(const Ssimulacra2View& distorted, const Ssimulacra2Rect& rect);
  bool update_region(const Ssimulacra2View& distorted, const Ssimulacra2Rect& rect,
                     Ssimulacra2Checkpoint& checkpoint);

  // Restores the state as it was before the checkpointed update and empties
  // the checkpoint (which keeps its record for the next update through it,
  // see Ssimulacra2Checkpoint). An empty checkpoint changes nothing.
  void roll_back(Ssimulacra2Checkpoint& checkpoint);

  double score() const { return score_; }
  const Ssimulacra2SubScores& sub_scores() const { return sub_scores_; }
  size_t width() const { return reference_->width(); }
  size_t height() const { return reference_->height(); }

  // Per-pixel error map (width x height, row-major): each pixel's share of the
  // weighted 1-norm terms at every scale, a coarse pixel's share spread evenly
  // over the full-resolution pixels it covers. The map sums to the weighted
  // 1-norm part of the raw score. Recomputes the maps of the whole image.
  std::vector<float> error_map() const;

  // Norm terms of one scale and plane: for each map (SSIM error, artifact,
  // detail lost) the sum of v and the sum of v^4, per tile of 64 columns of a
  // row, per row, per block of 64 rows, and in total.
  struct Sums {
    size_t tiles_per_row = 0;
    std::vector<double> tiles;   // [row][tile][6]
    std::vector<double> rows;    // [row][6]
    std::vector<double> blocks;  // [block][6]
    std::array<double, 6> total{};
  };

  // The three maps of one scale and plane over the rows and columns the
  // last small update computed, kept so that the next update over the same
  // rows recomputes only the columns its change reaches. Every map held
  // matches the image, except in columns [skip0, skip1) once that update
  // was rolled back. With the maps, the partial sums of each tile's rows
  // before its first column that update computed, so that a later update
  // over the same rows and columns whose first computed column in the tile
  // is not before that one sums the tile only from its own on.
  struct MapCache {
    size_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
    size_t change0 = 0, change1 = 0;  // the columns that update changed
    size_t skip0 = 0, skip1 = 0;
    std::vector<float> maps;  // [row][map][column]
    std::vector<double> states;   // [row][tile], the tile sums' kernel's state
    std::vector<size_t> held_to;  // per tile: the column its states are held at (from the tile)
    bool empty() const { return x0 >= x1 || y0 >= y1; }
  };

  // With the whole planes' maps, per scale and plane: the partial sums of
  // the first tile an update summed, per row of rows [y0, y1), over its
  // columns before `to` (from the tile's start, a multiple of eight), where
  // that update began to compute. A later update over the same rows whose
  // first computed column in that tile is `to` again sums the tile from
  // there; an update or roll back that changes maps of those rows and
  // columns empties it.
  struct TilePrefix {
    size_t y0 = 0, y1 = 0;
    size_t tile = 0, to = 0;  // empty when to is 0
    std::vector<double> states;  // [row][kStateDoubles]
  };
  // The row blurs of one scale and plane that the last small updates over
  // the same rows [y0, y1) of the row ring and columns [x0, x1) made, each
  // row with the version its pyramid row had then and a run of columns
  // [lo, hi) (from x0) it holds: a later update over those rows and columns
  // takes a row whose version is unchanged, when the row holds every column
  // it computes, instead of blurring it again (the same bits).
  struct RowBlurCache {
    size_t x0 = 0, x1 = 0;
    ptrdiff_t y0 = 0, y1 = 0;
    bool own_reference_blurs = false;  // all five quantities (no reference blurs)
    struct Row {
      uint64_t version = 0;
      size_t lo = 0, hi = 0;  // empty: not held
    };
    std::vector<Row> rows;
    std::vector<float> values;  // [row][quantity][column]
  };

 private:
  Ssimulacra2State() = default;
  bool update(const Ssimulacra2View& distorted, const Ssimulacra2Rect& rect, Ssimulacra2Checkpoint* checkpoint);
  void rescore();
  // Writes a record's pyramid samples (`samples`) or its maps and norm
  // terms back.
  void write_back(const Ssimulacra2Checkpoint& record, bool samples);
  // Writes back the maps and norm terms a roll back left pending.
  void settle();

  std::shared_ptr<const Ssimulacra2Reference> reference_;
  const void* kernels_ = nullptr;  // the kernel set chosen when the state was made
  std::vector<Ssimulacra2Reference::Scale> distorted_;  // XYB pyramid of the distorted image
  // Its linear images of scales 1 and up (entry 0 stays empty: scale 0 is
  // the caller's view), from which region updates remake the XYB scales.
  std::vector<Ssimulacra2Reference::Scale> linear_;
  std::vector<Sums> sums_;  // [scale * 3 + plane]
  // [scale * 3 + plane]: the three maps of the whole plane, [row][map]
  // [column], kept for images up to kSsimulacra2MapsMaxPixels: an update
  // then computes the maps of the columns its change reaches only and sums
  // its tiles from these. Empty for larger images, whose updates go through
  // `map_cache_`.
  std::vector<std::vector<float>> maps_;
  // [scale * 3 + plane]: the held maps, and a buffer the next update fills.
  std::vector<std::array<MapCache, 2>> map_cache_;
  // [scale * 3 + plane], with the whole planes' maps (see TilePrefix).
  std::vector<TilePrefix> prefix_;
  // The record of the last roll back, taken from its checkpoint, while its
  // maps and norm terms are not written back yet, and the rect of its
  // update.
  bool pending_ = false;
  Ssimulacra2Checkpoint pending_record_;
  std::array<size_t, 4> pending_rect_{};
  // [scale * 3 + plane]: the row blurs of the last small update.
  std::vector<RowBlurCache> row_cache_;
  // [scale][row]: how often the row of the distorted pyramid has changed.
  std::vector<std::vector<uint64_t>> row_versions_;
  uint64_t serial_ = 0;  // updates made; a checkpoint records its own
  // Which state this is and how often it has changed
  // (every update and every roll back), so that a checkpoint can tell that
  // what it restored is still what the state holds.
  std::shared_ptr<const int> identity_ = std::make_shared<const int>(0);
  uint64_t version_ = 0;
  Ssimulacra2SubScores sub_scores_;
  double score_ = 100.0;
};

// Full evaluation of a distorted image against a prepared reference: the score,
// or nothing on unusable input (see `Ssimulacra2State::create`). With
// `error_map` given, it receives the per-pixel error map.
std::optional<double> ssimulacra2_full_score(std::shared_ptr<const Ssimulacra2Reference> reference,
                                             const Ssimulacra2View& distorted,
                                             std::vector<float>* error_map = nullptr);

// One-shot score of two images of the same size, within a thread budget as
// `Ssimulacra2Reference::prepare` takes it.
std::optional<double> ssimulacra2_score(const Ssimulacra2View& original, const Ssimulacra2View& distorted,
                                        size_t threads = 0);

}  // namespace trovex
