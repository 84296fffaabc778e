#include "lossless/predictor/weighted_predictor.h"

#include <algorithm>
#include <bit>

#include "check.h"

namespace trovex {

namespace {

// Two's-complement 64-bit arithmetic without undefined overflow.
inline int64_t wadd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t wsub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
inline int64_t wmul(int64_t a, uint64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) * b); }
inline uint64_t magnitude(int64_t v) {
  return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}
inline int64_t eighths(int64_t v) { return wmul(v, 8); }

inline uint32_t floor_log2(uint64_t v) { return 63 - static_cast<uint32_t>(std::countl_zero(v)); }

void check_params(const WeightedPredictorParams& p) {
  TROVEX_CHECK(p.w0 < 16 && p.w1 < 16 && p.w2 < 16 && p.w3 < 16,
               "weighted-predictor weights must fit their 4-bit header fields");
  TROVEX_CHECK(p.p1C < 32 && p.p2C < 32 && p.p3Ca < 32 && p.p3Cb < 32 && p.p3Cc < 32 && p.p3Cd < 32 && p.p3Ce < 32,
               "weighted-predictor coefficients must fit their 5-bit header fields");
}

inline void check_position(const WeightedPredictorState& s, uint64_t x, uint64_t cur, uint64_t prev) {
  const uint64_t slot = s.width + 2;
  TROVEX_CHECK(x < s.width && cur + slot <= s.true_errors.size() && prev + slot <= s.true_errors.size(),
               "weighted-predictor position must lie inside the state's rows");
}

// Error positions of the sample at column x.
struct ErrorPositions {
  uint64_t n, ne, nw;
};

inline ErrorPositions positions(const WeightedPredictorState& s, uint64_t x, uint64_t prev) {
  const uint64_t n = prev + x;
  return {n, x + 1 < s.width ? n + 1 : n, x > 0 ? n - 1 : n};
}

struct TrueErrors {
  int64_t w, n, nw, ne;
};

inline TrueErrors true_errors_at(const WeightedPredictorState& s, uint64_t x, uint64_t cur,
                                 const ErrorPositions& pos) {
  return {x > 0 ? s.true_errors[cur + x - 1] : 0, s.true_errors[pos.n], s.true_errors[pos.nw],
          s.true_errors[pos.ne]};
}

inline uint32_t error_weight(uint64_t error_sum, uint32_t max_weight) {
  const uint32_t log = floor_log2(error_sum + 1);
  const uint32_t shift = log > 5 ? log - 5 : 0;
  return 4 + ((max_weight * WP_DIV_LOOKUP[error_sum >> shift]) >> shift);
}

// Prediction step: records the sub-predictions, the prediction (eighths) and
// the max-error property; returns the prediction in sample units.
int64_t predict(WeightedPredictorState& s, uint64_t x, uint64_t cur, uint64_t prev, const WpNeighbours& nb) {
  const ErrorPositions pos = positions(s, x, prev);
  const TrueErrors te = true_errors_at(s, x, cur, pos);
  const WeightedPredictorParams& p = s.params;

  const uint32_t max_weights[4] = {p.w0, p.w1, p.w2, p.w3};
  uint32_t weights[4];
  for (int i = 0; i < 4; ++i) {
    const std::vector<uint32_t>& e = s.sub_predictor_errors[i];
    const uint64_t sum = uint64_t{e[pos.n]} + e[pos.ne] + e[pos.nw];
    weights[i] = error_weight(sum, max_weights[i]);
  }

  int64_t max_error = te.w;
  if (magnitude(te.n) > magnitude(max_error)) max_error = te.n;
  if (magnitude(te.nw) > magnitude(max_error)) max_error = te.nw;
  if (magnitude(te.ne) > magnitude(max_error)) max_error = te.ne;
  s.max_error = max_error;

  const int64_t n8 = eighths(nb.n);
  const int64_t w8 = eighths(nb.w);
  const int64_t ne8 = eighths(nb.ne);
  int64_t sub[4];
  sub[0] = wsub(wadd(w8, ne8), n8);
  sub[1] = wsub(n8, wmul(wadd(wadd(te.w, te.n), te.ne), p.p1C) >> 5);
  sub[2] = wsub(w8, wmul(wadd(wadd(te.w, te.n), te.nw), p.p2C) >> 5);
  const int64_t texture = wadd(wmul(wsub(nb.nn, nb.n), p.p3Cd), wmul(wsub(nb.nw, nb.w), p.p3Ce));
  int64_t correction = wadd(wadd(wmul(te.nw, p.p3Ca), wmul(te.n, p.p3Cb)), wmul(te.ne, p.p3Cc));
  correction = wadd(correction, wmul(texture, 8));
  sub[3] = wsub(n8, correction >> 5);

  uint32_t total = weights[0] + weights[1] + weights[2] + weights[3];
  const uint32_t k = floor_log2(total) - 4;
  uint32_t v[4];
  uint32_t v_sum = 0;
  for (int i = 0; i < 4; ++i) {
    v[i] = weights[i] >> k;
    v_sum += v[i];
  }
  int64_t blend = static_cast<int64_t>(v_sum >> 1) - 1;
  for (int i = 0; i < 4; ++i) blend = wadd(blend, wmul(sub[i], v[i]));
  int64_t prediction = wmul(blend, WP_DIV_LOOKUP[v_sum - 1]) >> 24;

  if (((te.n ^ te.w) | (te.n ^ te.nw)) <= 0) {
    const int64_t lo = std::min({w8, n8, ne8});
    const int64_t hi = std::max({w8, n8, ne8});
    prediction = std::clamp(prediction, lo, hi);
  }

  for (int i = 0; i < 4; ++i) s.sub_predictions[i] = sub[i];
  s.prediction = prediction;
  return wadd(prediction, 3) >> 3;
}

