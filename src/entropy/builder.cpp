#include "entropy/builder.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <tuple>

#include "check.h"
#include "entropy/ans.h"
#include "entropy/cluster.h"
#include "entropy/context_map.h"
#include "entropy/huffman_tree.h"
#include "entropy/prefix_code.h"
#include "entropy/write.h"

namespace trovex {

namespace {

constexpr size_t FLAT_COUNT_BYTES_LIMIT = 0x800000;  // 8 MiB of flat count arrays per pass

std::vector<HuffmanNode>& huffman_nodes(WorkerScratch& scratch) { return scratch.part<std::vector<HuffmanNode>>(); }

void add_histogram(TokenHistogram& dst, const TokenHistogram& src) {
  for (size_t i = 0; i < ALPHABET_SIZE; ++i) dst.counts[i] += src.counts[i];
  dst.total += src.total;
}

// Per-context histograms counted in parallel flat arrays, each context under
// config_of(context). Nothing when there is no chunk plan or the arrays would
// exceed 8 MiB; the caller then counts token by token. With `used` only the
// contexts holding tokens get a histogram, and `used` receives their numbers
// (ascending).
template <class ConfigOf>
std::optional<std::vector<TokenHistogram>> parallel_context_histograms(std::span<const TokenStreamView> streams,
                                                                       size_t num_contexts, ConfigOf&& config_of,
                                                                       const EntropyPool* pool,
                                                                       std::vector<uint32_t>* used = nullptr) {
  const auto plan = plan_token_chunks(streams, pool_threads_or_zero(pool));
  if (!plan) return std::nullopt;
  const std::vector<TokenChunk>& chunks = *plan;
  std::unique_ptr<WorkerScratch> caller = worker_scratch_new(false);
  // Alphabet size of every context.
  std::vector<std::vector<uint8_t>> sizes = map_pool_slots(pool, *caller, chunks.size(), [&](size_t i) {
    std::vector<uint8_t> s(num_contexts, 0);
    for (const TokenSpan& span : chunks[i]) {
      span.for_each([&](uint32_t ctx, uint32_t value) {
        TROVEX_CHECK(ctx < num_contexts, "token context must be below the number of contexts");
        const uint32_t t = hybrid_uint_encode(config_of(ctx), value).token;
        TROVEX_CHECK(t < ALPHABET_SIZE, "token symbol must be below the alphabet size");
        if (t + 1 > s[ctx]) s[ctx] = uint8_t(t + 1);
      });
    }
    return s;
  });
  std::vector<uint8_t> size(num_contexts, 0);
  for (const auto& s : sizes) {
    for (size_t c = 0; c < num_contexts; ++c) size[c] = std::max(size[c], s[c]);
  }
  std::vector<uint64_t> offset(num_contexts + 1, 0);
  for (size_t c = 0; c < num_contexts; ++c) offset[c + 1] = offset[c] + size[c];
  const uint64_t S = offset[num_contexts];
  if (4 * S > FLAT_COUNT_BYTES_LIMIT) return std::nullopt;
  const size_t jobs_wanted = std::min<size_t>(chunks.size(), FLAT_COUNT_BYTES_LIMIT / std::max<uint64_t>(4 * S, 1));
  const size_t per_job = (chunks.size() + jobs_wanted - 1) / jobs_wanted;
  const size_t jobs = (chunks.size() + per_job - 1) / per_job;
  std::vector<std::vector<uint32_t>> arrays = map_pool_slots(pool, *caller, jobs, [&](size_t j) {
    std::vector<uint32_t> bins(S, 0);
    const size_t end = std::min(chunks.size(), (j + 1) * per_job);
    for (size_t i = j * per_job; i < end; ++i) {
      for (const TokenSpan& span : chunks[i]) {
        span.for_each([&](uint32_t ctx, uint32_t value) {
          const uint32_t t = hybrid_uint_encode(config_of(ctx), value).token;
          bins[offset[ctx] + t] += 1;
        });
      }
    }
    return bins;
  });
  std::vector<uint32_t>& sum = arrays[0];
  for (size_t j = 1; j < arrays.size(); ++j) {
    for (uint64_t k = 0; k < S; ++k) sum[k] += arrays[j][k];
  }
  std::vector<TokenHistogram> out;
  if (used == nullptr) {
    out.resize(num_contexts);
  } else {
    used->clear();
  }
  for (size_t c = 0; c < num_contexts; ++c) {
    if (used != nullptr) {
      if (size[c] == 0) continue;  // no token of this context
      used->push_back(static_cast<uint32_t>(c));
      out.emplace_back();
    }
    TokenHistogram& h = used != nullptr ? out.back() : out[c];
    for (size_t t = 0; t < size[c]; ++t) {
      h.counts[t] = sum[offset[c] + t];
      h.total += h.counts[t];
    }
  }
  return out;
}

// Per-context histograms, in parallel when possible, else token by token.
template <class ConfigOf>
std::vector<TokenHistogram> context_histograms(std::span<const TokenStreamView> streams, size_t num_contexts,
                                               ConfigOf&& config_of, const EntropyPool* pool) {
  if (auto p = parallel_context_histograms(streams, num_contexts, config_of, pool)) return std::move(*p);
  std::vector<TokenHistogram> out(num_contexts);
  for_each_token(streams, [&](uint32_t ctx, uint32_t value) {
    TROVEX_CHECK(ctx < num_contexts, "token context must be below the number of contexts");
    const uint32_t t = hybrid_uint_encode(config_of(ctx), value).token;
    TROVEX_CHECK(t < ALPHABET_SIZE, "token symbol must be below the alphabet size");
    out[ctx].counts[t] += 1;
    out[ctx].total += 1;
  });
  return out;
}

// context_histograms under (4, 2, 0) for the contexts holding tokens only:
// `used` receives their numbers (ascending), one histogram each. A frame's
// contexts are mostly empty, and a histogram for each would cost more to
// clear than to count.
std::vector<TokenHistogram> used_context_histograms(std::span<const TokenStreamView> streams, size_t num_contexts,
                                                    const EntropyPool* pool, std::vector<uint32_t>& used) {
  const auto config_of = [](uint32_t) { return DEFAULT_HYBRID_CONFIG; };
  if (auto p = parallel_context_histograms(streams, num_contexts, config_of, pool, &used)) return std::move(*p);
  // Which contexts hold tokens, then their histograms, each counted in its
  // place: no histogram is moved or copied once made.
  constexpr uint32_t NONE = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> slot(num_contexts, NONE);
  for_each_token(streams, [&](uint32_t ctx, uint32_t) {
    TROVEX_CHECK(ctx < num_contexts, "token context must be below the number of contexts");
    slot[ctx] = 0;
  });
  used.clear();
  for (size_t c = 0; c < num_contexts; ++c) {
    if (slot[c] == NONE) continue;
    slot[c] = static_cast<uint32_t>(used.size());
    used.push_back(static_cast<uint32_t>(c));
  }
  std::vector<TokenHistogram> out(used.size());
  for_each_token(streams, [&](uint32_t ctx, uint32_t value) {
    const uint32_t t = hybrid_uint_encode(DEFAULT_HYBRID_CONFIG, value).token;
    TROVEX_CHECK(t < ALPHABET_SIZE, "token symbol must be below the alphabet size");
    TokenHistogram& h = out[slot[ctx]];
    h.counts[t] += 1;
    h.total += 1;
  });
  return out;
}

// One configuration for every cluster of `context_map`, whose histograms
// under (4, 2, 0) `histograms` holds; each histogram is recounted under its
// cluster's choice. Each cluster's values are counted once: the sampled
// ones (every stride-th in stream order, at most 65536) choose its
// configuration (a non-default one must cost less than factor x the
// default; the selector reads of its values only their tokens and extra
// bits under each candidate, so their counts give the choice their list
// would), all of them give its histogram under that choice,
// and the largest guards against a configuration whose tokens reach 128 for
// an unsampled value. A cluster left at the default keeps its histogram.
// The builder and the recluster refinement both take this step.
std::vector<HybridUintConfig> choose_configs_and_recount(std::span<const TokenStreamView> streams,
                                                        std::span<const uint8_t> context_map,
                                                        std::vector<TokenHistogram>& histograms, double factor,
                                                        const EntropyPool* pool) {
  const size_t clusters = histograms.size();
  std::vector<HybridUintConfig> configs(clusters, DEFAULT_HYBRID_CONFIG);
  if (clusters == 0) return configs;
  std::vector<uint64_t> totals(clusters);
  for (size_t k = 0; k < clusters; ++k) totals[k] = histograms[k].total;
  std::unique_ptr<WorkerScratch> caller = worker_scratch_new(false);
  const CountedClusters counted = count_cluster_values(streams, context_map, totals, pool, *caller);
  run_pool_tasks(pool, *caller, clusters, clusters, [&](size_t k) {
    HybridConfigScratch config_scratch;
    HybridUintConfig c = select_hybrid_uint_config_of_counts(counted.sampled[k], counted.strides[k], config_scratch,
                                                             factor);
    if (!config_fits_largest(c, counted.largest[k])) c = DEFAULT_HYBRID_CONFIG;
    configs[k] = c;
    if (!c.is_default()) histograms[k] = token_histogram_of_values(counted.all[k], c);
  });
  return configs;
}

}  // namespace

std::vector<TokenHistogram> histograms_under_map(std::span<const TokenStreamView> streams,
                                                 std::span<const uint8_t> context_map,
                                                 std::span<const HybridUintConfig> configs, size_t cluster_count,
                                                 const EntropyPool* pool, WorkerScratch& scratch) {
  return histograms_from_tokens(streams, context_map, configs, cluster_count, pool != nullptr ? pool->pool : nullptr,
                                pool_thread_count(pool), scratch);
}

// ===========================================================================
// Builders

EntropyCode build_entropy_code(const Token* tokens, size_t count, size_t num_contexts, WorkerScratch& scratch) {
  std::vector<TokenHistogram> histograms(num_contexts);
  HistogramSet set;
  set.config = DEFAULT_HYBRID_CONFIG;
  set.histograms = histograms;
  for (size_t i = 0; i < count; ++i) {
    TROVEX_CHECK(tokens[i].context < num_contexts, "token context must be below the number of contexts");
    add_token_to_histogram(set, tokens[i].context, tokens[i].value);
  }
  EntropyCode code;
  std::vector<HuffmanNode>& nodes = huffman_nodes(scratch);
  cluster_histograms_shannon(histograms, code.context_map, 128, nodes, nullptr);
  code.prefix_codes = build_prefix_codes(histograms, nodes);
  code.configs.assign(histograms.size(), DEFAULT_HYBRID_CONFIG);
  code.num_contexts = num_contexts;
  code.use_prefix_code = 1;
  return code;
}

namespace {

// The fixed 64-bucket merge of the contexts.
size_t fixed_merge_bucket(size_t i, size_t num_contexts) {
  size_t b;
  if (i < 37) {
    b = (i * 7085) / 8192;
  } else {
    b = 32 + (32 * (i - 37)) / (num_contexts - 37);
  }
  return std::min<size_t>(b, 63);
}

}  // namespace

EntropyCode build_clustered_entropy_code(std::span<const TokenStreamView> streams, size_t num_contexts,
                                         WorkerScratch& scratch, bool select_configs, double factor,
                                         ClusteringOptions options, const EntropyPool* pool) {
  TROVEX_CHECK(num_contexts <= std::numeric_limits<size_t>::max() / sizeof(TokenHistogram),
               "histogram vector must fit the address space");
  // 1. Histograms per context under (4, 2, 0) (of the contexts holding
  // tokens, for the clustering).
  std::vector<TokenHistogram> histograms;
  std::vector<uint32_t> used;
  if (options.enabled) {
    histograms = used_context_histograms(streams, num_contexts, pool, used);
  } else {
    histograms = context_histograms(streams, num_contexts, [](uint32_t) { return DEFAULT_HYBRID_CONFIG; }, pool);
  }

  // 2. Clusters.
  std::vector<uint8_t> context_map;
  std::vector<HuffmanNode>& nodes = huffman_nodes(scratch);
  if (options.enabled) {
    TROVEX_CHECK(options.max_clusters >= 1 && options.max_clusters <= CLUSTERS_LIMIT,
                 "max_clusters must be in 1..128");
    cluster_used_histograms_shannon(histograms, used, num_contexts, context_map, options.max_clusters, nodes, pool,
                                    options.two_symbol_cost);
  } else {
    std::vector<TokenHistogram> buckets(64);
    for (size_t i = 0; i < num_contexts; ++i) add_histogram(buckets[fixed_merge_bucket(i, num_contexts)], histograms[i]);
    std::vector<int> cluster_of(64, -1);
    std::vector<TokenHistogram> clusters;
    for (size_t b = 0; b < 64; ++b) {
      if (buckets[b].total != 0) {
        cluster_of[b] = int(clusters.size());
        clusters.push_back(buckets[b]);
      }
    }
    if (clusters.empty()) clusters.emplace_back();
    context_map.resize(num_contexts);
    for (size_t i = 0; i < num_contexts; ++i) {
      const int c = cluster_of[fixed_merge_bucket(i, num_contexts)];
      context_map[i] = uint8_t(c < 0 ? 0 : c);
    }
    histograms = std::move(clusters);
  }
  const size_t clusters = histograms.size();

  // 3.-4. Configurations, and the histograms recounted under them.
  std::vector<HybridUintConfig> configs =
      select_configs ? choose_configs_and_recount(streams, context_map, histograms, factor, pool)
                     : std::vector<HybridUintConfig>(clusters, DEFAULT_HYBRID_CONFIG);
  // 5.-7. Prefix codes, ANS histograms and the choice; each cluster's ANS
  // distribution and tables are its own task.
  EntropyCode code;
  code.prefix_codes = build_prefix_codes(histograms, nodes);
  std::unique_ptr<WorkerScratch> caller = worker_scratch_new(false);
  std::vector<AnsHistogram> ans(clusters);
  run_pool_tasks(pool, *caller, clusters, clusters, [&](size_t k) { ans[k] = choose_ans_histogram(histograms[k].counts); });
  double prefix_estimate = 0.0, ans_estimate = 0.0;
  const size_t n = std::min(code.prefix_codes.size(), histograms.size());
  for (size_t j = 0; j < n; ++j) {
    double bits = 0.0;
    size_t used = 0;
    for (size_t s = 0; s < ALPHABET_SIZE; ++s) {
      bits += double(histograms[j].counts[s]) * double(code.prefix_codes[j].depth[s]);
      used += code.prefix_codes[j].depth[s] != 0;
    }
    prefix_estimate += bits + 4.0 * double(used) + 8.0;
    ans_estimate += ans[j].cost;
  }
  code.use_prefix_code = (n == 0 || ans_estimate >= prefix_estimate) ? 1 : 0;
  if (!code.use_prefix_code) {
    code.ans = build_ans_tables(histograms, std::move(ans), [&](size_t count, const std::function<void(size_t)>& job) {
      run_pool_tasks(pool, *caller, count, count, job);
    });
  }
  code.context_map = std::move(context_map);
  code.configs = std::move(configs);
  code.num_contexts = num_contexts;
  return code;
}

EntropyCode derive_prefix_code(const EntropyCode& code, std::span<const TokenStreamView> streams,
                               WorkerScratch& scratch, uint64_t* token_bits) {
  const size_t c = code.configs.size();
  std::vector<TokenHistogram> histograms(c);
  uint64_t extra = 0;
  for_each_token(streams, [&](uint32_t ctx, uint32_t value) {
    TROVEX_CHECK(ctx < code.context_map.size(), "token context must be within the context map");
    const size_t k = code.context_map[ctx];
    TROVEX_CHECK(k < c, "cluster must have a configuration");
    const HybridUintToken t = hybrid_uint_encode(code.configs[k], value);
    TROVEX_CHECK(t.token < ALPHABET_SIZE, "token must be below 128");
    histograms[k].counts[t.token] += 1;
    histograms[k].total += 1;
    extra += t.nbits;
  });
  return prefix_code_from_counts(code, histograms, extra, scratch, token_bits);
}

EntropyCode prefix_code_from_counts(const EntropyCode& code, std::span<const TokenHistogram> per_cluster,
                                    uint64_t extra_bits, WorkerScratch& scratch, uint64_t* token_bits) {
  const size_t c = code.configs.size();
  TROVEX_CHECK(per_cluster.size() == c, "a histogram for every cluster");
  EntropyCode out;
  out.context_map = code.context_map;
  out.configs = code.configs;
  out.context_premap = code.context_premap;
  out.prefix_codes = build_prefix_codes(per_cluster, huffman_nodes(scratch));
  out.num_contexts = code.num_contexts;
  out.use_prefix_code = 1;
  if (token_bits != nullptr) {
    // Each token takes its code length (none under a single-symbol code) and
    // its extra bits: the counts give the sum a walk over the tokens would.
    uint64_t bits = extra_bits;
    for (size_t k = 0; k < c; ++k) {
      const PrefixCode& p = out.prefix_codes[k];
      if (p.single_symbol) continue;
      for (size_t t = 0; t < ALPHABET_SIZE; ++t) bits += uint64_t(per_cluster[k].counts[t]) * p.depth[t];
    }
    *token_bits = bits;
  }
  return out;
}

BitWriter encode_tokens_best_code(const Token* tokens, size_t count, WorkerScratch& scratch) {
  BitWriter a;
  a.write_bits(1, 0);
  {
    const EntropyCode code = build_entropy_code(tokens, count, 10, scratch);
    const EntropyCodeView v = code.view();
    write_entropy_code_header(v, scratch, a);
    for (size_t i = 0; i < count; ++i) write_prefix_coded_token(tokens[i].context, tokens[i].value, v, a);
  }
  BitWriter b;
  b.write_bits(1, 0);
  {
    const TokenStreamView stream(tokens, count);
    const EntropyCode code = build_clustered_entropy_code(std::span<const TokenStreamView>(&stream, 1), 10, scratch,
                                                          true, 1.0, ClusteringOptions{1, 128}, nullptr);
    const EntropyCodeView v = code.view();
    write_entropy_code_header(v, scratch, b);
    if (code.use_prefix_code) {
      for (size_t i = 0; i < count; ++i) write_prefix_coded_token(tokens[i].context, tokens[i].value, v, b);
    } else {
      ans_encode_tokens(tokens, count, v, b);
    }
  }
  return b.total < a.total ? std::move(b) : std::move(a);
}

namespace {

void write_tree_code_and_tokens(const Token* tree_tokens, size_t count, WorkerScratch& scratch, BitWriter& writer) {
  const EntropyCode tree = build_entropy_code(tree_tokens, count, 6, scratch);
  const EntropyCodeView v = tree.view();
  writer.write_bits(1, 0);  // LZ77 off for the tree code
  write_entropy_code_header(v, scratch, writer);
  for (size_t i = 0; i < count; ++i) write_prefix_coded_token(tree_tokens[i].context, tree_tokens[i].value, v, writer);
}

}  // namespace

void build_and_write_entropy_code(const Token* tree_tokens, size_t count, const EntropyCodeView& data_code,
                                  uint32_t min_symbol, WorkerScratch& scratch, BitWriter& writer) {
  TROVEX_CHECK(min_symbol >= 8 && min_symbol <= 8 + (1u << 15) - 1, "LZ77 min_symbol must be in 8..32775");
  write_tree_code_and_tokens(tree_tokens, count, scratch, writer);
  writer.write_bits(1, 1);               // LZ77 enabled
  writer.write_bits(2, 3);               // min_symbol: selector 3
  writer.write_bits(15, min_symbol - 8);
  writer.write_bits(2, 0);               // min_length: selector 0 (3)
  writer.write_bits(4, 4);               // length configuration (4, 0, 0)
  writer.write_bits(3, 0);
  writer.write_bits(3, 0);
  write_entropy_code_header(data_code, scratch, writer);
}

void write_global_tree_section(const Token* tree_tokens, size_t count, WorkerScratch& scratch, BitWriter& writer) {
  writer.write_bits(1, 1);  // a global tree follows
  write_tree_code_and_tokens(tree_tokens, count, scratch, writer);
}

// ===========================================================================
// Refinement

namespace {

// x log2 x below 65536, filled in blocks of 4096 entries as far as asked:
// most histograms stay far below the top, and the whole table would cost a
// small image more than its refinement.
constexpr size_t XLOG2X_ENTRIES = 65536;
constexpr size_t XLOG2X_BLOCK = 4096;

struct Xlog2xTable {
  std::array<double, XLOG2X_ENTRIES> values;
  std::atomic<size_t> ready{0};  // the entries below are filled
  std::mutex mutex;
};

Xlog2xTable& xlog2x_table() {
  static Xlog2xTable table;
  return table;
}

// The number of filled entries, at least min(n, 65536).
size_t xlog2x_ready(uint64_t n) {
  Xlog2xTable& t = xlog2x_table();
  const size_t ready = t.ready.load(std::memory_order_acquire);
  if (n <= ready || ready == XLOG2X_ENTRIES) return ready;
  std::lock_guard<std::mutex> lock(t.mutex);
  const size_t from = t.ready.load(std::memory_order_relaxed);
  const size_t to =
      static_cast<size_t>(std::min<uint64_t>(XLOG2X_ENTRIES, (n + XLOG2X_BLOCK - 1) / XLOG2X_BLOCK * XLOG2X_BLOCK));
  if (to <= from) return from;
  for (size_t i = from; i < to; ++i) t.values[i] = i < 2 ? 0.0 : double(i) * std::log2(double(i));
  t.ready.store(to, std::memory_order_release);
  return to;
}

// xlog2x(x) where the entries below `ready` are known to be filled.
inline double xlog2x_within(uint64_t x, size_t ready) {
  if (x < ready) return xlog2x_table().values[x];
  return xlog2x(x);
}

}  // namespace

double xlog2x(uint64_t x) {
  if (x < XLOG2X_ENTRIES) {
    xlog2x_ready(x + 1);
    return xlog2x_table().values[x];
  }
  return double(x) * std::log2(double(x));
}

UsedSymbols used_symbols(const TokenHistogram& h) {
  UsedSymbols u;
  for (size_t i = 0; i < ALPHABET_SIZE; ++i) {
    if (h.counts[i] != 0) u.symbols[u.count++] = uint8_t(i);
  }
  return u;
}

double cluster_move_delta(const TokenHistogram& A, const TokenHistogram& B, const TokenHistogram& C,
                          const UsedSymbols& used) {
  const size_t ready = xlog2x_ready(std::max<uint64_t>(A.total, uint64_t(B.total) + C.total) + 1);
  const auto xl = [ready](uint64_t x) { return xlog2x_within(x, ready); };
  double d = xl(uint64_t(A.total) - C.total) + xl(uint64_t(B.total) + C.total) - xl(A.total) - xl(B.total);
  if (A.total == C.total) d -= 12.0;
  if (B.total == 0 && C.total > 0) d += 12.0;
  for (size_t j = 0; j < used.count; ++j) {
    const size_t i = used.symbols[j];
    const uint64_t c = C.counts[i];
    const uint64_t a = A.counts[i], b = B.counts[i];
    d -= xl(a - c) + xl(b + c) - xl(a) - xl(b);
    if (a == c) d -= 6.0;
    if (b == 0) d += 6.0;
  }
  return d;
}

void compact_clusters(std::vector<TokenHistogram>& histograms, std::vector<uint8_t>& context_map,
                      std::vector<HybridUintConfig>& configs) {
  std::vector<int> new_index(histograms.size(), -1);
  std::vector<TokenHistogram> h;
  std::vector<HybridUintConfig> c;
  for (size_t k = 0; k < histograms.size(); ++k) {
    if (histograms[k].total == 0) continue;
    new_index[k] = int(h.size());
    h.push_back(histograms[k]);
    c.push_back(k < configs.size() ? configs[k] : DEFAULT_HYBRID_CONFIG);
  }
  for (uint8_t& e : context_map) {
    if (e < new_index.size() && new_index[e] >= 0) e = uint8_t(new_index[e]);
  }
  histograms = std::move(h);
  configs = std::move(c);
}

__attribute__((flatten)) CodeTokenCounts count_code_tokens(const EntropyCode& code,
                                                           std::span<const TokenStreamView> streams) {
  CodeTokenCounts out;
  out.num_contexts = code.context_map.size();
  out.per_cluster.assign(code.configs.size(), TokenHistogram());
  // The tables and the extra-bit sum as locals of the walk: nothing it
  // stores is then read back from memory at the next token. A context's
  // histogram is made at its first token (`slot` holds its place); the room
  // for one per context is reserved, not cleared, so memory is touched only
  // for the contexts holding tokens.
  const std::span<const uint8_t> map = code.context_map;
  const std::span<const HybridUintConfig> configs = code.configs;
  constexpr uint32_t NONE = std::numeric_limits<uint32_t>::max();
  std::vector<uint32_t> slot_of(map.size(), NONE);
  uint32_t* slot = slot_of.data();
  std::vector<uint32_t>& used = out.used;
  std::vector<TokenHistogram>& found = out.per_used;
  used.reserve(map.size());
  found.reserve(map.size());
  // Never moved: a context has at most one histogram, and there is room for
  // one per context.
  TokenHistogram* const histograms = found.data();
  uint64_t extra_bits = 0;
  for_each_token(streams, [&](uint32_t ctx, uint32_t value) {
    // count_token_into_histograms
    TROVEX_CHECK(ctx < map.size(), "token context must be below the number of contexts");
    const size_t k = map[ctx];
    TROVEX_CHECK(k < configs.size(), "cluster must have a configuration");
    const HybridUintToken t = hybrid_uint_encode(configs[k], value);
    TROVEX_CHECK(t.token < ALPHABET_SIZE, "token must be below 128");
    uint32_t s = slot[ctx];
    if (s == NONE) {
      s = slot[ctx] = static_cast<uint32_t>(found.size());
      used.push_back(ctx);
      found.emplace_back();
    }
    TokenHistogram& h = histograms[s];
    h.counts[t.token] += 1;
    h.total += 1;
    extra_bits += t.nbits;
  });
  out.extra_bits += extra_bits;
  // Each cluster's histogram is the sum of its contexts' (integer counts: the
  // same whichever way they are added up).
  for (size_t i = 0; i < used.size(); ++i) add_histogram(out.per_cluster[map[used[i]]], found[i]);
  return out;
}

namespace {

constexpr double MOVE_THRESHOLD = -0.25;

struct RefineState {
  EntropyCode& code;
  std::span<const TokenStreamView> streams;
  const EntropyPool* pool;
  WorkerScratch& scratch;
  // Which contexts hold tokens, once a step has counted every token (the
  // streams, hence the flags, stay as they are through the refinement).
  std::vector<uint8_t> used;
  // The exact bits of the code as it stands, once a step has counted them:
  // the next step then counts only its own candidate.
  std::optional<uint64_t> bits;
};

void note_used_contexts(RefineState& st, const CodeTokenCounts& counted) {
  st.used.assign(counted.num_contexts, 0);
  for (uint32_t c : counted.used) st.used[c] = 1;
}

// The best target of context c in cluster a (strictly below the threshold), or -1.
int best_move_target(const std::vector<TokenHistogram>& clusters, const std::vector<HybridUintConfig>& configs,
                     const TokenHistogram& part, size_t a, double& best) {
  int target = -1;
  const UsedSymbols used = used_symbols(part);
  for (size_t b = 0; b < clusters.size(); ++b) {
    if (b == a || !(configs[b] == configs[a])) continue;
    const double d = cluster_move_delta(clusters[a], clusters[b], part, used);
    if (d < best) {
      best = d;
      target = int(b);
    }
  }
  return target;
}

// The best merge (h into l), or false.
bool best_merge(const std::vector<TokenHistogram>& clusters, const std::vector<HybridUintConfig>& configs,
                size_t& bh, size_t& bl) {
  double best = MOVE_THRESHOLD;
  bool found = false;
  for (size_t h = 1; h < clusters.size(); ++h) {
    if (clusters[h].total == 0) continue;
    const UsedSymbols used = used_symbols(clusters[h]);
    for (size_t l = 0; l < h; ++l) {
      if (clusters[l].total == 0 || !(configs[h] == configs[l])) continue;
      const double d = cluster_move_delta(clusters[h], clusters[l], clusters[h], used);
      if (d < best) {
        best = d;
        bh = h;
        bl = l;
        found = true;
      }
    }
  }
  return found;
}

void apply_merge(std::vector<TokenHistogram>& clusters, std::vector<uint8_t>& map, size_t h, size_t l) {
  add_histogram(clusters[l], clusters[h]);
  clusters[h] = TokenHistogram();
  for (uint8_t& e : map) {
    if (e == h) e = uint8_t(l);
  }
}

bool local_refinement(RefineState& st, const CodeTokenCounts* counted) {
  CodeTokenCounts own;
  if (counted == nullptr) {
    own = count_code_tokens(st.code, st.streams);
    counted = &own;
  }
  TROVEX_CHECK(counted->num_contexts == st.code.context_map.size() &&
                   counted->per_used.size() == counted->used.size() &&
                   counted->per_cluster.size() == st.code.configs.size(),
               "the counts are the code's own");
  // Positions in the counts' list of contexts holding tokens, visited from
  // the most tokens down, contexts of equal counts in context order.
  const std::vector<TokenHistogram>& ctx = counted->per_used;
  const std::vector<uint32_t>& used = counted->used;
  std::vector<TokenHistogram> cl = counted->per_cluster;
  note_used_contexts(st, *counted);
  std::vector<uint8_t> map = st.code.context_map;
  std::vector<HybridUintConfig> configs = st.code.configs;
  std::vector<size_t> order(ctx.size());
  for (size_t i = 0; i < ctx.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    return ctx[x].total != ctx[y].total ? ctx[x].total > ctx[y].total : used[x] < used[y];
  });
  if (order.size() > 4096) order.resize(4096);
  bool changed = false;
  for (size_t i : order) {
    const size_t c = used[i];
    const size_t a = map[c];
    if (ctx[i].total == cl[a].total) continue;
    double best = MOVE_THRESHOLD;
    const int b = best_move_target(cl, configs, ctx[i], a, best);
    if (b < 0) continue;
    cl[a].subtract(ctx[i]);
    add_histogram(cl[size_t(b)], ctx[i]);
    map[c] = uint8_t(b);
    changed = true;
  }
  for (int merges = 0; merges < 4; ++merges) {
    size_t h = 0, l = 0;
    if (!best_merge(cl, configs, h, l)) break;
    apply_merge(cl, map, h, l);
    changed = true;
  }
  if (!changed) return false;
  compact_clusters(cl, map, configs);
  return try_ans_candidate(st.code, st.streams, AnsCandidate{std::move(cl), std::move(map), std::move(configs)},
                           st.pool, st.scratch, false, st.bits);
}

bool one_step_refinement(RefineState& st) {
  const EntropyCode& code = st.code;
  // The histograms of the contexts holding tokens only (`context[i]` is the
  // context of `ctx[i]`), ascending by context: a code's contexts are mostly
  // empty, and a histogram for each would cost more to clear than to count.
  std::vector<TokenHistogram> ctx, cl;
  std::vector<uint32_t> context;
  auto parallel = parallel_context_histograms(
      st.streams, code.context_map.size(),
      [&](uint32_t c) {
        TROVEX_CHECK(c < code.context_map.size() && code.context_map[c] < code.configs.size(),
                     "cluster must have a configuration");
        return code.configs[code.context_map[c]];
      },
      st.pool, &context);
  if (parallel) {
    ctx = std::move(*parallel);
    cl.assign(code.configs.size(), TokenHistogram());
    for (size_t i = 0; i < ctx.size(); ++i) add_histogram(cl[code.context_map[context[i]]], ctx[i]);
  } else {
    CodeTokenCounts own = count_code_tokens(code, st.streams);
    // The counts list their contexts in the order of their first tokens.
    std::vector<size_t> by_context(own.used.size());
    for (size_t i = 0; i < by_context.size(); ++i) by_context[i] = i;
    std::sort(by_context.begin(), by_context.end(), [&](size_t x, size_t y) { return own.used[x] < own.used[y]; });
    ctx.reserve(by_context.size());
    context.reserve(by_context.size());
    for (size_t i : by_context) {
      ctx.push_back(own.per_used[i]);
      context.push_back(own.used[i]);
    }
    cl = std::move(own.per_cluster);
  }
  TROVEX_CHECK(context.size() == ctx.size(), "one context number per histogram");
  // Positions in ctx: by context, or the 4096 with the most tokens.
  std::vector<size_t> list;
  for (size_t i = 0; i < ctx.size(); ++i) {
    if (ctx[i].total != 0) list.push_back(i);
  }
  if (list.size() > 4096) {
    std::stable_sort(list.begin(), list.end(), [&](size_t x, size_t y) { return ctx[x].total > ctx[y].total; });
    list.resize(4096);
  }
  std::vector<TokenHistogram> clusters = cl;
  std::vector<uint8_t> map = code.context_map;
  std::vector<HybridUintConfig> configs = code.configs;
  double best = MOVE_THRESHOLD;
  int best_i = -1, best_b = -1;
  for (size_t i : list) {
    const size_t a = map[context[i]];
    if (ctx[i].total == cl[a].total) continue;
    const int b = best_move_target(cl, configs, ctx[i], a, best);
    if (b >= 0) {
      best_i = int(i);
      best_b = b;
    }
  }
  bool applied = false;
  if (best_i >= 0) {
    const size_t i = size_t(best_i), c = context[i], a = map[c];
    clusters[a].subtract(ctx[i]);
    add_histogram(clusters[size_t(best_b)], ctx[i]);
    map[c] = uint8_t(best_b);
    applied = true;
  }
  size_t h = 0, l = 0;
  if (best_merge(clusters, configs, h, l)) {
    apply_merge(clusters, map, h, l);
    applied = true;
  }
  if (!applied) return false;
  compact_clusters(clusters, map, configs);
  return try_ans_candidate(st.code, st.streams,
                           AnsCandidate{std::move(clusters), std::move(map), std::move(configs)}, st.pool, st.scratch,
                           false, st.bits);
}

// The rebuilt code's clusters and configurations, from the streams alone
// (the code being refined gives only its number of contexts), with the flags
// of the contexts holding tokens; none when fewer than two contexts do.
struct RebuiltCandidate {
  std::vector<uint8_t> used;
  std::optional<AnsCandidate> candidate;
};

RebuiltCandidate rebuilt_candidate(std::span<const TokenStreamView> streams, size_t num_contexts,
                                   const EntropyPool* pool, bool high_effort) {
  RebuiltCandidate out;
  std::vector<uint32_t> used;
  std::vector<TokenHistogram> hist = used_context_histograms(streams, num_contexts, pool, used);
  out.used.assign(num_contexts, 0);
  for (uint32_t c : used) out.used[c] = 1;
  if (used.size() < 2) return out;
  std::vector<uint8_t> cmap(used.size(), 0);
  const size_t k = cluster_histograms(hist, used.size(), cmap, pool, true, 128, high_effort ? 6 : 2);
  hist.resize(k);
  std::vector<uint8_t> map(num_contexts, 0);
  for (size_t i = 0; i < used.size(); ++i) map[used[i]] = cmap[i];
  std::vector<HybridUintConfig> configs =
      choose_configs_and_recount(streams, map, hist, high_effort ? 1.0 : 0.995, pool);
  out.candidate = AnsCandidate{std::move(hist), std::move(map), std::move(configs)};
  return out;
}

// Adopts the rebuilt candidate when it codes shorter than the code as it is.
bool try_rebuilt(RefineState& st, RebuiltCandidate rebuilt) {
  st.used = std::move(rebuilt.used);
  if (!rebuilt.candidate) return false;
  return try_ans_candidate(st.code, st.streams, std::move(*rebuilt.candidate), st.pool, st.scratch, false, st.bits);
}

bool rebuild(RefineState& st, bool high_effort) {
  return try_rebuilt(st, rebuilt_candidate(st.streams, st.code.context_map.size(), st.pool, high_effort));
}

// The one-step refinement, then the rebuild. The rebuilt candidate reads
// nothing of the code but its number of contexts, which the one step keeps:
// with workers it is built beside the one step and tried after it, against
// the code the one step left.
bool one_step_then_rebuild(RefineState& st) {
  const bool one_step = st.code.configs.size() >= 2;
  if (!one_step || pool_thread_count(st.pool) < 2) {
    bool changed = one_step && one_step_refinement(st);
    changed |= rebuild(st, true);
    return changed;
  }
  const size_t num_contexts = st.code.context_map.size();
  RebuiltCandidate rebuilt;
  bool changed = false;
  parallel_for(*st.pool->pool, st.pool->threads, st.scratch, 2, 2, [&](size_t t, WorkerScratch& task_scratch) {
    if (t == 0) {
      rebuilt = rebuilt_candidate(st.streams, num_contexts, st.pool, true);
    } else {
      RefineState own{st.code, st.streams, st.pool, task_scratch, {}, st.bits};
      changed = one_step_refinement(own);
      st.bits = own.bits;
    }
  });
  TROVEX_CHECK(st.code.context_map.size() == num_contexts, "the one step keeps the number of contexts");
  changed |= try_rebuilt(st, std::move(rebuilt));
  return changed;
}

bool shift_refinement(RefineState& st) {
  EntropyCode& code = st.code;
  if (code.ans.histograms.empty()) return false;
  const size_t c = code.configs.size();
  std::vector<TokenHistogram> hist =
      histograms_under_map(st.streams, code.context_map, code.configs, c, st.pool, st.scratch);
  const size_t n = std::min(c, code.ans.histograms.size());
  std::vector<std::optional<AnsHistogram>> better(n);
  run_pool_tasks(st.pool, st.scratch, n, n, [&](size_t k) {
    better[k] = refine_ans_histogram_shift(hist[k].counts, code.ans.histograms[k]);
  });
  if (std::none_of(better.begin(), better.end(), [](const auto& b) { return b.has_value(); })) return false;
  std::vector<AnsHistogram> list;
  list.reserve(code.ans.histograms.size());
  for (size_t k = 0; k < code.ans.histograms.size(); ++k) {
    list.push_back(k < n && better[k] ? *better[k] : code.ans.histograms[k]);
  }
  // Each cluster's tables are its own task, as in try_ans_candidate.
  const size_t clusters = std::min(hist.size(), list.size());
  const EntropyPool* cluster_pool = list.size() >= 4 ? st.pool : nullptr;
  AnsTables tables = build_ans_tables(std::span<const TokenHistogram>(hist).first(clusters), std::move(list),
                                      [&](size_t count, const std::function<void(size_t)>& job) {
                                        run_pool_tasks(cluster_pool, st.scratch, count, count, job);
                                      });
  EntropyCodeView cand = code.view();
  cand.histograms = tables.histograms;
  cand.enc_symbols = tables.enc_symbols;
  cand.alias_map = tables.alias_map;
  uint64_t cur = 0, next = 0;
  if (st.bits) {
    cur = *st.bits;
    next = exact_code_bits(st.streams, cand, st.pool, st.scratch);
  } else {
    std::tie(cur, next) = exact_code_bits(st.streams, code.num_contexts, code.view(), cand, st.pool, st.scratch);
  }
  if (!(next < cur)) {
    st.bits = cur;
    return false;
  }
  st.bits = next;
  code.ans.histograms = std::move(tables.histograms);
  code.ans.enc_symbols = std::move(tables.enc_symbols);
  code.ans.alias_map = std::move(tables.alias_map);
  return true;
}

}  // namespace

