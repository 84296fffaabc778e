// The bodies of the filter search's statistics row kernels, written once and
// included by the baseline file and, after switching the target to AVX2, by
// the AVX2 file, each inside a namespace of its own. Plain operations only.
//
// Included by src/sse/epf_proxy_kernels.cpp and src/avx/epf_proxy_kernels.cpp.

inline float abs_f(float v) { return __builtin_fabsf(v); }
inline float max0(float v) { return v > 0.0f ? v : 0.0f; }

// Eight lanes of float and the masks their comparisons give (the baseline
// form runs each operation as two four-lane halves). Lane by lane the
// operations are the scalar ones: |v| clears the sign bit as abs_f does, and
// masking with (v > 0) gives max0's +0 for the rest, NaN included.
typedef float Lanes8 __attribute__((vector_size(32)));
typedef int Mask8 __attribute__((vector_size(32)));

inline void downsample2x_rows(const float* a, const float* b, float* out, size_t n) {
  for (size_t j = 0; j < n; ++j) out[j] = (((a[2 * j] + b[2 * j]) + a[2 * j + 1]) + b[2 * j + 1]) * 0.25f;
}

inline void downsample2x_offset_rows(const float* a, const float* b, float* out, size_t n) {
  for (size_t j = 0; j < n; ++j) {
    out[j] = ((((a[2 * j] + 0.01f) + (b[2 * j] + 0.01f)) + (a[2 * j + 1] + 0.01f)) + (b[2 * j + 1] + 0.01f)) * 0.25f;
  }
}

inline void variance_row(const float* mean, const float* msq, float* out, size_t n) {
  for (size_t i = 0; i < n; ++i) out[i] = max0(msq[i] - mean[i] * mean[i]);
}

inline float ssim_error_term(const float* mx, const float* mx2, const float* mxr, const float* mr, const float* vr,
                             size_t i) {
  const float vx = max0(mx2[i] - mx[i] * mx[i]);
  float cov = mxr[i] - mx[i] * mr[i];
  if (!(vr[i] != 0.0f && vx != 0.0f)) cov = 0.0f;
  const float dm = mr[i] - mx[i];
  const float s = ((1.0f - dm * dm) * (2.0f * cov + 0.0009f)) / ((vr[i] + vx) + 0.0009f);
  return max0(1.0f - s);
}

// Rows are summed a chunk at a time: the chunk's terms are formed on whole
// vectors, then added to the running sums one sample after another, in
// pixel order as the plain loop (the tail) adds them.
inline constexpr size_t kSumChunk = 32;

inline void ssim_error_row(const float* mx, const float* mx2, const float* mxr, const float* mr, const float* vr,
                           size_t n, float& s1, float& s4) {
  float a1 = s1, a4 = s4;
  float d1[kSumChunk], d4[kSumChunk];
  Lanes8 zero = {}, one = {}, two = {}, c9 = {};
  for (int j = 0; j < 8; ++j) {
    one[j] = 1.0f;
    two[j] = 2.0f;
    c9[j] = 0.0009f;
  }
  size_t i0 = 0;
  for (; i0 + kSumChunk <= n; i0 += kSumChunk) {
    for (size_t j = 0; j < kSumChunk; j += 8) {
      Lanes8 x, x2, xr, r, v;
      __builtin_memcpy(&x, mx + i0 + j, sizeof(x));
      __builtin_memcpy(&x2, mx2 + i0 + j, sizeof(x2));
      __builtin_memcpy(&xr, mxr + i0 + j, sizeof(xr));
      __builtin_memcpy(&r, mr + i0 + j, sizeof(r));
      __builtin_memcpy(&v, vr + i0 + j, sizeof(v));
      const Lanes8 vx0 = x2 - x * x;
      const Lanes8 vx = __builtin_bit_cast(Lanes8, __builtin_bit_cast(Mask8, vx0) & (vx0 > zero));
      const Lanes8 cov0 = xr - x * r;
      const Mask8 keep = (v != zero) & (vx != zero);
      const Lanes8 cov = __builtin_bit_cast(Lanes8, __builtin_bit_cast(Mask8, cov0) & keep);
      const Lanes8 dm = r - x;
      const Lanes8 sim = ((one - dm * dm) * (two * cov + c9)) / ((v + vx) + c9);
      const Lanes8 e = one - sim;
      const Lanes8 d = __builtin_bit_cast(Lanes8, __builtin_bit_cast(Mask8, e) & (e > zero));
      const Lanes8 d4v = ((d * d) * d) * d;
      __builtin_memcpy(d1 + j, &d, sizeof(d));
      __builtin_memcpy(d4 + j, &d4v, sizeof(d4v));
    }
    for (size_t j = 0; j < kSumChunk; ++j) {
      a1 += d1[j];
      a4 += d4[j];
    }
  }
  for (size_t i = i0; i < n; ++i) {
    const float d = ssim_error_term(mx, mx2, mxr, mr, vr, i);
    a1 += d;
    a4 += ((d * d) * d) * d;
  }
  s1 = a1;
  s4 = a4;
}

