// Baseline bodies of the 8x8 transforms.
//
// The forward 1-D network is the unscaled DCT (X[0] = sum x, X[k] = sqrt 2
// sum x cos) by the even/odd recursion; the inverse network undoes it step
// by step and includes the 1/n. The two-dimensional kernels scale once.
#include "dct.h"

#include <emmintrin.h>

#include <cmath>

#include "check.h"
#include "dct_bodies.h"
#include "dct_bodies_table.h"
#include "dct_small_bodies.h"

namespace trovex {

namespace dct_detail {

// 1 / (2 cos((2i+1) pi / 2N)).
constexpr float M4[2] = {0.541196108f, 1.30656302f};
// M8[i] is the reciprocal of IM8[i], as M4 is of IM4, so idct1d_8 cancels the weights of dct1d_8.
// Both tables of a pair must change together.
constexpr float M8[4] = {0.509795606f, 0.601344883f, 0.899976194f, 2.56291556f};
// 2 cos((2i+1) pi / 2N).
constexpr float IM4[2] = {1.847759f, 0.76536685f};
constexpr float IM8[4] = {1.9615705f, 1.6629392f, 1.1111405f, 0.39018062f};
constexpr float SQRT2 = 1.41421354f;
constexpr float HALF_SQRT2 = 0.70710677f;

// Sums of mirrored samples give the even outputs, and weighted differences give the odd ones, each
// pair through a 2-point sum and difference. For x = {1, 0, 0, 0} the sums are 1, 0 and the
// differences 0.541196, 0, which gives out = {1, 1.306563, 1, 0.541196}. All of x is read before
// out is written.
void dct1d_4(const float* x, float* out) {
  const float a0 = x[0] + x[3], a1 = x[1] + x[2];
  const float b0 = (x[0] - x[3]) * M4[0], b1 = (x[1] - x[2]) * M4[1];
  const float A0 = a0 + a1, A1 = a0 - a1;
  float B0 = b0 + b1;
  const float B1 = b0 - b1;
  // The first output of a half-size transform lacks the sqrt 2 that the others carry, so it is
  // scaled before its neighbour is added. B1 has no successor and is already final.
  B0 = SQRT2 * B0 + B1;
  out[0] = A0;
  out[1] = B0;
  out[2] = A1;
  out[3] = B1;
}

// Splits the input into mirrored sums and weighted differences, runs dct1d_4 on each and
// interleaves the results. A constant input of 1 gives sums of 2 and differences of 0, so out[0] =
// 8 and the rest are 0.
void dct1d_8(const float* x, float* out) {
  float a[4], b[4], A[4], B[4];
  for (int i = 0; i < 4; ++i) {
    a[i] = x[i] + x[7 - i];
    b[i] = (x[i] - x[7 - i]) * M8[i];
  }
  dct1d_4(a, A);
  dct1d_4(b, B);
  // These three steps must run upwards, because each one adds a successor that has not been
  // changed yet. For x = {1, 0, ...} B starts as {0.509796, 0.666080, ...}, so B[0] becomes
  // 0.720960 + 0.666080 = 1.387040, which is sqrt 2 cos(pi / 16).
  B[0] = SQRT2 * B[0] + B[1];
  B[1] = B[1] + B[2];
  B[2] = B[2] + B[3];
  for (int i = 0; i < 4; ++i) {
    out[2 * i] = A[i];
    out[2 * i + 1] = B[i];
  }
}

// Runs the steps of dct1d_4 backwards, with a halving for each of its two sum and difference
// stages, which makes up the 1/4. X = {4, 0, 0, 0} gives E0 = E1 = 2 and then four samples of 1.
void idct1d_4(const float* X, float* x) {
  float e0 = X[0], e1 = X[2], o0 = X[1], o1 = X[3];
  // The subtraction has to come before the scaling, since the forward step scaled first and added
  // o1 afterwards.
  o0 = o0 - o1;
  o0 = o0 * HALF_SQRT2;
  const float E0 = (e0 + e1) * 0.5f, E1 = (e0 - e1) * 0.5f;
  float O0 = (o0 + o1) * 0.5f, O1 = (o0 - o1) * 0.5f;
  O0 = O0 * IM4[0];
  O1 = O1 * IM4[1];
  x[0] = (E0 + O0) * 0.5f;
  x[3] = (E0 - O0) * 0.5f;
  x[1] = (E1 + O1) * 0.5f;
  x[2] = (E1 - O1) * 0.5f;
}

void idct1d_8(const float* X, float* x) {
  float e[4], o[4], E[4], O[4];
  for (int i = 0; i < 4; ++i) {
    e[i] = X[2 * i];
    o[i] = X[2 * i + 1];
  }
  // Runs downwards, because o[i + 1] must already be restored when it is subtracted. If the
  // forward B was {1, 1, 1, 1}, o arrives as {2.4142, 2, 2, 1}; the loop yields 1, 1 and 1.4142
  // for o[2], o[1] and o[0], and HALF_SQRT2 brings the last back to 1.
  for (int i = 2; i >= 0; --i) o[i] = o[i] - o[i + 1];
  o[0] = o[0] * HALF_SQRT2;
  idct1d_4(e, E);
  idct1d_4(o, O);
  for (int i = 0; i < 4; ++i) O[i] = O[i] * IM8[i];
  for (int i = 0; i < 4; ++i) {
    // This halving joins the two inside idct1d_4 to make the full 1/8 of the 8-point inverse.
    x[i] = (E[i] + O[i]) * 0.5f;
    x[7 - i] = (E[i] - O[i]) * 0.5f;
  }
}

}  // namespace dct_detail

using namespace dct_detail;

void forward_dct_8x8_baseline(const BlockView* view, float* out) {
  // The last row starts at 7 * stride and needs just its 8 samples, not a whole stride: with a
  // stride of 10 the view must hold 78 floats.
  TROVEX_CHECK(view->len >= 7 * view->stride + 8, "range end index out of range for slice");
  float rows[64];
  // Horizontal pass: rows[y * 8 + kx].
  for (int y = 0; y < 8; ++y) dct1d_8(view->base + y * view->stride, rows + 8 * y);
  // Vertical pass per horizontal frequency; stored at kx * 8 + ky.
  for (int kx = 0; kx < 8; ++kx) {
    // The column is gathered into a contiguous buffer because dct1d_8 has no stride. The result
    // goes out as a row, so the output is transposed: horizontal frequency picks the row.
    float col[8], res[8];
    for (int y = 0; y < 8; ++y) col[y] = rows[8 * y + kx];
    dct1d_8(col, res);
    // 0.015625 is 1/64, the whole scale of both passes. A block of ones gives 8 per row, 64 after
    // the vertical pass and 1 here, so out[0] is the mean of the block.
    for (int ky = 0; ky < 8; ++ky) out[8 * kx + ky] = res[ky] * 0.015625f;
  }
}

void inverse_dct_8x8_baseline(const BlockView* view, float* out) {
  TROVEX_CHECK(view->len >= 7 * view->stride + 8, "range end index out of range for slice");
  // Load: out[ky * 8 + kx] = 64 C(kx, ky), C(kx, ky) at row kx, column ky.
  for (int kx = 0; kx < 8; ++kx) {
    const float* row = view->base + kx * view->stride;
    // The factor 64 cancels the 1/8 that each of the two idct1d_8 passes applies. A lone C(0, 0) =
    // 3 is loaded as 192, becomes 24 down column 0 and then 3 in every sample.
    for (int ky = 0; ky < 8; ++ky) out[8 * ky + kx] = row[ky] * 64.0f;
  }
  // Vertical pass per column.
  for (int x = 0; x < 8; ++x) {
    // From here on out serves as the work area, so each column is copied out, transformed and
    // written back before the horizontal pass reads it.
    float col[8], res[8];
    for (int ky = 0; ky < 8; ++ky) col[ky] = out[8 * ky + x];
    idct1d_8(col, res);
    for (int y = 0; y < 8; ++y) out[8 * y + x] = res[y];
  }
  // Horizontal pass per row.
  for (int y = 0; y < 8; ++y) {
    float res[8];
    idct1d_8(out + 8 * y, res);
    for (int x = 0; x < 8; ++x) out[8 * y + x] = res[x];
  }
}

void forward_dct4x4_baseline(const BlockView* v, float* out) { dct_small::forward_dct4x4(v, out); }
void forward_dct4x8_baseline(const BlockView* v, float* out) { dct_small::forward_dct4x8(v, out); }
void forward_dct8x4_baseline(const BlockView* v, float* out) { dct_small::forward_dct8x4(v, out); }
void forward_identity_baseline(const BlockView* v, float* out) { dct_small::forward_identity(v, out); }
void forward_dct2x2_baseline(const BlockView* v, float* out) { dct_small::forward_dct2x2(v, out); }
void inverse_identity_baseline(const BlockView* v, float* out) { dct_small::inverse_identity(v, out); }
void inverse_dct2x2_baseline(const BlockView* v, float* out) { dct_small::inverse_dct2x2(v, out); }

namespace {

// Four lanes of SSE.
struct SseLanes {
  using V = __m128;
  static constexpr size_t LANES = 4;
  // Loads and stores are the unaligned forms, so p needs no 16-byte alignment, but four floats
  // must be accessible there.
  static V load(const float* p) { return _mm_loadu_ps(p); }
  static void store(float* p, V v) { _mm_storeu_ps(p, v); }
  static V splat(float f) { return _mm_set1_ps(f); }
  static V add(V a, V b) { return _mm_add_ps(a, b); }
  static V sub(V a, V b) { return _mm_sub_ps(a, b); }
  static V mul(V a, V b) { return _mm_mul_ps(a, b); }
  // Works in place on four consecutive vectors: lane j of v[i] moves to lane i of v[j].
  static void transpose(V* v) { _MM_TRANSPOSE4_PS(v[0], v[1], v[2], v[3]); }
};

}  // namespace

namespace {

// Resampling scale r_N(k) of a side of N samples (K = N / 8 blocks).
double resampling_scale(size_t n, size_t k) {
  // The formula below would be 0 / 0 at k = 0; 1 is its limit there when n is a multiple of 8.
  if (k == 0) return 1.0;
  const double kk = static_cast<double>(n / 8);
  // For n = 16 and k = 1, kk is 2 and the result is 0.707107 / (8 * 0.098017) = 0.9018. A side
  // below 8 would make kk zero.
  return std::sin(k * M_PI / (2.0 * kk)) / (8.0 * std::sin(k * M_PI / (2.0 * n)));
}

}  // namespace

namespace dct_bodies {

template <size_t W, size_t H>
const LlfWeights<W, H>& llf_weights() {
  // The table is built on the first call for a shape and kept for the rest of the program, so the
  // returned reference stays valid. Initialisation of a local static is thread-safe.
  static const LlfWeights<W, H> t = [] {
    constexpr size_t BX = W / 8, BY = H / 8;
    LlfWeights<W, H> w{};
    for (size_t j = 0; j < BY; ++j) {
      for (size_t i = 0; i < BX; ++i) {
        for (size_t ky = 0; ky < BY; ++ky) {
          for (size_t kx = 0; kx < BX; ++kx) {
            // Value of horizontal basis kx at block i of BX, with sqrt 2 on all but the constant
            // term, as in the forward transform. For BX = 2 and kx = 1 it is 1 at block 0 and -1
            // at block 1.
            const double bx = kx == 0 ? 1.0 : std::sqrt(2.0) * std::cos((2 * i + 1) * kx * M_PI / (2.0 * BX));
            const double by = ky == 0 ? 1.0 : std::sqrt(2.0) * std::cos((2 * j + 1) * ky * M_PI / (2.0 * BY));
            // Each block owns BX * BY consecutive weights, with kx running fastest. For a 16 x 32
            // shape (BX = 2, BY = 4), block i = 1, j = 2 with kx = 1, ky = 3 lands at 5 * 8 + 7 =
            // 47.
            w.weight[(j * BX + i) * BX * BY + ky * BX + kx] =
                static_cast<float>(resampling_scale(W, kx) * resampling_scale(H, ky) * bx * by);
          }
        }
      }
    }
    return w;
  }();
  return t;
}

// The template body is visible only in this source file, so a shape that another one uses must be
// instantiated here. W comes first, then H.
template const LlfWeights<8, 32>& llf_weights<8, 32>();
template const LlfWeights<32, 32>& llf_weights<32, 32>();
template const LlfWeights<16, 32>& llf_weights<16, 32>();
template const LlfWeights<32, 16>& llf_weights<32, 16>();
template const LlfWeights<64, 64>& llf_weights<64, 64>();
template const LlfWeights<32, 64>& llf_weights<32, 64>();
template const LlfWeights<64, 32>& llf_weights<64, 32>();
template const LlfWeights<128, 128>& llf_weights<128, 128>();
template const LlfWeights<64, 128>& llf_weights<64, 128>();
template const LlfWeights<128, 64>& llf_weights<128, 64>();

// Row i = corner sample i, column j = basis vector j.
const float AFV_BASIS[256] = {
    // sample 0
    0.25f, 0.87690294f, 0.0f, 0.0f, 0.0f, -0.41053775f, 0.0f, 0.0f,
    0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
    // sample 1
    0.25f, 0.2206518f, 0.0f, 0.0f, -0.70710677f, 0.6235485f, 0.0f, 0.0f,
    0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
    // sample 2
    0.25f, -0.1014005f, 0.40670076f, -0.21255748f, 0.0f, -0.06435072f, -0.45175567f, -0.30468476f,
    0.30179295f, 0.4082483f, 0.1747867f, -0.21105601f, -0.14266084f, -0.1381354f, -0.17437603f, 0.11354987f,
    // sample 3
    0.25f, -0.1014005f, 0.44444817f, 0.3085497f, 0.0f, -0.06435072f, 0.15854503f, 0.51126164f,
    0.25792363f, 0.0f, 0.08126112f, 0.1856718f, -0.34164467f, 0.33022827f, 0.07027907f, -0.074175045f,
    // sample 4
    0.25f, 0.2206518f, 0.0f, 0.0f, 0.70710677f, 0.6235485f, 0.0f, 0.0f,
    0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f,
    // sample 5
    0.25f, -0.1014005f, 0.0f, 0.47067022f, 0.0f, -0.06435072f, -0.040385153f, 0.0f,
    0.1627234f, 0.0f, 0.0f, 0.0f, 0.73674977f, 0.08755115f, -0.29210266f, 0.19402893f,
    // sample 6
    0.25f, -0.1014005f, 0.195744f, -0.16212052f, 0.0f, -0.06435072f, 0.0074182265f, -0.29048014f,
    0.095200226f, 0.0f, -0.3675398f, 0.4921586f, 0.24627107f, -0.079467066f, 0.36238173f, -0.4351905f,
    // sample 7
    0.25f, -0.1014005f, 0.29291f, 0.0f, 0.0f, -0.06435072f, 0.39351034f, -0.06578702f,
    0.0f, -0.4082483f, -0.30788222f, -0.38525015f, -0.08574019f, -0.46133748f, 0.0f, 0.21918684f,
    // sample 8
    0.25f, -0.1014005f, -0.40670076f, -0.21255748f, 0.0f, -0.06435072f, -0.45175567f, 0.30468476f,
    0.30179295f, -0.4082483f, -0.1747867f, 0.21105601f, -0.14266084f, -0.1381354f, -0.17437603f, 0.11354987f,
    // sample 9
    0.25f, -0.1014005f, -0.195744f, -0.16212052f, 0.0f, -0.06435072f, 0.0074182265f, 0.29048014f,
    0.095200226f, 0.0f, 0.3675398f, -0.4921586f, 0.24627107f, -0.079467066f, 0.36238173f, -0.4351905f,
    // sample 10
    0.25f, -0.1014005f, 0.0f, -0.47067022f, 0.0f, -0.06435072f, 0.11074166f, 0.0f,
    -0.1627234f, 0.0f, 0.0f, 0.0f, 0.14883399f, 0.49724647f, 0.29210266f, 0.55504435f,
    // sample 11
    0.25f, -0.1014005f, 0.11379074f, -0.14642918f, 0.0f, -0.06435072f, 0.08298163f, -0.23889774f,
    -0.35312384f, -0.4082483f, 0.4826689f, 0.17419413f, -0.047686804f, 0.12538059f, -0.4326608f, -0.25468278f,
    // sample 12
    0.25f, -0.1014005f, -0.44444817f, 0.3085497f, 0.0f, -0.06435072f, 0.15854503f, -0.51126164f,
    0.25792363f, 0.0f, -0.08126112f, -0.1856718f, -0.34164467f, 0.33022827f, 0.07027907f, -0.074175045f,
    // sample 13
    0.25f, -0.1014005f, -0.29291f, 0.0f, 0.0f, -0.06435072f, 0.39351034f, 0.06578702f,
    0.0f, 0.4082483f, 0.30788222f, 0.38525015f, -0.08574019f, -0.46133748f, 0.0f, 0.21918684f,
    // sample 14
    0.25f, -0.1014005f, -0.11379074f, -0.14642918f, 0.0f, -0.06435072f, 0.08298163f, 0.23889774f,
    -0.35312384f, 0.4082483f, -0.4826689f, -0.17419413f, -0.047686804f, 0.12538059f, -0.4326608f, -0.25468278f,
    // sample 15
    0.25f, -0.1014005f, 0.0f, 0.42511496f, 0.0f, -0.06435072f, -0.45175567f, 0.0f,
    -0.6035859f, 0.0f, 0.0f, 0.0f, -0.14266084f, -0.1381354f, 0.34875205f, 0.11354987f,
};

}  // namespace dct_bodies

DctShapeKernels dct_shape_kernels_baseline() { return dct_bodies::shape_kernels<SseLanes>(); }

}  // namespace trovex