bool refine_entropy_code(EntropyCode& code, std::span<const TokenStreamView> streams, RefineMode mode,
                         const EntropyPool& pool, WorkerScratch& scratch, const CodeTokenCounts* counted) {
  RefineState st{code, streams, &pool, scratch, {}, std::nullopt};
  bool changed = false;
  switch (mode) {
    case RefineMode::Local:
      if (code.configs.size() > 1) changed |= local_refinement(st, counted);
      break;
    case RefineMode::Rebuild:
      changed |= rebuild(st, false);
      break;
    case RefineMode::Thorough:
    case RefineMode::ThoroughConfigs:
      changed |= one_step_then_rebuild(st);
      changed |= shift_refinement(st);
      break;
  }
  if (st.used.size() != code.context_map.size()) st.used = used_context_flags(code, streams);
  changed |= fill_unused_context_map_entries(code, st.used, scratch);
  if (mode == RefineMode::ThoroughConfigs) {
    changed |= refine_hybrid_configs_sampled(code, streams, &pool, scratch);
    changed |= refine_hybrid_configs_parallel(code, streams, &pool, scratch);
    changed |= fill_unused_context_map_entries(code, st.used, scratch);
  }
  return changed;
}

// ===========================================================================
// Closing refinements

namespace {

SampledClusters sample_under_code(const EntropyCode& code, std::span<const TokenStreamView> streams,
                                  const EntropyPool* pool, WorkerScratch& scratch) {
  const std::vector<TokenHistogram> h =
      histograms_under_map(streams, code.context_map, code.configs, code.configs.size(), pool, scratch);
  std::vector<uint64_t> counts(h.size());
  for (size_t k = 0; k < h.size(); ++k) counts[k] = h[k].total;
  return sample_cluster_values(streams, code.context_map, counts, pool, scratch);
}

bool adopt_configs(EntropyCode& code, std::span<const TokenStreamView> streams, std::vector<HybridUintConfig> configs,
                   const EntropyPool* pool, WorkerScratch& scratch) {
  if (configs == code.configs) return false;
  std::vector<TokenHistogram> h = histograms_under_map(streams, code.context_map, configs, configs.size(), pool, scratch);
  return try_ans_candidate(code, streams, AnsCandidate{std::move(h), code.context_map, std::move(configs)}, pool,
                           scratch, true);
}

}  // namespace

