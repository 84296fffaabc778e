#include "lossless/predictor/predictors.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <string>

#include "check.h"

namespace trovex {

namespace {

[[noreturn]] void unsupported_predictor(uint32_t id) {
  fatal("internal error: entered unreachable code: unsupported modular predictor " + std::to_string(id));
}

inline int64_t abs64(int64_t v) { return v < 0 ? -v : v; }

// The clamped gradient, exact for any 32-bit inputs: W + N - NW lies between
// min(W, N) and max(W, N) exactly when NW does, and is pinned to the far
// bound otherwise.
inline int64_t clamped_gradient(int64_t w, int64_t n, int64_t nw) {
  const int64_t lo = std::min(w, n);
  const int64_t hi = std::max(w, n);
  return std::clamp(w + n - nw, lo, hi);
}

}  // namespace

int64_t predict_value(uint32_t id, const PredictorNeighbours& nb, int64_t weighted) {
  switch (id) {
    case ModularPredictor::Zero:
      return 0;
    case ModularPredictor::West:
      return nb.w;
    case ModularPredictor::North:
      return nb.n;
    case ModularPredictor::AverageWestNorth:
      return (nb.w + nb.n) / 2;
    case ModularPredictor::Select:
      return abs64(nb.n - nb.nw) < abs64(nb.w - nb.nw) ? nb.w : nb.n;
    case ModularPredictor::Gradient:
      return clamped_gradient(nb.w, nb.n, nb.nw);
    case ModularPredictor::Weighted:
      return weighted;
    case ModularPredictor::NorthEast:
      return nb.ne;
    case ModularPredictor::NorthWest:
      return nb.nw;
    case ModularPredictor::WestWest:
      return nb.ww;
    case ModularPredictor::AverageWestNorthWest:
      return (nb.w + nb.nw) / 2;
    case ModularPredictor::AverageNorthNorthWest:
      return (nb.n + nb.nw) / 2;
    case ModularPredictor::AverageNorthNorthEast:
      return (nb.n + nb.ne) / 2;
    case ModularPredictor::AverageAll:
      return (6 * nb.n - 2 * nb.nn + 7 * nb.w + nb.ww + nb.nee + 3 * nb.ne + 8) / 16;
    default:
      unsupported_predictor(id);
  }
}

int64_t predict_fixed_value(uint32_t id, const PredictorNeighbours& nb) {
  TROVEX_CHECK(id != ModularPredictor::Weighted,
               "the weighted predictor must run for a sample predicted by predictor 6");
  return predict_value(id, nb, 0);
}

// ---------------------------------------------------------------------------
// Gradient residual rows

namespace {

inline uint32_t gradient_token(int32_t value, int32_t w, int32_t n, int32_t nw) {
  return zigzag_residual(value, clamped_gradient(w, n, nw));
}

inline void check_gradient_slices(std::span<const int32_t> cur, std::span<const int32_t> prev,
                                  std::span<uint32_t> out, size_t gw) {
  TROVEX_CHECK(cur.size() >= gw && prev.size() >= gw && out.size() >= gw,
               "gradient row slices must hold gw samples");
}

}  // namespace

void gradient_residual_row(std::span<const int32_t> cur, std::span<const int32_t> prev, std::span<uint32_t> out,
                           size_t gw) {
  check_gradient_slices(cur, prev, out, gw);
  size_t x = 1;
  for (; x + 4 <= gw; x += 4) {
    const __m128i value = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur.data() + x));
    const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cur.data() + x - 1));
    const __m128i n = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev.data() + x));
    const __m128i nw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(prev.data() + x - 1));
    const __m128i lo = _mm_min_epi32(w, n);
    const __m128i hi = _mm_max_epi32(w, n);
    // W + N - NW wraps only when NW lies outside [lo, hi], where it is replaced.
    __m128i pred = _mm_sub_epi32(_mm_add_epi32(w, n), nw);
    pred = _mm_blendv_epi8(pred, hi, _mm_cmpgt_epi32(lo, nw));
    pred = _mm_blendv_epi8(pred, lo, _mm_cmpgt_epi32(nw, hi));
    const __m128i r = _mm_sub_epi32(value, pred);
    const __m128i token = _mm_xor_si128(_mm_slli_epi32(r, 1), _mm_srai_epi32(r, 31));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + x), token);
  }
  for (; x < gw; ++x) out[x] = gradient_token(cur[x], cur[x - 1], prev[x], prev[x - 1]);
}

__attribute__((target("avx2"))) void gradient_residual_row_avx2(std::span<const int32_t> cur,
                                                                std::span<const int32_t> prev,
                                                                std::span<uint32_t> out, size_t gw) {
  check_gradient_slices(cur, prev, out, gw);
  size_t x = 1;
  for (; x + 8 <= gw; x += 8) {
    const __m256i value = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cur.data() + x));
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(cur.data() + x - 1));
    const __m256i n = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prev.data() + x));
    const __m256i nw = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(prev.data() + x - 1));
    const __m256i lo = _mm256_min_epi32(w, n);
    const __m256i hi = _mm256_max_epi32(w, n);
    __m256i pred = _mm256_sub_epi32(_mm256_add_epi32(w, n), nw);
    pred = _mm256_blendv_epi8(pred, hi, _mm256_cmpgt_epi32(lo, nw));
    pred = _mm256_blendv_epi8(pred, lo, _mm256_cmpgt_epi32(nw, hi));
    const __m256i r = _mm256_sub_epi32(value, pred);
    const __m256i token = _mm256_xor_si256(_mm256_slli_epi32(r, 1), _mm256_srai_epi32(r, 31));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out.data() + x), token);
  }
  for (; x < gw; ++x) out[x] = gradient_token(cur[x], cur[x - 1], prev[x], prev[x - 1]);
}

namespace {
std::atomic<bool> g_force_baseline_gradient{false};
}  // namespace

GradientRowKernel gradient_row_kernel() {
  static const GradientRowKernel kernel = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") ? &gradient_residual_row_avx2 : &gradient_residual_row;
  }();
  if (g_force_baseline_gradient.load(std::memory_order_relaxed)) return &gradient_residual_row;
  return kernel;
}

void force_baseline_gradient_kernel_for_testing(bool on) {
  g_force_baseline_gradient.store(on, std::memory_order_relaxed);
}

void gradient_residual_row_zigzag(std::span<const int32_t> cur, std::optional<std::span<const int32_t>> prev,
                                  std::span<uint32_t> out, GradientRowKernel kernel) {
  const size_t n = cur.size();
  TROVEX_CHECK(out.size() == n, "gradient residual row must have the row's length");
  if (prev) TROVEX_CHECK(prev->size() == n, "row above must have the row's length");
  if (n == 0) return;
  if (prev) {
    // At x = 0 the gradient collapses to N.
    out[0] = zigzag_residual(cur[0], (*prev)[0]);
    kernel(cur, *prev, out, n);
    return;
  }
  // First row: the first sample is predicted by 0, the others by W.
  out[0] = zigzag_encode(cur[0]);
  for (size_t x = 1; x < n; ++x) out[x] = zigzag_residual(cur[x], cur[x - 1]);
}

}  // namespace trovex
