// Cost estimates and choices of the entropy coder: ANS cost of a histogram
// for clustering, cluster value sampling, hybrid-uint configuration choice,
// exact and quick sizes of coded streams, and token cost tables.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "check.h"
#include "entropy/ans.h"
#include "entropy/entropy_code.h"
#include "entropy/histogram.h"
#include "entropy/hybrid_uint.h"
#include "entropy/token_stream.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {

// ---------------------------------------------------------------------------
// The pool as the entropy coder's parallel steps take it

// The worker pool and the thread count its callers use; a null handle or one
// thread means everything runs on the calling thread.
struct EntropyPool {
  ThreadPool* pool = nullptr;
  size_t threads = 1;
};

inline size_t pool_thread_count(const EntropyPool* p) {
  return (p != nullptr && p->pool != nullptr) ? std::max<size_t>(p->threads, 1) : 1;
}
inline size_t pool_threads_or_zero(const EntropyPool* p) {
  return (p != nullptr && p->pool != nullptr) ? p->threads : 0;
}

// Runs fn(i) for i in 0..n on the pool with at most `cap` participants, or in
// order on the calling thread without a pool. `scratch` is the calling
// thread's scratch.
template <class F>
void run_pool_tasks(const EntropyPool* p, WorkerScratch& scratch, size_t n, size_t cap, F&& fn) {
  if (p == nullptr || p->pool == nullptr) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  auto task = [&](size_t i, WorkerScratch&) { fn(i); };
  parallel_for(*p->pool, p->threads, scratch, n, cap, task);
}

// Runs job(i) for i in 0..n, each result in its own slot, and returns the
// results in index order (parallel_map_vec_slots on the handle's pool).
template <class F>
auto map_pool_slots(const EntropyPool* p, WorkerScratch& scratch, size_t n, F&& job)
    -> std::vector<decltype(job(size_t(0)))> {
  ThreadPool* pool = (p != nullptr) ? p->pool : nullptr;
  return parallel_map_vec_slots(pool, pool_thread_count(p), scratch, n, [&](size_t i, WorkerScratch&) { return job(i); });
}

// ---------------------------------------------------------------------------
// ANS cost estimate for clustering

// Flat-histogram costs per alphabet size n = 1..128.
struct FlatHistogramCost {
  std::vector<double> symbol_cost;  // 12 - log2(count i), i < n
  double header_bits = 0.0;
};

FlatHistogramCost flat_histogram_cost(size_t n);
// Entry n (1..128) at index n; index 0 unused. Built once on first use.
const std::vector<FlatHistogramCost>& build_flat_histogram_costs();

// Quick ANS bits of 128 raw counts: the smaller of the full-precision
// normalisation and the flat histogram, each with its header. Leaves the
// normalisation (method 12) in `scratch`.
double ans_histogram_cost(const uint32_t* counts, AnsHistogram& scratch);
// ans_histogram_cost of the element-wise sums a[i] + b[i] and of the
// differences a[i] - b[i] (b within a), without a histogram of them. Every
// count of a and b from position `end` (<= 128) on is zero, and only the
// positions before it are walked; the forms without `end` walk all 128.
double ans_sum_cost(const uint32_t* a, const uint32_t* b, size_t end, AnsHistogram& scratch);
double ans_difference_cost(const uint32_t* a, const uint32_t* b, size_t end, AnsHistogram& scratch);
inline double ans_sum_cost(const uint32_t* a, const uint32_t* b, AnsHistogram& scratch) {
  return ans_sum_cost(a, b, ALPHABET_SIZE, scratch);
}
inline double ans_difference_cost(const uint32_t* a, const uint32_t* b, AnsHistogram& scratch) {
  return ans_difference_cost(a, b, ALPHABET_SIZE, scratch);
}

// ---------------------------------------------------------------------------
// Cluster value sampling

struct ClusterSamples {
  std::vector<std::vector<uint32_t>> samples;  // per cluster
  std::vector<uint64_t> strides;
  std::vector<uint64_t> countdowns;
};

// Per cluster: stride max(1, ceil(t / 65536)), room for ceil(t / stride)
// samples, countdown 0.
ClusterSamples plan_cluster_samples(std::span<const uint64_t> totals);