bool refine_hybrid_configs_sampled(EntropyCode& code, std::span<const TokenStreamView> streams,
                                   const EntropyPool* pool, WorkerScratch& scratch) {
  const SampledClusters sampled = sample_under_code(code, streams, pool, scratch);
  const size_t c = sampled.samples.samples.size();
  const size_t T = pool_thread_count(pool);
  std::vector<HybridUintConfig> configs;
  if (c <= 3 || T <= 1) {
    configs = select_hybrid_config_for_samples(sampled.samples, 128);
  } else {
    const size_t chunk = (c + 4 * T - 1) / (4 * T);
    const size_t jobs = (c + chunk - 1) / chunk;
    const auto parts = map_pool_slots(pool, scratch, jobs, [&](size_t j) {
      return limited_config_chunk_job(j, chunk, sampled.samples, 128);
    });
    for (const auto& p : parts) configs.insert(configs.end(), p.begin(), p.end());
  }
  for (size_t i = 0; i < std::min(configs.size(), sampled.largest.size()); ++i) {
    if (!config_fits_largest(configs[i], sampled.largest[i])) configs[i] = i < code.configs.size() ? code.configs[i] : DEFAULT_HYBRID_CONFIG;
  }
  return adopt_configs(code, streams, std::move(configs), pool, scratch);
}

