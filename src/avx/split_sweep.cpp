// AVX2 form of the candidate-split sweep of the tree learner: eight
// candidates at a time, their running counts summed across the bins in
// registers and the log2 terms gathered from the table. Each sum takes the
// same terms (no fused multiply-adds) in the same token order as the
// baseline form (src/sse/split_sweep.cpp), so both give the same bits.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>

#include "kernel_forms.h"

namespace trovex {

namespace {

// Lanes i with i < limit set (all bits), the others clear.
__attribute__((target("avx2"))) inline __m256i lanes_below(size_t limit) {
  const __m256i index = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const int32_t l = limit > 8 ? 8 : static_cast<int32_t>(limit);
  return _mm256_cmpgt_epi32(_mm256_set1_epi32(l), index);
}

// The running sums of eight counts, plus `carry` in every lane.
__attribute__((target("avx2"))) inline __m256i prefix_sums(__m256i x, __m256i carry) {
  x = _mm256_add_epi32(x, _mm256_slli_si256(x, 4));
  x = _mm256_add_epi32(x, _mm256_slli_si256(x, 8));
  const __m256i low_last = _mm256_shuffle_epi32(x, 0xFF);
  x = _mm256_add_epi32(x, _mm256_permute2x128_si256(low_last, low_last, 0x08));
  return _mm256_add_epi32(x, carry);
}

// fast_log2 of eight counts, with the scalar form's operations in its order.
__attribute__((target("avx2"))) inline __m256 fast_log2_counts(__m256i c) {
  const __m256i bits = _mm256_castps_si256(_mm256_cvtepi32_ps(c));
  const __m256i i = _mm256_add_epi32(bits, _mm256_set1_epi32(0x004AFB0D));
  const __m256 e = _mm256_cvtepi32_ps(_mm256_sub_epi32(_mm256_srli_epi32(i, 23), _mm256_set1_epi32(127)));
  const __m256 m = _mm256_castsi256_ps(
      _mm256_add_epi32(_mm256_and_si256(i, _mm256_set1_epi32(0x007FFFFF)), _mm256_set1_epi32(0x3F3504F3)));
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 z = _mm256_div_ps(_mm256_sub_ps(m, one), _mm256_add_ps(m, one));
  const __m256 z2 = _mm256_mul_ps(z, z);
  const __m256 z3 = _mm256_mul_ps(z2, z);
  const __m256 p = _mm256_add_ps(
      _mm256_mul_ps(_mm256_add_ps(_mm256_mul_ps(z2, _mm256_set1_ps(0.41219857f)), _mm256_set1_ps(0.57707804f)), z2),
      _mm256_set1_ps(0.9617967f));
  return _mm256_add_ps(_mm256_add_ps(_mm256_mul_ps(z, _mm256_set1_ps(2.88539f)), e), _mm256_mul_ps(z3, p));
}

// log2 of eight counts: the table's entry below 4096, fast_log2 from there.
__attribute__((target("avx2"))) inline __m256 log2_counts(const float* log_table, __m256i c) {
  const __m256i large = _mm256_cmpgt_epi32(c, _mm256_set1_epi32(4095));
  const __m256 from_table =
      _mm256_mask_i32gather_ps(_mm256_setzero_ps(), log_table, _mm256_andnot_si256(large, c),
                               _mm256_castsi256_ps(_mm256_cmpeq_epi32(large, _mm256_setzero_si256())), 4);
  if (_mm256_testz_si256(large, large)) return from_table;
  return _mm256_blendv_ps(from_table, fast_log2_counts(c), _mm256_castsi256_ps(large));
}

// Both sweeps: LARGE takes the logarithm of counts past the table's end
// (nodes of 4096 rows or more), the plain sweep reads every count from it.
template <bool LARGE>
__attribute__((target("avx2"))) inline void sweep_tokens(uint32_t* counts, size_t bin_count,
                                                          const SplitSweepToken* tokens, size_t token_count,
                                                          const float* log_table, const float* l_le,
                                                          const float* l_gt, float* sum_le, float* sum_gt,
                                                          uint64_t* raw_le) {
  const size_t n = bin_count - 1;
  const size_t vectors = (n + 7) / 8;
  // Loads read the candidates' bins (lanes past n read as zero, so that
  // their table reads stay inside the table) and stores clear them; the last
  // bin is cleared on its own.
  __m256i load_mask[4];
  __m256 s_le[4], s_gt[4], l_le_v[4], l_gt_v[4];
  for (size_t v = 0; v < 4; ++v) {
    load_mask[v] = lanes_below(n > 8 * v ? n - 8 * v : 0);
    s_le[v] = _mm256_setzero_ps();
    s_gt[v] = _mm256_setzero_ps();
  }
  for (size_t v = 0; v < vectors; ++v) {
    l_le_v[v] = _mm256_loadu_ps(l_le + 8 * v);
    l_gt_v[v] = _mm256_loadu_ps(l_gt + 8 * v);
  }
  for (size_t i = 0; i < n; ++i) raw_le[i] = 0;
  alignas(32) uint32_t a_le[32];
  const __m256i last_lane = _mm256_set1_epi32(7);
  for (size_t k = 0; k < token_count; ++k) {
    const SplitSweepToken& o = tokens[k];
    int* h = reinterpret_cast<int*>(counts + static_cast<size_t>(o.index) * bin_count);
    const __m256i node_count = _mm256_set1_epi32(static_cast<int32_t>(o.node_count));
    // A vector whose candidates all have the token on one side only: that
    // side's count is the token's node count in every lane, the other side's
    // 0. The other side's terms are then (L - 0) x 0, zeros that leave its
    // sums as they are (a sum is never -0), and the one side's logarithm is
    // that of the node count, the value the table gives every lane.
    const __m256 count_f = _mm256_cvtepi32_ps(node_count);
    __m256 log_count;
    if constexpr (LARGE) {
      log_count = o.node_count < 4096 ? _mm256_set1_ps(log_table[o.node_count]) : fast_log2_counts(node_count);
    } else {
      log_count = _mm256_set1_ps(log_table[o.node_count]);
    }
    const bool raw = o.raw_bits != 0;
    __m256i carry = _mm256_setzero_si256();
    for (size_t v = 0; v < vectors; ++v) {
      const __m256i ai = prefix_sums(_mm256_maskload_epi32(h + 8 * v, load_mask[v]), carry);
      carry = _mm256_permutevar8x32_epi32(ai, last_lane);
      const __m256i bi = _mm256_sub_epi32(node_count, ai);
      if (raw) _mm256_store_si256(reinterpret_cast<__m256i*>(a_le + 8 * v), ai);
      if (_mm256_testz_si256(ai, ai)) {
        s_gt[v] = _mm256_add_ps(s_gt[v], _mm256_mul_ps(_mm256_sub_ps(l_gt_v[v], log_count), count_f));
        continue;
      }
      if (_mm256_testz_si256(bi, bi)) {
        s_le[v] = _mm256_add_ps(s_le[v], _mm256_mul_ps(_mm256_sub_ps(l_le_v[v], log_count), count_f));
        continue;
      }
      __m256 la, lb;
      if constexpr (LARGE) {
        la = log2_counts(log_table, ai);
        lb = log2_counts(log_table, bi);
      } else {
        la = _mm256_i32gather_ps(log_table, ai, 4);
        lb = _mm256_i32gather_ps(log_table, bi, 4);
      }
      const __m256 t_le = _mm256_mul_ps(_mm256_sub_ps(l_le_v[v], la), _mm256_cvtepi32_ps(ai));
      const __m256 t_gt = _mm256_mul_ps(_mm256_sub_ps(l_gt_v[v], lb), _mm256_cvtepi32_ps(bi));
      s_le[v] = _mm256_add_ps(s_le[v], t_le);
      s_gt[v] = _mm256_add_ps(s_gt[v], t_gt);
    }
    for (size_t v = 0; v < vectors; ++v) _mm256_maskstore_epi32(h + 8 * v, load_mask[v], _mm256_setzero_si256());
    h[n] = 0;
    if (raw) {
      const uint64_t rb = o.raw_bits;
      for (size_t i = 0; i < n; ++i) raw_le[i] += a_le[i] * rb;
    }
  }
  for (size_t v = 0; v < vectors; ++v) {
    _mm256_storeu_ps(sum_le + 8 * v, s_le[v]);
    _mm256_storeu_ps(sum_gt + 8 * v, s_gt[v]);
  }
}

}  // namespace

__attribute__((target("avx2"))) void split_sweep_large_avx2(uint32_t* counts, size_t bin_count,
                                                             const SplitSweepToken* tokens, size_t token_count,
                                                             const float* log_table, const float* l_le,
                                                             const float* l_gt, float* sum_le, float* sum_gt,
                                                             uint64_t* raw_le) {
  sweep_tokens<true>(counts, bin_count, tokens, token_count, log_table, l_le, l_gt, sum_le, sum_gt, raw_le);
}

__attribute__((target("avx2"))) void split_sweep_avx2(uint32_t* counts, size_t bin_count,
                                                       const SplitSweepToken* tokens, size_t token_count,
                                                       const float* log_table, const float* l_le, const float* l_gt,
                                                       float* sum_le, float* sum_gt, uint64_t* raw_le) {
  sweep_tokens<false>(counts, bin_count, tokens, token_count, log_table, l_le, l_gt, sum_le, sum_gt, raw_le);
}

}  // namespace trovex
