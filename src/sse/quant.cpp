// Baseline bodies of the quantiser kernels: four lanes per step, plain
// x86-64 (SSE2) instructions only. Every operation is a separate multiply or
// add in the order the scalar rule states, so the AVX2 bodies give identical
// results.
#include <emmintrin.h>

#include <algorithm>
#include <cstring>

#include "check.h"
#include "quant.h"

namespace trovex {

namespace {

// ANDing with this keeps a lane's magnitude; ANDNOT with it keeps the sign bit alone.
inline __m128 abs_mask() { return _mm_castsi128_ps(_mm_set1_epi32(0x7FFFFFFF)); }

// Round half away from zero. Values of magnitude 2^23 and above are integers
// already (and may not fit the truncating conversion), so they pass as they are.
inline __m128 round_half_away(__m128 v) {
  // Truncates, then steps one unit away from zero when the dropped part is at least a half: 2.5
  // truncates to 2, the difference 0.5 passes, and the result is 3; -2.5 gives -2 and then -3.
  // Adding 0.5 before truncating would be wrong just below a half: 0.49999997 + 0.5 rounds to 1.0
  // in float.
  const __m128 mask = abs_mask();
  const __m128 sign = _mm_andnot_ps(mask, v);
  const __m128 big = _mm_cmpnlt_ps(_mm_and_ps(v, mask), _mm_set1_ps(8388608.0f));  // NaN too
  __m128 t = _mm_cvtepi32_ps(_mm_cvttps_epi32(v));
  // Big lanes take v itself, so the difference below is 0 and no step is added. For infinity and
  // NaN the difference is NaN, which fails the comparison, so they also pass through.
  t = _mm_or_ps(_mm_and_ps(big, v), _mm_andnot_ps(big, t));
  const __m128 up = _mm_cmpge_ps(_mm_and_ps(_mm_sub_ps(v, t), mask), _mm_set1_ps(0.5f));
  // The unit carries the sign of v, not of t, because -0.5 truncates to +0 and must still become
  // -1.
  return _mm_add_ps(t, _mm_and_ps(up, _mm_or_ps(_mm_set1_ps(1.0f), sign)));
}

// Saturating conversion of a rounded value; NaN gives 0.
inline __m128i to_i32(__m128 r) {
  __m128i i = _mm_cvttps_epi32(r);  // 0x80000000 when out of range
  // 2^31 is the first float above the int32 range. Lanes below -2^31 need no such repair, since
  // 0x80000000 is already INT32_MIN, their saturated value.
  const __m128 high = _mm_cmpge_ps(r, _mm_set1_ps(2147483648.0f));
  i = _mm_xor_si128(i, _mm_castps_si128(high));  // 0x80000000 -> 0x7FFFFFFF
  // An ordered self-comparison is false only for NaN, which clears that lane.
  return _mm_and_si128(i, _mm_castps_si128(_mm_cmpord_ps(r, r)));
}

// The pack saturates a second time, to 16 bits, so 40000 is stored as 32767. Only the low 8 bytes
// are written; the second copy of v just fills the unused half.
inline void store_i16(int16_t* p, __m128i v) { _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(v, v)); }

inline __m128 load_i16(const int16_t* p) {
  // SSE2 has no widening load with sign. Doubling each value puts it in the upper half of a 32-bit
  // lane, and the arithmetic shift brings it down with its sign: 0xFFFE becomes 0xFFFEFFFE, then
  // -2.
  const __m128i x = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
  return _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(x, x), 16));
}

// Magnitudes above 2^24 may lose low bits here, as float has a 24-bit significand.
inline __m128 load_i32(const int32_t* p) { return _mm_cvtepi32_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))); }

// Runs step(offset) over whole vectors of four, then the last n mod 4
// elements through zero-filled temporaries (tail(offset, count)).
template <class Step, class Tail>
void for_rows(size_t n, Step&& step, Tail&& tail) {
  // For n = 10 this calls step(0), step(4) and tail(8, 2); for n = 0 it calls neither.
  size_t i = 0;
  for (; i + 4 <= n; i += 4) step(i);
  if (i < n) tail(i, n - i);
}

void row_i16(std::span<const float> src, std::span<int16_t> dst, float scale) {
  TROVEX_CHECK(src.size() == dst.size(), "quantised rows have equal lengths");
  const __m128 s = _mm_set1_ps(scale);
  auto body = [&](const float* in, int16_t* out) {
    store_i16(out, to_i32(round_half_away(_mm_mul_ps(_mm_loadu_ps(in), s))));
  };
  for_rows(
      src.size(), [&](size_t i) { body(&src[i], &dst[i]); },
      [&](size_t i, size_t k) {
        // A full load or store at &src[i] or &dst[i] would run past the end of the span, so only k
        // elements are copied in and out.
        float in[4] = {};
        int16_t out[4] = {};
        std::copy_n(&src[i], k, in);
        body(in, out);
        std::copy_n(out, k, &dst[i]);
      });
}

