/*
 * Scores predictors on sample planes and makes the residuals for the chosen ones. Apart from the
 * preset costs, the passes run through scan_region, which treats a rectangle as an image of its
 * own, so no neighbour comes from outside it and the weighted predictor starts afresh. Scoring
 * fills one token histogram per candidate in an accumulator, whose 32-bit counts move to 64-bit
 * ones before they pass their limit; the cheapest histogram then names the predictor. Residual
 * passes keep a token value and a max error per sample instead. The preset costs are estimated
 * from corner tiles by a kernel.
 */
#include "lossless/predictor/cost_passes.h"

#include <algorithm>
#include <type_traits>
#include <variant>

#include "check.h"
#include "group_grid.h"
#include "kernels.h"
#include "entropy/histogram.h"
#include "thread_pool.h"

namespace trovex {

namespace {

// Grows a histogram to hold `token` and counts it (out of line: rare).
__attribute__((noinline)) void count_new_token(std::vector<uint32_t>& histogram, uint32_t token) {
  // Widened before adding one: in 32 bits, token 4294967295 would wrap to size 0 and the increment
  // below would write out of bounds.
  histogram.resize(size_t{token} + 1, 0);
  ++histogram[token];
}

// Histograms grow on demand: an empty one is valid, and the size is one past the largest token
// seen since the last clear. Only a new largest token leaves the inlined path.
__attribute__((always_inline)) inline void count_token(std::vector<uint32_t>& histogram, uint32_t token) {
  if (token < histogram.size()) [[likely]] {
    ++histogram[token];
  } else {
    count_new_token(histogram, token);
  }
}

// Moves the 32-bit counts into the spill histograms (and empties them).
__attribute__((noinline)) void spill_counts(PredictorCostAccumulator& acc) {
  auto spill = [](std::vector<uint32_t>& from, std::vector<uint64_t>& into) {
    if (into.size() < from.size()) into.resize(from.size(), 0);
    for (size_t t = 0; t < from.size(); ++t) into[t] += from[t];
    // Zeroes the bins but keeps the size, so tokens already seen stay on the short path of
    // count_token. Zero bins can therefore remain, and pricing has to skip them.
    std::fill(from.begin(), from.end(), 0u);
  };
  for (size_t i = 0; i < acc.candidate_histograms.size(); ++i) {
    spill(acc.candidate_histograms[i], acc.candidate_spill[i]);
  }
  spill(acc.raw_histogram, acc.raw_spill);
  // One number covers all the histograms because they are spilled together; spilling just one of
  // them would make it wrong for the others.
  acc.held = 0;
}

// Reserves room for n more samples in the 32-bit histograms.
inline void make_room(PredictorCostAccumulator& acc, uint64_t n) {
  // A spill frees held_limit at most, so a larger request would not fit even into empty
  // histograms.
  TROVEX_CHECK(n <= acc.held_limit, "samples reserved at once must fit the 32-bit histograms");
  // Compares by subtraction, which works because held stays at or below held_limit. With a limit
  // of 10 and 8 held, n = 2 still fits, while n = 3 spills first and leaves held at 3.
  if (acc.held_limit - acc.held < n) [[unlikely]] spill_counts(acc);
  acc.held += n;
}

// The body of score_predictor_candidates (the unrolled candidate loop turns
// each prediction into its own formula).
__attribute__((always_inline)) inline void score_candidates(PredictorCostAccumulator& acc, int64_t value,
                                                            const PredictorNeighbours& nb, int64_t weighted) {
  // The weighted prediction must match too. Callers that do not run the weighted predictor pass 0
  // for it, so for them the shortcut is taken only in areas of zeros; other flat areas go through
  // the loop.
  if (value >= 0 && weighted == value && nb.n == value && nb.w == value && nb.nw == value && nb.ne == value &&
      nb.nn == value && nb.ww == value && nb.nee == value) {
    // A flat neighbourhood: every candidate predicts the value itself (the
    // average of all gives (16 v + 8) / 16 = v for v >= 0), token 0.
    for (auto& h : acc.candidate_histograms) count_token(h, 0);
  } else {
    for (size_t i = 0; i < PREDICTOR_CANDIDATES.size(); ++i) {
      const int64_t p = predict_value(PREDICTOR_CANDIDATES[i], nb, weighted);
      count_token(acc.candidate_histograms[i], zigzag_residual(value, p));
    }
  }
  // The residual against 0 prices the sample left unpredicted. It needs no room of its own, since
  // a sample adds at most one to each histogram and is already counted in held.
  if (acc.keep_raw) count_token(acc.raw_histogram, zigzag_residual(value, 0));
  // Counted once per sample, not per candidate: each candidate histogram together with its spill
  // sums to this total, which the cost function receives.
  ++acc.count;
}

// Walks a width x height region in raster order as its own image and calls
// fn(x, y, value, neighbours) for every sample; fetch(y) returns region row y.
template <typename Sample, typename Fetch, typename Fn>
void scan_region(Fetch&& fetch, uint64_t width, uint64_t height, Fn&& fn) {
  if (width == 0 || height == 0) return;
  // These are views of rows fetched earlier, not copies. A fetch must therefore return memory that
  // stays unchanged for the next two calls; a source that refills a single row buffer would spoil
  // the neighbours.
  std::span<const Sample> prev, prev2;
  for (uint64_t y = 0; y < height; ++y) {
    const std::span<const Sample> cur = fetch(y);
    TROVEX_CHECK(cur.size() == width, "row source must return rows of the channel width");
    if (y == 0) {
      for (uint64_t x = 0; x < width; ++x) {
        fn(x, y, static_cast<int64_t>(cur[x]), predictor_neighbours_first_row(cur, x));
      }
    } else {
      // Row 1 has no second row above it, so row 0 serves as both; from row 2 on the two rows
      // differ.
      const PredictorRows<Sample> rows{cur, prev, y >= 2 ? prev2 : prev};
      for (uint64_t x = 0; x < width; ++x) {
        fn(x, y, static_cast<int64_t>(cur[x]), predictor_neighbours_at(rows, x));
      }
    }
    // prev has to move on before cur replaces it, or both views would name the same row.
    prev2 = prev;
    prev = cur;
  }
}

// The width x height rectangle at (x0, y0) of a plane with the given stride.
template <typename Sample>
std::span<const Sample> plane_row(std::span<const Sample> samples, uint64_t stride, uint64_t x0, uint64_t y0,
                                  uint64_t width, uint64_t y) {
  // With stride 300, x0 = 256, y0 = 256, width 44 and y = 2, the start is 258 * 300 + 256 = 77656
  // and the row ends at 77700, the end of plane row 258.
  const uint64_t start = (y0 + y) * stride + x0;
  // The stride test is needed beside the size test: a region reaching past the right edge would
  // otherwise read on into the next row and still lie inside the samples.
  TROVEX_CHECK(x0 + width <= stride && start + width <= samples.size(), "region must lie inside its plane");
  return samples.subspan(start, width);
}

// Resolves the sample type once per region, not per sample: the whole scan is instantiated for
// each type the plane can hold, and fn sees values already widened to 64 bits.
template <typename Fn>
void scan_plane(const SamplePlane& plane, uint64_t stride, uint64_t x0, uint64_t y0, uint64_t width,
                uint64_t height, Fn&& fn) {
  std::visit(
      [&](auto samples) {
        using Sample = typename decltype(samples)::element_type;
        scan_region<std::remove_const_t<Sample>>(
            [&](uint64_t y) { return plane_row(samples, stride, x0, y0, width, y); }, width, height, fn);
      },
      plane);
}

// Channel i of an image: colour plane i below the colour count (its own width
// as stride), else the alpha plane (the image width as stride).
struct ChannelPlane {
  // A view into the image or alpha plane, which must outlive it.
  SamplePlane samples;
  uint64_t stride = 0;
};

// Alpha follows the colours directly: with one colour channel it is index 1, with three it is
// index 3. Every index from num_colour on yields the alpha plane.
ChannelPlane select_channel(uint32_t num_colour, const Image3* planes, const AlphaPlane* alpha, uint64_t width,
                            size_t index) {
  if (index < num_colour) {
    TROVEX_CHECK(index < 3 && planes != nullptr, "colour channel index must be below 3");
    const ImagePlane& plane = planes->plane(index);
    return {std::span<const int32_t>(plane.i32_span()), plane.xsize()};
  }
  TROVEX_CHECK(alpha != nullptr, "alpha channel must exist");
  switch (alpha->kind) {
    case AlphaPlane::Kind::U8:
      return {std::span<const uint8_t>(alpha->u8), width};
    case AlphaPlane::Kind::U16:
      return {std::span<const uint16_t>(alpha->u16), width};
    case AlphaPlane::Kind::I32:
      return {std::span<const int32_t>(alpha->i32), width};
  }
  fatal("alpha plane kind must be 8, 16 or 32 bits");
}

// The values are passed by position, so their order must match the members of WpNeighbours.
inline WpNeighbours wp_neighbours(const PredictorNeighbours& nb) { return {nb.n, nb.w, nb.ne, nb.nw, nb.nn}; }

// The weighted predictor stepped over a region in raster order, inline: each
// sample predicted and its errors updated in one go (the flat-area shortcut
// included, which gives the same predictions and state).
class WpRegionStepper {
 public:
  struct Result {
    int64_t prediction;  // in sample units
    int64_t max_error;   // the max-error property
  };

