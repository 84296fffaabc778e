// Bodies of the DCT shapes larger than 8x8, of the AFV shapes and of the
// lowest-frequency-to-DC conversions, shared by the baseline and the AVX2
// translation units. Each unit instantiates them with its own lane type (four
// lanes of SSE in src/sse/, eight lanes of AVX2 in src/avx/, declared there in
// an anonymous namespace), so both forms perform the same operations per lane
// in the same order and give identical bits: quantised levels never depend
// on the processor.
//
// A lane type L provides: type V, LANES, load/store (unaligned), splat, add,
// sub, mul, and transpose (of LANES vectors as a LANES x LANES tile).
#pragma once

#include <array>
#include <cstddef>
#include <memory>

#include "check.h"
#include "dct.h"

namespace trovex::dct_bodies {

// cos x for 0 <= x <= pi / 2, at compile time (Taylor series in double).
constexpr double const_cos(double x) {
  double term = 1.0, sum = 1.0;
  for (int k = 1; k < 30; ++k) {
    term *= -x * x / ((2.0 * k - 1) * (2.0 * k));
    sum += term;
  }
  return sum;
}

constexpr double PI = 3.14159265358979323846;

// Forward multipliers 1 / (2 cos((2i+1) pi / 2N)) and inverse ones
// 2 cos((2i+1) pi / 2N), i < N / 2, rounded to f32.
template <size_t N>
constexpr std::array<float, N / 2> forward_multipliers() {
  std::array<float, N / 2> m{};
  for (size_t i = 0; i < N / 2; ++i) m[i] = static_cast<float>(1.0 / (2.0 * const_cos((2.0 * i + 1) * PI / (2.0 * N))));
  return m;
}
template <size_t N>
constexpr std::array<float, N / 2> inverse_multipliers() {
  std::array<float, N / 2> m{};
  for (size_t i = 0; i < N / 2; ++i) m[i] = static_cast<float>(2.0 * const_cos((2.0 * i + 1) * PI / (2.0 * N)));
  return m;
}
template <size_t N>
inline constexpr std::array<float, N / 2> FORWARD_MULTIPLIERS = forward_multipliers<N>();
template <size_t N>
inline constexpr std::array<float, N / 2> INVERSE_MULTIPLIERS = inverse_multipliers<N>();

inline constexpr float SQRT2 = 1.41421354f;
inline constexpr float HALF_SQRT2 = 0.70710677f;

// Unscaled 1-D DCT of length N in place: X[0] = sum x, X[k] = sqrt 2 sum x
// cos((2n+1) k pi / 2N), by the even/odd recursion.
template <class L, size_t N>
__attribute__((always_inline)) inline void dct1d(typename L::V* x) {
  using V = typename L::V;
  if constexpr (N == 2) {
    const V a = L::add(x[0], x[1]), b = L::sub(x[0], x[1]);
    x[0] = a;
    x[1] = b;
  } else if constexpr (N > 2) {
    constexpr size_t H = N / 2;
    V u[H], v[H];
    for (size_t i = 0; i < H; ++i) {
      u[i] = L::add(x[i], x[N - 1 - i]);
      v[i] = L::mul(L::sub(x[i], x[N - 1 - i]), L::splat(FORWARD_MULTIPLIERS<N>[i]));
    }
    dct1d<L, H>(u);
    dct1d<L, H>(v);
    v[0] = L::add(L::mul(v[0], L::splat(SQRT2)), v[1]);
    for (size_t i = 1; i + 1 < H; ++i) v[i] = L::add(v[i], v[i + 1]);
    for (size_t i = 0; i < H; ++i) {
      x[2 * i] = u[i];
      x[2 * i + 1] = v[i];
    }
  }
}

// Normalised 1-D inverse of length N in place: undoes dct1d step by step,
// the 1/N included.
template <class L, size_t N>
__attribute__((always_inline)) inline void idct1d(typename L::V* x) {
  using V = typename L::V;
  const V half = L::splat(0.5f);
  if constexpr (N == 2) {
    const V a = L::mul(L::add(x[0], x[1]), half), b = L::mul(L::sub(x[0], x[1]), half);
    x[0] = a;
    x[1] = b;
  } else if constexpr (N > 2) {
    constexpr size_t H = N / 2;
    V e[H], o[H];
    for (size_t i = 0; i < H; ++i) {
      e[i] = x[2 * i];
      o[i] = x[2 * i + 1];
    }
    for (size_t i = H - 1; i-- > 0;) o[i] = L::sub(o[i], o[i + 1]);
    o[0] = L::mul(o[0], L::splat(HALF_SQRT2));
    idct1d<L, H>(e);
    idct1d<L, H>(o);
    for (size_t i = 0; i < H; ++i) {
      const V odd = L::mul(o[i], L::splat(INVERSE_MULTIPLIERS<N>[i]));
      x[i] = L::mul(L::add(e[i], odd), half);
      x[N - 1 - i] = L::mul(L::sub(e[i], odd), half);
    }
  }
}

// Working memory of one call: on the stack up to 4096 floats, else on the
// heap (the 128-sample shapes).
template <size_t N>
struct Scratch {
  static constexpr bool ON_STACK = N <= 4096;
  alignas(32) float stack[ON_STACK ? N : 1];
  std::unique_ptr<float[]> heap;
  Scratch() {
    if constexpr (!ON_STACK) heap.reset(new float[N]);
  }
  float* data() {
    if constexpr (ON_STACK) {
      return stack;
    } else {
      return heap.get();
    }
  }
};

// dst[c * dst_stride + r] = src[r * src_stride + c] for r < rows and
// c < cols (both multiples of the lane count), a tile of vectors at a time.
template <class L>
inline void transpose_tiles(const float* src, size_t src_stride, float* dst, size_t dst_stride, size_t rows,
                            size_t cols) {
  constexpr size_t LN = L::LANES;
  for (size_t r0 = 0; r0 < rows; r0 += LN) {
    for (size_t c0 = 0; c0 < cols; c0 += LN) {
      typename L::V t[LN];
      for (size_t i = 0; i < LN; ++i) t[i] = L::load(src + (r0 + i) * src_stride + c0);
      L::transpose(t);
      for (size_t j = 0; j < LN; ++j) L::store(dst + (c0 + j) * dst_stride + r0, t[j]);
    }
  }
}

static inline void check_rows(const BlockView* view, size_t rows, size_t row_len) {
  TROVEX_CHECK(view->len >= view->stride * (rows - 1) + row_len, "range end index out of range for slice");
}

// The forward DCT of a W x H block in the coefficient convention of dct.h.
template <class L, size_t W, size_t H>
void forward_dct(const BlockView* view, float* out) {
  using V = typename L::V;
  constexpr size_t LN = L::LANES;
  static_assert(W % LN == 0 && H % LN == 0, "shape narrower than a vector");
  check_rows(view, H, W);
  const float* base = view->base;
  const size_t stride = view->stride;
  Scratch<W * H> rows_mem, cols_mem;
  float* rows = rows_mem.data();  // rows[ky * W + x]
  float* cols = cols_mem.data();  // cols[x * H + ky]
  // Vertical pass, LN adjacent columns per vector.
  for (size_t x0 = 0; x0 < W; x0 += LN) {
    V col[H];
    for (size_t y = 0; y < H; ++y) col[y] = L::load(base + y * stride + x0);
    dct1d<L, H>(col);
    for (size_t ky = 0; ky < H; ++ky) L::store(rows + ky * W + x0, col[ky]);
  }
  transpose_tiles<L>(rows, W, cols, H, H, W);
  // Horizontal pass, LN vertical frequencies per vector; the scale is a power
  // of two, exact in any order.
  const V scale = L::splat(1.0f / static_cast<float>(W * H));
  float* dest = W <= H ? out : cols;
  for (size_t ky0 = 0; ky0 < H; ky0 += LN) {
    V row[W];
    for (size_t x = 0; x < W; ++x) row[x] = L::load(cols + x * H + ky0);
    dct1d<L, W>(row);
    for (size_t kx = 0; kx < W; ++kx) L::store(dest + kx * H + ky0, L::mul(row[kx], scale));
  }
  if constexpr (W > H) {
    // Wide shapes store H rows of W.
    transpose_tiles<L>(cols, H, out, W, W, H);
  }
}

// The inverse of forward_dct: the coefficients as min(W, H) rows of
// max(W, H) (rows `stride` apart) to W x H samples, row by row.
template <class L, size_t W, size_t H>
void inverse_dct(const BlockView* view, float* out) {
  using V = typename L::V;
  constexpr size_t LN = L::LANES;
  constexpr size_t R = W < H ? W : H, RL = W < H ? H : W;
  check_rows(view, R, RL);
  const float* base = view->base;
  const size_t stride = view->stride;
  Scratch<W * H> cols_mem;
  float* cols = cols_mem.data();  // cols[kx * H + ky], then cols[x * H + ky]
  if constexpr (W > H) {
    transpose_tiles<L>(base, stride, cols, H, H, W);
  } else {
    for (size_t kx = 0; kx < W; ++kx) {
      for (size_t ky = 0; ky < H; ++ky) cols[kx * H + ky] = base[kx * stride + ky];
    }
  }
  const V n = L::splat(static_cast<float>(W * H));
  for (size_t i = 0; i < W * H; i += LN) L::store(cols + i, L::mul(L::load(cols + i), n));
  // Horizontal pass, LN vertical frequencies per vector.
  for (size_t ky0 = 0; ky0 < H; ky0 += LN) {
    V row[W];
    for (size_t kx = 0; kx < W; ++kx) row[kx] = L::load(cols + kx * H + ky0);
    idct1d<L, W>(row);
    for (size_t x = 0; x < W; ++x) L::store(cols + x * H + ky0, row[x]);
  }
  // The output area is the working area of the vertical pass.
  transpose_tiles<L>(cols, H, out, W, W, H);
  for (size_t x0 = 0; x0 < W; x0 += LN) {
    V col[H];
    for (size_t ky = 0; ky < H; ++ky) col[ky] = L::load(out + ky * W + x0);
    idct1d<L, H>(col);
    for (size_t y = 0; y < H; ++y) L::store(out + y * W + x0, col[y]);
  }
}

// ---------------------------------------------------------------------------
// AFV

// AFV_BASIS(i, j): basis vector j at corner sample i (sample-major), the
// orthonormal basis of the format. Sample i = 4 v' + u', counted from the
// block's outer corner.
extern const float AFV_BASIS[256];

// Unscaled 4- and 8-point transforms of values `step` apart.
static inline void t4(const float* x, size_t step, float* out) {
  constexpr auto M4 = FORWARD_MULTIPLIERS<4>;
  const float x0 = x[0], x1 = x[step], x2 = x[2 * step], x3 = x[3 * step];
  const float a0 = x0 + x3, a1 = x1 + x2;
  const float b0 = (x0 - x3) * M4[0], b1 = (x1 - x2) * M4[1];
  const float B1 = b0 - b1;
  out[0] = a0 + a1;
  out[1] = (b0 + b1) * SQRT2 + B1;
  out[2] = a0 - a1;
  out[3] = B1;
}

static inline void t8(const float* x, size_t step, float* out) {
  constexpr auto M8 = FORWARD_MULTIPLIERS<8>;
  float a[4], b[4], A[4], B[4];
  for (int i = 0; i < 4; ++i) {
    a[i] = x[i * step] + x[(7 - i) * step];
    b[i] = (x[i * step] - x[(7 - i) * step]) * M8[i];
  }
  t4(a, 1, A);
  t4(b, 1, B);
  B[0] = B[0] * SQRT2 + B[1];
  B[1] = B[1] + B[2];
  B[2] = B[2] + B[3];
  for (int i = 0; i < 4; ++i) {
    out[2 * i] = A[i];
    out[2 * i + 1] = B[i];
  }
}

// The forward AFV transform of variant k (0-3): the basis at the corner
// (4 fx, 4 fy), a 4x4 DCT of the quarter beside it and a 4x8 DCT of the other
// four rows, interleaved, with the three means recombined so that out[0] is
// the block mean.
template <class L, int K>
void forward_afv(const BlockView* view, float* out) {
  constexpr int fx = K % 2, fy = K / 2;
  check_rows(view, 8, 8);
  auto p = [&](int x, int y) { return view->base[static_cast<size_t>(y) * view->stride + x]; };
  float a[16];
  for (int v = 0; v < 4; ++v) {
    for (int u = 0; u < 4; ++u) {
      const int uu = fx ? 3 - u : u, vv = fy ? 3 - v : v;
      a[4 * vv + uu] = p(4 * fx + u, 4 * fy + v);
    }
  }
  // A[j] = sum over i of basis(i, j) a[i], i in order from 0: the lanes
  // run over j, so each output keeps its sum's order.
  using V = typename L::V;
  constexpr size_t NV = 16 / L::LANES;
  static_assert(NV * L::LANES == 16, "the lanes divide a row of the basis");
  V acc[NV];
  for (size_t v = 0; v < NV; ++v) acc[v] = L::splat(0.0f);
  for (int i = 0; i < 16; ++i) {
    const V ai = L::splat(a[i]);
    for (size_t v = 0; v < NV; ++v) {
      acc[v] = L::add(acc[v], L::mul(L::load(AFV_BASIS + 16 * i + L::LANES * v), ai));
    }
  }
  float A[16];
  for (size_t v = 0; v < NV; ++v) L::store(A + L::LANES * v, acc[v]);
  // 4x4 DCT of the quarter beside the corner: rows, then columns.
  float q[16], D[16];  // D[4 ky + kx]
  for (int y = 0; y < 4; ++y) {
    float row[4];
    for (int x = 0; x < 4; ++x) row[x] = p(4 * (1 - fx) + x, 4 * fy + y);
    t4(row, 1, q + 4 * y);
  }
  for (int kx = 0; kx < 4; ++kx) {
    float res[4];
    t4(q + kx, 4, res);
    for (int ky = 0; ky < 4; ++ky) D[4 * ky + kx] = res[ky] * 0.0625f;
  }
  // 4x8 DCT of the other four rows.
  float r[32], E[32];  // E[8 ky + kx]
  for (int y = 0; y < 4; ++y) {
    float row[8];
    for (int x = 0; x < 8; ++x) row[x] = p(x, 4 * (1 - fy) + y);
    t8(row, 1, r + 8 * y);
  }
  for (int kx = 0; kx < 8; ++kx) {
    float res[4];
    t4(r + kx, 8, res);
    for (int ky = 0; ky < 4; ++ky) E[8 * ky + kx] = res[ky] * 0.03125f;
  }
  auto o = [&](int row, int col) -> float& { return out[8 * row + col]; };
  for (int m = 0; m < 4; ++m) {
    for (int n = 0; n < 4; ++n) o(2 * m, 2 * n) = A[4 * m + n];
  }
  for (int kx = 0; kx < 4; ++kx) {
    for (int ky = 0; ky < 4; ++ky) o(2 * kx, 2 * ky + 1) = D[4 * ky + kx];
  }
  for (int ky = 0; ky < 4; ++ky) {
    for (int kx = 0; kx < 8; ++kx) o(2 * ky + 1, kx) = E[8 * ky + kx];
  }
  const float ma = 0.25f * o(0, 0), md = o(0, 1), me = o(1, 0);
  o(0, 0) = (ma + md + 2.0f * me) * 0.25f;
  o(0, 1) = (ma - md) * 0.5f;
  o(1, 0) = (ma + md - 2.0f * me) * 0.25f;
}

// ---------------------------------------------------------------------------
// Lowest frequencies to DC

// Per shape, the products r_W(kx) r_H(ky) b(kx, i) b(ky, j) of the
// resampling scale and the inverse-DCT basis, one per (block, frequency).
template <size_t W, size_t H>
struct LlfWeights {
  static constexpr size_t BX = W / 8, BY = H / 8;
  std::array<float, BX * BY * BX * BY> weight;  // [(j BX + i) BX BY + ky BX + kx]
};
template <size_t W, size_t H>
const LlfWeights<W, H>& llf_weights();  // built once, in dct.cpp

// DC(i, j) = sum over the lowest frequencies of weight x C(kx, ky).
template <class L, size_t W, size_t H>
void llf_to_dc(const float* c, float* out) {
  const LlfWeights<W, H>& t = llf_weights<W, H>();
  constexpr size_t BX = W / 8, BY = H / 8;
  for (size_t b = 0; b < BX * BY; ++b) {
    float sum = 0.0f;
    const float* w = t.weight.data() + b * BX * BY;
    for (size_t ky = 0; ky < BY; ++ky) {
      for (size_t kx = 0; kx < BX; ++kx) sum += w[ky * BX + kx] * (W > H ? c[ky * W + kx] : c[kx * H + ky]);
    }
    out[b] = sum;
  }
}

}  // namespace trovex::dct_bodies
