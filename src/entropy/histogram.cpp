/*
 * Turns token streams into per-cluster symbol counts and gives the bit cost of such counts. A
 * token's context selects a cluster through the context map, the cluster selects the hybrid-uint
 * configuration, and the encoded token is the index that gets counted. Large inputs are cut into
 * chunks, counted separately and added up; counts are plain sums, so the result equals a single
 * pass. The Shannon costs go straight to the kernel table.
 */
#include "entropy/histogram.h"

#include <cmath>

#include "check.h"
#include "kernels.h"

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
  // Covers both ways of reaching an index: a cluster taken from the map, or the context itself
  // when there is no map.
  TROVEX_CHECK(index < set.histograms.size(), "histogram index below histogram count");
  TROVEX_CHECK(token < ALPHABET_SIZE, "token below alphabet size");
  set.histograms[index].counts[token] += 1;
  set.histograms[index].total += 1;
}

std::optional<std::vector<TokenChunk>> plan_token_chunks(std::span<const TokenStreamView> vectors, size_t threads) {
  if (threads == 0) return std::nullopt;
  const uint64_t total = total_token_count(vectors);
  // Rounding down here keeps every full chunk at 65536 tokens or more. With 4 threads and 300000
  // tokens, min(8, 4) gives 4 chunks of 75000; below 131072 tokens the quotient is under 2 and
  // there is no plan.
  const uint64_t chunks = std::min<uint64_t>(2 * uint64_t(threads), total / TOKEN_CHUNK_MIN);
  if (threads < 2 || chunks < 2) return std::nullopt;
  // Rounded up, so the chunks cannot outnumber the planned count; the last one takes whatever
  // remains.
  const uint64_t per_chunk = (total + chunks - 1) / chunks;

  std::vector<TokenChunk> plan;
  TokenChunk current;
  uint64_t in_current = 0;
  for (const TokenStreamView& v : vectors) {
    size_t offset = 0;
    while (offset < v.count) {
      // At least 1, because a full chunk is pushed and the counter reset at once, so each pass
      // advances. A vector may be split across chunks, and a chunk may hold pieces of several
      // vectors, in input order.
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
  // When the total divides evenly nothing is left over, and no empty chunk is added.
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
  // A cluster that receives no tokens keeps an all-zero histogram.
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
  // The value is not encoded, so this needs no configurations and has no token range to check.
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
  // Passing 0 threads for a null pool forces the single-pass branch, so the parallel map below
  // only runs with a real pool.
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
  // Built once, by the first caller; C++ makes concurrent first calls wait for the initialisation.
  // Entry 0 is set by hand because log2(0) is minus infinity, and the last entry is set to exactly
  // 12 instead of relying on the library's rounding.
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
// Shannon costs, through the kernel table

float histogram_shannon_cost(const uint64_t* counts, size_t n, uint64_t total) {
  return kernels().histogram_shannon_cost(counts, n, total);
}

float token_histogram_cost(const uint32_t* counts, uint32_t total) {
  return kernels().token_histogram_cost(counts, total);
}

}  // namespace trovex
