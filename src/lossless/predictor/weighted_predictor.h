// The self-correcting weighted predictor (modular predictor 6).
//
// Four sub-predictions are blended with weights derived from how wrong each
// sub-predictor was on the neighbouring samples. Values carry three extra bits
// of precision (eighths). A decoder repeats the whole computation from the
// parameters written in the weighted-predictor header, so every step follows
// the codestream's integer arithmetic. The signed 64-bit arithmetic wraps
// (it is done on unsigned words) so that no sample range is undefined.
//
// A state serves one channel (or one region predicted as its own image) at a
// time: created or reset for the channel width, then stepped over every sample
// in raster order, each sample predicted once and updated once.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "bit_writer.h"

namespace trovex {

struct WeightedPredictorParams {
  // Maximum weights of sub-predictors 0 to 3 (4 bits each in the header).
  uint32_t w0 = 13;
  uint32_t w1 = 12;
  uint32_t w2 = 12;
  uint32_t w3 = 12;
  // Correction coefficients (5 bits each in the header).
  uint64_t p1C = 16;
  uint64_t p2C = 10;
  uint64_t p3Ca = 7;
  uint64_t p3Cb = 7;
  uint64_t p3Cc = 7;
  uint64_t p3Cd = 0;
  uint64_t p3Ce = 0;
  bool operator==(const WeightedPredictorParams&) const = default;
};

// The codestream's default parameter set.
inline constexpr WeightedPredictorParams WP_DEFAULT_PARAMS{13, 12, 12, 12, 16, 10, 7, 7, 7, 0, 0};

// The parameter sets that the encoder tries; preset 0 is the default set.
inline constexpr std::array<WeightedPredictorParams, 4> WP_PARAM_PRESETS{{
    {13, 12, 12, 12, 16, 10, 7, 7, 7, 0, 0},
    {13, 12, 12, 11, 8, 8, 4, 0, 3, 23, 2},
    {13, 12, 13, 12, 10, 9, 7, 0, 0, 16, 9},
    {13, 13, 12, 12, 16, 8, 0, 16, 0, 23, 0},
}};

// Bits that a non-default parameter set adds to the header: 7 x 5 + 4 x 4.
inline constexpr uint32_t WP_HEADER_EXTRA_BITS = 51;

// Writes the weighted-predictor header: 1 for the default set; otherwise 0,
// p1C, p2C, p3Ca, p3Cb, p3Cc, p3Cd, p3Ce in 5 bits each and w0 to w3 in 4 bits
// each. Parameters that do not fit their fields are an invariant failure.
void write_wp_header(const WeightedPredictorParams& params, BitWriter& writer);

// Division by 1 to 64 as a multiplication and a shift by 24.
inline constexpr std::array<uint32_t, 64> WP_DIV_LOOKUP = [] {
  std::array<uint32_t, 64> t{};
  for (uint32_t i = 0; i < 64; ++i) t[i] = (1u << 24) / (i + 1);
  return t;
}();

// Error buckets of the max-error property, indexed by v + 501 for v in
// -501..501: the number of thresholds that v exceeds.
inline constexpr std::array<uint8_t, 1003> WP_ERROR_BUCKETS = [] {
  constexpr int thresholds[17] = {-500, -255, -127, -63, -31, -15, -7, -3, 0, 3, 7, 15, 31, 63, 127, 255, 500};
  std::array<uint8_t, 1003> t{};
  for (int v = -501; v <= 501; ++v) {
    uint8_t b = 0;
    for (int th : thresholds) b += v > th ? 1 : 0;
    t[static_cast<size_t>(v + 501)] = b;
  }
  return t;
}();

inline constexpr uint32_t WP_NUM_ERROR_BUCKETS = 18;

// Bucket (0..17) of a max-error property, after an arithmetic shift by
// `shift` mod 64.
inline uint32_t wp_error_bucket(int64_t max_error, uint32_t shift) {
  int64_t v = max_error >> (shift % 64);
  v = v < -501 ? -501 : (v > 501 ? 501 : v);
  return WP_ERROR_BUCKETS[static_cast<size_t>(v + 501)];
}

// Neighbour sample values of the weighted predictor (edge rules of the
// modular predictors; on a region's first row all five are W, 0 at x = 0).
struct WpNeighbours {
  int64_t n = 0;
  int64_t w = 0;
  int64_t ne = 0;
  int64_t nw = 0;
  int64_t nn = 0;
};

// The neighbours of sample x of row y in a plane of rows `cur` (row y), `prev`
// (row y - 1) and `prev2` (row y - 2, or row y - 1 on row 1), with the
// predictor's rules at the edges.
inline WpNeighbours wp_neighbours(const int32_t* cur, const int32_t* prev, const int32_t* prev2, uint64_t x,
                                  uint64_t y, uint64_t width) {
  WpNeighbours nb;
  if (y == 0) {
    nb.w = x > 0 ? cur[x - 1] : 0;
    nb.n = nb.nw = nb.ne = nb.nn = nb.w;
  } else {
    nb.n = prev[x];
    nb.w = x > 0 ? cur[x - 1] : prev[0];
    nb.ne = x + 1 < width ? prev[x + 1] : nb.n;
    nb.nw = x > 0 ? prev[x - 1] : nb.w;
    nb.nn = prev2[x];
  }
  return nb;
}

struct WeightedPredictorState {
  // Rounded absolute errors of the four sub-predictors side by side, entry
  // 4 * pos + i for sub-predictor i at row-slot position pos; a row slot's
  // position x also carries the errors of the sample to its lower left (see
  // the update).
  std::vector<uint32_t> sub_predictor_errors;
  // Signed error of the final prediction (prediction - value), in eighths.
  std::vector<int64_t> true_errors;
  uint64_t width = 0;
  std::array<int64_t, 4> sub_predictions{};  // of the last sample, in eighths
  int64_t prediction = 0;                    // of the last sample, in eighths
  int64_t max_error = 0;                     // max-error property of the last sample
  WeightedPredictorParams params;
};

// Start of the current and the previous row inside the two row slots of the
// state's vectors (each slot holds width + 2 entries).
struct WpRowOffsets {
  uint64_t current = 0;
  uint64_t previous = 0;
};

// Row y writes the slot at width + 2 when y is even and 0 when y is odd, and
// reads the other one.
inline WpRowOffsets wp_row_offsets(uint64_t width, uint64_t y) {
  const uint64_t slot = width + 2;
  return (y & 1) ? WpRowOffsets{0, slot} : WpRowOffsets{slot, 0};
}

// The error of sub-predictor i at row-slot position pos.
inline uint32_t& wp_sub_error(WeightedPredictorState& state, int i, uint64_t pos) {
  return state.sub_predictor_errors[4 * pos + static_cast<uint64_t>(i)];
}

// ---------------------------------------------------------------------------
// The per-sample computation, inline so that the row loops run it without a
// call per sample. Every entry point below goes through it.

namespace wp_detail {

// Two's-complement 64-bit arithmetic without undefined overflow.
inline int64_t wadd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t wsub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
inline int64_t wmul(int64_t a, uint64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) * b); }
inline uint64_t magnitude(int64_t v) { return v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v); }
// v >= 1. 63 - c equals 63 ^ c for c in 0..63; the second is one bit scan.
inline uint32_t floor_log2(uint64_t v) { return static_cast<uint32_t>(__builtin_clzll(v)) ^ 63; }