bool refine_hybrid_configs_parallel(EntropyCode& code, std::span<const TokenStreamView> streams,
                                    const EntropyPool* pool, WorkerScratch& scratch) {
  const SampledClusters sampled = sample_under_code(code, streams, pool, scratch);
  const size_t c = std::min(sampled.samples.samples.size(), code.configs.size());
  std::vector<HybridUintConfig> configs = map_pool_slots(pool, scratch, c, [&](size_t k) {
    return search_cluster_config(sampled.samples.samples[k], sampled.samples.strides[k], sampled.largest[k],
                                 code.configs[k]);
  });
  return adopt_configs(code, streams, std::move(configs), pool, scratch);
}

std::vector<uint8_t> filled_context_map(std::span<const uint8_t> context_map, std::span<const uint8_t> used) {
  std::vector<uint8_t> map(context_map.size());
  uint8_t a = 0;
  for (size_t i = 0; i < map.size(); ++i) {
    if (i < used.size() && used[i]) a = context_map[i];
    map[i] = a;
  }
  return map;
}

std::vector<uint8_t> used_context_flags(const EntropyCode& code, std::span<const TokenStreamView> streams) {
  std::vector<uint8_t> used(code.context_map.size(), 0);
  if (code.context_premap || code.context_map.size() <= 1) return used;
  for_each_token(streams, [&](uint32_t ctx, uint32_t) {
    TROVEX_CHECK(ctx < used.size(), "token context must be within the context map");
    used[ctx] = 1;
  });
  return used;
}

