// Row kernels of the SSIMULACRA2 metric, in a baseline form (SSE2, src/sse/)
// and an AVX2 form (src/avx/); the kernel table picks one. Every output
// sample is computed by the same sequence of operations (separate multiplies
// and adds, no fused multiply-add) whichever form runs and whether it falls
// in a vector lane or in the scalar tail: the two forms give the same bits,
// and a sample's value does not depend on where a row starts, so region
// updates reproduce a full evaluation exactly.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace trovex::ssimulacra2_kernels {

// The blur's reach: its taps at offsets 5 and beyond are zero.
inline constexpr int kRadius = 4;
inline constexpr int kTaps = 2 * kRadius + 1;
// Columns per tile of the norm terms.
inline constexpr size_t kTileColumns = 64;
// A tile's partial sums may be taken up at a multiple of kStateColumns
// columns. Their state: per map, the four sums of v then the four of v^4,
// for the three maps.
inline constexpr size_t kStateColumns = 8;
inline constexpr size_t kStateDoubles = 24;
// The SSIM constant of the structure term (there is no mean term constant:
// the mean difference enters as 1 - (mu1 - mu2)^2).
inline constexpr float kC2 = 0.0009f;

// The metric's XYB: the default opsin mixing matrix (rows L, M, S) and bias.
inline constexpr float kOpsin[9] = {0.3f, 0.622f, 0.078f,  //
                                    0.23f, 0.692f, 0.078f,  //
                                    0.24342268924547819f, 0.20476744424496821f, 0.55180986651f};
inline constexpr float kOpsinBias = 0.0037930732552754493f;

// Cube root of a non-negative value: a bit-level guess and two Halley steps.
// The vector forms perform exactly the same operations per lane.
constexpr float cbrt_nonneg(float x) {
  int32_t bits = std::bit_cast<int32_t>(x);
  bits = static_cast<int32_t>(static_cast<float>(bits) * (1.0f / 3.0f)) + 0x2a514067;
  float y = std::bit_cast<float>(bits);
  float y3 = (y * y) * y;
  y = (y * (y3 + 2.0f * x)) / (2.0f * y3 + x);
  y3 = (y * y) * y;
  y = (y * (y3 + 2.0f * x)) / (2.0f * y3 + x);
  return x > 0.0f ? y : 0.0f;
}

inline constexpr float kCbrtBias = cbrt_nonneg(kOpsinBias);

// One sample's XYB, as every lane of the xyb_row kernels computes it (their
// scalar tails call it).
inline void to_xyb(float r, float g, float b, float* ox, float* oy, float* ob) {
  const auto nonneg = [](float v) { return v > 0.0f ? v : 0.0f; };
  float l = ((kOpsin[0] * r + kOpsin[1] * g) + kOpsin[2] * b) + kOpsinBias;
  float m = ((kOpsin[3] * r + kOpsin[4] * g) + kOpsin[5] * b) + kOpsinBias;
  float s = ((kOpsin[6] * r + kOpsin[7] * g) + kOpsin[8] * b) + kOpsinBias;
  l = cbrt_nonneg(nonneg(l)) - kCbrtBias;
  m = cbrt_nonneg(nonneg(m)) - kCbrtBias;
  s = cbrt_nonneg(nonneg(s)) - kCbrtBias;
  const float y = (l + m) * 0.5f;
  *ox = ((l - m) * 0.5f) * 14.0f + 0.42f;
  *oy = y + 0.01f;
  *ob = (s - y) + 0.55f;
}

struct Kernels {
  // out[i] = sum over k of w[k] * in[i + k], i in [0, n); `in` holds n + 8
  // samples. Taps are added in order k = 0 ... 8.
  void (*blur_row)(const float* in, const float* w, float* out, size_t n);
  // Vertical blur of the five quantities (img1, img2, img1^2, img2^2,
  // img1*img2), rows[q * 9 + k] being row k of quantity q, followed by the
  // three maps of each sample from the blurred values and the current row of
  // both images (img1, img2): SSIM error, artifact and detail lost.
  // Both images are given less `offset` (the blurred rows are of those
  // samples, with 0 outside the image), which keeps variances precise in
  // float. `border[i] * border_row` is the blur of the image's indicator (1
  // inside, 0 outside) at sample i, exactly 1 away from the edges; where it
  // is below 1, the terms the offset adds to a blur with zeros outside the
  // image are put back, so the maps are those of the images themselves.
  void (*blur_columns_and_maps)(const float* const* rows, const float* w, const float* img1, const float* img2,
                                float offset, const float* border, float border_row, size_t n, float* ssim,
                                float* artifact, float* detail_lost);
  // The same with the first image's blurred values held: held_mean[i] and
  // held_square[i] take the place of the vertical blurs of quantities 0
  // (img1) and 2 (img1^2), whose rows are not read. Given the values that
  // blur gives, the maps are the same bits.
  void (*blur_columns_and_maps_held)(const float* const* rows, const float* held_mean, const float* held_square,
                                     const float* w, const float* img1, const float* img2, float offset,
                                     const float* border, float border_row, size_t n, float* ssim,
                                     float* artifact, float* detail_lost);
  // Norm terms of one row of the three maps over n columns, cut into tiles
  // of kTileColumns (the last one may be shorter): out[6 * t + 2 * m] is the
  // sum of map m's samples of tile t and out[6 * t + 2 * m + 1] the sum of
  // their fourth powers, in double. Each sum is built as four partial sums
  // (sample i of the tile into sum i % 4, in column order), combined as
  // (s0 + s1) + (s2 + s3).
  void (*tile_terms)(const float* const* maps, size_t n, double* out);
  // tile_terms of one tile of n <= kTileColumns columns (its six terms into
  // out), its sums taken up at column `from`: `state` (kStateDoubles) holds
  // the partial sums before that column as an earlier call stored them, and
  // receives those before column keep_to on the way. `from` and `keep_to`
  // are multiples of kStateColumns, from <= keep_to < n (or both 0); from 0
  // no state is read. The terms are the bits tile_terms gives.
  void (*tile_terms_from)(const float* const* maps, size_t n, size_t from, size_t keep_to, double* state,
                          double* out);
  // The XYB of n linear samples (r, g, b) into (ox, oy, ob), each sample as
  // to_xyb gives it; the outputs may be the inputs themselves.
  void (*xyb_row)(const float* r, const float* g, const float* b, size_t n, float* ox, float* oy, float* ob);
};

const Kernels& baseline_kernels();
// Only to be used when the processor has AVX2.
const Kernels& avx2_kernels();

}  // namespace trovex::ssimulacra2_kernels
