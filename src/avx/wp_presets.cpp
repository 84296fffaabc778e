// AVX2 form of the weighted-predictor preset kernel: the four parameter sets
// are the four 64-bit lanes of one register, so one pass over the samples
// steps all four predictors. Every lane follows the predictor's integer
// arithmetic exactly (wrapping 64-bit products and sums, floor shifts), so
// the bits are those of the baseline form.
#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "avx/wp_lanes.h"
#include "kernel_forms.h"

namespace trovex {

namespace {

// Division by 1 to 64 as a multiplication and a shift by 24.
struct DivTable {
  // Entry i is the truncated reciprocal of i + 1, so a lookup passes the divisor minus one. For a
  // division by 3, v[2] = 16777216 / 3 = 5592405, and 10 * 5592405 >> 24 = 3.
  alignas(32) int32_t v[64];
  constexpr DivTable() : v{} {
    for (int i = 0; i < 64; ++i) v[i] = (1 << 24) / (i + 1);
  }
};
constexpr DivTable WP_DIV{};

#define WP_AVX2 __attribute__((target("avx2"), always_inline)) inline

using wp_lanes::floor_log2;
using wp_lanes::low_words;
using wp_lanes::mul_small;

// Arithmetic shift right of signed 64-bit lanes.
template <int kShift>
WP_AVX2 __m256i sra64(__m256i x) {
  // AVX2 has no arithmetic right shift for 64-bit lanes. Flipping the bits of a negative lane
  // makes it non-negative, the logical shift then brings in zeros, and flipping back yields the
  // floor: -9 >> 3 goes -9, 8, 1, -2.
  const __m256i sign = _mm256_cmpgt_epi64(_mm256_setzero_si256(), x);
  return _mm256_xor_si256(_mm256_srli_epi64(_mm256_xor_si256(x, sign), kShift), sign);
}

// Table entries of 64-bit lane indices below 64, widened to 64 bits.
WP_AVX2 __m256i div_lookup(__m256i index) {
  // The gather reads four bytes per index with no bounds check, so each lane must already lie in 0
  // to 63. Zero extension is enough because the entries are positive.
  return _mm256_cvtepu32_epi64(_mm256_i64gather_epi32(WP_DIV.v, index, 4));
}

// AVX2 has no 64-bit minimum or maximum either; the blend takes b in the lanes where the signed
// comparison holds.
WP_AVX2 __m256i min64(__m256i a, __m256i b) { return _mm256_blendv_epi8(a, b, _mm256_cmpgt_epi64(a, b)); }
WP_AVX2 __m256i max64(__m256i a, __m256i b) { return _mm256_blendv_epi8(a, b, _mm256_cmpgt_epi64(b, a)); }

// Four 32-bit error lanes of one position, widened.
WP_AVX2 __m256i load_errors(const uint32_t* p) {
  // Widening before adding lets three full 32-bit errors be summed without wrapping.
  return _mm256_cvtepu32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

// Parameter k of the four sets.
WP_AVX2 __m256i param_lanes(const uint32_t (*params)[11], size_t k) {
  // Lane j belongs to parameter set j throughout. The values are zero-extended, which meets
  // mul_small's need for a second factor below 2^32.
  return _mm256_setr_epi64x(params[0][k], params[1][k], params[2][k], params[3][k]);
}

WP_AVX2 __m256i load_lanes(const int64_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

}  // namespace

// Adds each parameter set's estimated cost to bits[0] through bits[3] instead of overwriting them,
// so the caller must initialise the four totals and can accumulate several regions. An empty
// region leaves them unchanged.
__attribute__((target("avx2"))) void wp_preset_bits_avx2(const int32_t* samples, size_t stride, size_t width,
                                                         size_t height, const uint32_t (*params)[11],
                                                         uint64_t* bits) {
  if (width == 0 || height == 0) return;
  const __m256i max_weight[4] = {param_lanes(params, 0), param_lanes(params, 1), param_lanes(params, 2),
                                 param_lanes(params, 3)};
  const __m256i p1c = param_lanes(params, 4), p2c = param_lanes(params, 5), p3ca = param_lanes(params, 6),
                p3cb = param_lanes(params, 7), p3cc = param_lanes(params, 8), p3cd = param_lanes(params, 9),
                p3ce = param_lanes(params, 10);
  const __m256i zero = _mm256_setzero_si256();
  const __m256i one = _mm256_set1_epi64x(1);
  const __m256i five = _mm256_set1_epi64x(5);
  const __m256i four = _mm256_set1_epi64x(4);
  const __m256i low32 = _mm256_set1_epi64x(0xFFFFFFFFLL);

  // Two row slots of width + 2 positions; each position holds the four lanes.
  const size_t slot = width + 2;
  // The zero fill matters: row 0 reads its "previous" slot before any row has written errors. The
  // spare positions give the update at prev + x + 1 room in the last column, where it lands on
  // position width.
  std::vector<int64_t> true_errors(4 * 2 * slot, 0);
  std::vector<uint32_t> sub_errors[4];
  for (auto& e : sub_errors) e.assign(4 * 2 * slot, 0);
  int64_t* te = true_errors.data();
  uint32_t* err[4] = {sub_errors[0].data(), sub_errors[1].data(), sub_errors[2].data(), sub_errors[3].data()};
  __m256i total_bits = zero;

  for (size_t y = 0; y < height; ++y) {
    const int32_t* cur_row = samples + y * stride;
    const int32_t* prev_row = y >= 1 ? cur_row - stride : nullptr;
    // Row 1 has no second row above it, so NN falls back to N there.
    const int32_t* prev2_row = y >= 2 ? prev_row - stride : prev_row;
    // The two slots swap roles on every row: row 0 writes the second slot and reads the zeroed
    // first one, row 1 reads what row 0 wrote and overwrites the first, and so on.
    const size_t cur = (y & 1) ? 0 : slot;
    const size_t prev = (y & 1) ? slot : 0;
    for (size_t x = 0; x < width; ++x) {
      int64_t n, w, ne, nw, nn;
      if (y == 0) {
        // On the first row every neighbour is W, and the very first sample sees only zeros.
        w = x > 0 ? cur_row[x - 1] : 0;
        n = nw = ne = nn = w;
      } else {
        // At the left edge W and NW both become N; at the right edge NE becomes N.
        n = prev_row[x];
        w = x > 0 ? cur_row[x - 1] : prev_row[0];
        ne = x + 1 < width ? prev_row[x + 1] : n;
        nw = x > 0 ? prev_row[x - 1] : w;
        nn = prev2_row[x];
      }
      const int64_t value = cur_row[x];
      const size_t pn = prev + x;
      // The error positions fall back to N at the edges in the same way, except that the true
      // error at W is zero in the first column.
      const size_t pne = x + 1 < width ? pn + 1 : pn;
      const size_t pnw = x > 0 ? pn - 1 : pn;
      const __m256i te_w = x > 0 ? load_lanes(te + 4 * (cur + x - 1)) : zero;
      const __m256i te_n = load_lanes(te + 4 * pn);
      const __m256i te_nw = load_lanes(te + 4 * pnw);
      const __m256i te_ne = load_lanes(te + 4 * pne);

      const int64_t n8 = static_cast<int64_t>(static_cast<uint64_t>(n) * 8);
      __m256i sub[4];
      __m256i prediction;
      const __m256i around = _mm256_or_si256(_mm256_or_si256(te_w, te_n), _mm256_or_si256(te_nw, te_ne));
      // One branch serves all four lanes, so each of them must have zero errors. The
      // sub-predictors' errors need no test: they affect only the weights, and with equal
      // neighbours the clamp below has both bounds at N.
      if (n >= -8192 && n <= 8192 && w == n && ne == n && nw == n && nn == n && _mm256_testz_si256(around, around)) {
        // A flat area with no error around in any lane: every sub-prediction
        // and the prediction are N (what the full steps give there).
        sub[0] = sub[1] = sub[2] = sub[3] = prediction = _mm256_set1_epi64x(n8);
      } else {
        // Weights from the sub-predictors' errors around the sample.
        __m256i weight[4];
        for (int i = 0; i < 4; ++i) {
          // The entry at N already includes the error of W, added by the previous sample's update.
          // In the first and last columns, N's entry is counted twice.
          const __m256i sum = _mm256_add_epi64(
              _mm256_add_epi64(load_errors(err[i] + 4 * pn), load_errors(err[i] + 4 * pne)),
              load_errors(err[i] + 4 * pnw));
          // The shift brings the sum into the table's range. For a sum of 100, floor(log2(101)) -
          // 5 = 1 and the index is 50. Adding one keeps the logarithm defined when the sum is
          // zero.
          __m256i shift = _mm256_sub_epi64(floor_log2(_mm256_add_epi64(sum, one)), five);
          // Small sums give a negative shift, which the variable shifts would treat as a huge
          // count and turn into zero, so it is raised to zero.
          shift = _mm256_andnot_si256(_mm256_cmpgt_epi64(zero, shift), shift);
          const __m256i div = div_lookup(_mm256_srlv_epi64(sum, shift));
          // The constant four keeps every weight non-zero and the total at 16 or more, so k below
          // cannot be negative.
          weight[i] = _mm256_add_epi64(four, _mm256_srlv_epi64(_mm256_mul_epu32(max_weight[i], div), shift));
        }

        // Sub-predictions in eighths.
        const int64_t w8 = static_cast<int64_t>(static_cast<uint64_t>(w) * 8);
        const int64_t ne8 = static_cast<int64_t>(static_cast<uint64_t>(ne) * 8);
        const __m256i vn8 = _mm256_set1_epi64x(n8);
        const __m256i vw8 = _mm256_set1_epi64x(w8);
        // W + NE - N uses no parameters or errors, so it is the same in all lanes.
        sub[0] = _mm256_set1_epi64x(static_cast<int64_t>(static_cast<uint64_t>(w8) + static_cast<uint64_t>(ne8) -
                                                         static_cast<uint64_t>(n8)));
        const __m256i wn = _mm256_add_epi64(te_w, te_n);
        // Stored errors are prediction minus value, so subtracting a share of them counters a
        // recent overshoot. With an error sum of 20 and a parameter of 16, 320 >> 5 lowers N by 10
        // eighths.
        sub[1] = _mm256_sub_epi64(vn8, sra64<5>(mul_small(_mm256_add_epi64(wn, te_ne), p1c)));
        sub[2] = _mm256_sub_epi64(vw8, sra64<5>(mul_small(_mm256_add_epi64(wn, te_nw), p2c)));
        const __m256i texture = _mm256_add_epi64(
            mul_small(_mm256_set1_epi64x(static_cast<int64_t>(static_cast<uint64_t>(nn) - static_cast<uint64_t>(n))),
                      p3cd),
            mul_small(_mm256_set1_epi64x(static_cast<int64_t>(static_cast<uint64_t>(nw) - static_cast<uint64_t>(w))),
                      p3ce));
        __m256i correction = _mm256_add_epi64(_mm256_add_epi64(mul_small(te_nw, p3ca), mul_small(te_n, p3cb)),
                                              mul_small(te_ne, p3cc));
        // The texture terms come from whole samples, so they are multiplied by 8 to match the
        // errors, which are in eighths.
        correction = _mm256_add_epi64(correction, _mm256_slli_epi64(texture, 3));
        sub[3] = _mm256_sub_epi64(vn8, sra64<5>(correction));

        // The blend: weights scaled to at most five bits, then the division.
        const __m256i total =
            _mm256_add_epi64(_mm256_add_epi64(weight[0], weight[1]), _mm256_add_epi64(weight[2], weight[3]));
        // Weights 100, 200, 300 and 400 total 1000, so k = 9 - 4 = 5 and they shrink to 3, 6, 9
        // and 12. The scaled sum stays between 13 and 31, inside the table.
        const __m256i k = _mm256_sub_epi64(floor_log2(total), four);
        __m256i v_sum = zero;
        __m256i blend = zero;
        for (int i = 0; i < 4; ++i) {
          const __m256i v = _mm256_srlv_epi64(weight[i], k);
          v_sum = _mm256_add_epi64(v_sum, v);
          blend = _mm256_add_epi64(blend, mul_small(sub[i], v));
        }
        blend = _mm256_add_epi64(blend, _mm256_sub_epi64(_mm256_srli_epi64(v_sum, 1), one));
        // With all sub-predictions at 88 and a weight sum of 30, the blend is 2640 + 14 = 2654,
        // and 2654 * 559240 >> 24 gives 88 again.
        prediction = sra64<24>(mul_small(blend, div_lookup(_mm256_sub_epi64(v_sum, one))));
        // Clamped to the neighbours where the errors around agree in sign.
        const __m256i signs = _mm256_or_si256(_mm256_xor_si256(te_n, te_w), _mm256_xor_si256(te_n, te_nw));
        const __m256i clamp = _mm256_cmpgt_epi64(_mm256_set1_epi64x(1), signs);  // signs <= 0
        const int64_t lo = std::min(w8, std::min(n8, ne8));
        const int64_t hi = std::max(w8, std::max(n8, ne8));
        const __m256i clamped = max64(_mm256_set1_epi64x(lo), min64(_mm256_set1_epi64x(hi), prediction));
        prediction = _mm256_blendv_epi8(prediction, clamped, clamp);
      }

      // Token value of the residual and its estimated bits.
      const __m256i vvalue = _mm256_set1_epi64x(value);
      // Adding 3 before the floor shift rounds to the nearest sample with halves going down: 92
      // eighths become 11, 93 become 12.
      const __m256i rounded = sra64<3>(_mm256_add_epi64(prediction, _mm256_set1_epi64x(3)));
      const __m256i r = _mm256_and_si256(_mm256_sub_epi64(vvalue, rounded), low32);
      // Folds the sign into the lowest bit within 32 bits, so residuals 0, -1, 1, -2 become 0, 1,
      // 2, 3.
      const __m256i token = _mm256_xor_si256(_mm256_and_si256(_mm256_slli_epi64(r, 1), low32),
                                             _mm256_and_si256(_mm256_sub_epi64(zero, _mm256_srli_epi64(r, 31)), low32));
      __m256i token_bits = _mm256_add_epi64(floor_log2(_mm256_add_epi64(token, one)), one);
      const __m256i large = _mm256_cmpgt_epi64(token, _mm256_set1_epi64x(15));
      // Tokens above 15 cost extra bits: token 20 costs 5 + (4 - 2) = 7. The OR with one only
      // protects the logarithm from a zero token.
      const __m256i extra = _mm256_sub_epi64(floor_log2(_mm256_or_si256(token, one)), _mm256_set1_epi64x(2));
      token_bits = _mm256_add_epi64(token_bits, _mm256_and_si256(large, extra));
      total_bits = _mm256_add_epi64(total_bits, token_bits);

      // Error update with the true value.
      const __m256i val8 = _mm256_set1_epi64x(static_cast<int64_t>(static_cast<uint64_t>(value) * 8));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(te + 4 * (cur + x)), _mm256_sub_epi64(prediction, val8));
      for (int i = 0; i < 4; ++i) {
        const __m256i d = _mm256_sub_epi64(sub[i], val8);
        const __m256i sign = _mm256_cmpgt_epi64(zero, d);
        const __m256i magnitude = _mm256_sub_epi64(_mm256_xor_si256(d, sign), sign);
        // Eighths become whole units, so a magnitude of 20 is stored as 23 >> 3 = 2.
        const __m128i e = low_words(_mm256_srli_epi64(_mm256_add_epi64(magnitude, _mm256_set1_epi64x(3)), 3));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(err[i] + 4 * (cur + x)), e);
        // This must follow the weight computation, which read the same entry as NE without this
        // sample's error. The next sample reads it as N, and the one after as NW.
        __m128i* below = reinterpret_cast<__m128i*>(err[i] + 4 * (prev + x + 1));
        _mm_storeu_si128(below, _mm_add_epi32(_mm_loadu_si128(below), e));
      }
    }
  }
  alignas(32) uint64_t out[4];
  _mm256_store_si256(reinterpret_cast<__m256i*>(out), total_bits);
  for (size_t b = 0; b < 4; ++b) bits[b] += out[b];
}

}  // namespace trovex
