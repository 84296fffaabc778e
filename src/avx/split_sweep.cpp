// AVX2 form of the candidate-split sweep of the tree learner: eight
// candidates at a time, their running counts summed across the bins in
// registers and the log2 terms gathered from the table. Each sum takes the
// same terms (no fused multiply-adds) in the same token order as the
// baseline form (src/sse/split_sweep.cpp), so both give the same bits.
#include <immintrin.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>
#include <utility>

#include "avx/fast_log2_lanes.h"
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
  return fast_log2_exact_lanes(_mm256_cvtepi32_ps(c));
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

// Clears a token's row of bin_count <= 8 x VECTORS + 1 counts (all read
// already) with plain stores, masked ones being slow on some processors:
// the stores may overlap one another, and none writes past the row's end.
template <size_t VECTORS>
__attribute__((target("avx2"))) inline void clear_row(int* h, size_t bin_count) {
  if (bin_count >= 8) {
    const __m256i zero = _mm256_setzero_si256();
    for (size_t v = 0; v <= VECTORS; ++v) {
      const size_t at = 8 * v < bin_count - 8 ? 8 * v : bin_count - 8;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(h + at), zero);
    }
  } else if (bin_count >= 4) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h), _mm_setzero_si128());
    _mm_storeu_si128(reinterpret_cast<__m128i*>(h + bin_count - 4), _mm_setzero_si128());
  } else {
    h[0] = 0;
    h[bin_count > 1 ? 1 : 0] = 0;
    h[bin_count - 1] = 0;
  }
}

// Both sweeps: LARGE takes the logarithm of counts past the table's end
// (nodes of 4096 rows or more), the plain sweep reads every count from it.
// VECTORS is the count of eight-candidate vectors, (n + 7) / 8; each
// vector's step is written out with a fixed index, so that the sums stay in
// registers.
template <bool LARGE, size_t VECTORS>
__attribute__((target("avx2"))) inline void sweep_tokens(uint32_t* counts, size_t bin_count,
                                                          const SplitSweepToken* tokens, size_t token_count,
                                                          const float* log_table, const float* l_le,
                                                          const float* l_gt, float* sum_le, float* sum_gt,
                                                          uint64_t* raw_le) {
  const size_t n = bin_count - 1;
  // Loads read the candidates' bins (lanes past n read as zero, so that
  // their table reads stay inside the table).
  __m256i load_mask[VECTORS];
  __m256 s_le[VECTORS], s_gt[VECTORS], l_le_v[VECTORS], l_gt_v[VECTORS];
  // The plain sweep's raw bits per candidate, in 32 bits: a node of fewer
  // than 4096 rows has fewer than 4096 x 64 of them.
  __m256i raw_v[VECTORS];
  for (size_t v = 0; v < VECTORS; ++v) {
    load_mask[v] = lanes_below(n > 8 * v ? n - 8 * v : 0);
    s_le[v] = _mm256_setzero_ps();
    s_gt[v] = _mm256_setzero_ps();
    raw_v[v] = _mm256_setzero_si256();
    l_le_v[v] = _mm256_loadu_ps(l_le + 8 * v);
    l_gt_v[v] = _mm256_loadu_ps(l_gt + 8 * v);
  }
  if constexpr (LARGE) {
    for (size_t i = 0; i < 8 * VECTORS; ++i) raw_le[i] = 0;
  }
  alignas(32) uint32_t a_le[8 * VECTORS];
  const __m256i last_lane = _mm256_set1_epi32(7);
  for (size_t k = 0; k < token_count; ++k) {
    const SplitSweepToken& o = tokens[k];
    int* h = reinterpret_cast<int*>(counts + static_cast<size_t>(o.index));
    const __m256i node_count = _mm256_set1_epi32(static_cast<int32_t>(o.node_count));
    // LARGE: a vector whose candidates all have the token on one side
    // only: that side's count is the token's node count in every lane, the
    // other side's 0. The other side's terms are then (L - 0) x 0, zeros
    // that leave its sums as they are (a sum is never -0), and the one
    // side's logarithm is that of the node count, the value every lane's
    // logarithm takes.
    const __m256 count_f = _mm256_cvtepi32_ps(node_count);
    __m256 log_count = _mm256_setzero_ps();
    if constexpr (LARGE) {
      log_count = o.node_count < 4096 ? _mm256_set1_ps(log_table[o.node_count]) : fast_log2_counts(node_count);
    }
    const bool raw = o.raw_bits != 0;
    const __m256i raw_bits = _mm256_set1_epi32(static_cast<int32_t>(o.raw_bits));
    __m256i carry = _mm256_setzero_si256();
    // RAW: the token has raw bits (else its raw-bit terms are zeros that the
    // plain sweep need not add).
    auto step = [&](auto index, auto with_raw) __attribute__((target("avx2"), always_inline)) {
      constexpr size_t v = decltype(index)::value;
      constexpr bool RAW = decltype(with_raw)::value;
      const __m256i ai = prefix_sums(_mm256_maskload_epi32(h + 8 * v, load_mask[v]), carry);
      carry = _mm256_permutevar8x32_epi32(ai, last_lane);
      const __m256i bi = _mm256_sub_epi32(node_count, ai);
      __m256 la, lb;
      if constexpr (LARGE) {
        if (raw) _mm256_store_si256(reinterpret_cast<__m256i*>(a_le + 8 * v), ai);
        if (_mm256_testz_si256(ai, ai)) {
          s_gt[v] = _mm256_add_ps(s_gt[v], _mm256_mul_ps(_mm256_sub_ps(l_gt_v[v], log_count), count_f));
          return;
        }
        if (_mm256_testz_si256(bi, bi)) {
          s_le[v] = _mm256_add_ps(s_le[v], _mm256_mul_ps(_mm256_sub_ps(l_le_v[v], log_count), count_f));
          return;
        }
        la = log2_counts(log_table, ai);
        lb = log2_counts(log_table, bi);
      } else {
        if constexpr (RAW) raw_v[v] = _mm256_add_epi32(raw_v[v], _mm256_mullo_epi32(ai, raw_bits));
        // Every term is added, those of a side with count 0 too: they are
        // zeros that leave the sums as they are, and skipping them costs
        // more in mispredicted branches than adding them. The counts of
        // eight neighbouring candidates mostly lie within eight of each
        // other: both sides' logarithms then come from one window of eight
        // table entries each, permuted, rather than from gathers. The
        // windows stay inside the table: every count of a node of fewer
        // than 4096 rows lies below 4096.
        const uint32_t a_first = static_cast<uint32_t>(_mm256_cvtsi256_si32(ai));
        const uint32_t a_last = static_cast<uint32_t>(_mm256_cvtsi256_si32(carry));
        if (a_last - a_first < 8) {
          const uint32_t base_a = a_first < 4088 ? a_first : 4088;
          const uint32_t b_first = o.node_count - a_last;
          const uint32_t base_b = b_first < 4088 ? b_first : 4088;
          la = _mm256_permutevar8x32_ps(_mm256_loadu_ps(log_table + base_a),
                                        _mm256_sub_epi32(ai, _mm256_set1_epi32(static_cast<int32_t>(base_a))));
          lb = _mm256_permutevar8x32_ps(_mm256_loadu_ps(log_table + base_b),
                                        _mm256_sub_epi32(bi, _mm256_set1_epi32(static_cast<int32_t>(base_b))));
        } else {
          la = _mm256_i32gather_ps(log_table, ai, 4);
          lb = _mm256_i32gather_ps(log_table, bi, 4);
        }
      }
      const __m256 t_le = _mm256_mul_ps(_mm256_sub_ps(l_le_v[v], la), _mm256_cvtepi32_ps(ai));
      const __m256 t_gt = _mm256_mul_ps(_mm256_sub_ps(l_gt_v[v], lb), _mm256_cvtepi32_ps(bi));
      s_le[v] = _mm256_add_ps(s_le[v], t_le);
      s_gt[v] = _mm256_add_ps(s_gt[v], t_gt);
    };
    auto steps = [&]<size_t... V>(std::index_sequence<V...>, auto with_raw)
                     __attribute__((target("avx2"), always_inline)) {
      (step(std::integral_constant<size_t, V>{}, with_raw), ...);
    };
    if (LARGE || raw) {
      steps(std::make_index_sequence<VECTORS>{}, std::true_type{});
    } else {
      steps(std::make_index_sequence<VECTORS>{}, std::false_type{});
    }
    clear_row<VECTORS>(h, bin_count);
    if constexpr (LARGE) {
      if (raw) {
        const uint64_t rb = o.raw_bits;
        for (size_t i = 0; i < 8 * VECTORS; ++i) raw_le[i] += a_le[i] * rb;
      }
    }
  }
  for (size_t v = 0; v < VECTORS; ++v) {
    _mm256_storeu_ps(sum_le + 8 * v, s_le[v]);
    _mm256_storeu_ps(sum_gt + 8 * v, s_gt[v]);
    if constexpr (!LARGE) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(raw_le + 8 * v),
                          _mm256_cvtepu32_epi64(_mm256_castsi256_si128(raw_v[v])));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(raw_le + 8 * v + 4),
                          _mm256_cvtepu32_epi64(_mm256_extracti128_si256(raw_v[v], 1)));
    }
  }
}