inline void gradient_error_row(const float* r0, const float* r1, const float* c0, const float* c1, size_t n, float& a,
                               float& b, float& c) {
  float sa = a, sb = b, sc = c;
  float ta[kSumChunk], tb[kSumChunk], tc[kSumChunk];
  Lanes8 zero = {};
  Mask8 magnitude = {};
  for (int j = 0; j < 8; ++j) magnitude[j] = 0x7FFFFFFF;
  size_t i0 = 0;
  for (; i0 + kSumChunk <= n; i0 += kSumChunk) {
    for (size_t j = 0; j < kSumChunk; j += 8) {
      Lanes8 x0, x1, y0, y1;
      __builtin_memcpy(&x0, r0 + i0 + j, sizeof(x0));
      __builtin_memcpy(&x1, r1 + i0 + j, sizeof(x1));
      __builtin_memcpy(&y0, c0 + i0 + j, sizeof(y0));
      __builtin_memcpy(&y1, c1 + i0 + j, sizeof(y1));
      const Lanes8 dr = x1 - x0;
      const Lanes8 dc = y1 - y0;
      const Lanes8 step = dc - dr;
      const Lanes8 abs_step = __builtin_bit_cast(Lanes8, __builtin_bit_cast(Mask8, step) & magnitude);
      const Lanes8 abs_dr = __builtin_bit_cast(Lanes8, __builtin_bit_cast(Mask8, dr) & magnitude);
      const Lanes8 abs_dc = __builtin_bit_cast(Lanes8, __builtin_bit_cast(Mask8, dc) & magnitude);
      const Lanes8 gain = abs_dc - abs_dr;
      const Lanes8 more = __builtin_bit_cast(Lanes8, __builtin_bit_cast(Mask8, gain) & (gain > zero));
      const Lanes8 loss = abs_dr - abs_dc;
      const Lanes8 t = __builtin_bit_cast(Lanes8, __builtin_bit_cast(Mask8, loss) & (loss > zero));
      const Lanes8 t4 = ((t * t) * t) * t;
      __builtin_memcpy(ta + j, &abs_step, sizeof(abs_step));
      __builtin_memcpy(tb + j, &more, sizeof(more));
      __builtin_memcpy(tc + j, &t4, sizeof(t4));
    }
    for (size_t j = 0; j < kSumChunk; ++j) {
      sa += ta[j];
      sb += tb[j];
      sc += tc[j];
    }
  }
  for (size_t i = i0; i < n; ++i) {
    const float dr = r1[i] - r0[i];
    const float dc = c1[i] - c0[i];
    sa += abs_f(dc - dr);
    sb += max0(abs_f(dc) - abs_f(dr));
    const float t = max0(abs_f(dr) - abs_f(dc));
    sc += ((t * t) * t) * t;
  }
  a = sa;
  b = sb;
  c = sc;
}

inline void box_accumulate2(float* sx, float* sx2, const float* x, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    sx[i] += x[i];
    sx2[i] += x[i] * x[i];
  }
}

inline void box_finish2(const float* sx, const float* sx2, float* stage_x, float* stage_x2, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    stage_x[i] = sx[i] / 5.0f;
    stage_x2[i] = sx2[i] / 5.0f;
  }
}

