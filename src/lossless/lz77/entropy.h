// One clustered entropy code for a list of token streams (with LZ77 copies
// and constant tails), the per-worker scratch it is built in, the chunks of
// streams in which the caller's pool builds and estimates it, and the
// size estimates of token streams under a built code or by zero-order entropy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "bit_writer.h"
#include "check.h"
#include "entropy/ans.h"
#include "entropy/entropy_code.h"
#include "entropy/estimate.h"
#include "entropy/histogram.h"
#include "entropy/huffman_tree.h"
#include "entropy/hybrid_uint.h"
#include "entropy/prefix_code.h"
#include "lossless/lz77/lz77.h"
#include "lossless/token_buffer.h"
#include "thread_pool.h"
#include "token.h"
#include "worker_scratch.h"

namespace trovex {

// ---------------------------------------------------------------------------
// Scratch

// The merged constant tails of one context.
struct MergedTail {
  uint32_t context = 0;
  uint32_t count = 0;
};

// Per-worker buffers of the stream code builders (a typed part of
// WorkerScratch: scratch.part<StreamCoderScratch>()).
struct StreamCoderScratch {
  std::vector<TokenHistogram> histograms;
  std::vector<PrefixCode> prefix_codes;
  std::vector<uint8_t> context_map = std::vector<uint8_t>(LZ77_MAX_CONTEXTS, 0);
  std::vector<HybridUintConfig> configs = std::vector<HybridUintConfig>(CLUSTERS_LIMIT, DEFAULT_HYBRID_CONFIG);
  std::vector<uint8_t> seed_symbols = std::vector<uint8_t>(LZ77_MAX_CONTEXTS, 0);
  std::vector<float> context_costs = std::vector<float>(LZ77_MAX_CONTEXTS, 0.0f);
  std::vector<float> seed_distances = std::vector<float>(LZ77_MAX_CONTEXTS, 0.0f);
  std::vector<TokenHistogram> cluster_histograms = std::vector<TokenHistogram>(CLUSTERS_LIMIT);
  std::vector<float> cluster_costs = std::vector<float>(CLUSTERS_LIMIT, 0.0f);
  std::vector<TokenHistogram> compaction = std::vector<TokenHistogram>(CLUSTERS_LIMIT);
  AnsStreamTables ans;
  size_t cluster_count = 0;  // clusters of the last build
};

// The prefix-code work area of a worker.
struct StreamPrefixWorkArea {
  std::vector<HuffmanNode> nodes;
};

// ---------------------------------------------------------------------------
// Stream chunks on the caller's pool

struct StreamChunkPlan {
  uint64_t worker_count = 1;
  uint64_t chunk_size = 0;
  uint64_t chunk_count = 0;
};

// worker_count = min(max(n, 1), max(T, 1)); with two or more workers, chunks
// of ceil(n / worker_count) items and ceil(n / chunk_size) chunks.
StreamChunkPlan plan_stream_chunks(uint64_t n, uint64_t threads);

// Items [begin, end) of chunk i.
inline std::pair<size_t, size_t> stream_chunk_range(const StreamChunkPlan& plan, size_t n, size_t i) {
  const size_t begin = size_t(plan.chunk_size) * i;
  return {begin, std::min(n, begin + size_t(plan.chunk_size))};
}

// Runs job(i) for every chunk i in 0 .. chunk_count - 1 as tasks of the
// caller's pool (at most chunk_count participants, never more than the
// pool's threads), or in order on the calling thread without a pool, and
// returns the results in chunk order. The first failure of a job reaches the
// caller unchanged once every started job has ended.
template <class R, class Job>
std::vector<R> run_stream_jobs(const EntropyPool* pool, size_t chunk_count, Job&& job) {
  std::vector<std::optional<R>> results(chunk_count);
  std::unique_ptr<WorkerScratch> caller = worker_scratch_new(false);
  run_pool_tasks(pool, *caller, chunk_count, chunk_count, [&](size_t i) { results[i].emplace(job(i)); });
  std::vector<R> out;
  out.reserve(chunk_count);
  for (std::optional<R>& r : results) {
    TROVEX_CHECK(r.has_value(), "every stream chunk fills its slot");
    out.push_back(std::move(*r));
  }
  return out;
}

// Runs `chunk(begin, end)` over the n items: once over all of them on the
// calling thread when the plan for the pool's thread count has fewer than two
// workers, else once per chunk on the pool. Results come back in chunk order.
template <class R, class Chunk>
std::vector<R> run_stream_chunks(size_t n, const EntropyPool* pool, Chunk&& chunk) {
  const StreamChunkPlan plan = plan_stream_chunks(n, pool_thread_count(pool));
  if (plan.worker_count <= 1) {
    std::vector<R> out;
    out.push_back(chunk(size_t(0), n));
    return out;
  }
  return run_stream_jobs<R>(pool, size_t(plan.chunk_count), [&](size_t i) {
    const auto [begin, end] = stream_chunk_range(plan, n, i);
    return chunk(begin, end);
  });
}

// ---------------------------------------------------------------------------
// Clustered stream entropy code

template <class T>
using StreamList = std::span<const std::span<const T>>;

// Builds one code (num_contexts + 1 contexts, the last the distance context)
// for the streams and constant tails into the scratch and points `out` at it;
// the view stays valid until the scratch's next build.
void entropy_code_token_streams(EntropyCodeView& out, bool extra_effort, StreamList<Lz77Token> streams,
                                std::span<const ConstantTail> tails, uint32_t num_contexts, uint32_t min_symbol,
                                bool use_ans, bool full_clustering, const EntropyPool* pool,
                                StreamCoderScratch& scratch, std::vector<HuffmanNode>& nodes);
// ANS and full clustering always on.
void encode_streams_lz77(EntropyCodeView& out, bool extra_effort, StreamList<PackedModularToken> streams,
                         std::span<const ConstantTail> tails, uint32_t num_contexts, uint32_t min_symbol,
                         const EntropyPool* pool, StreamCoderScratch& scratch, std::vector<HuffmanNode>& nodes);
void encode_streams_lz77_wide(EntropyCodeView& out, bool extra_effort, StreamList<Token> streams,
                              std::span<const ConstantTail> tails, uint32_t num_contexts, uint32_t min_symbol,
                              const EntropyPool* pool, StreamCoderScratch& scratch, std::vector<HuffmanNode>& nodes);

// The code of one stream: no tails, fast clustering, one thread.
void entropy_code_single_stream(EntropyCodeView& out, bool extra_effort, const Lz77Token* tokens, size_t count,
                                uint32_t num_contexts, uint32_t min_symbol, bool use_ans,
                                StreamCoderScratch& scratch, std::vector<HuffmanNode>& nodes);

// The configurations of the k clusters named by `context_map` (num_contexts
// + 1 entries, the last the distance context) and the cluster histograms
// under them, constant tails included. `context_values` holds every
// context's value count (its literals; in the distance context also one
// distance per copy). A configuration is chosen from every stride-th value
// of its cluster, stride max(1, ceil(values / 65536)), counted across the
// streams in order, and dropped for the default when one of the cluster's
// literals would take a token at or above min_symbol. The same for any
// pool.
struct StreamClusterCodes {
  std::vector<HybridUintConfig> configs;
  std::vector<TokenHistogram> histograms;
};
StreamClusterCodes choose_stream_cluster_configs(StreamList<Lz77Token> streams, std::span<const uint8_t> context_map,
                                                 size_t k, uint32_t num_contexts,
                                                 std::span<const uint64_t> context_values, uint32_t min_symbol,
                                                 bool extra_effort, std::span<const MergedTail> tails,
                                                 const EntropyPool* pool);

// An owning copy of a built code (for callers that keep it past the next build).
EntropyCode entropy_code_from_view(const EntropyCodeView& view);

// Merges the tails per context, in order of first occurrence; zero counts are
// skipped, a merged count above 2^32 - 1 is fatal.
std::vector<MergedTail> gather_constant_tails(std::span<const ConstantTail> tails);

// Renumbers the clusters of the first n map entries by first use, moving the
// histograms; returns the number of clusters named.
size_t renumber_clusters_by_first_use(uint8_t* context_map, size_t n, TokenHistogram* histograms, size_t k);

// Fast clustering of the first n scratch histograms (n >= 2) into at most
// max_clusters clusters; writes the scratch's context map and the cluster
// histograms into histogram slots 0 .. k - 1 and returns k.
size_t fast_cluster_histograms(size_t n, size_t max_clusters, bool use_ans, std::vector<HuffmanNode>& nodes,
                               StreamCoderScratch& scratch);

// The cost rule of the fast clustering.
float clustering_cost(const TokenHistogram& h);

// ---------------------------------------------------------------------------
// Size estimates under a built code

// The streams are summed in the chunks of plan_stream_chunks for the pool's
// thread count (1 without a pool), the chunks on the pool.
double estimate_lz77_stream_bits(StreamList<Lz77Token> streams, uint32_t distance_context,
                                 const EntropyCodeView& code, uint32_t min_symbol, const EntropyPool* pool);
double estimate_wide_stream_bits(StreamList<Token> streams, uint32_t distance_context, const EntropyCodeView& code,
                                 uint32_t min_symbol, const EntropyPool* pool);
double estimate_packed_stream_bits(StreamList<PackedModularToken> streams, uint32_t distance_context,
                                   const EntropyCodeView& code, uint32_t min_symbol, const EntropyPool* pool);

// ---------------------------------------------------------------------------
// Zero-order estimates (stream lanes)

// Extra bits plus, over every histogram (129 u32: 128 counts and the total),
// the sum of c log2(T / c) in double precision.
double histogram_set_bits(const uint32_t* histograms, size_t count, uint64_t extra_bits);

// Adds one Lz77Token stream to a histogram set of num_contexts histograms
// (the last the distance context) and its extra-bit counter.
void add_lz77_stream_to_histograms(uint32_t min_symbol, uint32_t distance_context, std::vector<uint32_t>& set,
                                   uint64_t& extra, std::span<const Lz77Token> tokens);

double estimate_lz77_streams_bits(StreamList<Lz77Token> streams, uint32_t num_contexts, uint32_t min_symbol,
                                  ThreadPool* pool, size_t threads, WorkerScratch& scratch);
std::pair<double, double> estimate_plain_and_run_bits_wide(StreamList<Token> streams, uint32_t num_contexts,
                                                           uint32_t min_symbol, ThreadPool* pool, size_t threads,
                                                           WorkerScratch& scratch);
std::pair<double, double> estimate_plain_and_run_bits_packed(StreamList<PackedModularToken> streams,
                                                             uint32_t num_contexts, uint32_t min_symbol,
                                                             ThreadPool* pool, size_t threads,
                                                             WorkerScratch& scratch);

}  // namespace trovex