inline uint32_t error_weight(uint64_t error_sum, uint32_t max_weight) {
  // floor(log2(error_sum + 1)) - 5, or 0 where that is below 0: the shift
  // that brings error_sum + 1 below 64.
  const uint32_t shift = floor_log2(((error_sum + 1) >> 5) | 1);
  return 4 + ((max_weight * WP_DIV_LOOKUP[error_sum >> shift]) >> shift);
}

// The result of one prediction: sub-predictions and prediction in eighths.
struct Prediction {
  int64_t sub[4];
  int64_t eighths;
  int64_t max_error;
};

// Raw views of a state's rows and its parameters, taken once per row.
struct Core {
  uint32_t* err;  // four per position
  int64_t* te;
  uint64_t width;
  uint32_t max_weight[4];
  uint64_t p1C, p2C, p3Ca, p3Cb, p3Cc, p3Cd, p3Ce;

  explicit Core(WeightedPredictorState& s)
      : err(s.sub_predictor_errors.data()),
        te(s.true_errors.data()),
        width(s.width),
        max_weight{s.params.w0, s.params.w1, s.params.w2, s.params.w3},
        p1C(s.params.p1C),
        p2C(s.params.p2C),
        p3Ca(s.params.p3Ca),
        p3Cb(s.params.p3Cb),
        p3Cc(s.params.p3Cc),
        p3Cd(s.params.p3Cd),
        p3Ce(s.params.p3Ce) {}

