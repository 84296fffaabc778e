// AVX2 bodies of the quantiser kernels: eight lanes per step, the same
// separate multiplies and adds as the baseline bodies, so both forms give
// identical results.
#include <immintrin.h>

#include <algorithm>

#include "check.h"
#include "quant.h"

namespace trovex {

namespace {

// Quantises rows and blocks of floats to integer levels and turns levels back into coefficients.
// The quantisers share one path: scale, round halves away from zero, then convert with saturation.
// Row kernels are reached through a table of function pointers and pad a short tail with zeros to
// a full vector, so it takes the same operations as the rest. The block kernel also zeroes values
// below a threshold per quadrant, and the dequantiser hands its tail to the scalar form.
#define TROVEX_AVX2 __attribute__((target("avx2")))

TROVEX_AVX2 inline __m256 abs_mask8() { return _mm256_castsi256_ps(_mm256_set1_epi32(0x7FFFFFFF)); }

TROVEX_AVX2 inline __m256 round_half_away8(__m256 v) {
  const __m256 mask = abs_mask8();
  const __m256 sign = _mm256_andnot_ps(mask, v);
  const __m256 t = _mm256_round_ps(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256 up = _mm256_cmp_ps(_mm256_and_ps(_mm256_sub_ps(v, t), mask), _mm256_set1_ps(0.5f), _CMP_GE_OQ);
  return _mm256_add_ps(t, _mm256_and_ps(up, _mm256_or_ps(_mm256_set1_ps(1.0f), sign)));
}

// The conversion yields 0x80000000 for NaN and for values out of range. That is already the right
// limit on the low side; on the high side the XOR with all ones turns it into 0x7FFFFFFF, so 3e9
// becomes 2147483647. The ordered compare of r with itself then clears NaN lanes to 0.
TROVEX_AVX2 inline __m256i to_i32_8(__m256 r) {
  __m256i i = _mm256_cvttps_epi32(r);
  const __m256 high = _mm256_cmp_ps(r, _mm256_set1_ps(2147483648.0f), _CMP_GE_OQ);
  i = _mm256_xor_si256(i, _mm256_castps_si256(high));
  return _mm256_and_si256(i, _mm256_castps_si256(_mm256_cmp_ps(r, r, _CMP_ORD_Q)));
}

// The pack saturates, so 40000 is stored as 32767. Packing two 128-bit halves keeps the lanes in
// order, which a 256-bit pack would not, as it works within each half.
TROVEX_AVX2 inline void store_i16_8(int16_t* p, __m256i v) {
  const __m128i packed = _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(p), packed);
}

TROVEX_AVX2 inline __m256 load_i16_8(const int16_t* p) {
  return _mm256_cvtepi32_ps(_mm256_cvtepi16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}

// Levels beyond 2^24 in magnitude may be rounded here: 16777217 becomes 16777216.
TROVEX_AVX2 inline __m256 load_i32_8(const int32_t* p) {
  return _mm256_cvtepi32_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
}

TROVEX_AVX2 void row_i16(std::span<const float> src, std::span<int16_t> dst, float scale) {
  TROVEX_CHECK(src.size() == dst.size(), "quantised rows have equal lengths");
  const __m256 s = _mm256_set1_ps(scale);
  const size_t n = src.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) store_i16_8(&dst[i], to_i32_8(round_half_away8(_mm256_mul_ps(_mm256_loadu_ps(&src[i]), s))));
  if (i < n) {
    // With n = 11 one full step leaves three samples. The padded copies keep the load and the
    // store inside the spans, and just the three results are copied back.
    float in[8] = {};
    int16_t out[8] = {};
    std::copy_n(&src[i], n - i, in);
    store_i16_8(out, to_i32_8(round_half_away8(_mm256_mul_ps(_mm256_loadu_ps(in), s))));
    std::copy_n(out, n - i, &dst[i]);
  }
}

// Quantises what remains after a prediction from another row of levels: src * scale - factor *
// prev. With src 2, scale 10, factor 0.5 and prev 6, the level is 20 - 3 = 17.
TROVEX_AVX2 void residual_row_i16(std::span<const float> src, std::span<const int16_t> prev, std::span<int16_t> dst,
                                  float scale, float factor) {
  TROVEX_CHECK(src.size() == dst.size() && prev.size() == dst.size(), "quantised rows have equal lengths");
  const __m256 s = _mm256_set1_ps(scale), f = _mm256_set1_ps(factor);
  // Full steps and the padded tail run this one body, so they round alike. The lambda names its
  // target itself because it uses AVX2 intrinsics.
  auto body = [&](const float* in, const int16_t* p, int16_t* out) TROVEX_AVX2 {
    const __m256 v = _mm256_sub_ps(_mm256_mul_ps(_mm256_loadu_ps(in), s), _mm256_mul_ps(f, load_i16_8(p)));
    store_i16_8(out, to_i32_8(round_half_away8(v)));
  };
  const size_t n = src.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) body(&src[i], &prev[i], &dst[i]);
  if (i < n) {
    float in[8] = {};
    int16_t p[8] = {}, out[8] = {};
    std::copy_n(&src[i], n - i, in);
    std::copy_n(&prev[i], n - i, p);
    body(in, p, out);
    std::copy_n(out, n - i, &dst[i]);
  }
}

// Stores the converted lanes without narrowing, so levels saturate at the 32-bit limits instead of
// the 16-bit ones.
TROVEX_AVX2 void row_i32(std::span<const float> src, std::span<int32_t> dst, float scale) {
  TROVEX_CHECK(src.size() == dst.size(), "quantised rows have equal lengths");
  const __m256 s = _mm256_set1_ps(scale);
  auto body = [&](const float* in, int32_t* out) TROVEX_AVX2 {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        to_i32_8(round_half_away8(_mm256_mul_ps(_mm256_loadu_ps(in), s))));
  };
  const size_t n = src.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) body(&src[i], &dst[i]);
  if (i < n) {
    float in[8] = {};
    int32_t out[8] = {};
    std::copy_n(&src[i], n - i, in);
    body(in, out);
    std::copy_n(out, n - i, &dst[i]);
  }
}

