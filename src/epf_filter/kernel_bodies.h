// The bodies of the restoration-filter row kernels, written once. The
// baseline file includes them as they are; the AVX2 file includes them after
// switching the compilation target to AVX2, so the compiler runs the same
// operations on eight lanes. Each includer wraps this file in a namespace of
// its own (the bodies must not be shared between the two forms). Plain
// operations only: no library templates, whose instances the two forms would
// share.
//
// Included by src/sse/epf_filter_kernels.cpp and src/avx/epf_filter_kernels.cpp.

inline float abs_f(float v) { return __builtin_fabsf(v); }

inline void difference_row(const float* const a[3], const float* const b[3], const float s[3], float* out, size_t n) {
  const float *a0 = a[0], *a1 = a[1], *a2 = a[2], *b0 = b[0], *b1 = b[1], *b2 = b[2];
  const float s0 = s[0], s1 = s[1], s2 = s[2];
  for (size_t i = 0; i < n; ++i) {
    out[i] = ((0.0f + abs_f(a0[i] - b0[i]) * s0) + abs_f(a1[i] - b1[i]) * s1) + abs_f(a2[i] - b2[i]) * s2;
  }
}

inline void patch_row(const float* r0, const float* r1, const float* r2, const float* r3, const float* r4, float* out,
                      size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = ((r1[i] + r2[i]) + r0[i]) + (r3[i] + r4[i]);
}

// Eight lanes of float, and the lane masks their comparisons give. The
// baseline form runs each operation as two four-lane halves; the values of
// every lane are those of the plain scalar operations.
typedef float Lanes8 __attribute__((vector_size(32)));
typedef int Mask8 __attribute__((vector_size(32)));

// One block of eight columns at x0 with the block's factors kv and gate g:
// per column the operations of the short form in weighted_row, in its order.
// With the block on (Gated false) g is 1 and the weights are not multiplied
// by it (w x 1 is w). With o0 null only the second plane is formed.
template <bool Gated>
inline void weighted_block8(const EpfWeightedRow& row, size_t x0, const Lanes8& kv, float g, float* o0, float* o1,
                            float* o2) {
  const bool all = o0 != nullptr;
  Lanes8 gv = {}, one = {}, zero = {}, acc0 = {}, acc1 = {}, acc2 = {}, wsum = {};
  for (int j = 0; j < 8; ++j) {
    gv[j] = g;
    one[j] = 1.0f;
  }
  __builtin_memcpy(&acc1, row.centre[1] + x0, sizeof(acc1));
  if (all) {
    __builtin_memcpy(&acc0, row.centre[0] + x0, sizeof(acc0));
    __builtin_memcpy(&acc2, row.centre[2] + x0, sizeof(acc2));
  }
  wsum = one;
  for (size_t q = 0; q < row.neighbour_count; ++q) {
    const EpfNeighbour& nb = row.neighbours[q];
    Lanes8 d, u;
    __builtin_memcpy(&d, nb.distance + x0, sizeof(d));
    const Lanes8 t = d * kv + one;
    const Mask8 positive = t > zero;  // false for NaN
    Lanes8 w = __builtin_bit_cast(Lanes8, __builtin_bit_cast(Mask8, t) & positive);
    if (Gated) w = w * gv;
    __builtin_memcpy(&u, nb.samples[1] + x0, sizeof(u));
    if (all) {
      Lanes8 u0, u2;
      __builtin_memcpy(&u0, nb.samples[0] + x0, sizeof(u0));
      __builtin_memcpy(&u2, nb.samples[2] + x0, sizeof(u2));
      acc0 += u0 * w;
      acc1 += u * w;
      acc2 += u2 * w;
    } else {
      acc1 += u * w;
    }
    wsum += w;
  }
  const Lanes8 r1 = acc1 / wsum;
  __builtin_memcpy(o1 + x0, &r1, sizeof(r1));
  if (all) {
    const Lanes8 r0 = acc0 / wsum, r2 = acc2 / wsum;
    __builtin_memcpy(o0 + x0, &r0, sizeof(r0));
    __builtin_memcpy(o2 + x0, &r2, sizeof(r2));
  }
}

