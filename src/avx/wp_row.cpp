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

#include "kernel_forms.h"
#include "lossless/predictor/weighted_predictor.h"

namespace trovex {

namespace {

#define WPR_AVX2 __attribute__((target("avx2"), always_inline)) inline

// a * b mod 2^64 for lanes b below 2^32.
WPR_AVX2 __m256i mul_small(__m256i a, __m256i b) {
  const __m256i lo = _mm256_mul_epu32(a, b);
  const __m256i hi = _mm256_mul_epu32(_mm256_srli_epi64(a, 32), b);
  return _mm256_add_epi64(lo, _mm256_slli_epi64(hi, 32));
}

// floor(log2(x)) of lanes 1 <= x < 2^52, through the exponent of the double.
WPR_AVX2 __m256i floor_log2(__m256i x) {
  const __m256i magic = _mm256_set1_epi64x(0x4330000000000000LL);
  const __m256d d = _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(x, magic)), _mm256_castsi256_pd(magic));
  return _mm256_sub_epi64(_mm256_srli_epi64(_mm256_castpd_si256(d), 52), _mm256_set1_epi64x(1023));
}

// The sum of the four 64-bit lanes.
WPR_AVX2 uint64_t lane_sum(__m256i v) {
  const __m128i h = _mm_add_epi64(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_add_epi64(h, _mm_unpackhi_epi64(h, h))));
}

// The low 32 bits of each 64-bit lane, packed.
WPR_AVX2 __m128i low_words(__m256i v) {
  const __m256i packed = _mm256_permutevar8x32_epi32(v, _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
  return _mm256_castsi256_si128(packed);
}

// The four sub-predictors' errors at one position of the state's rows.
struct ErrorRows {
  uint32_t* e[4];

  WPR_AVX2 __m128i load(uint64_t pos) const {
    return _mm_setr_epi32(static_cast<int>(e[0][pos]), static_cast<int>(e[1][pos]), static_cast<int>(e[2][pos]),
                          static_cast<int>(e[3][pos]));
  }
  WPR_AVX2 void store(uint64_t pos, __m128i v) const {
    e[0][pos] = static_cast<uint32_t>(_mm_cvtsi128_si32(v));
    e[1][pos] = static_cast<uint32_t>(_mm_extract_epi32(v, 1));
    e[2][pos] = static_cast<uint32_t>(_mm_extract_epi32(v, 2));
    e[3][pos] = static_cast<uint32_t>(_mm_extract_epi32(v, 3));
  }
};

}  // namespace