TROVEX_AVX2 void residual_row_i32(std::span<const float> src, std::span<const int32_t> prev, std::span<int32_t> dst,
                                  float scale, float factor) {
  // The loop bound comes from src alone, so unequal lengths would run past the other spans.
  TROVEX_CHECK(src.size() == dst.size() && prev.size() == dst.size(), "quantised rows have equal lengths");
  const __m256 s = _mm256_set1_ps(scale), f = _mm256_set1_ps(factor);
  auto body = [&](const float* in, const int32_t* p, int32_t* out) TROVEX_AVX2 {
    const __m256 v = _mm256_sub_ps(_mm256_mul_ps(_mm256_loadu_ps(in), s), _mm256_mul_ps(f, load_i32_8(p)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), to_i32_8(round_half_away8(v)));
  };
  const size_t n = src.size();
  size_t i = 0;
  for (; i + 8 <= n; i += 8) body(&src[i], &prev[i], &dst[i]);
  if (i < n) {
    float in[8] = {};
    int32_t p[8] = {}, out[8] = {};
    std::copy_n(&src[i], n - i, in);
    std::copy_n(&prev[i], n - i, p);
    body(in, p, out);
    std::copy_n(out, n - i, &dst[i]);
  }
}

}  // namespace

TROVEX_AVX2 void quantize_block_avx2(const float* coefficients, const float* weights, float multiplier,
                                     const float* thresholds, uint32_t width, uint32_t height, int32_t* out) {
  TROVEX_CHECK(width % 8 == 0, "a quantised block is a whole number of 8-column blocks wide");
  const __m256 m = _mm256_set1_ps(multiplier);
  const __m256 mask = abs_mask8();
  // The width is a multiple of eight, so half is a multiple of four, and a boundary inside a
  // vector falls between lanes 3 and 4. For width 24, half is 12 and columns 8 to 15 split at
  // column 12.
  const uint32_t half = width / 2;
  for (uint32_t r = 0; r < height; ++r) {
    // Thresholds run top left, top right, bottom left, bottom right; the lower rows use the second
    // pair.
    const float* t = thresholds + (r >= height / 2 ? 2 : 0);
    for (uint32_t c = 0; c < width; c += 8) {
      const size_t i = size_t(r) * width + c;
      // An 8-wide block splits its quadrants inside the vector.
      const __m256 tv = c + 8 <= half ? _mm256_set1_ps(t[0])
                        : c >= half   ? _mm256_set1_ps(t[1])
                                      : _mm256_setr_ps(t[0], t[0], t[0], t[0], t[1], t[1], t[1], t[1]);
      const __m256 v =
          _mm256_mul_ps(_mm256_mul_ps(m, _mm256_loadu_ps(weights + i)), _mm256_loadu_ps(coefficients + i));
      // The test uses the magnitude before rounding: 0.55 under a threshold of 0.6 becomes 0
      // although it would round to 1. A value equal to the threshold is kept, and a NaN fails the
      // ordered compare.
      const __m256 keep = _mm256_cmp_ps(_mm256_and_ps(v, mask), tv, _CMP_GE_OQ);
      const __m256i level = _mm256_and_si256(to_i32_8(round_half_away8(v)), _mm256_castps_si256(keep));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), level);
    }
  }
}

