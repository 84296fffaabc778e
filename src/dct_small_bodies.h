// Bodies of the 8x8-class transforms other than the 8x8 DCT, shared by the
// baseline and the AVX2 translation units: each unit compiles them for its
// own instruction set (internal linkage, always inlined), so both forms
// perform the same operations in the same order and give identical bits.
#pragma once

#include <cstddef>

#include "check.h"
#include "dct.h"

namespace trovex {
namespace dct_small {

// Turns an 8x8 block, read through a strided view, into 64 coefficients packed 8 per row, and
// turns the identity and 2x2 forms back into samples. The cosine forms run t4 and t8 along each
// axis of a half or quarter block, interleave the sub-blocks' coefficients, then combine the
// sub-block means so that out[0] is the mean of the whole block. Each transform calls check_view
// before its first read. Except in the 2x2 pair, which works on a local copy, out must not overlap
// the view, because samples are still read after the first writes.
#define TROVEX_ALWAYS_INLINE inline __attribute__((always_inline))

// M4[i] is 1 / (2 cos((2i + 1) pi / 8)) and M8[i] is 1 / (2 cos((2i + 1) pi / 16)), the weights
// that let a half-length transform produce the odd outputs.
constexpr float M4[2] = {0.541196108f, 1.30656302f};
constexpr float M8[4] = {0.509795606f, 0.601344883f, 0.899976194f, 2.56291556f};
constexpr float SQRT2 = 1.41421354f;

// Unscaled 4- and 8-point transforms (X[0] = sum, X[k] = sqrt 2 sum cos)
// of n values spaced `step` apart.
static TROVEX_ALWAYS_INLINE void t4(const float* x, size_t step, float* out) {
  const float x0 = x[0], x1 = x[step], x2 = x[2 * step], x3 = x[3 * step];
  const float a0 = x0 + x3, a1 = x1 + x2;
  // Sums of mirrored inputs give the even outputs, weighted differences the odd ones. Input 1, 0,
  // 0, 0 gives b0 = 0.5412 and b1 = 0, hence out[1] = 1.4142 * 0.5412 + 0.5412 = 1.3066 and out[3]
  // = 0.5412.
  const float b0 = (x0 - x3) * M4[0], b1 = (x1 - x2) * M4[1];
  float B0 = b0 + b1;
  const float B1 = b0 - b1;
  B0 = SQRT2 * B0 + B1;
  out[0] = a0 + a1;
  out[1] = B0;
  out[2] = a0 - a1;
  out[3] = B1;
}

static TROVEX_ALWAYS_INLINE void t8(const float* x, size_t step, float* out) {
  float a[4], b[4], A[4], B[4];
  for (int i = 0; i < 4; ++i) {
    a[i] = x[i * step] + x[(7 - i) * step];
    b[i] = (x[i * step] - x[(7 - i) * step]) * M8[i];
  }
  t4(a, 1, A);
  t4(b, 1, B);
  // These sums must run in ascending order: each adds the next entry before that entry is itself
  // changed.
  B[0] = SQRT2 * B[0] + B[1];
  B[1] = B[1] + B[2];
  B[2] = B[2] + B[3];
  for (int i = 0; i < 4; ++i) {
    out[2 * i] = A[i];
    out[2 * i + 1] = B[i];
  }
}

static TROVEX_ALWAYS_INLINE void check_view(const BlockView* v) {
  // The last row starts at 7 * stride and needs 8 samples, so a stride of 100 requires a length of
  // 708; padding after the last row is not required.
  TROVEX_CHECK(v->len >= 7 * v->stride + 8, "range end index out of range for slice");
}

static TROVEX_ALWAYS_INLINE float at(const BlockView* v, size_t x, size_t y) { return v->base[y * v->stride + x]; }

// Halves of 4 x 8 (left, right): C_h(kx, ky) at (2 kx + h, ky).
static TROVEX_ALWAYS_INLINE void forward_dct8x4(const BlockView* v, float* out) {
  check_view(v);
  float dc[2];
  for (int h = 0; h < 2; ++h) {
    float cols[4][8];  // per x: the 8-point transform along the column
    for (int x = 0; x < 4; ++x) {
      float col[8];
      for (int y = 0; y < 8; ++y) col[y] = at(v, 4 * h + x, y);
      t8(col, 1, cols[x]);
    }
    for (int ky = 0; ky < 8; ++ky) {
      float row[4], res[4];
      for (int x = 0; x < 4; ++x) row[x] = cols[x][ky];
      t4(row, 1, res);
      // The factor 1/32 cancels the gain of 4 * 8, so each half's first coefficient is its mean.
      // Horizontal frequency selects the output row here, the transpose of forward_dct4x8, so the
      // 8-point axis lies along a row in both.
      for (int kx = 0; kx < 4; ++kx) out[8 * (2 * kx + h) + ky] = res[kx] * 0.03125f;
    }
    dc[h] = out[8 * h];
  }
  // Half means of 10 and 6 become 8 in out[0] and 2 in out[8]. No other coefficient is touched.
  out[0] = (dc[0] + dc[1]) * 0.5f;
  out[8] = (dc[0] - dc[1]) * 0.5f;
}

// Halves of 8 x 4 (top, bottom): C_h(kx, ky) at (2 ky + h, kx).
static TROVEX_ALWAYS_INLINE void forward_dct4x8(const BlockView* v, float* out) {
  check_view(v);
  float dc[2];
  for (int h = 0; h < 2; ++h) {
    float cols[8][4];
    for (int x = 0; x < 8; ++x) {
      float col[4];
      for (int y = 0; y < 4; ++y) col[y] = at(v, x, 4 * h + y);
      t4(col, 1, cols[x]);
    }
    for (int ky = 0; ky < 4; ++ky) {
      float row[8], res[8];
      for (int x = 0; x < 8; ++x) row[x] = cols[x][ky];
      t8(row, 1, res);
      // Vertical frequency picks the row, with the top half in even rows and the bottom half in
      // odd ones.
      for (int kx = 0; kx < 8; ++kx) out[8 * (2 * ky + h) + kx] = res[kx] * 0.03125f;
    }
    dc[h] = out[8 * h];
  }
  out[0] = (dc[0] + dc[1]) * 0.5f;
  out[8] = (dc[0] - dc[1]) * 0.5f;
}

static TROVEX_ALWAYS_INLINE void dc_mix(float* out) {
  // All four means are read first because the results replace them in place. The top-bottom
  // difference goes to out[1] and the left-right one to out[8]: left means of 4 and right means of
  // 0 give 2, 0, 2, 0 in out[0], out[1], out[8], out[9].
  const float d00 = out[0], d10 = out[1], d01 = out[8], d11 = out[9];
  out[0] = (d00 + d10 + d01 + d11) * 0.25f;
  out[1] = (d00 + d10 - d01 - d11) * 0.25f;
  out[8] = (d00 - d10 + d01 - d11) * 0.25f;
  out[9] = (d00 - d10 - d01 + d11) * 0.25f;
}

// Four 4 x 4 sub-blocks (i, j): C_ij(kx, ky) at (2 kx + j, 2 ky + i).
static TROVEX_ALWAYS_INLINE void forward_dct4x4(const BlockView* v, float* out) {
  check_view(v);
  for (int j = 0; j < 2; ++j) {
    for (int i = 0; i < 2; ++i) {
      float rows[4][4];
      for (int y = 0; y < 4; ++y) {
        float r[4];
        for (int x = 0; x < 4; ++x) r[x] = at(v, 4 * i + x, 4 * j + y);
        t4(r, 1, rows[y]);
      }
      for (int kx = 0; kx < 4; ++kx) {
        float col[4], res[4];
        for (int y = 0; y < 4; ++y) col[y] = rows[y][kx];
        t4(col, 1, res);
        // The factor 1/16 makes each sub-block's first coefficient its mean, stored at out[8 * j +
        // i], where dc_mix expects it.
        for (int ky = 0; ky < 4; ++ky) out[8 * (2 * kx + j) + 2 * ky + i] = res[ky] * 0.0625f;
      }
    }
  }
  dc_mix(out);
}

// Differences to the reference sample q(1, 1) of each 4 x 4 sub-block.
static TROVEX_ALWAYS_INLINE void forward_identity(const BlockView* v, float* out) {
  check_view(v);
  for (int j = 0; j < 2; ++j) {
    for (int i = 0; i < 2; ++i) {
      const float ref = at(v, 4 * i + 1, 4 * j + 1);
      float sum = 0.0f;
      for (int b = 0; b < 4; ++b) {
        for (int a = 0; a < 4; ++a) {
          const float q = at(v, 4 * i + a, 4 * j + b);
          sum += q;
          if ((a == 0 && b == 0) || (a == 1 && b == 1)) continue;
          out[8 * (2 * b + j) + 2 * a + i] = q - ref;
        }
      }
      // The (0, 0) slot is needed for the mean and the (1, 1) difference would be zero, so the
      // difference of sample (0, 0) moves into the (1, 1) slot.
      out[8 * (2 + j) + 2 + i] = at(v, 4 * i, 4 * j) - ref;
      out[8 * j + i] = sum * 0.0625f;
    }
  }
  dc_mix(out);
}

// Three levels of 2 x 2 sums and differences.
static TROVEX_ALWAYS_INLINE void forward_dct2x2(const BlockView* v, float* out) {
  check_view(v);
  float a[64];
  for (int y = 0; y < 8; ++y) {
    for (int x = 0; x < 8; ++x) a[8 * y + x] = at(v, x, y);
  }
  for (int n = 4; n >= 1; n /= 2) {
    float level[64];
    // The copy is needed because a group's results land on inputs of groups not yet read. Each
    // pass works on the top-left 2n x 2n corner, leaving means in its n x n corner for the next
    // pass and differences in the other three quarters.
    for (int i = 0; i < 64; ++i) level[i] = a[i];
    for (int gy = 0; gy < n; ++gy) {
      for (int gx = 0; gx < n; ++gx) {
        const float p = level[8 * (2 * gy) + 2 * gx], q = level[8 * (2 * gy) + 2 * gx + 1];
        const float r = level[8 * (2 * gy + 1) + 2 * gx], s = level[8 * (2 * gy + 1) + 2 * gx + 1];
        a[8 * gy + gx] = (p + q + r + s) * 0.25f;
        a[8 * gy + n + gx] = (p + q - r - s) * 0.25f;
        a[8 * (n + gy) + gx] = (p - q + r - s) * 0.25f;
        a[8 * (n + gy) + n + gx] = (p - q - r + s) * 0.25f;
      }
    }
  }
  for (int i = 0; i < 64; ++i) out[i] = a[i];
}

// Inverse of forward_identity.
static TROVEX_ALWAYS_INLINE void inverse_identity(const BlockView* v, float* out) {
  check_view(v);
  auto coef = [&](int r, int c) { return v->base[r * v->stride + c]; };
  const float k0 = coef(0, 0), k1 = coef(0, 1), k8 = coef(1, 0), k9 = coef(1, 1);
  // Undoes dc_mix without scaling, since the forward step already divided by 4.
  const float d[2][2] = {{k0 + k1 + k8 + k9, k0 - k1 + k8 - k9},   // [i][j]: D_00, D_01
                         {k0 + k1 - k8 - k9, k0 - k1 - k8 + k9}};  // D_10, D_11
  for (int j = 0; j < 2; ++j) {
    for (int i = 0; i < 2; ++i) {
      float sum = 0.0f;
      for (int b = 0; b < 4; ++b) {
        for (int a = 0; a < 4; ++a) {
          // Only the mean's slot is skipped; the (1, 1) slot counts because it holds the
          // difference of sample (0, 0), making 15 differences.
          if (a == 0 && b == 0) continue;
          sum += coef(2 * b + j, 2 * a + i);
        }
      }
      // The mean equals ref plus the sum of differences over 16. With one sample of 17 at (0, 0)
      // and fifteen of 1, the mean is 2 and the sum 16, so ref = 2 - 1 = 1.
      const float ref = d[i][j] + sum * -0.0625f;
      for (int b = 0; b < 4; ++b) {
        for (int a = 0; a < 4; ++a) {
          float q;
          if (a == 1 && b == 1) {
            q = ref;
          } else if (a == 0 && b == 0) {
            q = coef(2 + j, 2 + i) + ref;
          } else {
            q = coef(2 * b + j, 2 * a + i) + ref;
          }
          out[8 * (4 * j + b) + 4 * i + a] = q;
        }
      }
    }
  }
}

// Inverse of forward_dct2x2.
static TROVEX_ALWAYS_INLINE void inverse_dct2x2(const BlockView* v, float* out) {
  check_view(v);
  float a[64];
  for (int r = 0; r < 8; ++r) {
    for (int c = 0; c < 8; ++c) a[8 * r + c] = v->base[r * v->stride + c];
  }
  // Levels run in the opposite order to the forward transform, since each pass rebuilds the means
  // the next one expands.
  for (int n = 1; n <= 4; n *= 2) {
    float level[64];
    for (int i = 0; i < 64; ++i) level[i] = a[i];
    for (int gy = 0; gy < n; ++gy) {
      for (int gx = 0; gx < n; ++gx) {
        const float s = level[8 * gy + gx], t = level[8 * gy + n + gx];
        const float u = level[8 * (n + gy) + gx], w = level[8 * (n + gy) + n + gx];
        // No factor is needed here: s, t, u, w of 2, 0, 2, 0 restore the samples 4, 0, 4, 0 that
        // the forward pass averaged.
        a[8 * (2 * gy) + 2 * gx] = s + t + u + w;
        a[8 * (2 * gy) + 2 * gx + 1] = s + t - u - w;
        a[8 * (2 * gy + 1) + 2 * gx] = s - t + u - w;
        a[8 * (2 * gy + 1) + 2 * gx + 1] = s - t - u + w;
      }
    }
  }
  for (int i = 0; i < 64; ++i) out[i] = a[i];
}

}  // namespace dct_small
}  // namespace trovex
