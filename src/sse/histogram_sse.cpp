// Baseline forms of the Shannon-cost kernels (plain x86-64: SSE2).
//
// The bit costs steer the encoder's choices, so a file must not depend on
// which form ran: these forms compute exactly the values of the AVX2+FMA
// forms (src/avx/histogram_avx2.cpp), lane for lane, with the same fused
// multiply-adds (std::fma, exact wherever it runs), the same approximate
// reciprocal and the same order of sums.
#include <emmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "entropy/histogram.h"
#include "kernel_forms.h"

namespace trovex {

namespace {

// The parts of fast_log2's argument: the exponent e and the mantissa m in
// [sqrt(2)/2, sqrt(2)).
struct Log2Parts {
  float e;
  float m;
};

inline Log2Parts log2_parts(float x) {
  uint32_t bits;
  std::memcpy(&bits, &x, 4);
  const uint32_t i = bits + 0x004AFB0Du;
  const uint32_t mbits = (i & 0x007FFFFFu) + 0x3F3504F3u;
  Log2Parts p;
  p.e = float(int32_t(i >> 23) - 127);
  std::memcpy(&p.m, &mbits, 4);
  return p;
}

// fast_log2's polynomial on z = (m - 1) / (m + 1) with fused multiply-adds.
inline float log2_poly_fused(float z, float e) {
  const float z2 = z * z;
  const float z3 = z2 * z;
  const float t = std::fma(z, 2.88539f, e);
  const float p = std::fma(std::fma(z2, 0.41219857f, 0.57707804f), z2, 0.9617967f);
  return std::fma(p, z3, t);
}

}  // namespace

float histogram_shannon_cost_baseline(const uint64_t* counts, size_t n, uint64_t total) {
  if (total == 0) return 0.0f;
  const float t = float(total);
  float cost = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t c = counts[i];
    if (c == 0) continue;
    const float cf = float(c);
    const Log2Parts x = log2_parts(cf / t);
    const float z = (x.m - 1.0f) / (x.m + 1.0f);
    const float product = cf * log2_poly_fused(z, x.e);
    cost = cost - product;
  }
  return cost;
}

namespace {

// Adds count c's term to its lane's sum `acc`.
inline void add_token_term(float lt, uint32_t c, float& acc) {
  // Unsigned 32-bit to f32 as two halves; the high half's product is exact.
  const float cf = float(c >> 16) * 65536.0f + float(c & 0xFFFFu);
  const Log2Parts x = log2_parts(cf > 1.0f ? cf : 1.0f);
  const float mp1 = x.m + 1.0f;
  // One Newton step on the processor's approximate reciprocal of m + 1.
  const float r = _mm_cvtss_f32(_mm_rcp_ss(_mm_set_ss(mp1)));
  const float z = ((x.m - 1.0f) * r) * std::fma(-mp1, r, 2.0f);
  const float l = log2_poly_fused(z, x.e);
  acc = std::fma(lt - l, cf, acc);
}

float sum_of_lanes(const float* acc) {
  const float sum = ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
  return sum > 0.0f ? sum : 0.0f;
}

}  // namespace

float token_histogram_cost_baseline(const uint32_t* counts, uint32_t total) {
  const float lt = fast_log2(float(total));
  // Count j goes to acc[j % 8]. A zero count adds exactly nothing there
  // (its logarithm is 0 and its term lt * 0), so only nonzero counts run.
  float acc[8] = {};
  for (size_t j = 0; j < ALPHABET_SIZE; ++j) {
    if (counts[j] != 0) add_token_term(lt, counts[j], acc[j % 8]);
  }
  return sum_of_lanes(acc);
}

namespace {

// The sum cost of a + b over `blocks` blocks with lt = fast_log2 of its total.
float sum_cost_with_log2_total(const uint32_t* a, const uint32_t* b, size_t blocks, float lt, uint32_t* nonzero) {
  float acc[8] = {};
  uint32_t nz = 0;
  for (size_t j = 0; j < 8 * blocks; ++j) {
    const uint32_t c = a[j] + b[j];
    if (c == 0) continue;
    ++nz;
    add_token_term(lt, c, acc[j % 8]);
  }
  *nonzero = nz;
  return sum_of_lanes(acc);
}

}  // namespace

void token_histogram_sum_costs_baseline(const SumCostOperand& a, const SumCostOperand* b, size_t m, float* costs,
                                        uint32_t* nonzero) {
  for (size_t i = 0; i < m; ++i) {
    const float lt = fast_log2(float(a.total + b[i].total));
    costs[i] = sum_cost_with_log2_total(a.counts, b[i].counts, std::max(a.blocks, b[i].blocks), lt, &nonzero[i]);
  }
}

}  // namespace trovex
