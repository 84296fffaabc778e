// Predictor cost passes: how each candidate predictor would do on a channel.
//
// An accumulator collects residual histograms of six candidate predictors;
// the choice rule prices them with the histogram cost kernel. The channel
// feeders add every sample of a channel; the pool jobs of the modular frame
// encoder choose a predictor per channel or squeezed channel, price the
// weighted-predictor presets, and precompute planes of residual token values
// and max-error properties.
//
// Every pass scans a region (a whole channel, a group rectangle or a sampling
// tile) in raster order as its own image: its first row and column see
// nothing outside it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "image.h"
#include "lossless/predictor/predictors.h"
#include "lossless/predictor/weighted_predictor.h"

namespace trovex {

class ThreadPool;
struct WorkerScratch;

// The candidates in order; the order is also the tie-break order.
inline constexpr std::array<uint32_t, 6> PREDICTOR_CANDIDATES{6, 5, 13, 4, 1, 2};

// Histogram cost: Shannon bits of n counts against a total.
using HistogramCostFn = float (*)(const uint64_t* counts, size_t n, uint64_t total);

// Counts are 32-bit: a count never passes the samples that its histogram
// holds, and before those could pass the limit (2^32 - 1) the counts move into
// 64-bit spill histograms (only regions of more than 4 Gi samples get there).
struct PredictorCostAccumulator {
  // One histogram per candidate, indexed by token value, grown on demand.
  std::array<std::vector<uint32_t>, 6> candidate_histograms;
  // Token values of predictor 0 (the raw samples); filled only with keep_raw.
  std::vector<uint32_t> raw_histogram;
  // Counts moved out of the histograms above; empty until the first spill.
  std::array<std::vector<uint64_t>, 6> candidate_spill;
  std::vector<uint64_t> raw_spill;
  HistogramCostFn cost_fn = nullptr;
  uint64_t count = 0;
  // Samples reserved in the 32-bit histograms (at least the samples they
  // hold) and the most they may hold (tests lower it to force spills).
  uint64_t held = 0;
  uint64_t held_limit = UINT32_MAX;
  bool keep_raw = false;
};

// Index of the raw histogram for predictor_histogram_cost.
inline constexpr size_t RAW_HISTOGRAM = PREDICTOR_CANDIDATES.size();

// A new, empty accumulator with the process's histogram cost kernel.
PredictorCostAccumulator new_predictor_cost_accumulator();
// Frees the accumulator's histograms.
void drop_predictor_cost_accumulator(PredictorCostAccumulator& acc);
// Empties the accumulator (no raw histogram), keeping its memory.
void clear_predictor_cost_accumulator(PredictorCostAccumulator& acc);
// Adds b's counts and sample count to a's, bin by bin.
void add_predictor_cost_accumulator(PredictorCostAccumulator& a, const PredictorCostAccumulator& b);

// Cost of candidate i's histogram (RAW_HISTOGRAM: the raw one) over the
// accumulator's count. The cost function sees the nonzero counts in token
// order, spill included; the histogram cost kernel gives zero counts no
// weight, so this is its cost of the whole histogram.
float predictor_histogram_cost(const PredictorCostAccumulator& acc, size_t i);

// Adds one sample. `weighted` is the weighted prediction (0 where no weighted
// predictor runs; the choice then skips candidate 6).
void score_predictor_candidates(PredictorCostAccumulator& acc, int64_t value, const PredictorNeighbours& nb,
                                int64_t weighted);

// The cheapest candidate: the first considered is 6 when the weighted
// predictor is allowed, else 5; a later one wins only when strictly cheaper.
uint32_t best_candidate_predictor(const PredictorCostAccumulator& acc, bool weighted_allowed);

// ---------------------------------------------------------------------------
// Channel feeders. With use_weighted the feeder runs a weighted predictor of
// its own (default parameters) and scores its prediction as candidate 6.

void score_predictors_channel(PredictorCostAccumulator& acc, const RowSource<int32_t>& rows, uint64_t width,
                              uint64_t height, bool use_weighted);
void score_predictors_channel_rows(PredictorCostAccumulator& acc, const RowSource<uint16_t>& rows, uint64_t width,
                                   uint64_t height, bool use_weighted);

// A plane of 8-, 16- or 32-bit samples.
using SamplePlane = std::variant<std::span<const uint8_t>, std::span<const uint16_t>, std::span<const int32_t>>;

// Scores the width x height rectangle at (first_column, first_row) of a plane
// with the given row stride. Returns 0.
uint32_t score_predictors_channel_indexed(PredictorCostAccumulator& acc, const SamplePlane& plane,
                                          uint64_t stride, uint64_t first_column, uint64_t first_row,
                                          uint64_t width, uint64_t height, bool use_weighted);

// Row-source record over a sample vector: row y is the width samples from
// (y + first_row) x stride + first_column.
template <typename Sample>
struct PlaneRowRecord {
  uint64_t first_row = 0;
  uint64_t stride = 0;
  uint64_t first_column = 0;
  std::span<const Sample> samples;
  uint64_t width = 0;
};

// Row callbacks over a PlaneRowRecord<uint16_t> and a PlaneRowRecord<int32_t>.
std::span<const uint16_t> local_palette_row_u16(const void* record, uint64_t y);
std::span<const int32_t> local_palette_row_i32(const void* record, uint64_t y);

// ---------------------------------------------------------------------------
// Pool jobs of the modular frame encoder. Channel index i below the colour
// channel count selects colour plane i (stride: the plane's width); the next
// index selects the alpha plane (stride: the image width).

struct ChooseChannelPredictorJob {
  uint32_t num_colour = 0;  // at most 3
  const Image3* planes = nullptr;
  uint64_t width = 0;
  uint64_t height = 0;
  WeightedPredictorParams params = WP_DEFAULT_PARAMS;
  bool weighted_allowed = false;
  const AlphaPlane* alpha = nullptr;  // none: no alpha channel
};

// The predictor of channel i by the choice rule over the whole channel.
uint32_t choose_channel_predictor(const ChooseChannelPredictorJob& job, size_t index);

// One squeezed channel: i32 samples, sample (x, y) at y x width + x.
struct SqueezedChannelSamples {
  std::span<const int32_t> samples;
  uint64_t width = 0;
  uint64_t height = 0;
};

struct ChooseSqueezedChannelPredictorJob {
  std::span<const SqueezedChannelSamples> channels;
  bool weighted_allowed = false;
};

// The predictor of squeezed channel i (default weighted-predictor parameters).
uint32_t choose_squeezed_channel_predictor(const ChooseSqueezedChannelPredictorJob& job, size_t index);

struct WpResidualCostJob {
  uint32_t num_colour = 0;
  const Image3* planes = nullptr;
  uint64_t width = 0;
  uint64_t height = 0;
  const AlphaPlane* alpha = nullptr;
  uint64_t coded_samples = 0;  // samples that the frame will code
  uint64_t wp_headers = 0;     // weighted-predictor headers that the frame will carry
};

// Estimated bits of the image under each weighted-predictor preset (0..3),
// from up to four 128 x 128 corner tiles per channel, plus the header bits
// that a non-default preset adds. The tiles are shared among `threads`
// threads of the pool; the result does not depend on their number.
std::array<double, 4> wp_preset_costs(const WpResidualCostJob& job, ThreadPool& pool, size_t threads,
                                      WorkerScratch& scratch);

// Per sample of a region in raster order: the token value of the channel's
// fixed predictor and the weighted predictor's max-error property.
struct ResidualPlanes {
  std::vector<int32_t> token_values;
  std::vector<int64_t> max_errors;
};

struct WpChannelPassJob {
  uint32_t num_colour = 0;
  const Image3* planes = nullptr;
  uint64_t width = 0;
  uint64_t height = 0;
  std::span<const uint32_t> predictors;  // one per channel, alpha last
  WeightedPredictorParams params = WP_DEFAULT_PARAMS;
  bool constant_alpha = false;
  const AlphaPlane* alpha = nullptr;
};

// Residual planes of channel i over the whole image (all zero for a constant
// alpha channel).
ResidualPlanes wp_channel_pass_job(const WpChannelPassJob& job, size_t index);

struct GroupResidualsJob {
  uint64_t groups_per_row = 0;
  uint8_t group_shift = 0;  // groups are 128 << shift samples square
  uint64_t width = 0;
  uint64_t height = 0;
  size_t reserve = 0;  // output entries to reserve
  uint32_t num_colour = 0;
  const Image3* planes = nullptr;
  std::span<const uint32_t> predictors;  // one per channel, alpha last
  WeightedPredictorParams params = WP_DEFAULT_PARAMS;
  const AlphaPlane* alpha = nullptr;
  bool constant_alpha = false;
};

// Residual planes of every channel of group g (colour channels, then alpha),
// each group rectangle predicted as its own image.
std::vector<ResidualPlanes> compute_group_residuals(const GroupResidualsJob& job, size_t group);

}  // namespace trovex