// Error update with the true value of the sample just predicted.
void update(WeightedPredictorState& s, int64_t value, uint64_t x, uint64_t cur, uint64_t prev) {
  const int64_t val8 = eighths(value);
  s.true_errors[cur + x] = wsub(s.prediction, val8);
  for (int i = 0; i < 4; ++i) {
    const uint32_t e = static_cast<uint32_t>((magnitude(wsub(s.sub_predictions[i], val8)) + 3) >> 3);
    std::vector<uint32_t>& errors = s.sub_predictor_errors[i];
    errors[cur + x] = e;
    errors[prev + x + 1] += e;  // seen by the next row as part of its N and NW sums
  }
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

int64_t weighted_predict(WeightedPredictorState& state, int64_t value, uint64_t x, uint64_t cur, uint64_t prev,
                         const WpNeighbours& nb) {
  check_position(state, x, cur, prev);
  const int64_t prediction = predict(state, x, cur, prev, nb);
  update(state, value, x, cur, prev);
  return prediction;
}

int64_t weighted_predict_fast(WeightedPredictorState& state, int64_t value, uint64_t x, uint64_t cur,
                              uint64_t prev, const WpNeighbours& nb) {
  check_position(state, x, cur, prev);
  const int64_t n = nb.n;
  if (n >= -8192 && n <= 8192 && nb.w == n && nb.ne == n && nb.nw == n && nb.nn == n) {
    const ErrorPositions pos = positions(state, x, prev);
    const TrueErrors te = true_errors_at(state, x, cur, pos);
    if (te.w == 0 && te.n == 0 && te.nw == 0 && te.ne == 0) {
      // With no error around, every sub-prediction is N and the clamp pins
      // the blend to N: the full computation gives the same.
      const int64_t n8 = n * 8;
      state.sub_predictions = {n8, n8, n8, n8};
      state.prediction = n8;
      state.max_error = 0;
      if (value == n) {
        state.true_errors[cur + x] = 0;
        for (auto& errors : state.sub_predictor_errors) errors[cur + x] = 0;
      } else {
        update(state, value, x, cur, prev);
      }
      return n;
    }
  }
  const int64_t prediction = predict(state, x, cur, prev, nb);
  update(state, value, x, cur, prev);
  return prediction;
}

int64_t weighted_predict_no_update(WeightedPredictorState& state, uint64_t x, uint64_t y, int64_t n, int64_t w,
                                   int64_t ne, int64_t nw, int64_t nn) {
  const WpRowOffsets rows = wp_row_offsets(state.width, y);
  check_position(state, x, rows.current, rows.previous);
  return predict(state, x, rows.current, rows.previous, WpNeighbours{n, w, ne, nw, nn});
}

void weighted_predictor_update(WeightedPredictorState& state, int64_t value, uint64_t x, uint64_t y) {
  const WpRowOffsets rows = wp_row_offsets(state.width, y);
  check_position(state, x, rows.current, rows.previous);
  update(state, value, x, rows.current, rows.previous);
}

void check_weighted_predictor_enabled(bool tree_uses_weighted_predictor, bool weighted_predictor_enabled) {
  TROVEX_CHECK(!tree_uses_weighted_predictor || weighted_predictor_enabled,
               "a tree that uses the weighted predictor needs the weighted predictor switched on");
}

}  // namespace trovex
