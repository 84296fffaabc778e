#include "lossless/predictor/weighted_predictor.h"

#include <algorithm>
#include <bit>

#include "check.h"

namespace trovex {

namespace {

using namespace wp_detail;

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
  TROVEX_CHECK(width <= (uint64_t{1} << 40), "weighted-predictor width must be addressable");
  const size_t size = static_cast<size_t>(2 * width + 4);
  for (auto& errors : state.sub_predictor_errors) errors.assign(size, 0);
  state.true_errors.assign(size, 0);
  state.width = width;
  state.params = params;
  state.sub_predictions = {};
  state.prediction = 0;
  state.max_error = 0;
}

void check_weighted_predictor_row(const WeightedPredictorState& state, uint64_t cur, uint64_t prev) {
  const uint64_t slot = state.width + 2;
  for (const auto& e : state.sub_predictor_errors)
    TROVEX_CHECK(e.size() == state.true_errors.size(), "weighted-predictor rows must have one size");
  TROVEX_CHECK(state.width > 0 && cur + slot <= state.true_errors.size() && prev + slot <= state.true_errors.size(),
               "weighted-predictor position must lie inside the state's rows");
}

int64_t weighted_predict(WeightedPredictorState& state, int64_t value, uint64_t x, uint64_t cur, uint64_t prev,
                         const WpNeighbours& nb) {
  check_position(state, x, cur, prev);
  const Core core(state);
  const Prediction p = core.predict(x, cur, prev, nb);
  core.update(p, value, x, cur, prev);
  weighted_predictor_record(state, p);
  return wadd(p.eighths, 3) >> 3;
}

void weighted_predictor_position_failure() {
  fatal("weighted-predictor position must lie inside the state's rows");
}

void check_weighted_predictor_enabled(bool tree_uses_weighted_predictor, bool weighted_predictor_enabled) {
  TROVEX_CHECK(!tree_uses_weighted_predictor || weighted_predictor_enabled,
               "a tree that uses the weighted predictor needs the weighted predictor switched on");
}

}  // namespace trovex