inline void box_slide2(float* sx, float* sx2, float* stage_x, float* stage_x2, const float* x_new, const float* x_old,
                       size_t n) {
  for (size_t i = 0; i < n; ++i) {
    stage_x[i] = sx[i] / 5.0f;
    stage_x2[i] = sx2[i] / 5.0f;
    sx[i] += x_new[i] - x_old[i];
    sx2[i] += x_new[i] * x_new[i] - x_old[i] * x_old[i];
  }
}

inline void box_accumulate3(float* sx, float* sx2, float* sxr, const float* x, const float* r, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    sx[i] += x[i];
    sx2[i] += x[i] * x[i];
    sxr[i] += x[i] * r[i];
  }
}

inline void box_finish3(const float* sx, const float* sx2, const float* sxr, float* stage_x, float* stage_x2,
                        float* stage_xr, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    stage_x[i] = sx[i] / 5.0f;
    stage_x2[i] = sx2[i] / 5.0f;
    stage_xr[i] = sxr[i] / 5.0f;
  }
}

inline void box_slide3(float* sx, float* sx2, float* sxr, float* stage_x, float* stage_x2, float* stage_xr,
                       const float* x_new, const float* r_new, const float* x_old, const float* r_old, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    stage_x[i] = sx[i] / 5.0f;
    stage_x2[i] = sx2[i] / 5.0f;
    stage_xr[i] = sxr[i] / 5.0f;
    sx[i] += x_new[i] - x_old[i];
    sx2[i] += x_new[i] * x_new[i] - x_old[i] * x_old[i];
    sxr[i] += x_new[i] * r_new[i] - x_old[i] * r_old[i];
  }
}

// Four rows of width w, one after another in src and dst, each with
// box_horizontal_row's running sum. Away from the edges the four sums are
// slid along together (each stays its own chain of additions, so the bits
// are those of one row at a time), and the division by 5 is left to a pass
// over the finished sums.
inline void box_horizontal_rows4(const float* src, size_t w, float* dst) {
  const long long n = static_cast<long long>(w);
  const float* s[4] = {src, src + w, src + 2 * w, src + 3 * w};
  float* d[4] = {dst, dst + w, dst + 2 * w, dst + 3 * w};
  float sum[4];
  for (int r = 0; r < 4; ++r) {
    sum[r] = s[r][mirror_index(-2, w)] + s[r][mirror_index(-1, w)];
    sum[r] += s[r][mirror_index(0, w)];
    sum[r] += s[r][mirror_index(1, w)];
    sum[r] += s[r][mirror_index(2, w)];
  }
  const auto edge = [&](long long x) {
    for (int r = 0; r < 4; ++r) {
      d[r][x] = sum[r] / 5.0f;
      sum[r] = (sum[r] + s[r][mirror_index(x + 3, w)]) - s[r][mirror_index(x - 2, w)];
    }
  };
  // x + 3 < n and x - 2 >= 0 on [inner_lo, inner_hi).
  const long long inner_lo = 2, inner_hi = n - 3;
  long long x = 0;
  for (; x < n && x < inner_lo; ++x) edge(x);
  if (x < inner_hi) {
    float s0 = sum[0], s1 = sum[1], s2 = sum[2], s3 = sum[3];
    for (; x < inner_hi; ++x) {
      d[0][x] = s0;
      d[1][x] = s1;
      d[2][x] = s2;
      d[3][x] = s3;
      s0 = (s0 + s[0][x + 3]) - s[0][x - 2];
      s1 = (s1 + s[1][x + 3]) - s[1][x - 2];
      s2 = (s2 + s[2][x + 3]) - s[2][x - 2];
      s3 = (s3 + s[3][x + 3]) - s[3][x - 2];
    }
    sum[0] = s0;
    sum[1] = s1;
    sum[2] = s2;
    sum[3] = s3;
    for (int r = 0; r < 4; ++r) {
      float* row = d[r];
      for (long long i = inner_lo; i < inner_hi; ++i) row[i] = row[i] / 5.0f;
    }
  }
  for (; x < n; ++x) edge(x);
}

inline EpfProxyKernels table() {
  return EpfProxyKernels{&downsample2x_rows, &downsample2x_offset_rows, &variance_row, &ssim_error_row,
                         &gradient_error_row, &box_accumulate2,         &box_slide2,   &box_finish2,
                         &box_accumulate3,    &box_slide3,              &box_finish3,  &box_horizontal_rows4};
}
