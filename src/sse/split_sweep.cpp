// Baseline form of the candidate-split sweep of the tree learner (plain
// x86-64). The AVX2 form (src/avx/split_sweep.cpp) computes the same terms
// with the same operations in the same order per sum, so both give the same
// bits and the learned trees do not depend on the processor.
#include <cstddef>
#include <cstdint>

#include "entropy/histogram.h"
#include "kernel_forms.h"

namespace trovex {

namespace {

// Reads a token's bins as running sums into a_le (the count at or below
// each candidate) and clears them, the last bin too. Cleared as read: a
// short loop of its own would become a call.
inline void take_running_sums(uint32_t* h, size_t n, uint32_t* a_le) {
  uint32_t a = 0;
  for (size_t i = 0; i < n; ++i) {
    a += h[i];
    h[i] = 0;
    a_le[i] = a;
  }
  h[n] = 0;
}

template <bool FIRST>
inline void sweep_token(uint32_t* counts, size_t bin_count, const SplitSweepToken& o, const float* log_table,
                        const float* l_le, const float* l_gt, float* sum_le, float* sum_gt, uint64_t* raw_le) {
  const size_t n = bin_count - 1;
  uint32_t* h = counts + static_cast<size_t>(o.index);
  uint32_t a_le[32];
  take_running_sums(h, n, a_le);
  const uint32_t node_count = o.node_count;
  const uint64_t rb = o.raw_bits;
  // Counts below 4096 convert exactly through the signed conversion. A
  // first token writes every sum as 0 + its term, the value an addition to
  // a cleared sum gives, so the sums need no clearing of their own.
  for (size_t i = 0; i < n; ++i) {
    const uint32_t ai = a_le[i];
    const uint32_t bi = node_count - ai;
    const float t_le = (l_le[i] - log_table[ai]) * static_cast<float>(static_cast<int32_t>(ai));
    const float t_gt = (l_gt[i] - log_table[bi]) * static_cast<float>(static_cast<int32_t>(bi));
    if constexpr (FIRST) {
      sum_le[i] = 0.0f + t_le;
      sum_gt[i] = 0.0f + t_gt;
      raw_le[i] = ai * rb;
    } else {
      sum_le[i] += t_le;
      sum_gt[i] += t_gt;
    }
  }
  if constexpr (!FIRST) {
    if (rb != 0)
      for (size_t i = 0; i < n; ++i) raw_le[i] += a_le[i] * rb;
  }
}

}  // namespace

void split_sweep_baseline(uint32_t* counts, size_t bin_count, const SplitSweepToken* tokens, size_t token_count,
                          const float* log_table, const float* l_le, const float* l_gt, float* sum_le, float* sum_gt,
                          uint64_t* raw_le) {
  const size_t n = bin_count - 1;
  if (token_count == 0) {
    for (size_t i = 0; i < n; ++i) {
      sum_le[i] = sum_gt[i] = 0.0f;
      raw_le[i] = 0;
    }
    return;
  }
  sweep_token<true>(counts, bin_count, tokens[0], log_table, l_le, l_gt, sum_le, sum_gt, raw_le);
  for (size_t k = 1; k < token_count; ++k)
    sweep_token<false>(counts, bin_count, tokens[k], log_table, l_le, l_gt, sum_le, sum_gt, raw_le);
}

void split_sweep_large_baseline(uint32_t* counts, size_t bin_count, const SplitSweepToken* tokens,
                                size_t token_count, const float* log_table, const float* l_le, const float* l_gt,
                                float* sum_le, float* sum_gt, uint64_t* raw_le) {
  const size_t n = bin_count - 1;
  for (size_t i = 0; i < n; ++i) {
    sum_le[i] = sum_gt[i] = 0.0f;
    raw_le[i] = 0;
  }
  auto log2_of = [log_table](uint32_t c) { return c < 4096 ? log_table[c] : fast_log2(static_cast<float>(c)); };
  uint32_t a_le[32];
  for (size_t k = 0; k < token_count; ++k) {
    const SplitSweepToken& o = tokens[k];
    take_running_sums(counts + static_cast<size_t>(o.index), n, a_le);
    for (size_t i = 0; i < n; ++i) {
      const uint32_t ai = a_le[i];
      const uint32_t bi = o.node_count - ai;
      sum_le[i] += (l_le[i] - log2_of(ai)) * static_cast<float>(ai);
      sum_gt[i] += (l_gt[i] - log2_of(bi)) * static_cast<float>(bi);
      raw_le[i] += static_cast<uint64_t>(ai) * o.raw_bits;
    }
  }
}

}  // namespace trovex