void residual_row_i16(std::span<const float> src, std::span<const int16_t> prev, std::span<int16_t> dst, float scale,
                      float factor) {
  TROVEX_CHECK(src.size() == dst.size() && prev.size() == dst.size(), "quantised rows have equal lengths");
  const __m128 s = _mm_set1_ps(scale), f = _mm_set1_ps(factor);
  auto body = [&](const float* in, const int16_t* p, int16_t* out) {
    // The scaled prediction is subtracted before rounding, so the residual is rounded once. With
    // in x s = 7.4, factor 0.5 and a previous level of 6, v is 4.4 and the stored level is 4.
    const __m128 v = _mm_sub_ps(_mm_mul_ps(_mm_loadu_ps(in), s), _mm_mul_ps(f, load_i16(p)));
    store_i16(out, to_i32(round_half_away(v)));
  };
  for_rows(
      src.size(), [&](size_t i) { body(&src[i], &prev[i], &dst[i]); },
      [&](size_t i, size_t k) {
        float in[4] = {};
        int16_t p[4] = {}, out[4] = {};
        std::copy_n(&src[i], k, in);
        std::copy_n(&prev[i], k, p);
        body(in, p, out);
        std::copy_n(out, k, &dst[i]);
      });
}

void row_i32(std::span<const float> src, std::span<int32_t> dst, float scale) {
  TROVEX_CHECK(src.size() == dst.size(), "quantised rows have equal lengths");
  const __m128 s = _mm_set1_ps(scale);
  auto body = [&](const float* in, int32_t* out) {
    // There is no narrowing in the 32-bit rows, so to_i32 alone sets the limits.
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), to_i32(round_half_away(_mm_mul_ps(_mm_loadu_ps(in), s))));
  };
  for_rows(
      src.size(), [&](size_t i) { body(&src[i], &dst[i]); },
      [&](size_t i, size_t k) {
        float in[4] = {};
        int32_t out[4] = {};
        std::copy_n(&src[i], k, in);
        body(in, out);
        std::copy_n(out, k, &dst[i]);
      });
}

void residual_row_i32(std::span<const float> src, std::span<const int32_t> prev, std::span<int32_t> dst, float scale,
                      float factor) {
  TROVEX_CHECK(src.size() == dst.size() && prev.size() == dst.size(), "quantised rows have equal lengths");
  const __m128 s = _mm_set1_ps(scale), f = _mm_set1_ps(factor);
  auto body = [&](const float* in, const int32_t* p, int32_t* out) {
    // Same rule as the 16-bit residual, but the previous level is first rounded to float by
    // load_i32.
    const __m128 v = _mm_sub_ps(_mm_mul_ps(_mm_loadu_ps(in), s), _mm_mul_ps(f, load_i32(p)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), to_i32(round_half_away(v)));
  };
  for_rows(
      src.size(), [&](size_t i) { body(&src[i], &prev[i], &dst[i]); },
      [&](size_t i, size_t k) {
        float in[4] = {};
        int32_t p[4] = {}, out[4] = {};
        std::copy_n(&src[i], k, in);
        std::copy_n(&prev[i], k, p);
        body(in, p, out);
        std::copy_n(out, k, &dst[i]);
      });
}

}  // namespace

void quantize_block_baseline(const float* coefficients, const float* weights, float multiplier,
                             const float* thresholds, uint32_t width, uint32_t height, int32_t* out) {
  // Half of such a width is a multiple of 4, so no vector straddles the left and right halves and
  // one threshold serves all its lanes.
  TROVEX_CHECK(width % 8 == 0, "a quantised block is a whole number of 8-column blocks wide");
  const __m128 m = _mm_set1_ps(multiplier);
  const __m128 mask = abs_mask();
  for (uint32_t r = 0; r < height; ++r) {
    // Thresholds are stored as top left, top right, bottom left, bottom right.
    const uint32_t q_row = r >= height / 2 ? 2 : 0;
    for (uint32_t c = 0; c < width; c += 4) {
      const size_t i = size_t(r) * width + c;
      const __m128 t = _mm_set1_ps(thresholds[q_row + (c >= width / 2 ? 1 : 0)]);
      const __m128 v = _mm_mul_ps(_mm_mul_ps(m, _mm_loadu_ps(weights + i)), _mm_loadu_ps(coefficients + i));
      // The test uses the value before rounding: with a threshold of 0.6, a value of 0.55 becomes
      // 0 although it would round to 1. NaN fails the comparison and also gives 0.
      const __m128 keep = _mm_cmpge_ps(_mm_and_ps(v, mask), t);
      const __m128i level = _mm_and_si128(to_i32(round_half_away(v)), _mm_castps_si128(keep));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), level);
    }
  }
}

const QuantRowKernels& quant_row_kernels_baseline() {
  static const QuantRowKernels k{&row_i16, &residual_row_i16, &row_i32, &residual_row_i32};
  return k;
}

// The frame's dequantisation, one coefficient at a time.
void dequant_levels_baseline(const DequantLevelsArgs& a) {
  TROVEX_CHECK(a.row_length > 0 && a.limit >= 0, "dequantised rows are not empty");
  dequant_levels_scalar(a, 0);
  // The corner is cleared after the general pass, so its zeros replace whatever that pass wrote
  // there. With row_length 8 and a corner of 2 by 2, elements 0, 1, 8 and 9 are cleared.
  for (size_t r = 0; r < a.corner_rows; ++r) {
    // The bound by a.n keeps the writes inside the arrays when the data ends before the corner
    // does.
    for (size_t k = r * a.row_length; k < std::min(a.n, r * a.row_length + a.corner_columns); ++k) {
      a.levels[k] = 0;
      a.out[k] = 0.0f;
    }
  }
}

}  // namespace trovex