  // kInner: the caller knows that 0 < x < width - 1, so no edge rule applies.
  template <bool kInner = false>
  __attribute__((always_inline)) inline Prediction predict(uint64_t x, uint64_t cur, uint64_t prev,
                                                           const WpNeighbours& nb) const {
    const uint64_t pn = prev + x;
    const uint64_t pne = kInner || x + 1 < width ? pn + 1 : pn;
    const uint64_t pnw = kInner || x > 0 ? pn - 1 : pn;
    const int64_t te_w = kInner || x > 0 ? te[cur + x - 1] : 0;
    const int64_t te_n = te[pn];
    const int64_t te_nw = te[pnw];
    const int64_t te_ne = te[pne];

    uint32_t weights[4];
    for (int i = 0; i < 4; ++i) {
      const uint64_t sum = uint64_t{err[4 * pn + i]} + err[4 * pne + i] + err[4 * pnw + i];
      weights[i] = error_weight(sum, max_weight[i]);
    }

    Prediction r;
    int64_t max_error = te_w;
    if (magnitude(te_n) > magnitude(max_error)) max_error = te_n;
    if (magnitude(te_nw) > magnitude(max_error)) max_error = te_nw;
    if (magnitude(te_ne) > magnitude(max_error)) max_error = te_ne;
    r.max_error = max_error;

    const int64_t n8 = wmul(nb.n, 8);
    const int64_t w8 = wmul(nb.w, 8);
    const int64_t ne8 = wmul(nb.ne, 8);
    r.sub[0] = wsub(wadd(w8, ne8), n8);
    r.sub[1] = wsub(n8, wmul(wadd(wadd(te_w, te_n), te_ne), p1C) >> 5);
    r.sub[2] = wsub(w8, wmul(wadd(wadd(te_w, te_n), te_nw), p2C) >> 5);
    const int64_t texture = wadd(wmul(wsub(nb.nn, nb.n), p3Cd), wmul(wsub(nb.nw, nb.w), p3Ce));
    int64_t correction = wadd(wadd(wmul(te_nw, p3Ca), wmul(te_n, p3Cb)), wmul(te_ne, p3Cc));
    correction = wadd(correction, wmul(texture, 8));
    r.sub[3] = wsub(n8, correction >> 5);

    const uint32_t total = weights[0] + weights[1] + weights[2] + weights[3];
    const uint32_t k = floor_log2(total) - 4;
    uint32_t v_sum = 0;
    int64_t blend = 0;
    for (int i = 0; i < 4; ++i) {
      const uint32_t v = weights[i] >> k;
      v_sum += v;
      blend = wadd(blend, wmul(r.sub[i], v));
    }
    blend = wadd(blend, static_cast<int64_t>(v_sum >> 1) - 1);
    int64_t prediction = wmul(blend, WP_DIV_LOOKUP[v_sum - 1]) >> 24;
    if (((te_n ^ te_w) | (te_n ^ te_nw)) <= 0) {
      const int64_t lo = std::min(w8, std::min(n8, ne8));
      const int64_t hi = std::max(w8, std::max(n8, ne8));
      prediction = prediction < lo ? lo : (prediction > hi ? hi : prediction);
    }
    r.eighths = prediction;
    return r;
  }