// The initialisers are positional and must follow the field order of QuantRowKernels. Fetching the
// table needs no AVX2, but calling through it does.
const QuantRowKernels& quant_row_kernels_avx2() {
  static const QuantRowKernels k{&row_i16, &residual_row_i16, &row_i32, &residual_row_i32};
  return k;
}

// The frame's dequantisation, eight coefficients at a time with the
// baseline's operations on every lane (the division only where a group
// holds a level beyond +-1).
TROVEX_AVX2 void dequant_levels_avx2(const DequantLevelsArgs& a) {
  TROVEX_CHECK(a.row_length > 0 && a.limit >= 0, "dequantised rows are not empty");
  const __m256i hi = _mm256_set1_epi32(a.limit), lo = _mm256_set1_epi32(-a.limit);
  const __m256i zero_i = _mm256_setzero_si256(), one_i = _mm256_set1_epi32(1);
  const __m256 scale = _mm256_set1_ps(a.scale), factor = _mm256_set1_ps(a.luma_factor);
  const __m256 bias = _mm256_set1_ps(a.bias_one), numerator = _mm256_set1_ps(a.bias_numerator);
  const __m256 sign = _mm256_set1_ps(-0.0f), zero = _mm256_setzero_ps();
  size_t k = 0;
  for (; k + 8 <= a.n; k += 8) {
    __m256i l = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a.levels + k));
    // Clamped levels are written back, so the caller's levels agree with the values rebuilt from
    // them.
    l = _mm256_min_epi32(_mm256_max_epi32(l, lo), hi);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a.levels + k), l);
    const __m256 y = a.luma != nullptr ? _mm256_loadu_ps(a.luma + k) : zero;
    const __m256 add = _mm256_mul_ps(factor, y);
    const __m256 mult = _mm256_mul_ps(_mm256_loadu_ps(a.steps + k), scale);
    const __m256i is_zero = _mm256_cmpeq_epi32(l, zero_i);
    if (_mm256_movemask_ps(_mm256_castsi256_ps(is_zero)) == 0xFF) {
      // The product with zero is still formed, so the result matches what the general path gives
      // for a zero level.
      _mm256_storeu_ps(a.out + k, _mm256_add_ps(_mm256_mul_ps(zero, mult), add));
      continue;
    }
    const __m256i magnitude = _mm256_abs_epi32(l);
    const __m256i unit = _mm256_cmpeq_epi32(magnitude, one_i);
    const __m256 f = _mm256_cvtepi32_ps(l);
    // +-bias_one for +-1: the sign of the level on the bias.
    __m256 v = _mm256_xor_ps(bias, _mm256_and_ps(sign, f));
    // Lanes whose level is neither 0 nor +-1; these take the division.
    const __m256i big = _mm256_andnot_si256(_mm256_or_si256(unit, is_zero), _mm256_set1_epi32(-1));
    if (_mm256_movemask_ps(_mm256_castsi256_ps(big)) != 0) {
      // The zero lanes divide by one; their value is replaced below.
      const __m256 divisor = _mm256_blendv_ps(f, _mm256_set1_ps(1.0f), _mm256_castsi256_ps(is_zero));
      // Pulls larger levels towards zero: with a numerator of 0.2, level 2 gives 2 - 0.1 = 1.9 and
      // level -2 gives -1.9.
      v = _mm256_blendv_ps(v, _mm256_sub_ps(f, _mm256_div_ps(numerator, divisor)), _mm256_castsi256_ps(big));
    }
    // Zero lanes still hold the bias from the XOR above and must be cleared before scaling.
    v = _mm256_andnot_ps(_mm256_castsi256_ps(is_zero), v);
    _mm256_storeu_ps(a.out + k, _mm256_add_ps(_mm256_mul_ps(v, mult), add));
  }
  dequant_levels_scalar(a, k);
  // This comes last because the steps above also write these positions. It clears the level and
  // the output, including the luma share, and the bound a.n stops a corner that reaches past the
  // end.
  for (size_t r = 0; r < a.corner_rows; ++r) {
    for (size_t j = r * a.row_length; j < std::min(a.n, r * a.row_length + a.corner_columns); ++j) {
      a.levels[j] = 0;
      a.out[j] = 0.0f;
    }
  }
}

}  // namespace trovex