inline void weighted_row(const EpfWeightedRow& row, float* o0, float* o1, float* o2, size_t n) {
  const float* c0 = row.centre[0];
  const float* c1 = row.centre[1];
  const float* c2 = row.centre[2];
  const bool second_only = o0 == nullptr;
  // The factor of each column of a block; a block's k is sigma times it.
  Lanes8 factor = {};
  for (int j = 0; j < 8; ++j) {
    const bool border = row.all_border || j == 0 || j == 7;
    factor[j] = border ? row.border_factor : row.inner_factor;
  }
  for (size_t x0 = 0; x0 < n; x0 += 8) {
    const size_t end = x0 + 8 < n ? x0 + 8 : n;
    const float sig = row.inverse_sigma[x0 / 8];
    const bool on = sig >= EPF_MIN_INVERSE_SIGMA;  // false for NaN
    const size_t len = end - x0;
    if (len == 8) {
      if (on) {
        Lanes8 sv = {};
        for (int j = 0; j < 8; ++j) sv[j] = sig;
        const Lanes8 kv = sv * factor;
        weighted_block8<false>(row, x0, kv, 1.0f, o0, o1, o2);
      } else {
        const Lanes8 kv = {};
        weighted_block8<true>(row, x0, kv, 0.0f, o0, o1, o2);
      }
      continue;
    }
    float k[8];
    float g = on ? 1.0f : 0.0f;
    for (size_t j = 0; j < 8; ++j) k[j] = on ? sig * factor[j] : 0.0f;
    float acc0[8], acc1[8], acc2[8], wsum[8];
    for (size_t j = 0; j < len; ++j) {
      acc0[j] = second_only ? 0.0f : c0[x0 + j];
      acc1[j] = c1[x0 + j];
      acc2[j] = second_only ? 0.0f : c2[x0 + j];
      wsum[j] = 1.0f;
    }
    for (size_t q = 0; q < row.neighbour_count; ++q) {
      const EpfNeighbour& nb = row.neighbours[q];
      for (size_t j = 0; j < len; ++j) {
        const float t = nb.distance[x0 + j] * k[j] + 1.0f;
        const float w = (t > 0.0f ? t : 0.0f) * g;
        if (!second_only) acc0[j] += nb.samples[0][x0 + j] * w;
        acc1[j] += nb.samples[1][x0 + j] * w;
        if (!second_only) acc2[j] += nb.samples[2][x0 + j] * w;
        wsum[j] += w;
      }
    }
    for (size_t j = 0; j < len; ++j) {
      if (!second_only) o0[x0 + j] = acc0[j] / wsum[j];
      o1[x0 + j] = acc1[j] / wsum[j];
      if (!second_only) o2[x0 + j] = acc2[j] / wsum[j];
    }
  }
}

inline float smooth_one(const float* top, const float* mid, const float* bottom, float w0, float w1, float w2,
                        size_t x, size_t l, size_t r) {
  const float edges = (bottom[x] + top[x]) + (mid[r] + mid[l]);
  const float corners = (bottom[r] + bottom[l]) + (top[r] + top[l]);
  return corners * w2 + (mid[x] * w0 + edges * w1);
}

inline void smooth_row(const float* top, const float* mid, const float* bottom, float w0, float w1, float w2,
                       float* out, size_t n) {
  if (n == 0) return;
  out[0] = smooth_one(top, mid, bottom, w0, w1, w2, 0, 0, n > 1 ? 1 : 0);
  for (size_t x = 1; x + 1 < n; ++x) out[x] = smooth_one(top, mid, bottom, w0, w1, w2, x, x - 1, x + 1);
  if (n > 1) out[n - 1] = smooth_one(top, mid, bottom, w0, w1, w2, n - 1, n - 2, n - 1);
}

inline void inverse_sigma(const float* m, float* out, size_t n, float a, float b) {
  for (size_t i = 0; i < n; ++i) {
    const float p = (b / m[i]) * a;
    const float bounded = p < -0.0001f ? p : -0.0001f;  // a NaN takes the bound
    out[i] = 1.0f / bounded;
  }
}

inline void add_row(float* dst, size_t n, const float* src) {
  for (size_t i = 0; i < n; ++i) dst[i] += src[i];
}

inline void add_scalar(float* dst, size_t n, float c) {
  for (size_t i = 0; i < n; ++i) dst[i] += c;
}

inline void scatter_llf_from_dc(const float* matrix, const float* v, size_t n, size_t m, float* out) {
  for (size_t i = 0; i < n; ++i) {
    float sum = 0.0f;
    for (size_t j = 0; j < n; ++j) sum += matrix[i * n + j] * v[j];
    out[(i / m) * 8 * m + i % m] = sum;
  }
}

inline EpfKernels table() {
  return EpfKernels{&difference_row, &patch_row,  &weighted_row, &smooth_row,
                    &inverse_sigma,  &add_row,    &add_scalar,   &scatter_llf_from_dc};
}