  // Error update with the true value of the sample just predicted.
  __attribute__((always_inline)) inline void update(const Prediction& p, int64_t value, uint64_t x, uint64_t cur,
                                                    uint64_t prev) const {
    const int64_t val8 = wmul(value, 8);
    te[cur + x] = wsub(p.eighths, val8);
    for (int i = 0; i < 4; ++i) {
      const uint32_t e = static_cast<uint32_t>((magnitude(wsub(p.sub[i], val8)) + 3) >> 3);
      err[4 * (cur + x) + i] = e;
      err[4 * (prev + x + 1) + i] += e;  // seen by the next row as part of its N and NW sums
    }
  }

  // The flat-area shortcut: all five neighbours equal (within +-8192) and no
  // error around give the prediction N with every sub-prediction N; true
  // when it applied, with the state updated.
  template <bool kInner = false>
  __attribute__((always_inline)) inline bool flat_step(int64_t value, uint64_t x, uint64_t cur, uint64_t prev,
                                                       const WpNeighbours& nb, Prediction& out) const {
    const int64_t n = nb.n;
    if (!(n >= -8192 && n <= 8192 && nb.w == n && nb.ne == n && nb.nw == n && nb.nn == n)) return false;
    const uint64_t pn = prev + x;
    const uint64_t pne = kInner || x + 1 < width ? pn + 1 : pn;
    const uint64_t pnw = kInner || x > 0 ? pn - 1 : pn;
    const int64_t te_w = kInner || x > 0 ? te[cur + x - 1] : 0;
    if ((te_w | te[pn] | te[pnw] | te[pne]) != 0) return false;
    const int64_t n8 = n * 8;
    out.sub[0] = out.sub[1] = out.sub[2] = out.sub[3] = n8;
    out.eighths = n8;
    out.max_error = 0;
    if (value == n) {
      te[cur + x] = 0;
      for (int i = 0; i < 4; ++i) err[4 * (cur + x) + i] = 0;
    } else {
      update(out, value, x, cur, prev);
    }
    return true;
  }

  // Predicts and updates one sample; returns the prediction in sample units.
  template <bool kInner = false>
  __attribute__((always_inline)) inline int64_t step(int64_t value, uint64_t x, uint64_t cur, uint64_t prev,
                                                     const WpNeighbours& nb, Prediction& p) const {
    if (flat_step<kInner>(value, x, cur, prev, nb, p)) return nb.n;
    p = predict<kInner>(x, cur, prev, nb);
    update(p, value, x, cur, prev);
    return wadd(p.eighths, 3) >> 3;
  }
};

}  // namespace wp_detail

// Checks that a row at the given slot offsets fits the state (once per row
// for the row loops).
void check_weighted_predictor_row(const WeightedPredictorState& state, uint64_t cur, uint64_t prev);

// Records the last sample's prediction in the state, as the per-sample entry
// points leave it.
inline void weighted_predictor_record(WeightedPredictorState& state, const wp_detail::Prediction& p) {
  for (int i = 0; i < 4; ++i) state.sub_predictions[i] = p.sub[i];
  state.prediction = p.eighths;
  state.max_error = p.max_error;
}

WeightedPredictorState weighted_predictor_new(uint64_t width, const WeightedPredictorParams& params);
void weighted_predictor_reset(WeightedPredictorState& state, uint64_t width, const WeightedPredictorParams& params);

// Predicts the sample at column x, records the max-error property, updates the
// errors with the true value and returns the prediction in sample units.
int64_t weighted_predict(WeightedPredictorState& state, int64_t value, uint64_t x, uint64_t cur, uint64_t prev,
                         const WpNeighbours& nb);