// Samples and the largest value of every cluster (0 without tokens).
struct SampledClusters {
  ClusterSamples samples;
  std::vector<uint32_t> largest;
};

// Every stride-th value of each cluster in stream order, with each
// cluster's largest value; the same for any chunking of the streams.
SampledClusters sample_cluster_values(std::span<const TokenStreamView> streams, std::span<const uint8_t> context_map,
                                      std::span<const uint64_t> cluster_counts, const EntropyPool* pool,
                                      WorkerScratch& scratch);

// The values of one cluster as counts: each value below 256 counted in its
// place, the larger ones listed (in no particular order).
struct ClusterValueCounts {
  std::array<uint32_t, 256> small{};
  std::vector<uint32_t> large;
  uint64_t count = 0;  // values counted, small and large

  void add(uint32_t value) {
    if (value < 256) {
      small[value] += 1;
    } else {
      large.push_back(value);
    }
    count += 1;
  }
  void add_all(const ClusterValueCounts& other) {
    for (size_t v = 0; v < 256; ++v) small[v] += other.small[v];
    large.insert(large.end(), other.large.begin(), other.large.end());
    count += other.count;
  }
};

// What sample_cluster_values finds, as counts: per cluster the values it
// samples (every stride-th in stream order), all of its values, its stride
// and its largest value (0 without tokens). The same for any chunking.
struct CountedClusters {
  std::vector<ClusterValueCounts> sampled;
  std::vector<ClusterValueCounts> all;
  std::vector<uint64_t> strides;
  std::vector<uint32_t> largest;
};

CountedClusters count_cluster_values(std::span<const TokenStreamView> streams, std::span<const uint8_t> context_map,
                                     std::span<const uint64_t> cluster_counts, const EntropyPool* pool,
                                     WorkerScratch& scratch);

// The histogram of the counted values' tokens under `config` (whose tokens
// must stay below 128).
TokenHistogram token_histogram_of_values(const ClusterValueCounts& values, HybridUintConfig config);

// ---------------------------------------------------------------------------
// Hybrid-uint configuration choice

struct HybridConfigScratch {
  std::array<std::array<uint32_t, ALPHABET_SIZE>, HYBRID_CONFIG_CANDIDATE_COUNT> counts{};
  std::array<uint64_t, HYBRID_CONFIG_CANDIDATE_COUNT> extra{};
  std::array<uint64_t, HYBRID_CONFIG_CANDIDATE_COUNT> value_count{};
  std::array<double, HYBRID_CONFIG_CANDIDATE_COUNT> cost{};
  std::array<uint8_t, HYBRID_CONFIG_CANDIDATE_COUNT> valid{};

  HybridConfigScratch() { reset(); }
  void reset();
};

// The configuration of one cluster's values (each standing for `weight`
// real values); a non-default pick must be cheaper than factor x the default.
HybridUintConfig select_hybrid_uint_config(const uint32_t* values, size_t count, uint64_t weight,
                                           HybridConfigScratch& scratch, double factor);

// select_hybrid_uint_config of the counted values (the same choice as for
// the list of those values in any order).
HybridUintConfig select_hybrid_uint_config_of_counts(const ClusterValueCounts& values, uint64_t weight,
                                                     HybridConfigScratch& scratch, double factor);

// Bits of candidate i of a filled scratch as an ANS histogram.
double hybrid_config_ans_bits(const HybridConfigScratch& scratch, size_t i, uint64_t weight);

// The candidate with the fewest exact ANS bits whose tokens stay below
// min(symbol_limit, 128).
HybridUintConfig select_hybrid_uint_config_by_ans(const uint32_t* values, size_t count, uint64_t weight,
                                                  uint32_t symbol_limit, HybridConfigScratch& scratch);

// select_hybrid_uint_config_by_ans of the counted values (the same choice
// as for the list of those values in any order).
HybridUintConfig select_hybrid_uint_config_by_ans_of_counts(const ClusterValueCounts& values, uint64_t weight,
                                                            uint32_t symbol_limit, HybridConfigScratch& scratch);

