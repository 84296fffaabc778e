#include "entropy/histogram.h"

#include <atomic>
#include <cmath>
#include <smmintrin.h>

#include "check.h"

namespace trovex {

// ---------------------------------------------------------------------------
// Counting

void add_token_to_histogram(HistogramSet& set, uint32_t context, uint32_t value) {
  const uint32_t token = hybrid_uint_token(set.config, value);
  size_t index = context;
  if (set.context_map) {
    TROVEX_CHECK(context < set.context_map->size(), "histogram context below context-map length");
    index = (*set.context_map)[context];
  }
  TROVEX_CHECK(index < set.histograms.size(), "histogram index below histogram count");
  TROVEX_CHECK(token < ALPHABET_SIZE, "token below alphabet size");
  set.histograms[index].counts[token] += 1;
  set.histograms[index].total += 1;
}

std::optional<std::vector<TokenChunk>> plan_token_chunks(std::span<const TokenStreamView> vectors, size_t threads) {
  if (threads == 0) return std::nullopt;
  const uint64_t total = total_token_count(vectors);
  const uint64_t chunks = std::min<uint64_t>(2 * uint64_t(threads), total / TOKEN_CHUNK_MIN);
  if (threads < 2 || chunks < 2) return std::nullopt;
  const uint64_t per_chunk = (total + chunks - 1) / chunks;

  std::vector<TokenChunk> plan;
  TokenChunk current;
  uint64_t in_current = 0;
  for (const TokenStreamView& v : vectors) {
    size_t offset = 0;
    while (offset < v.count) {
      const uint64_t room = per_chunk - in_current;
      const size_t take = size_t(std::min<uint64_t>(room, v.count - offset));
      current.push_back(v.sub(offset, take));
      offset += take;
      in_current += take;
      if (in_current == per_chunk) {
        plan.push_back(std::move(current));
        current = TokenChunk();
        in_current = 0;
      }
    }
  }
  if (in_current > 0) plan.push_back(std::move(current));
  return plan;
}

namespace {

template <class F>
void for_each_span_token(std::span<const TokenStreamView> spans, F&& f) {
  for (const TokenStreamView& v : spans) v.for_each(f);
}

}  // namespace

std::vector<TokenHistogram> accumulate_token_histograms(std::span<const HybridUintConfig> configs,
                                                        size_t cluster_count,
                                                        std::span<const uint8_t> context_map,
                                                        std::span<const TokenStreamView> vectors) {
  std::vector<TokenHistogram> out(cluster_count);
  TROVEX_CHECK(configs.size() >= cluster_count, "one hybrid config per cluster");
  for_each_span_token(vectors, [&](uint32_t context, uint32_t value) {
    TROVEX_CHECK(context < context_map.size(), "token context below context-map length");
    const size_t cluster = context_map[context];
    TROVEX_CHECK(cluster < cluster_count, "cluster below cluster count");
    const HybridUintConfig c = configs[cluster];
    const uint32_t token = c.is_default() ? hybrid_uint_encode_default(value).token
                                          : hybrid_uint_encode_general(c, value).token;
    TROVEX_CHECK(token < ALPHABET_SIZE, "token below alphabet size");
    out[cluster].counts[token] += 1;
    out[cluster].total += 1;
  });
  return out;
}

std::vector<uint64_t> count_cluster_tokens_in_chunk(std::span<const TokenSpan> chunk,
                                                    std::span<const uint8_t> context_map, size_t cluster_count) {
  std::vector<uint64_t> counts(cluster_count, 0);
  for_each_span_token(chunk, [&](uint32_t context, uint32_t) {
    TROVEX_CHECK(context < context_map.size(), "token context below context-map length");
    const size_t cluster = context_map[context];
    TROVEX_CHECK(cluster < cluster_count, "cluster below cluster count");
    counts[cluster] += 1;
  });
  return counts;
}

std::vector<TokenHistogram> histograms_from_tokens(std::span<const TokenStreamView> vectors,
                                                   std::span<const uint8_t> context_map,
                                                   std::span<const HybridUintConfig> configs, size_t cluster_count,
                                                   ThreadPool* pool, size_t threads, WorkerScratch& scratch) {
  const std::optional<std::vector<TokenChunk>> plan =
      plan_token_chunks(vectors, pool == nullptr ? 0 : threads);
  if (!plan) return accumulate_token_histograms(configs, cluster_count, context_map, vectors);
  std::vector<std::vector<TokenHistogram>> parts =
      parallel_map_vec_slots(pool, threads, scratch, plan->size(), [&](size_t i, WorkerScratch&) {
        return accumulate_token_histograms(configs, cluster_count, context_map, (*plan)[i]);
      });
  std::vector<TokenHistogram> sum(cluster_count);
  for (std::vector<TokenHistogram>& part : parts) {
    for (size_t c = 0; c < cluster_count; ++c) sum[c].add(part[c]);
    part = {};
  }
  return sum;
}

// ---------------------------------------------------------------------------
// Logarithms

const Log2Table& build_log2_table() {
  static const Log2Table table = [] {
    Log2Table t{};
    t[0] = 0.0;
    for (size_t i = 1; i < LOG2_TABLE_SIZE - 1; ++i) t[i] = std::log2(double(i));
    t[LOG2_TABLE_SIZE - 1] = 12.0;
    return t;
  }();
  return table;
}

// ---------------------------------------------------------------------------
// Shannon costs, baseline forms

float histogram_shannon_cost_baseline(const uint64_t* counts, size_t n, uint64_t total) {
  if (total == 0) return 0.0f;
  const float t = float(total);
  float cost = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t c = counts[i];
    if (c == 0) continue;
    const float cf = float(c);
    const float p = cf / t;
    const float product = cf * fast_log2(p);
    cost = cost - product;
  }
  return cost;
}

