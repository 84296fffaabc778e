/*
 * Sets up the weighted predictor's state, writes its parameters to the header, and steps the
 * predictor by sample or by whole row. A state is sized by a reset and then carries the errors of
 * earlier samples, so rows must be fed in order from row 0, each sample once. Both routes check
 * that the slot offsets fit the state before raw pointers into its vectors are used. The
 * per-sample route predicts and updates through the inline core, while the row route hands the row
 * to a kernel and keeps the results in its own buffers.
 */
#include "lossless/predictor/weighted_predictor.h"

#include <algorithm>
#include <bit>
#include <type_traits>

#include "check.h"
#include "kernels.h"

namespace trovex {

namespace {

using namespace wp_detail;

// These bounds also keep the blend in 32 bits: a weight is at most 4 + 15 * 2^24, so four of them
// sum to about 1.007e9, below 2^32.
void check_params(const WeightedPredictorParams& p) {
  TROVEX_CHECK(p.w0 < 16 && p.w1 < 16 && p.w2 < 16 && p.w3 < 16,
               "weighted-predictor weights must fit their 4-bit header fields");
  TROVEX_CHECK(p.p1C < 32 && p.p2C < 32 && p.p3Ca < 32 && p.p3Cb < 32 && p.p3Cc < 32 && p.p3Cd < 32 && p.p3Ce < 32,
               "weighted-predictor coefficients must fit their 5-bit header fields");
}

}  // namespace

void write_wp_header(const WeightedPredictorParams& params, BitWriter& writer) {
  if (params == WP_DEFAULT_PARAMS) {
    writer.write_bits(1, 1);
    return;
  }
  check_params(params);
  writer.write_bits(1, 0);
  // The order is fixed by the header layout. With the leading 0 bit this form takes 1 + 7 * 5 + 4
  // * 4 = 52 bits.
  for (uint64_t c : {params.p1C, params.p2C, params.p3Ca, params.p3Cb, params.p3Cc, params.p3Cd, params.p3Ce}) {
    writer.write_bits(5, c);
  }
  for (uint32_t w : {params.w0, params.w1, params.w2, params.w3}) writer.write_bits(4, w);
}

WeightedPredictorState weighted_predictor_new(uint64_t width, const WeightedPredictorParams& params) {
  WeightedPredictorState state;
  weighted_predictor_reset(state, width, params);
  return state;
}

void weighted_predictor_reset(WeightedPredictorState& state, uint64_t width, const WeightedPredictorParams& params) {
  check_params(params);
  // The bound keeps 2 * width + 4, and four times that, far from 64-bit overflow.
  TROVEX_CHECK(width <= (uint64_t{1} << 40), "weighted-predictor width must be addressable");
  // Two row slots of width + 2 entries. The update at the last column adds to position width of
  // the previous slot, so a slot needs room beyond its samples.
  const size_t size = static_cast<size_t>(2 * width + 4);
  // Zeroing matters as much as sizing: row 0 reads the previous slot, which must not hold errors
  // of an earlier channel.
  state.sub_predictor_errors.assign(4 * size, 0);
  state.true_errors.assign(size, 0);
  state.width = width;
  state.params = params;
  state.sub_predictions = {};
  state.prediction = 0;
  state.max_error = 0;
}

void check_weighted_predictor_row(const WeightedPredictorState& state, uint64_t cur, uint64_t prev) {
  const uint64_t slot = state.width + 2;
  TROVEX_CHECK(state.sub_predictor_errors.size() == 4 * state.true_errors.size(),
               "weighted-predictor rows must have one size");
  // For width 5 a slot has 7 entries and the vectors 14 positions, so offsets 0 and 7 pass and 8
  // fails.
  TROVEX_CHECK(state.width > 0 && cur + slot <= state.true_errors.size() && prev + slot <= state.true_errors.size(),
               "weighted-predictor position must lie inside the state's rows");
}

int64_t weighted_predict(WeightedPredictorState& state, int64_t value, uint64_t x, uint64_t cur, uint64_t prev,
                         const WpNeighbours& nb) {
  check_position(state, x, cur, prev);
  const Core core(state);
  const Prediction p = core.predict(x, cur, prev, nb);
  // Must follow the prediction, because it adds this sample's errors to position x + 1 of the
  // previous slot, which the prediction for x + 1 reads.
  core.update(p, value, x, cur, prev);
  weighted_predictor_record(state, p);
  // Rounds eighths to the nearest integer, halves downwards: 20 gives 23 >> 3 = 2, 21 gives 3, and
  // -20 gives -3.
  return wadd(p.eighths, 3) >> 3;
}

template <class Sample>
void WpRowPredictions::compute(WeightedPredictorState& state, uint64_t y, std::span<const Sample> cur,
                               std::span<const Sample> prev, std::span<const Sample> prev2) {
  const uint64_t width = state.width;
  TROVEX_CHECK(cur.size() == width && (y == 0 || (prev.size() == width && prev2.size() == width)),
               "weighted-predictor rows must have the state's width");
  // An empty row must leave here, since the row check below rejects width 0.
  if (width == 0) return;
  const WpRowOffsets offsets = wp_row_offsets(width, y);
  check_weighted_predictor_row(state, offsets.current, offsets.previous);
  predictions_.resize(width);
  max_errors_.resize(width);
  const int32_t* rows[3];
  if constexpr (std::is_same_v<Sample, int32_t>) {
    rows[0] = cur.data();
    rows[1] = prev.data();
    rows[2] = prev2.data();
  } else {
    // On row 0 the rows above may be empty, so the current row stands in and all three pointers
    // cover width samples.
    const std::span<const Sample> in[3] = {cur, y > 0 ? prev : cur, y > 0 ? prev2 : cur};
    for (size_t r = 0; r < 3; ++r) {
      wide_[r].assign(in[r].begin(), in[r].end());
      rows[r] = wide_[r].data();
    }
  }
  kernels().wp_row(state, y, rows[0], rows[1], rows[2], predictions_.data(), max_errors_.data());
}

// The template body is visible only in this source file, so other sources can link only to the
// sample types instantiated here.
template void WpRowPredictions::compute<uint8_t>(WeightedPredictorState&, uint64_t, std::span<const uint8_t>,
                                                 std::span<const uint8_t>, std::span<const uint8_t>);
template void WpRowPredictions::compute<uint16_t>(WeightedPredictorState&, uint64_t, std::span<const uint16_t>,
                                                  std::span<const uint16_t>, std::span<const uint16_t>);
template void WpRowPredictions::compute<int32_t>(WeightedPredictorState&, uint64_t, std::span<const int32_t>,
                                                 std::span<const int32_t>, std::span<const int32_t>);
template void WpRowPredictions::compute<int16_t>(WeightedPredictorState&, uint64_t, std::span<const int16_t>,
                                                 std::span<const int16_t>, std::span<const int16_t>);

void weighted_predictor_position_failure() {
  fatal("weighted-predictor position must lie inside the state's rows");
}

void check_weighted_predictor_enabled(bool tree_uses_weighted_predictor, bool weighted_predictor_enabled) {
  // An implication: a tree without the predictor passes whatever the switch says.
  TROVEX_CHECK(!tree_uses_weighted_predictor || weighted_predictor_enabled,
               "a tree that uses the weighted predictor needs the weighted predictor switched on");
}

}  // namespace trovex
