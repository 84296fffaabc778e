// Baseline form of the first pass of a full-precision ANS pricing's
// normalisation: one count at a time. The AVX2 form
// (src/avx/ans_normalize.cpp) gives the same counts, sum and largest.
#include <cstddef>
#include <cstdint>

#include "kernel_forms.h"

namespace trovex {

AnsNormalizePass ans_normalize_pass_baseline(const uint32_t* counts, size_t n, double scale, uint16_t* out) {
  AnsNormalizePass r;
  for (size_t i = 0; i < n; ++i) {
    const uint32_t c = counts[i];
    uint32_t v = uint32_t(int64_t(double(c) * scale + 0x1p-36));
    // At least 1 for a used count; an unused one gives 0 above. A tiny
    // count of a large total also gives 0, unpredictably often, so the
    // raise is arithmetic rather than a branch.
    v += uint32_t(v == 0) & uint32_t(c != 0);
    out[i] = uint16_t(v);
    r.sum += v;
    const bool larger = v > r.top;
    r.top = larger ? v : r.top;
    r.top_at = larger ? uint32_t(i) : r.top_at;
  }
  return r;
}

}  // namespace trovex