float token_histogram_cost_baseline(const uint32_t* counts, uint32_t total) {
  const float lt = fast_log2(float(total));
  const __m128 vlt = _mm_set1_ps(lt);
  const __m128i magic = _mm_set1_epi32(0x004AFB0D);
  const __m128i mant_mask = _mm_set1_epi32(0x007FFFFF);
  const __m128i mant_base = _mm_set1_epi32(0x3F3504F3);
  const __m128i bias = _mm_set1_epi32(127);
  const __m128 one = _mm_set1_ps(1.0f);
  const __m128 two = _mm_set1_ps(2.0f);
  const __m128 c1 = _mm_set1_ps(2.88539f);
  const __m128 c2 = _mm_set1_ps(0.9617967f);
  const __m128 c3 = _mm_set1_ps(0.57707804f);
  const __m128 c4 = _mm_set1_ps(0.41219857f);
  __m128 acc = _mm_setzero_ps();
  for (size_t j = 0; j < ALPHABET_SIZE; j += 4) {
    const __m128i ci = _mm_loadu_si128(reinterpret_cast<const __m128i*>(counts + j));
    // Unsigned 32-bit to f32: counts below 2^31 convert directly; larger
    // ones as two halves.
    const __m128i hi = _mm_srli_epi32(ci, 16);
    const __m128i lo = _mm_and_si128(ci, _mm_set1_epi32(0xFFFF));
    const __m128 cf = _mm_add_ps(_mm_mul_ps(_mm_cvtepi32_ps(hi), _mm_set1_ps(65536.0f)), _mm_cvtepi32_ps(lo));
    const __m128 x = _mm_max_ps(cf, one);
    const __m128i i = _mm_add_epi32(_mm_castps_si128(x), magic);
    const __m128 e = _mm_cvtepi32_ps(_mm_sub_epi32(_mm_srli_epi32(i, 23), bias));
    const __m128 m = _mm_castsi128_ps(_mm_add_epi32(_mm_and_si128(i, mant_mask), mant_base));
    const __m128 mp1 = _mm_add_ps(m, one);
    const __m128 r = _mm_rcp_ps(mp1);
    const __m128 z = _mm_mul_ps(_mm_mul_ps(_mm_sub_ps(m, one), r), _mm_sub_ps(two, _mm_mul_ps(mp1, r)));
    const __m128 z2 = _mm_mul_ps(z, z);
    const __m128 z3 = _mm_mul_ps(z2, z);
    const __m128 p = _mm_add_ps(_mm_mul_ps(_mm_add_ps(_mm_mul_ps(z2, c4), c3), z2), c2);
    const __m128 l = _mm_add_ps(_mm_add_ps(_mm_mul_ps(z, c1), e), _mm_mul_ps(z3, p));
    acc = _mm_add_ps(acc, _mm_mul_ps(_mm_sub_ps(vlt, l), cf));
  }
  alignas(16) float a[4];
  _mm_store_ps(a, acc);
  const float sum = (a[0] + a[1]) + (a[2] + a[3]);
  return sum > 0.0f ? sum : 0.0f;
}

// ---------------------------------------------------------------------------
// Kernel slots

bool cpu_has_avx2_fma() {
  static const bool has = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
  }();
  return has;
}

namespace {

using ShannonKernel = float (*)(const uint64_t*, size_t, uint64_t);
using TokenCostKernel = float (*)(const uint32_t*, uint32_t);

std::atomic<bool> g_force_baseline{false};

ShannonKernel chosen_shannon_kernel() {
  static const ShannonKernel k = cpu_has_avx2_fma() ? &histogram_shannon_cost_avx2 : &histogram_shannon_cost_baseline;
  return k;
}

TokenCostKernel chosen_token_cost_kernel() {
  static const TokenCostKernel k = cpu_has_avx2_fma() ? &token_histogram_cost_avx2 : &token_histogram_cost_baseline;
  return k;
}

}  // namespace

float histogram_shannon_cost(const uint64_t* counts, size_t n, uint64_t total) {
  if (g_force_baseline.load(std::memory_order_relaxed)) return histogram_shannon_cost_baseline(counts, n, total);
  return chosen_shannon_kernel()(counts, n, total);
}

float token_histogram_cost(const uint32_t* counts, uint32_t total) {
  if (g_force_baseline.load(std::memory_order_relaxed)) return token_histogram_cost_baseline(counts, total);
  return chosen_token_cost_kernel()(counts, total);
}

void force_baseline_cost_kernels_for_testing(bool on) { g_force_baseline.store(on, std::memory_order_relaxed); }

}  // namespace trovex