bool fill_unused_context_map_entries(EntropyCode& code, std::span<const TokenStreamView> streams,
                                     WorkerScratch& scratch) {
  if (code.context_premap || code.context_map.size() <= 1) return false;
  return fill_unused_context_map_entries(code, used_context_flags(code, streams), scratch);
}

bool fill_unused_context_map_entries(EntropyCode& code, std::span<const uint8_t> used, WorkerScratch& scratch) {
  if (code.context_premap || code.context_map.size() <= 1) return false;
  TROVEX_CHECK(used.size() == code.context_map.size(), "a used flag for every context");
  if (std::all_of(used.begin(), used.end(), [](uint8_t u) { return u != 0; })) return false;
  const std::vector<uint8_t> map = filled_context_map(code.context_map, used);
  // A decoder takes the number of clusters from the largest map entry and
  // rejects a map that skips a cluster: every cluster must stay named.
  std::vector<uint8_t> named(code.configs.size(), 0);
  for (uint8_t e : map) {
    if (e < named.size()) named[e] = 1;
  }
  if (std::any_of(named.begin(), named.end(), [](uint8_t b) { return b == 0; })) return false;
  const EntropyCodeView v = code.view();
  if (context_map_bits(v, map, scratch) < context_map_bits(v, code.context_map, scratch)) {
    code.context_map = std::move(map);
    return true;
  }
  return false;
}

}  // namespace trovex