// The sweep with its vector count fixed: n <= 32 candidates.
template <bool LARGE>
__attribute__((target("avx2"))) void sweep_any(uint32_t* counts, size_t bin_count, const SplitSweepToken* tokens,
                                               size_t token_count, const float* log_table, const float* l_le,
                                               const float* l_gt, float* sum_le, float* sum_gt, uint64_t* raw_le) {
  switch ((bin_count - 1 + 7) / 8) {
    case 1:
      sweep_tokens<LARGE, 1>(counts, bin_count, tokens, token_count, log_table, l_le, l_gt, sum_le, sum_gt, raw_le);
      break;
    case 2:
      sweep_tokens<LARGE, 2>(counts, bin_count, tokens, token_count, log_table, l_le, l_gt, sum_le, sum_gt, raw_le);
      break;
    case 3:
      sweep_tokens<LARGE, 3>(counts, bin_count, tokens, token_count, log_table, l_le, l_gt, sum_le, sum_gt, raw_le);
      break;
    default:
      sweep_tokens<LARGE, 4>(counts, bin_count, tokens, token_count, log_table, l_le, l_gt, sum_le, sum_gt, raw_le);
      break;
  }
}

}  // namespace

__attribute__((target("avx2"))) void split_sweep_large_avx2(uint32_t* counts, size_t bin_count,
                                                             const SplitSweepToken* tokens, size_t token_count,
                                                             const float* log_table, const float* l_le,
                                                             const float* l_gt, float* sum_le, float* sum_gt,
                                                             uint64_t* raw_le) {
  sweep_any<true>(counts, bin_count, tokens, token_count, log_table, l_le, l_gt, sum_le, sum_gt, raw_le);
}

__attribute__((target("avx2"))) void split_sweep_avx2(uint32_t* counts, size_t bin_count,
                                                       const SplitSweepToken* tokens, size_t token_count,
                                                       const float* log_table, const float* l_le, const float* l_gt,
                                                       float* sum_le, float* sum_gt, uint64_t* raw_le) {
  sweep_any<false>(counts, bin_count, tokens, token_count, log_table, l_le, l_gt, sum_le, sum_gt, raw_le);
}

}  // namespace trovex
