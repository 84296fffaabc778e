// The bodies of the filter search's statistics row kernels, written once and
// included by the baseline file and, after switching the target to AVX2, by
// the AVX2 file, each inside a namespace of its own. Plain operations only.
//
// Included by src/sse/epf_proxy_kernels.cpp and src/avx/epf_proxy_kernels.cpp.

inline float abs_f(float v) { return __builtin_fabsf(v); }
inline float max0(float v) { return v > 0.0f ? v : 0.0f; }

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

inline void ssim_error_row(const float* mx, const float* mx2, const float* mxr, const float* mr, const float* vr,
                           size_t n, float& s1, float& s4) {
  float a1 = s1, a4 = s4;
  for (size_t i = 0; i < n; ++i) {
    const float vx = max0(mx2[i] - mx[i] * mx[i]);
    float cov = mxr[i] - mx[i] * mr[i];
    if (!(vr[i] != 0.0f && vx != 0.0f)) cov = 0.0f;
    const float dm = mr[i] - mx[i];
    const float s = ((1.0f - dm * dm) * (2.0f * cov + 0.0009f)) / ((vr[i] + vx) + 0.0009f);
    const float d = max0(1.0f - s);
    a1 += d;
    a4 += ((d * d) * d) * d;
  }
  s1 = a1;
  s4 = a4;
}

inline void gradient_error_row(const float* r0, const float* r1, const float* c0, const float* c1, size_t n, float& a,
                               float& b, float& c) {
  float sa = a, sb = b, sc = c;
  for (size_t i = 0; i < n; ++i) {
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

// Four rows of width w, one after another in src and dst.
inline void box_horizontal_rows4(const float* src, size_t w, float* dst) {
  for (size_t r = 0; r < 4; ++r) box_horizontal_row(src + r * w, w, dst + r * w);
}

inline EpfProxyKernels table() {
  return EpfProxyKernels{&downsample2x_rows, &downsample2x_offset_rows, &variance_row, &ssim_error_row,
                         &gradient_error_row, &box_accumulate2,         &box_slide2,   &box_finish2,
                         &box_accumulate3,    &box_slide3,              &box_finish3,  &box_horizontal_rows4};
}
