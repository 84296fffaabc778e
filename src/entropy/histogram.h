// Token histograms and the bit-cost kernels under every code builder.
//
// Tokens are counted into one histogram per cluster over the 128-symbol token
// alphabet; the kernels turn counts into bit estimates: a fast single-precision
// log2, two Shannon-cost kernels (baseline and AVX2+FMA forms, chosen once per
// process), and the exact log2 of 0..4096 used by the ANS estimates.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "check.h"

#include "entropy/hybrid_uint.h"
#include "entropy/token_stream.h"
#include "kernel_forms.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {

// Every token alphabet of this encoder has 128 symbols.
inline constexpr size_t ALPHABET_SIZE = 128;

// The largest number of clusters in one entropy code.
inline constexpr size_t CLUSTERS_LIMIT = 128;

// Symbol counts of one context or cluster, followed by their total.
struct TokenHistogram {
  std::array<uint32_t, ALPHABET_SIZE> counts{};
  uint32_t total = 0;

  void clear() {
    counts.fill(0);
    total = 0;
  }
  bool empty() const { return total == 0; }
  // Element-wise sum and difference of all counts and the total.
  void add(const TokenHistogram& other) {
    for (size_t i = 0; i < ALPHABET_SIZE; ++i) counts[i] += other.counts[i];
    total += other.total;
  }
  void subtract(const TokenHistogram& other) {
    for (size_t i = 0; i < ALPHABET_SIZE; ++i) counts[i] -= other.counts[i];
    total -= other.total;
  }
  bool operator==(const TokenHistogram&) const = default;
};

// ---------------------------------------------------------------------------
// Counting

// The input of add_token_to_histogram: one configuration for every token, an
// optional context map and the histograms.
struct HistogramSet {
  HybridUintConfig config = DEFAULT_HYBRID_CONFIG;
  std::optional<std::span<const uint8_t>> context_map;  // none: the context is the index
  std::span<TokenHistogram> histograms;
};

// Counts the token of `value` in the histogram of `context` (through the map
// when there is one).
void add_token_to_histogram(HistogramSet& set, uint32_t context, uint32_t value);

// One stretch of one token-stream view, in the view's own form.
using TokenSpan = TokenStreamView;
// An ordered list of spans; the chunks of a plan cover the input exactly once.
using TokenChunk = std::vector<TokenSpan>;

// The smallest chunk of a plan (except the last); chunking starts at twice this.
inline constexpr uint64_t TOKEN_CHUNK_MIN = 65536;

// Splits the vectors into at most 2 * threads chunks of at least 65536 tokens
// each; no plan (nullopt) when the input is to be processed in one piece.
// `threads` is the pool's thread count, 0 when there is no pool.
std::optional<std::vector<TokenChunk>> plan_token_chunks(std::span<const TokenStreamView> vectors, size_t threads);

// Histograms of `cluster_count` clusters built from zero over the vectors.
std::vector<TokenHistogram> accumulate_token_histograms(std::span<const HybridUintConfig> configs,
                                                        size_t cluster_count,
                                                        std::span<const uint8_t> context_map,
                                                        std::span<const TokenStreamView> vectors);

// Tokens of the chunk per cluster (values ignored).
std::vector<uint64_t> count_cluster_tokens_in_chunk(std::span<const TokenSpan> chunk,
                                                    std::span<const uint8_t> context_map, size_t cluster_count);

// Runs job(i, scratch) for every i in 0..n through parallel_for, each result
// stored in its own slot, and returns the results in index order. Without a
// pool (null) the jobs run in order on the calling thread. An unfilled slot
// is a fatal assertion.
template <class Job>
auto parallel_map_vec_slots(ThreadPool* pool, size_t threads, WorkerScratch& scratch, size_t n, Job&& job)
    -> std::vector<std::invoke_result_t<Job&, size_t, WorkerScratch&>> {
  using R = std::invoke_result_t<Job&, size_t, WorkerScratch&>;
  std::vector<std::optional<R>> slots(n);
  auto task = [&](size_t i, WorkerScratch& s) { slots[i].emplace(job(i, s)); };
  if (pool == nullptr) {
    for (size_t i = 0; i < n; ++i) task(i, scratch);
  } else {
    parallel_for(*pool, threads, scratch, n, threads, task);
  }
  std::vector<R> out;
  out.reserve(n);
  for (std::optional<R>& slot : slots) {
    TROVEX_CHECK(slot.has_value(), "every pool job fills its result slot");
    out.push_back(std::move(*slot));
  }
  return out;
}

// The same result as accumulate_token_histograms over all vectors, computed
// in chunks on the pool when plan_token_chunks gives a plan. `pool` may be
// null (no pool); `threads` is its thread count.
std::vector<TokenHistogram> histograms_from_tokens(std::span<const TokenStreamView> vectors,
                                                   std::span<const uint8_t> context_map,
                                                   std::span<const HybridUintConfig> configs, size_t cluster_count,
                                                   ThreadPool* pool, size_t threads, WorkerScratch& scratch);

// ---------------------------------------------------------------------------
// Logarithms and Shannon costs

// Single-precision log2 approximation of a positive x; exact at powers of two.
inline float fast_log2(float x) {
  uint32_t bits;
  std::memcpy(&bits, &x, 4);
  const uint32_t i = bits + 0x004AFB0Du;
  const float e = float(int32_t(i >> 23) - 127);
  const uint32_t mbits = (i & 0x007FFFFFu) + 0x3F3504F3u;
  float m;
  std::memcpy(&m, &mbits, 4);
  const float z = (m - 1.0f) / (m + 1.0f);
  const float z2 = z * z;
  const float z3 = z2 * z;
  const float p = (z2 * 0.41219857f + 0.57707804f) * z2 + 0.9617967f;
  return (z * 2.88539f + e) + z3 * p;
}

inline constexpr size_t LOG2_TABLE_SIZE = 4097;
using Log2Table = std::array<double, LOG2_TABLE_SIZE>;

// The shared table: entry 0 is 0, entry i is log2(i), entry 4096 exactly 12.
const Log2Table& build_log2_table();
inline const Log2Table& log2_table() { return build_log2_table(); }

// The Shannon-cost kernels, through their slots in the kernel table (the
// baseline and AVX2+FMA forms are declared in kernel_forms.h).
// Shannon bits of n 64-bit counts against `total`; 0 when total is 0.
float histogram_shannon_cost(const uint64_t* counts, size_t n, uint64_t total);
// Shannon bits of the 128 counts of a TokenHistogram against its total; >= 0.
float token_histogram_cost(const uint32_t* counts, uint32_t total);
inline float token_histogram_cost(const TokenHistogram& h) { return token_histogram_cost(h.counts.data(), h.total); }

}  // namespace trovex