std::vector<HybridUintConfig> select_hybrid_config_for_samples(const ClusterSamples& samples, uint32_t limit);

// Clusters [j k, min(n, j k + k)) by select_hybrid_uint_config_by_ans.
std::vector<HybridUintConfig> limited_config_chunk_job(size_t job, size_t clusters_per_job,
                                                       const ClusterSamples& samples, uint32_t limit);

// Exhaustive search over splits up to 7 for one cluster.
HybridUintConfig search_cluster_config(std::span<const uint32_t> samples, uint64_t stride, uint32_t largest,
                                       HybridUintConfig current);

// Whether token(largest) | (2^l - 1) stays below 128 under `c`.
bool config_fits_largest(HybridUintConfig c, uint32_t largest);

// ---------------------------------------------------------------------------
// Code sizing

// A proposed clustering: cluster histograms, context map, configurations.
struct AnsCandidate {
  std::vector<TokenHistogram> histograms;
  std::vector<uint8_t> context_map;
  std::vector<HybridUintConfig> configs;
};

// Exact bits (header plus ANS-coded tokens) of the streams under two ANS codes.
std::pair<uint64_t, uint64_t> exact_code_bits(std::span<const TokenStreamView> streams, uint64_t context_count,
                                              const EntropyCodeView& code_a, const EntropyCodeView& code_b,
                                              const EntropyPool* pool, WorkerScratch& scratch);

// The same bits under one ANS code: the second of exact_code_bits(.., a, code, ..)
// for any code a.
uint64_t exact_code_bits(std::span<const TokenStreamView> streams, const EntropyCodeView& code,
                         const EntropyPool* pool, WorkerScratch& scratch);

// Adopts the candidate (with fresh ANS tables) when strictly smaller.
bool try_ans_candidate(EntropyCode& code, std::span<const TokenStreamView> streams, AnsCandidate candidate,
                       const EntropyPool* pool, WorkerScratch& scratch, bool retry_shifts);

// The same, with `code_bits` the exact bits of the code as it stands when
// known (then only the candidate is counted); on return it holds the exact
// bits of the code as the call leaves it.
bool try_ans_candidate(EntropyCode& code, std::span<const TokenStreamView> streams, AnsCandidate candidate,
                       const EntropyPool* pool, WorkerScratch& scratch, bool retry_shifts,
                       std::optional<uint64_t>& code_bits);

// Bits that write_context_map spends on `context_map` with the rest of the code.
uint64_t context_map_bits(const EntropyCodeView& code, std::span<const uint8_t> context_map, WorkerScratch& scratch);

// Quick estimate of the token bits under a code (ANS or prefix).
uint64_t estimate_token_stream_bits(std::span<const TokenStreamView> streams, const EntropyCodeView& code);

// Header bits plus estimate_token_stream_bits.
uint64_t estimate_code_and_token_bits(const EntropyCodeView& code, std::span<const TokenStreamView> streams,
                                      WorkerScratch& scratch);

// ---------------------------------------------------------------------------
// Token cost tables

// Per-token costs frozen from a finished code. A plain value: read-only once
// built, shared by the frame's group jobs, released when its owner's scope
// ends.
struct TokenCostTable {
  std::vector<uint8_t> context_map;
  std::vector<HybridUintConfig> configs;
  std::vector<std::array<float, ALPHABET_SIZE>> token_costs;  // per cluster
  std::vector<std::array<float, 256>> small_costs;            // per cluster, values 0..255
};

TokenCostTable build_token_cost_table(const EntropyCode& code);

float token_cost_lookup(const TokenCostTable& table, uint32_t context, uint32_t value);

// Bits of `value` in `context` and in `context` + 1.
std::pair<float, float> token_cost_pair(const TokenCostTable& table, uint32_t context, uint32_t value);

// The stored streams of one group (only the first is priced).
using AcGroupTokens = std::vector<AcTokenStream>;

// Shannon bits of the groups' first streams under the table's map and configurations.
float token_sets_bit_cost(const TokenCostTable& table, std::span<const std::optional<AcGroupTokens>> groups);

}  // namespace trovex