// Failure of a position check below (out of line, so the checks stay small).
[[noreturn]] void weighted_predictor_position_failure();

namespace wp_detail {

inline void check_position(const WeightedPredictorState& s, uint64_t x, uint64_t cur, uint64_t prev) {
  const uint64_t slot = s.width + 2;
  if (!(x < s.width && cur + slot <= s.true_errors.size() && prev + slot <= s.true_errors.size())) {
    weighted_predictor_position_failure();
  }
}

}  // namespace wp_detail

// The same, with a shortcut for flat areas whose neighbourhood has no error;
// the result and the state are those of weighted_predict.
// Inline in every row loop: the call would cost as much as a flat sample.
__attribute__((always_inline)) inline int64_t weighted_predict_fast(WeightedPredictorState& state, int64_t value,
                                                                    uint64_t x, uint64_t cur, uint64_t prev,
                                                                    const WpNeighbours& nb) {
  wp_detail::check_position(state, x, cur, prev);
  const wp_detail::Core core(state);
  wp_detail::Prediction p;
  const int64_t prediction = core.step(value, x, cur, prev, nb, p);
  weighted_predictor_record(state, p);
  return prediction;
}

// Predicts without touching the errors (row slots from the parity of y); the
// caller then runs weighted_predictor_update for the same sample.
inline int64_t weighted_predict_no_update(WeightedPredictorState& state, uint64_t x, uint64_t y, int64_t n,
                                          int64_t w, int64_t ne, int64_t nw, int64_t nn) {
  const WpRowOffsets rows = wp_row_offsets(state.width, y);
  wp_detail::check_position(state, x, rows.current, rows.previous);
  const wp_detail::Prediction p =
      wp_detail::Core(state).predict(x, rows.current, rows.previous, WpNeighbours{n, w, ne, nw, nn});
  weighted_predictor_record(state, p);
  return wp_detail::wadd(p.eighths, 3) >> 3;
}

inline void weighted_predictor_update(WeightedPredictorState& state, int64_t value, uint64_t x, uint64_t y) {
  const WpRowOffsets rows = wp_row_offsets(state.width, y);
  wp_detail::check_position(state, x, rows.current, rows.previous);
  wp_detail::Prediction p;
  for (int i = 0; i < 4; ++i) p.sub[i] = state.sub_predictions[i];
  p.eighths = state.prediction;
  p.max_error = state.max_error;
  wp_detail::Core(state).update(p, value, x, rows.current, rows.previous);
}

// The predictor stepped a row at a time through the row kernel: each row's
// predictions (in sample units) and max-error properties are computed before
// the row's samples are visited, with the state left as the per-sample steps
// leave it. Rows of 8- and 16-bit samples are widened first.
class WpRowPredictions {
 public:
  // Row y of the state's region: cur, and prev and prev2 the rows one and two
  // above as the neighbour rules take them (prev2 is prev on row 1; neither
  // is read on row 0).
  template <class Sample>
  void compute(WeightedPredictorState& state, uint64_t y, std::span<const Sample> cur, std::span<const Sample> prev,
               std::span<const Sample> prev2);

  int64_t prediction(uint64_t x) const { return predictions_[x]; }
  int64_t max_error(uint64_t x) const { return max_errors_[x]; }

 private:
  std::vector<int64_t> predictions_;
  std::vector<int64_t> max_errors_;
  std::array<std::vector<int32_t>, 3> wide_;  // widened rows of narrow samples
};

// A context tree that uses the weighted predictor (a predictor-6 leaf or a
// split on its max-error property) makes a decoder run the predictor; coding
// such a tree while the predictor is switched off would give samples that the
// decoder predicts differently. Invariant failure in that case.
void check_weighted_predictor_enabled(bool tree_uses_weighted_predictor, bool weighted_predictor_enabled);

}  // namespace trovex
