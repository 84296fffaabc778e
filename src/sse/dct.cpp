// Baseline bodies of the 8x8 transforms.
//
// The forward 1-D network is the unscaled DCT (X[0] = sum x, X[k] = sqrt 2
// sum x cos) by the even/odd recursion; the inverse network undoes it step
// by step and includes the 1/n. The two-dimensional kernels scale once.
#include "dct.h"

#include "check.h"
#include "dct_small_bodies.h"

namespace trovex {

namespace dct_detail {

// 1 / (2 cos((2i+1) pi / 2N)).
constexpr float M4[2] = {0.541196108f, 1.30656302f};
constexpr float M8[4] = {0.509795606f, 0.601344883f, 0.899976194f, 2.56291556f};
// 2 cos((2i+1) pi / 2N).
constexpr float IM4[2] = {1.847759f, 0.76536685f};
constexpr float IM8[4] = {1.9615705f, 1.6629392f, 1.1111405f, 0.39018062f};
constexpr float SQRT2 = 1.41421354f;
constexpr float HALF_SQRT2 = 0.70710677f;

void dct1d_4(const float* x, float* out) {
  const float a0 = x[0] + x[3], a1 = x[1] + x[2];
  const float b0 = (x[0] - x[3]) * M4[0], b1 = (x[1] - x[2]) * M4[1];
  const float A0 = a0 + a1, A1 = a0 - a1;
  float B0 = b0 + b1;
  const float B1 = b0 - b1;
  B0 = SQRT2 * B0 + B1;
  out[0] = A0;
  out[1] = B0;
  out[2] = A1;
  out[3] = B1;
}

void dct1d_8(const float* x, float* out) {
  float a[4], b[4], A[4], B[4];
  for (int i = 0; i < 4; ++i) {
    a[i] = x[i] + x[7 - i];
    b[i] = (x[i] - x[7 - i]) * M8[i];
  }
  dct1d_4(a, A);
  dct1d_4(b, B);
  B[0] = SQRT2 * B[0] + B[1];
  B[1] = B[1] + B[2];
  B[2] = B[2] + B[3];
  for (int i = 0; i < 4; ++i) {
    out[2 * i] = A[i];
    out[2 * i + 1] = B[i];
  }
}

void idct1d_4(const float* X, float* x) {
  float e0 = X[0], e1 = X[2], o0 = X[1], o1 = X[3];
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
  for (int i = 2; i >= 0; --i) o[i] = o[i] - o[i + 1];
  o[0] = o[0] * HALF_SQRT2;
  idct1d_4(e, E);
  idct1d_4(o, O);
  for (int i = 0; i < 4; ++i) O[i] = O[i] * IM8[i];
  for (int i = 0; i < 4; ++i) {
    x[i] = (E[i] + O[i]) * 0.5f;
    x[7 - i] = (E[i] - O[i]) * 0.5f;
  }
}

}  // namespace dct_detail

using namespace dct_detail;

void forward_dct_8x8_baseline(const BlockView* view, float* out) {
  TROVEX_CHECK(view->len >= 7 * view->stride + 8, "range end index out of range for slice");
  float rows[64];
  // Horizontal pass: rows[y * 8 + kx].
  for (int y = 0; y < 8; ++y) dct1d_8(view->base + y * view->stride, rows + 8 * y);
  // Vertical pass per horizontal frequency; stored at kx * 8 + ky.
  for (int kx = 0; kx < 8; ++kx) {
    float col[8], res[8];
    for (int y = 0; y < 8; ++y) col[y] = rows[8 * y + kx];
    dct1d_8(col, res);
    for (int ky = 0; ky < 8; ++ky) out[8 * kx + ky] = res[ky] * 0.015625f;
  }
}

void inverse_dct_8x8_baseline(const BlockView* view, float* out) {
  TROVEX_CHECK(view->len >= 7 * view->stride + 8, "range end index out of range for slice");
  // Load: out[ky * 8 + kx] = 64 C(kx, ky), C(kx, ky) at row kx, column ky.
  for (int kx = 0; kx < 8; ++kx) {
    const float* row = view->base + kx * view->stride;
    for (int ky = 0; ky < 8; ++ky) out[8 * ky + kx] = row[ky] * 64.0f;
  }
  // Vertical pass per column.
  for (int x = 0; x < 8; ++x) {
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

}  // namespace trovex
