// AVX2 form of the weighted-predictor row kernel: the four sub-predictors'
// errors, weights and error updates are the four 64-bit lanes of one
// register. Each lane follows the predictor's integer arithmetic exactly
// (64-bit error sums, the table division, wrapping products), and the
// sub-predictions, the blend's division and the clamp are the scalar step's
// own, so the results and the state are those of the baseline form.
//
// Along the row the error sums slide: the errors at NW and N of the next
// sample are those at N and NE of this one (NE with this sample's error
// added below it), so each sample loads only its NE errors.
#include <immintrin.h>

#include <cstdint>

#include "avx/wp_lanes.h"
#include "kernel_forms.h"
#include "lossless/predictor/weighted_predictor.h"

namespace trovex {

namespace {

#define WPR_AVX2 __attribute__((target("avx2"), always_inline)) inline

using wp_lanes::floor_log2;
using wp_lanes::low_words;
using wp_lanes::mul_small;

// The sum of the four 64-bit lanes.
WPR_AVX2 uint64_t lane_sum(__m256i v) {
  const __m128i h = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_add_epi64(h, _mm_unpackhi_epi64(h, h))));
}

// The lane sums of a and of b, in one pass.
WPR_AVX2 void lane_sums(__m256i a, __m256i b, uint64_t& sum_a, uint64_t& sum_b) {
  const __m256i pairs = _mm256_add_epi64(_mm256_unpacklo_epi64(a, b), _mm256_unpackhi_epi64(a, b));
  const __m128i h = _mm_add_epi64(_mm256_castsi256_si128(pairs), _mm256_extracti128_si256(pairs, 1));
  sum_a = static_cast<uint64_t>(_mm_cvtsi128_si64(h));
  sum_b = static_cast<uint64_t>(_mm_extract_epi64(h, 1));
}

// One row of the predictor: the state's rows, the parameters and what slides
// from one sample to the next.
struct RowStepper {
  uint32_t* err;  // four per position
  int64_t* te;
  uint64_t width, pc, pp;
  const int32_t* cur;
  const int32_t* prev;
  const int32_t* prev2;
  int64_t* predictions;
  int64_t* max_errors;
  uint64_t p1C, p2C, p3Ca, p3Cb, p3Cc, p3Cd, p3Ce;
  __m256i max_weight;
  // Sub-predictor errors at NW and N of the sample (at x = 0, NW is N) and
  // the true error at W.
  __m128i err_nw, err_n;
  int64_t te_w = 0;