  // Holds a reference, so the state must outlive the stepper.
  explicit WpRegionStepper(WeightedPredictorState& state) : state_(state), core_(state) {}

  // Takes the true sample as well, since the errors are updated right after the prediction. Later
  // predictions rest on those errors, so each sample of the region must be stepped once, in raster
  // order. The method is const, yet it advances the state behind core_.
  __attribute__((always_inline)) inline Result step(uint64_t x, uint64_t y, int64_t value,
                                                    const PredictorNeighbours& nb) const {
    const WpRowOffsets rows = wp_row_offsets(core_.width, y);
    // Checked once per row instead of per sample, which relies on every row starting at x = 0.
    if (x == 0) check_weighted_predictor_row(state_, rows.current, rows.previous);
    wp_detail::Prediction p;
    const int64_t prediction = core_.step(value, x, rows.current, rows.previous, wp_neighbours(nb), p);
    return {prediction, p.max_error};
  }

 private:
  const WeightedPredictorState& state_;
  const wp_detail::Core core_;
};

// Choice over one region with the prediction-only weighted step.
uint32_t choose_predictor(const SamplePlane& plane, uint64_t stride, uint64_t width, uint64_t height,
                          const WeightedPredictorParams& params, bool weighted_allowed) {
  // With no samples there is nothing to compare, so a fixed answer is given that still respects
  // weighted_allowed.
  if (width == 0 || height == 0) return weighted_allowed ? ModularPredictor::Weighted : ModularPredictor::Gradient;
  PredictorCostAccumulator acc = new_predictor_cost_accumulator();
  if (weighted_allowed) {
    WeightedPredictorState state = weighted_predictor_new(width, params);
    const WpRegionStepper wp(state);
    scan_plane(plane, stride, 0, 0, width, height,
               [&](uint64_t x, uint64_t y, int64_t value, const PredictorNeighbours& nb) {
                 score_predictor_candidates(acc, value, nb, wp.step(x, y, value, nb).prediction);
               });
  } else {
    scan_plane(plane, stride, 0, 0, width, height,
               [&](uint64_t, uint64_t, int64_t value, const PredictorNeighbours& nb) {
                 // The 0 stands in for a weighted prediction that was not computed. The weighted
                 // candidate's histogram means nothing then, and best_candidate_predictor leaves
                 // it out because weighted_allowed is false.
                 score_predictor_candidates(acc, value, nb, 0);
               });
  }
  return best_candidate_predictor(acc, weighted_allowed);
}

// Residual planes of one region: the weighted predictor runs for every
// channel, because its max-error property picks the token context.
ResidualPlanes residual_planes(const SamplePlane& plane, uint64_t stride, uint64_t x0, uint64_t y0, uint64_t width,
                               uint64_t height, uint32_t predictor, const WeightedPredictorParams& params) {
  ResidualPlanes out;
  out.token_values.reserve(width * height);
  out.max_errors.reserve(width * height);
  // An empty region gives two empty vectors and never sets up a predictor state of width 0.
  if (width == 0 || height == 0) return out;
  WeightedPredictorState state = weighted_predictor_new(width, params);
  const WpRegionStepper wp(state);
  scan_plane(plane, stride, x0, y0, width, height,
             [&](uint64_t x, uint64_t y, int64_t value, const PredictorNeighbours& nb) {
               const WpRegionStepper::Result w = wp.step(x, y, value, nb);
               // Both vectors get one entry per sample, so index y * width + x names the same
               // sample in each.
               out.max_errors.push_back(w.max_error);
               const int64_t p = predict_value(predictor, nb, w.prediction);
               // Token values from 2147483648 to 4294967295 turn negative in this cast; casting
               // back to uint32_t restores them.
               out.token_values.push_back(static_cast<int32_t>(zigzag_residual(value, p)));
             });
  return out;
}

// Stands in for the scan of a constant alpha channel, in the same layout and size as
// residual_planes gives, so that users of the result need no special case.
ResidualPlanes zero_planes(uint64_t width, uint64_t height) {
  return {std::vector<int32_t>(width * height, 0), std::vector<int64_t>(width * height, 0)};
}

// Adds to whatever acc already holds, so that calls for several regions or channels pool their
// statistics. The weighted predictor's state is not carried over: each call starts a new one.
template <typename Sample>
void feed_channel(PredictorCostAccumulator& acc, const RowSource<Sample>& rows, uint64_t width, uint64_t height,
                  bool use_weighted) {
  if (width == 0 || height == 0) return;
  auto fetch = [&](uint64_t y) { return rows.row(y); };
  if (!use_weighted) {
    scan_region<Sample>(fetch, width, height, [&](uint64_t, uint64_t, int64_t value, const PredictorNeighbours& nb) {
      score_predictor_candidates(acc, value, nb, 0);
    });
    return;
  }
  WeightedPredictorState state = weighted_predictor_new(width, WP_DEFAULT_PARAMS);
  const WpRegionStepper wp(state);
  scan_region<Sample>(fetch, width, height,
                      [&](uint64_t x, uint64_t y, int64_t value, const PredictorNeighbours& nb) {
                        score_predictor_candidates(acc, value, nb, wp.step(x, y, value, nb).prediction);
                      });
}

// The record's type is erased to fit the function pointer of RowSource, so the pointer must really
// name a PlaneRowRecord of this Sample; nothing checks it. Row y counts from the record's first
// row.
template <typename Sample>
std::span<const Sample> record_row(const void* record, uint64_t y) {
  const auto& r = *static_cast<const PlaneRowRecord<Sample>*>(record);
  return plane_row(r.samples, r.stride, r.first_column, r.first_row, r.width, y);
}

}  // namespace

// Sets the cost function that predictor_histogram_cost insists on. The counts do not depend on it,
// so it only has to be in place before pricing.
PredictorCostAccumulator new_predictor_cost_accumulator() {
  PredictorCostAccumulator acc;
  acc.cost_fn = &histogram_shannon_cost;
  return acc;
}

// Swapping with an empty temporary gives the memory back, which clear() would not do. count,
// keep_raw and cost_fn keep their values, so a new use has to start with
// clear_predictor_cost_accumulator.
void drop_predictor_cost_accumulator(PredictorCostAccumulator& acc) {
  for (auto& h : acc.candidate_histograms) std::vector<uint32_t>().swap(h);
  std::vector<uint32_t>().swap(acc.raw_histogram);
  for (auto& h : acc.candidate_spill) std::vector<uint64_t>().swap(h);
  std::vector<uint64_t>().swap(acc.raw_spill);
  acc.held = 0;
}

// Keeps the vectors' capacity for the next use, and the cost function too. keep_raw falls back to
// false, so a caller that wants the raw histogram must set it again after each clear.
void clear_predictor_cost_accumulator(PredictorCostAccumulator& acc) {
  for (auto& h : acc.candidate_histograms) h.clear();
  acc.raw_histogram.clear();
  for (auto& h : acc.candidate_spill) h.clear();
  acc.raw_spill.clear();
  acc.keep_raw = false;
  acc.count = 0;
  acc.held = 0;
}

void add_predictor_cost_accumulator(PredictorCostAccumulator& a, const PredictorCostAccumulator& b) {
  // Bins missing in the target count as zero: {3, 1} plus {2, 0, 4} gives {5, 1, 4}.
  auto add = [](auto& into, const auto& from) {
    if (into.size() < from.size()) into.resize(from.size(), 0);
    for (size_t t = 0; t < from.size(); ++t) into[t] += from[t];
  };
  // b's 32-bit counts hold at most b.held samples each.
  make_room(a, b.held);
  for (size_t i = 0; i < a.candidate_histograms.size(); ++i) {
    add(a.candidate_histograms[i], b.candidate_histograms[i]);
    add(a.candidate_spill[i], b.candidate_spill[i]);
  }
  add(a.raw_histogram, b.raw_histogram);
  add(a.raw_spill, b.raw_spill);
  a.count += b.count;
  // An accumulator that already has a cost function keeps it; one without takes b's, so a sum can
  // start from it. keep_raw is not merged.
  if (a.cost_fn == nullptr) a.cost_fn = b.cost_fn;
}

void score_predictor_candidates(PredictorCostAccumulator& acc, int64_t value, const PredictorNeighbours& nb,
                                int64_t weighted) {
  make_room(acc, 1);
  score_candidates(acc, value, nb, weighted);
}

float predictor_histogram_cost(const PredictorCostAccumulator& acc, size_t i) {
  TROVEX_CHECK(acc.cost_fn != nullptr, "predictor cost accumulator must have a cost function");
  // RAW_HISTOGRAM is the one index beyond the candidates that is accepted; it selects the raw
  // histogram.
  TROVEX_CHECK(i <= RAW_HISTOGRAM, "histogram index must be a candidate or the raw histogram");
  const std::vector<uint32_t>& h = i < RAW_HISTOGRAM ? acc.candidate_histograms[i] : acc.raw_histogram;
  const std::vector<uint64_t>& spill = i < RAW_HISTOGRAM ? acc.candidate_spill[i] : acc.raw_spill;
  std::vector<uint64_t> nonzero;
  // No spill has happened, so the 32-bit counts are complete.
  if (spill.empty()) {
    for (const uint32_t c : h) {
      if (c != 0) nonzero.push_back(c);
    }
  } else {
    const size_t n = std::max(h.size(), spill.size());
    for (size_t t = 0; t < n; ++t) {
      // The two parts can differ in length, and their sum is formed in 64 bits. Counts {5, 0, 2}
      // with spill {7, 0} give 12, 0 and 2, of which 12 and 2 are priced.
      const uint64_t c = (t < h.size() ? h[t] : 0) + (t < spill.size() ? spill[t] : 0);
      if (c != 0) nonzero.push_back(c);
    }
  }
  return acc.cost_fn(nonzero.data(), nonzero.size(), acc.count);
}

uint32_t best_candidate_predictor(const PredictorCostAccumulator& acc, bool weighted_allowed) {
  auto cost = [&](size_t i) { return predictor_histogram_cost(acc, i); };
  // Candidate 0 is the weighted predictor, so starting at 1 leaves it out of the contest.
  size_t best = weighted_allowed ? 0 : 1;
  float best_cost = cost(best);
  for (size_t i = best + 1; i < PREDICTOR_CANDIDATES.size(); ++i) {
    const float c = cost(i);
    // The strict comparison gives ties to the earlier candidate: of the costs 10, 9 and 9 the
    // second wins. The order of PREDICTOR_CANDIDATES thus affects the result.
    if (c < best_cost) {
      best = i;
      best_cost = c;
    }
  }
  return PREDICTOR_CANDIDATES[best];
}

void score_predictors_channel(PredictorCostAccumulator& acc, const RowSource<int32_t>& rows, uint64_t width,
                              uint64_t height, bool use_weighted) {
  feed_channel(acc, rows, width, height, use_weighted);
}

void score_predictors_channel_rows(PredictorCostAccumulator& acc, const RowSource<uint16_t>& rows, uint64_t width,
                                   uint64_t height, bool use_weighted) {
  feed_channel(acc, rows, width, height, use_weighted);
}

std::span<const uint16_t> local_palette_row_u16(const void* record, uint64_t y) {
  return record_row<uint16_t>(record, y);
}

std::span<const int32_t> local_palette_row_i32(const void* record, uint64_t y) {
  return record_row<int32_t>(record, y);
}

// The result lies in acc, which is added to and not cleared; the return value is always 0.
uint32_t score_predictors_channel_indexed(PredictorCostAccumulator& acc, const SamplePlane& plane,
                                          uint64_t stride, uint64_t first_column, uint64_t first_row,
                                          uint64_t width, uint64_t height, bool use_weighted) {
  if (const auto* u16 = std::get_if<std::span<const uint16_t>>(&plane)) {
    // Filled by position, with the row before the stride and the column after it; swapped numbers
    // would still compile. The record may live on the stack because the scan ends before this
    // block does.
    const PlaneRowRecord<uint16_t> record{first_row, stride, first_column, *u16, width};
    score_predictors_channel_rows(acc, RowSource<uint16_t>{&record, &local_palette_row_u16}, width, height,
                                  use_weighted);
  } else if (const auto* i32 = std::get_if<std::span<const int32_t>>(&plane)) {
    const PlaneRowRecord<int32_t> record{first_row, stride, first_column, *i32, width};
    score_predictors_channel(acc, RowSource<int32_t>{&record, &local_palette_row_i32}, width, height,
                             use_weighted);
  } else {
    const auto u8 = std::get<std::span<const uint8_t>>(plane);
    const PlaneRowRecord<uint8_t> record{first_row, stride, first_column, u8, width};
    feed_channel(acc, RowSource<uint8_t>{&record, &record_row<uint8_t>}, width, height, use_weighted);
  }
  return 0;
}

uint32_t choose_channel_predictor(const ChooseChannelPredictorJob& job, size_t index) {
  const ChannelPlane channel = select_channel(job.num_colour, job.planes, job.alpha, job.width, index);
  return choose_predictor(channel.samples, channel.stride, job.width, job.height, job.params, job.weighted_allowed);
}

uint32_t choose_squeezed_channel_predictor(const ChooseSqueezedChannelPredictorJob& job, size_t index) {
  TROVEX_CHECK(index < job.channels.size(), "squeezed channel index must be inside the channel list");
  const SqueezedChannelSamples& c = job.channels[index];
  // The width is passed as the stride too: rows of a squeezed channel lie back to back without
  // padding.
  return choose_predictor(c.samples, c.width, c.width, c.height, WP_DEFAULT_PARAMS, job.weighted_allowed);
}

// Estimates the coded size in bits of all channels for each weighted predictor preset, by
// measuring corner tiles of up to 128 x 128 and scaling to job.coded_samples. For a 1000 x 100
// image with three channels, the columns start at 0 and 872 and there is one row of tiles, so 6
// tiles of 128 x 100 are measured, 76800 samples in all.
std::array<double, 4> wp_preset_costs(const WpResidualCostJob& job, ThreadPool& pool, size_t threads,
                                      WorkerScratch& scratch) {
  // The return type is fixed at four costs, so a preset table of another size would not compile.
  constexpr size_t kPresets = WP_PARAM_PRESETS.size();
  const uint64_t tw = std::min<uint64_t>(job.width, 128);
  const uint64_t th = std::min<uint64_t>(job.height, 128);
  std::vector<uint64_t> rows{0}, columns{0};
  if (job.height > 128) rows.push_back(job.height - 128);
  // Tiles overlap for sides from 129 to 255: at width 200 the columns start at 0 and 72. The
  // shared samples count twice in both the bits and the sample total, so the scale stays right.
  if (job.width > 128) columns.push_back(job.width - 128);
  const size_t channels = job.num_colour + (job.alpha != nullptr ? 1 : 0);
  const size_t tiles_per_channel = rows.size() * columns.size();
  const size_t tiles = channels * tiles_per_channel;

  // One task per corner tile of a channel; each runs the four presets side by
  // side over the tile's samples (the kernel's lanes). The bits are integers:
  // their sum does not depend on the order.
  uint32_t params[kPresets][11];
  for (size_t b = 0; b < kPresets; ++b) {
    const WeightedPredictorParams& p = WP_PARAM_PRESETS[b];
    // The kernel receives each preset as a flat row of 11 numbers, so this order is part of its
    // interface.
    const uint64_t values[11] = {p.w0, p.w1, p.w2, p.w3, p.p1C, p.p2C, p.p3Ca, p.p3Cb, p.p3Cc, p.p3Cd, p.p3Ce};
    for (size_t k = 0; k < 11; ++k) params[b][k] = static_cast<uint32_t>(values[k]);
  }
  const WpPresetBitsKernel kernel = kernels().wp_preset_bits;
  std::vector<std::array<uint64_t, kPresets>> tile_bits(tiles);
  if (tw > 0 && th > 0) {
    parallel_for(pool, std::max<size_t>(threads, 1), scratch, tiles, std::max<size_t>(threads, 1),
                 [&](size_t t, WorkerScratch&) {
                   // Tiles are numbered channel by channel, then row by row. With four tiles per
                   // channel, t = 6 is channel 1, k = 2, which is the lower left corner: row 1,
                   // column 0.
                   const size_t c = t / tiles_per_channel;
                   const size_t k = t % tiles_per_channel;
                   const uint64_t y0 = rows[k / columns.size()];
                   const uint64_t x0 = columns[k % columns.size()];
                   const ChannelPlane channel = select_channel(job.num_colour, job.planes, job.alpha, job.width, c);
                   // The tile's samples as 32-bit values, row after row.
                   std::vector<int32_t> tile(tw * th);
                   std::visit(
                       [&](auto samples) {
                         for (uint64_t y = 0; y < th; ++y) {
                           const auto row = plane_row(samples, channel.stride, x0, y0, tw, y);
                           std::copy(row.begin(), row.end(), tile.begin() + static_cast<std::ptrdiff_t>(y * tw));
                         }
                       },
                       channel.samples);
                   std::array<uint64_t, kPresets> bits{};
                   kernel(tile.data(), tw, tw, th, params, bits.data());
                   // Each task writes only its own slot, so no lock is needed.
                   tile_bits[t] = bits;
                 });
  }
  const uint64_t sampled = tiles * tw * th;
  std::array<double, kPresets> costs{};
  for (size_t b = 0; b < kPresets; ++b) {
    uint64_t bits = 0;
    for (const auto& t : tile_bits) bits += t[b];
    // Preset 0 carries no extra header cost; any other pays the extra bits once per header, so it
    // must save more than that to win.
    const double header = b != 0 ? double{WP_HEADER_EXTRA_BITS} * static_cast<double>(job.wp_headers) : 0.0;
    // Bits per measured sample times the samples to be coded: 230400 bits over 76800 samples,
    // scaled to 300000 samples, give 900000. The max keeps an empty image from dividing by zero.
    costs[b] = static_cast<double>(bits) * static_cast<double>(job.coded_samples) /
                   static_cast<double>(std::max<uint64_t>(sampled, 1)) +
               header;
  }
  return costs;
}

ResidualPlanes wp_channel_pass_job(const WpChannelPassJob& job, size_t index) {
  const ChannelPlane channel = select_channel(job.num_colour, job.planes, job.alpha, job.width, index);
  // Returns before the predictor check, so a constant alpha needs no entry in job.predictors. Its
  // plane must still be present, as select_channel has already run.
  if (index >= job.num_colour && job.constant_alpha) return zero_planes(job.width, job.height);
  TROVEX_CHECK(index < job.predictors.size(), "every channel must have a predictor");
  return residual_planes(channel.samples, channel.stride, 0, 0, job.width, job.height, job.predictors[index],
                         job.params);
}

std::vector<ResidualPlanes> compute_group_residuals(const GroupResidualsJob& job, size_t group) {
  TROVEX_CHECK(job.groups_per_row > 0, "group grid must have at least one group per row");
  TROVEX_CHECK(job.num_colour <= 3, "colour channel count must be at most 3");
  // The shift doubles the side each time: 0 gives 128, 1 gives 256 and 3 gives 1024.
  const uint64_t side = uint64_t{128} << job.group_shift;
  const GridRect r = grid_cell_rect(job.groups_per_row, side, group, job.width, job.height);
  TROVEX_CHECK(r.width != 0 && r.height != 0, "group must lie inside the image");
  const uint64_t x0 = r.x0;
  const uint64_t y0 = r.y0;
  const uint64_t gw = r.width;
  const uint64_t gh = r.height;

  std::vector<ResidualPlanes> out;
  // Only a capacity hint; the result has one entry per channel whatever its value.
  out.reserve(job.reserve);
  const size_t channels = job.num_colour + (job.alpha != nullptr ? 1 : 0);
  for (size_t c = 0; c < channels; ++c) {
    if (c >= job.num_colour && job.constant_alpha) {
      // An entry is added even without a scan, so that out[c] stays the residuals of channel c.
      out.push_back(zero_planes(gw, gh));
      continue;
    }
    const ChannelPlane channel = select_channel(job.num_colour, job.planes, job.alpha, job.width, c);
    TROVEX_CHECK(c < job.predictors.size(), "every channel must have a predictor");
    // The group is scanned with borders of its own and a new weighted state, so its residuals do
    // not depend on other groups, and groups can be computed in any order.
    out.push_back(residual_planes(channel.samples, channel.stride, x0, y0, gw, gh, job.predictors[c], job.params));
  }
  return out;
}

}  // namespace trovex
