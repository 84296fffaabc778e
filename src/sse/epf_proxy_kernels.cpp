// Baseline forms of the filter search's statistics row kernels, and the
// horizontal box row that both forms share.
#include "epf_proxy/row_kernels.h"

namespace trovex {

void box_horizontal_row(const float* src, size_t w, float* dst) {
  const long long n = static_cast<long long>(w);
  float sum = src[mirror_index(-2, w)] + src[mirror_index(-1, w)];
  sum += src[mirror_index(0, w)];
  sum += src[mirror_index(1, w)];
  sum += src[mirror_index(2, w)];
  // Away from the edges both taps lie inside the row and need no mirroring.
  const long long inner_lo = 2, inner_hi = n - 3;  // x + 3 < n and x - 2 >= 0 on [inner_lo, inner_hi)
  long long x = 0;
  for (; x < n && x < inner_lo; ++x) {
    dst[x] = sum / 5.0f;
    sum = (sum + src[mirror_index(x + 3, w)]) - src[mirror_index(x - 2, w)];
  }
  for (; x < inner_hi; ++x) {
    dst[x] = sum / 5.0f;
    sum = (sum + src[x + 3]) - src[x - 2];
  }
  for (; x < n; ++x) {
    dst[x] = sum / 5.0f;
    sum = (sum + src[mirror_index(x + 3, w)]) - src[mirror_index(x - 2, w)];
  }
}

namespace epf_proxy_baseline_forms {
#include "epf_proxy/row_kernel_bodies.h"
}  // namespace epf_proxy_baseline_forms

EpfProxyKernels epf_proxy_kernels_baseline() { return epf_proxy_baseline_forms::table(); }

}  // namespace trovex