  WPR_AVX2 __m128i load_errors(uint64_t pos) const {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(err + 4 * pos));
  }
  WPR_AVX2 void store_errors(uint64_t pos, __m128i v) const {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(err + 4 * pos), v);
  }

  // kFirstRow: row 0 of the region; kInner: 0 < x < width - 1.
  template <bool kFirstRow, bool kInner>
  WPR_AVX2 void step(uint64_t x) {
    using namespace wp_detail;
    const bool has_w = kInner || x > 0;
    const bool has_ne = kInner || x + 1 < width;
    int64_t n, w, ne, nw, nn;
    if (kFirstRow) {
      w = has_w ? cur[x - 1] : 0;
      n = nw = ne = nn = w;
    } else {
      n = prev[x];
      w = has_w ? cur[x - 1] : prev[0];
      ne = has_ne ? prev[x + 1] : n;
      nw = has_w ? prev[x - 1] : w;
      nn = prev2[x];
    }
    const int64_t value = cur[x];
    const uint64_t pn = pp + x;
    const int64_t te_n = te[pn];
    const int64_t te_ne = has_ne ? te[pn + 1] : te_n;
    const int64_t te_nw = has_w ? te[pn - 1] : te_n;
    // The entry below-right of N: NE's errors, and where this sample's
    // errors are added for the samples after it.
    const __m128i err_below = load_errors(pn + 1);
    const int64_t n8 = wmul(n, 8);

    __m256i sub;
    int64_t prediction;
    int64_t max_error;
    const uint64_t spread = static_cast<uint64_t>((w ^ n) | (ne ^ n) | (nw ^ n) | (nn ^ n) | te_w | te_n | te_nw | te_ne);
    if (spread == 0 && static_cast<uint64_t>(n + 8192) <= 16384) {
      // The flat-area shortcut: every sub-prediction and the prediction N.
      sub = _mm256_set1_epi64x(n8);
      prediction = n8;
      max_error = 0;
    } else {
      const __m256i zero = _mm256_setzero_si256();
      // Weights from the error sums at N, NE and NW.
      const __m128i err_ne = has_ne ? err_below : err_n;
      const __m256i sum = _mm256_add_epi64(
          _mm256_add_epi64(_mm256_cvtepu32_epi64(err_nw), _mm256_cvtepu32_epi64(err_n)), _mm256_cvtepu32_epi64(err_ne));
      __m256i shift = _mm256_sub_epi64(floor_log2(_mm256_add_epi64(sum, _mm256_set1_epi64x(1))),
                                       _mm256_set1_epi64x(5));
      shift = _mm256_andnot_si256(_mm256_cmpgt_epi64(zero, shift), shift);
      const __m256i div = _mm256_cvtepu32_epi64(
          _mm256_i64gather_epi32(reinterpret_cast<const int*>(WP_DIV_LOOKUP.data()), _mm256_srlv_epi64(sum, shift), 4));
      const __m256i weights =
          _mm256_add_epi64(_mm256_set1_epi64x(4), _mm256_srlv_epi64(_mm256_mul_epu32(max_weight, div), shift));

      // The first of W, N, NW and NE with the largest magnitude, chosen
      // without branches.
      max_error = te_w;
      uint64_t largest = magnitude(te_w);
      for (const int64_t t : {te_n, te_nw, te_ne}) {
        const uint64_t m = magnitude(t);
        const bool larger = m > largest;
        max_error = larger ? t : max_error;
        largest = larger ? m : largest;
      }

      const int64_t w8 = wmul(w, 8);
      const int64_t ne8 = wmul(ne, 8);
      const int64_t sub0 = wsub(wadd(w8, ne8), n8);
      const int64_t sub1 = wsub(n8, wmul(wadd(wadd(te_w, te_n), te_ne), p1C) >> 5);
      const int64_t sub2 = wsub(w8, wmul(wadd(wadd(te_w, te_n), te_nw), p2C) >> 5);
      const int64_t texture = wadd(wmul(wsub(nn, n), p3Cd), wmul(wsub(nw, w), p3Ce));
      int64_t correction = wadd(wadd(wmul(te_nw, p3Ca), wmul(te_n, p3Cb)), wmul(te_ne, p3Cc));
      correction = wadd(correction, wmul(texture, 8));
      const int64_t sub3 = wsub(n8, correction >> 5);
      sub = _mm256_setr_epi64x(sub0, sub1, sub2, sub3);

      // The blend: weights scaled to at most five bits, then the division.
      const uint64_t total = lane_sum(weights);
      const uint32_t k = wp_detail::floor_log2(total) - 4;
      const __m256i v = _mm256_srl_epi64(weights, _mm_cvtsi32_si128(static_cast<int>(k)));
      uint64_t v_sum, products;
      lane_sums(v, mul_small(sub, v), v_sum, products);
      const int64_t blend = wadd(static_cast<int64_t>(products), static_cast<int64_t>(v_sum >> 1) - 1);
      prediction = wmul(blend, WP_DIV_LOOKUP[v_sum - 1]) >> 24;
      // Clamped to the neighbours where the errors around agree in sign
      // (selected without a branch).
      const int64_t lo = std::min(w8, std::min(n8, ne8));
      const int64_t hi = std::max(w8, std::max(n8, ne8));
      const int64_t clamped = prediction < lo ? lo : (prediction > hi ? hi : prediction);
      prediction = ((te_n ^ te_w) | (te_n ^ te_nw)) <= 0 ? clamped : prediction;
    }

    // Error update with the true value.
    const int64_t val8 = wmul(value, 8);
    const __m256i d = _mm256_sub_epi64(sub, _mm256_set1_epi64x(val8));
    const __m256i sign = _mm256_cmpgt_epi64(_mm256_setzero_si256(), d);
    const __m256i size = _mm256_sub_epi64(_mm256_xor_si256(d, sign), sign);
    const __m128i e = low_words(_mm256_srli_epi64(_mm256_add_epi64(size, _mm256_set1_epi64x(3)), 3));
    store_errors(pc + x, e);
    const __m128i below = _mm_add_epi32(err_below, e);
    store_errors(pn + 1, below);
    te_w = wsub(prediction, val8);
    te[pc + x] = te_w;
    err_nw = err_n;
    err_n = below;

    predictions[x] = wadd(prediction, 3) >> 3;
    max_errors[x] = max_error;
  }

  template <bool kFirstRow>
  WPR_AVX2 void run() {
    err_n = load_errors(pp);
    err_nw = err_n;
    step<kFirstRow, false>(0);
    if (width < 2) return;
    for (uint64_t x = 1; x + 1 < width; ++x) step<kFirstRow, true>(x);
    step<kFirstRow, false>(width - 1);
  }
};

}  // namespace

__attribute__((target("avx2"))) void wp_row_avx2(WeightedPredictorState& state, uint64_t y, const int32_t* cur,
                                                 const int32_t* prev, const int32_t* prev2, int64_t* predictions,
                                                 int64_t* max_errors) {
  const uint64_t width = state.width;
  if (width == 0) return;
  const WpRowOffsets rows = wp_row_offsets(width, y);
  const WeightedPredictorParams& p = state.params;
  RowStepper r{state.sub_predictor_errors.data(),
               state.true_errors.data(),
               width,
               rows.current,
               rows.previous,
               cur,
               prev,
               prev2,
               predictions,
               max_errors,
               p.p1C,
               p.p2C,
               p.p3Ca,
               p.p3Cb,
               p.p3Cc,
               p.p3Cd,
               p.p3Ce,
               _mm256_setr_epi64x(p.w0, p.w1, p.w2, p.w3),
               _mm_setzero_si128(),
               _mm_setzero_si128()};
  if (y == 0) {
    r.run<true>();
  } else {
    r.run<false>();
  }
}

}  // namespace trovex