__attribute__((target("avx2"))) void wp_row_avx2(WeightedPredictorState& state, uint64_t y, const int32_t* cur,
                                                 const int32_t* prev, const int32_t* prev2, int64_t* predictions,
                                                 int64_t* max_errors) {
  using namespace wp_detail;
  const uint64_t width = state.width;
  if (width == 0) return;
  const WpRowOffsets rows = wp_row_offsets(width, y);
  const Core core(state);
  const ErrorRows errors{{core.err[0], core.err[1], core.err[2], core.err[3]}};
  int64_t* const te = core.te;
  const uint64_t pc = rows.current;
  const uint64_t pp = rows.previous;
  const __m256i max_weight = _mm256_setr_epi64x(core.max_weight[0], core.max_weight[1], core.max_weight[2],
                                                core.max_weight[3]);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi64x(1);
  const __m256i three = _mm256_set1_epi64x(3);
  const __m256i four = _mm256_set1_epi64x(4);
  const __m256i five = _mm256_set1_epi64x(5);
  const int* const div_table = reinterpret_cast<const int*>(WP_DIV_LOOKUP.data());

  // Sub-predictor errors at NW and N of the sample (at x = 0, NW is N).
  __m128i err_n = errors.load(pp);
  __m128i err_nw = err_n;
  int64_t te_w = 0;
  for (uint64_t x = 0; x < width; ++x) {
    int64_t n, w, ne, nw, nn;
    if (y == 0) {
      w = x > 0 ? cur[x - 1] : 0;
      n = nw = ne = nn = w;
    } else {
      n = prev[x];
      w = x > 0 ? cur[x - 1] : prev[0];
      ne = x + 1 < width ? prev[x + 1] : n;
      nw = x > 0 ? prev[x - 1] : w;
      nn = prev2[x];
    }
    const int64_t value = cur[x];
    const uint64_t pn = pp + x;
    const bool has_ne = x + 1 < width;
    const int64_t te_n = te[pn];
    const int64_t te_ne = has_ne ? te[pn + 1] : te_n;
    const int64_t te_nw = x > 0 ? te[pn - 1] : te_n;
    // The entry below-right of N: NE's errors, and where this sample's
    // errors are added for the samples after it.
    const __m128i err_below = errors.load(pn + 1);
    const int64_t n8 = wmul(n, 8);

    __m256i sub;
    int64_t prediction;
    int64_t max_error;
    if (n >= -8192 && n <= 8192 && w == n && ne == n && nw == n && nn == n && (te_w | te_n | te_nw | te_ne) == 0) {
      // The flat-area shortcut: every sub-prediction and the prediction N.
      sub = _mm256_set1_epi64x(n8);
      prediction = n8;
      max_error = 0;
    } else {
      // Weights from the error sums at N, NE and NW.
      const __m128i err_ne = has_ne ? err_below : err_n;
      const __m256i sum = _mm256_add_epi64(
          _mm256_add_epi64(_mm256_cvtepu32_epi64(err_nw), _mm256_cvtepu32_epi64(err_n)), _mm256_cvtepu32_epi64(err_ne));
      __m256i shift = _mm256_sub_epi64(floor_log2(_mm256_add_epi64(sum, one)), five);
      shift = _mm256_andnot_si256(_mm256_cmpgt_epi64(zero, shift), shift);
      const __m256i div =
          _mm256_cvtepu32_epi64(_mm256_i64gather_epi32(div_table, _mm256_srlv_epi64(sum, shift), 4));
      const __m256i weights = _mm256_add_epi64(four, _mm256_srlv_epi64(_mm256_mul_epu32(max_weight, div), shift));

      max_error = te_w;
      if (magnitude(te_n) > magnitude(max_error)) max_error = te_n;
      if (magnitude(te_nw) > magnitude(max_error)) max_error = te_nw;
      if (magnitude(te_ne) > magnitude(max_error)) max_error = te_ne;

      const int64_t w8 = wmul(w, 8);
      const int64_t ne8 = wmul(ne, 8);
      const int64_t sub0 = wsub(wadd(w8, ne8), n8);
      const int64_t sub1 = wsub(n8, wmul(wadd(wadd(te_w, te_n), te_ne), core.p1C) >> 5);
      const int64_t sub2 = wsub(w8, wmul(wadd(wadd(te_w, te_n), te_nw), core.p2C) >> 5);
      const int64_t texture = wadd(wmul(wsub(nn, n), core.p3Cd), wmul(wsub(nw, w), core.p3Ce));
      int64_t correction = wadd(wadd(wmul(te_nw, core.p3Ca), wmul(te_n, core.p3Cb)), wmul(te_ne, core.p3Cc));
      correction = wadd(correction, wmul(texture, 8));
      const int64_t sub3 = wsub(n8, correction >> 5);
      sub = _mm256_setr_epi64x(sub0, sub1, sub2, sub3);

      // The blend: weights scaled to at most five bits, then the division.
      const uint64_t total = lane_sum(weights);
      const uint32_t k = floor_log2(total) - 4;
      const __m256i v = _mm256_srl_epi64(weights, _mm_cvtsi32_si128(static_cast<int>(k)));
      const uint64_t v_sum = lane_sum(v);
      int64_t blend = static_cast<int64_t>(lane_sum(mul_small(sub, v)));
      blend = wadd(blend, static_cast<int64_t>(v_sum >> 1) - 1);
      prediction = wmul(blend, WP_DIV_LOOKUP[v_sum - 1]) >> 24;
      if (((te_n ^ te_w) | (te_n ^ te_nw)) <= 0) {
        const int64_t lo = std::min(w8, std::min(n8, ne8));
        const int64_t hi = std::max(w8, std::max(n8, ne8));
        prediction = prediction < lo ? lo : (prediction > hi ? hi : prediction);
      }
    }

    // Error update with the true value.
    const int64_t val8 = wmul(value, 8);
    const __m256i d = _mm256_sub_epi64(sub, _mm256_set1_epi64x(val8));
    const __m256i sign = _mm256_cmpgt_epi64(zero, d);
    const __m256i size = _mm256_sub_epi64(_mm256_xor_si256(d, sign), sign);
    const __m128i e = low_words(_mm256_srli_epi64(_mm256_add_epi64(size, three), 3));
    errors.store(pc + x, e);
    const __m128i below = _mm_add_epi32(err_below, e);
    errors.store(pn + 1, below);
    te_w = wsub(prediction, val8);
    te[pc + x] = te_w;
    err_nw = err_n;
    err_n = below;

    predictions[x] = wadd(prediction, 3) >> 3;
    max_errors[x] = max_error;
  }
}

}  // namespace trovex
