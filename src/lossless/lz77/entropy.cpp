/*
 * Builds the entropy code of a set of token streams and estimates how many bits streams take. The
 * build counts symbols per context, clusters the contexts, picks an integer split for each
 * cluster, and derives prefix codes and, when asked, ANS tables. Its result is a view into the
 * StreamCoderScratch it worked in, so the scratch must stay alive and unchanged while the view is
 * used. Estimates come in two kinds: under a code already built, or from the zero-order entropy of
 * plain histograms. Work is shared out by stream, and results are combined so that they do not
 * depend on the thread count.
 */
#include "lossless/lz77/entropy.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <type_traits>

#include "entropy/cluster.h"

namespace trovex {

namespace {

// The three token forms are read as one type, so that each walk below is written once. Plain and
// packed tokens have no third field and get 0 there.
inline Lz77Token read_token(const Lz77Token& t) { return t; }
inline Lz77Token read_token(const Token& t) { return {t.context, t.value, 0}; }
inline Lz77Token read_token(PackedModularToken w) { return {packed_token_context(w), packed_token_value(w), 0}; }

// Keeps total equal to the sum of the counts; the clustering reads total to tell empty histograms
// apart, so the two must change together.
inline void add_symbol(TokenHistogram& h, uint32_t symbol) {
  TROVEX_CHECK(symbol < ALPHABET_SIZE, "index out of range: token symbol below 128");
  ++h.counts[symbol];
  ++h.total;
}

inline HybridUintToken split_under(HybridUintConfig c, uint32_t v) { return hybrid_uint_encode(c, v); }

}  // namespace

// ---------------------------------------------------------------------------
// Scoped stream workers

StreamChunkPlan plan_stream_chunks(uint64_t n, uint64_t threads) {
  // Ten streams on four threads give chunks of 3 and a count of 4; five streams on four threads
  // give chunks of 2 and a count of only 3. With one worker, which includes zero streams, the
  // function returns before setting the chunk fields, so callers test worker_count first and then
  // walk the streams themselves.
  StreamChunkPlan p;
  p.worker_count = std::min<uint64_t>(std::max<uint64_t>(n, 1), std::max<uint64_t>(threads, 1));
  if (p.worker_count <= 1) return p;
  p.chunk_size = (n + p.worker_count - 1) / p.worker_count;
  p.chunk_count = (n + p.chunk_size - 1) / p.chunk_size;
  return p;
}

// ---------------------------------------------------------------------------
// Small pieces of the build

std::vector<MergedTail> gather_constant_tails(std::span<const ConstantTail> tails) {
  // Tails of the same context are summed into one entry, and entries stay in the order their
  // contexts first appear. That order later decides the order in which the tail clusters are
  // appended. Tails with a count of 0 leave no entry.
  std::vector<MergedTail> merged;
  for (const ConstantTail& t : tails) {
    if (t.count == 0) continue;
    TROVEX_CHECK(t.count <= 0xFFFFFFFFull, "constant tail count");
    auto it = std::find_if(merged.begin(), merged.end(), [&](const MergedTail& m) { return m.context == t.context; });
    if (it != merged.end()) {
      it->count += uint32_t(t.count);
    } else {
      merged.push_back({t.context, uint32_t(t.count)});
    }
  }
  return merged;
}

// Numbers clusters in the order the context map first names them and moves their histograms along.
// The map {2, 0, 2, 1} becomes {0, 1, 0, 2}, with old histogram 2 now in slot 0. A cluster that no
// context names is dropped, so the returned count can be below k; slots from that count on hold
// leftovers.
size_t renumber_clusters_by_first_use(uint8_t* context_map, size_t n, TokenHistogram* histograms, size_t k) {
  std::vector<int> renumber(k, -1);
  // The moves are a permutation, so they read from a copy; in place, one move could overwrite a
  // histogram that a later one still needs.
  std::vector<TokenHistogram> moved(histograms, histograms + k);
  size_t next = 0;
  for (size_t i = 0; i < n; ++i) {
    const size_t old = context_map[i];
    TROVEX_CHECK(old < k, "index out of range: cluster below the cluster count");
    if (renumber[old] < 0) renumber[old] = int(next++);
    context_map[i] = uint8_t(renumber[old]);
  }
  for (size_t c = 0; c < k; ++c) {
    if (renumber[c] >= 0) histograms[renumber[c]] = moved[c];
  }
  return next;
}

// An empty or one-symbol histogram costs nothing, and two symbols cost one bit per token: counts
// of 5 and 3 give 8. Only from three distinct symbols on is the full cost function called, and the
// counting loop stops as soon as it has seen three.
float clustering_cost(const TokenHistogram& h) {
  if (h.total == 0) return 0.0f;
  int nonzero = 0;
  for (size_t s = 0; s < ALPHABET_SIZE && nonzero < 3; ++s) nonzero += h.counts[s] != 0;
  if (nonzero < 2) return 0.0f;
  if (nonzero == 2) return float(h.total);
  return token_histogram_cost(h);
}

// ---------------------------------------------------------------------------
// Fast clustering

namespace {

// Thresholds of the fast clustering: the bits a further seed must save over all contexts to be
// kept, and the margin by which a move must beat the best choice so far.
constexpr float MIN_SEED_GAIN_BITS = 64.0f;
constexpr float MIN_MOVE_GAIN_BITS = 0.01f;

// The extra bits paid for coding two histograms with one code. Ten tokens of one symbol merged
// with ten of another cost 20 bits, since each side alone is free; merged with ten more of the
// same symbol they cost 0. The callers pass in the two separate costs, which saves recomputing
// them for each pair.
float merge_distance(const TokenHistogram& h, float cost_h, const TokenHistogram& c, float cost_c) {
  if (h.total == 0 || c.total == 0) return 0.0f;
  TokenHistogram sum = h;
  sum.add(c);
  return clustering_cost(sum) - cost_h - cost_c;
}

}  // namespace

// Reads one histogram per context from s.histograms and leaves one per cluster in the same array,
// with s.context_map naming the cluster of each context. It picks seeds, gives the other contexts
// to their nearest seed, moves contexts between clusters when coding with ANS, merges clusters,
// and renumbers them by first use. Returns the cluster count, which is at least 1.
size_t fast_cluster_histograms(size_t n, size_t max_clusters, bool use_ans, std::vector<HuffmanNode>& nodes,
                               StreamCoderScratch& s) {
  const std::vector<TokenHistogram>& H = s.histograms;
  TROVEX_CHECK(n <= H.size() && n <= LZ77_MAX_CONTEXTS, "index out of range: contexts within the scratch");
  const size_t m_eff = std::min(n, max_clusters);
  constexpr float FMAX = std::numeric_limits<float>::max();
  std::vector<TokenHistogram>& C = s.cluster_histograms;
  std::vector<float>& CC = s.cluster_costs;
  uint8_t* sym = s.seed_symbols.data();
  float* dist = s.seed_distances.data();
  float* cost = s.context_costs.data();

  size_t first = n;
  uint32_t best_total = 0;
  for (size_t i = 0; i < n; ++i) {
    // The value m_eff marks a context as not yet assigned. Seeds get numbers below it, so the mark
    // cannot be mistaken for a cluster.
    sym[i] = uint8_t(m_eff);
    dist[i] = FMAX;
    // An empty context is settled at once: distance 0 keeps it out of the seeding, and symbol 0
    // keeps it out of the assignment. Its cost entry is not set here and is not read later.
    if (H[i].total == 0) {
      sym[i] = 0;
      dist[i] = 0.0f;
      continue;
    }
    cost[i] = clustering_cost(H[i]);
    // The first seed is the context with the most tokens; on a tie the lower index stays.
    if (first == n || H[i].total > best_total) {
      first = i;
      best_total = H[i].total;
    }
  }
  // With no tokens at all there is still one cluster, an empty one that all contexts share, so
  // that the later steps find a valid map.
  if (first == n) {
    s.histograms[0].clear();
    std::fill(s.context_map.begin(), s.context_map.begin() + n, uint8_t(0));
    return 1;
  }

  // Seeding, farthest first.
  size_t k = 0;
  // Each round tries the candidate as seed k and lowers the distance of each unsettled context to
  // it where it is nearer. The gain is the candidate's own old distance plus all those reductions:
  // a candidate at 40 that brings another context from 50 to 20 gains 70 bits and passes the limit
  // of 64. The first seed has infinite gain.
  size_t candidate = first;
  for (;;) {
    C[k] = H[candidate];
    CC[k] = cost[candidate];
    float gain = dist[candidate] == FMAX ? std::numeric_limits<float>::infinity() : dist[candidate];
    dist[candidate] = 0.0f;
    float max_d = 0.0f;
    size_t next = candidate;
    for (size_t i = 0; i < n; ++i) {
      // Distance 0 marks a seed, an empty context, or one that an earlier seed already codes at no
      // extra cost; another seed would not help it.
      if (dist[i] == 0.0f) continue;
      const float d = merge_distance(H[i], cost[i], C[k], CC[k]);
      if (dist[i] > d) {
        // FMAX is only the starting mark and not a real cost, so replacing it adds nothing to the
        // gain.
        if (dist[i] != FMAX) gain += dist[i] - d;
        dist[i] = d;
      }
      if (dist[i] > max_d) {
        max_d = dist[i];
        next = i;
      }
    }
    // A rejected candidate leaves its histogram in slot k, but k does not advance, so the slot is
    // not used as a cluster. Its symbol still holds the unassigned mark, and the next loop gives
    // it to a seed like any other context.
    if (k > 0 && gain < MIN_SEED_GAIN_BITS) break;
    sym[candidate] = uint8_t(k);
    ++k;
    // Stops when no context has a positive distance left or the seeds have reached the limit;
    // otherwise the farthest context is tried next.
    if (max_d == 0.0f || k >= m_eff) break;
    candidate = next;
  }

  // Assignment to the nearest seed.
  for (size_t i = 0; i < n; ++i) {
    if (sym[i] != m_eff) continue;
    size_t best = 0;
    float best_d = merge_distance(H[i], cost[i], C[0], CC[0]);
    for (size_t j = 1; j < k; ++j) {
      const float d = merge_distance(H[i], cost[i], C[j], CC[j]);
      if (d < best_d) {
        best_d = d;
        best = j;
      }
    }
    sym[i] = uint8_t(best);
    // For prefix codes the cluster grows at once, so later contexts are compared with what it
    // holds by then and context order matters. For ANS all contexts are compared with the bare
    // seeds, and the sums are built afterwards.
    if (!use_ans) {
      C[best].add(H[i]);
      CC[best] = clustering_cost(C[best]);
    }
  }

  if (use_ans) {
    // Until here the clusters hold only their seeds' tokens. They are cleared and summed again
    // from all contexts, the seeds included, because the moves below subtract members and need
    // complete sums.
    for (size_t j = 0; j < k; ++j) C[j].clear();
    for (size_t i = 0; i < n; ++i) C[sym[i]].add(H[i]);
    for (size_t j = 0; j < k; ++j) CC[j] = clustering_cost(C[j]);
    for (int pass = 0; pass < 2; ++pass) {
      bool moved = false;
      for (size_t i = 0; i < n; ++i) {
        if (H[i].total == 0) continue;
        const size_t c = sym[i];
        TokenHistogram without = C[c];
        without.subtract(H[i]);
        // The change in bits when context i leaves its cluster. It is worked out once and added to
        // the cost of joining each other cluster, so a negative delta means that the whole move
        // saves bits.
        const float r = clustering_cost(without) - CC[c];
        size_t best = c;
        float best_delta = 0.0f;
        for (size_t j = 0; j < k; ++j) {
          // A cluster emptied by earlier moves is not a target; it is left for the compaction to
          // remove.
          if (j == c || C[j].total == 0) continue;
          TokenHistogram with = C[j];
          with.add(H[i]);
          const float delta = clustering_cost(with) - CC[j] + r;
          // Each new best must beat the last by more than 0.01 bit. If cluster 1 offers -5.000 and
          // cluster 2 offers -5.005, cluster 1 stays, so tiny rounding differences do not decide.
          if (delta < best_delta - MIN_MOVE_GAIN_BITS) {
            best = j;
            best_delta = delta;
          }
        }
        if (best != c) {
          // Sums and costs are updated right away, so the next context is judged against the
          // clusters as they now stand. A pass without a move ends the refinement early.
          C[c].subtract(H[i]);
          C[best].add(H[i]);
          CC[c] = clustering_cost(C[c]);
          CC[best] = clustering_cost(C[best]);
          sym[i] = uint8_t(best);
          moved = true;
        }
      }
      if (!moved) break;
    }
  }

  merge_histogram_clusters(C.data(), k, std::span<uint8_t>(sym, n), nodes);

  // Compaction: clusters with counts keep their order; contexts naming an
  // empty cluster (they carry no tokens) join the first surviving cluster.
  std::vector<int> renumber(k, -1);
  size_t kept = 0;
  for (size_t j = 0; j < k; ++j) {
    if (C[j].total != 0) {
      s.compaction[kept] = C[j];
      renumber[j] = int(kept++);
    }
  }
  TROVEX_CHECK(kept >= 1, "a cluster with tokens survives compaction");
  for (size_t i = 0; i < n; ++i) {
    const int r = renumber[sym[i]];
    sym[i] = uint8_t(r < 0 ? 0 : r);
  }
  // First-use numbering.
  std::vector<int> order(kept, -1);
  size_t next = 0;
  for (size_t i = 0; i < n; ++i) {
    // The histogram is copied when its cluster is first met. The source is s.compaction and the
    // target is C, so the reordering cannot overwrite a cluster that is still to be copied.
    if (order[sym[i]] < 0) {
      order[sym[i]] = int(next);
      C[next] = s.compaction[sym[i]];
      ++next;
    }
    s.context_map[i] = uint8_t(order[sym[i]]);
  }
  // H refers to this same array, so the context histograms are overwritten only here, after their
  // last use.
  for (size_t j = 0; j < next; ++j) s.histograms[j] = C[j];
  return next;
}

// ---------------------------------------------------------------------------
// The build

namespace {

// Counts a stream with the default split. A literal adds one symbol to its context; a copy adds
// two, its length symbol from min_symbol up in its own context and its distance symbol in the last
// histogram, at index num_contexts. The copies counted per context let the caller separate length
// symbols from values later.
template <class T>
void add_raw_stream(std::span<const T> stream, TokenHistogram* h, size_t n, uint32_t num_contexts,
                    uint32_t min_symbol, uint64_t* copies) {
  for (const T& raw : stream) {
    const Lz77Token t = read_token(raw);
    TROVEX_CHECK(t.context < n, "index out of range: token context below the context count");
    if (t.is_copy()) {
      ++copies[t.context];
      add_symbol(h[t.context], min_symbol + copy_length_split(t.value).token);
      add_symbol(h[num_contexts], hybrid_uint_encode_default(t.distance_symbol).token);
    } else {
      add_symbol(h[t.context], hybrid_uint_encode_default(t.value).token);
    }
  }
}

void build_stream_codes(EntropyCodeView& out, size_t n, size_t k, StreamCoderScratch& s,
                        std::vector<HuffmanNode>& nodes, bool use_ans, const EntropyPool* pool) {
  // Prefix codes are built for ANS streams too. The vector only grows, so a reused scratch may
  // hold more codes than k, and the spans below are cut to k.
  if (s.prefix_codes.size() < k) s.prefix_codes.resize(k);
  build_stream_prefix_codes(std::span<const TokenHistogram>(s.histograms.data(), k),
                            std::span<PrefixCode>(s.prefix_codes.data(), k), nodes);
  for (size_t c = 0; c < k; ++c) {
    PrefixCode& pc = s.prefix_codes[c];
    int used = 0;
    size_t symbol = 0;
    for (size_t i = 0; i < ALPHABET_SIZE; ++i) {
      if (pc.depth[i] != 0) {
        ++used;
        symbol = i;
      }
    }
    if (used != 1) continue;
    // A code with a single used symbol is rewritten. If that symbol is 0, its depth becomes 0 and
    // single_symbol is set, so its tokens cost no bits. Any other symbol, say 5, is paired with
    // symbol 0 at depth 1 each: 0 gets the bit 0, 5 gets the bit 1, and each token costs one bit.
    if (symbol == 0) {
      pc.depth[0] = 0;
      pc.bits[0] = 0;
      pc.single_symbol = 1;
    } else {
      pc.depth[0] = 1;
      pc.bits[0] = 0;
      pc.depth[symbol] = 1;
      pc.bits[symbol] = 1;
      pc.single_symbol = 0;
    }
  }
  if (use_ans) {
    // Each cluster's distribution and tables are its own job: on the pool
    // from a few clusters on.
    const std::span<const TokenHistogram> clusters(s.histograms.data(), k);
    if (pool_thread_count(pool) >= 2 && k >= 4) {
      std::unique_ptr<WorkerScratch> caller = worker_scratch_new(false);
      s.ans = build_ans_tables_for_clusters(clusters, [&](size_t count, const std::function<void(size_t)>& job) {
        run_pool_tasks(pool, *caller, count, count, job);
      });
    } else {
      s.ans = build_ans_tables_for_clusters(clusters);
    }
  } else {
    // Drops tables left by an earlier ANS build in this scratch, so that the view below gets empty
    // ANS spans and not old ones.
    s.ans = AnsStreamTables{};
  }
  s.cluster_count = k;
  // The spans are taken last, after everything that can resize or replace the storage behind them.
  // The next build in the same scratch makes this view stale.
  out = EntropyCodeView{};
  out.context_map = std::span<const uint8_t>(s.context_map.data(), n);
  out.prefix_codes = std::span<const PrefixCode>(s.prefix_codes.data(), k);
  out.configs = std::span<const HybridUintConfig>(s.configs.data(), k);
  out.histograms = s.ans.histograms;
  out.enc_symbols = s.ans.enc_symbols;
  out.alias_map = s.ans.alias_map;
  out.num_contexts = n;
  out.use_prefix_code = !use_ans;
}

// What one walk over (some of) the streams finds per cluster: the values the
// configuration choice samples (clusters of a stride above 1 only), every
// literal value, the copy-length symbols; and every distance value.
struct ClusterWalk {
  std::vector<ClusterValueCounts> sampled;
  std::vector<ClusterValueCounts> literals;
  std::vector<TokenHistogram> lengths;
  ClusterValueCounts distances;

  explicit ClusterWalk(size_t k) : sampled(k), literals(k), lengths(k) {}
};

// A copy's value is its distance, in the distance context's cluster.
template <class T>
void walk_cluster_values(std::span<const std::span<const T>> streams, const uint8_t* map, size_t n, size_t k,
                         uint32_t min_symbol, std::span<const uint64_t> strides, std::vector<uint64_t>& countdowns,
                         ClusterWalk& w) {
  // The last context is the distance context; its cluster receives the distances of all copies,
  // whichever context the copy itself is in.
  const uint32_t dc = map[n - 1];
  for (const std::span<const T>& stream : streams) {
    for (const T& raw : stream) {
      const Lz77Token t = read_token(raw);
      TROVEX_CHECK(t.context < n, "index out of range: token context below the context count");
      const uint32_t c = map[t.context];
      TROVEX_CHECK(c < k, "index out of range: cluster below the cluster count");
      uint32_t sc, v;
      if (t.is_copy()) {
        add_symbol(w.lengths[c], min_symbol + copy_length_split(t.value).token);
        sc = dc;
        v = t.distance_symbol;
        w.distances.add(v);
      } else {
        sc = c;
        v = t.value;
        w.literals[c].add(v);
      }
      // Takes the first value of a sparse cluster and then every stride-th one: with stride 3 the
      // values at 0, 3 and 6. The countdowns belong to the caller and carry on from stream to
      // stream. A cluster of stride 1 is not sampled here, as its full value counts serve instead.
      if (strides[sc] > 1) {
        if (countdowns[sc] == 0) {
          w.sampled[sc].add(v);
          countdowns[sc] = strides[sc];
        }
        countdowns[sc] -= 1;
      }
    }
  }
}

// Values per cluster of each chunk of streams [b, e).
template <class T>
std::vector<uint64_t> count_chunk_values(std::span<const std::span<const T>> streams, const uint8_t* map, size_t n,
                                         size_t k) {
  // Must assign values to clusters by the same rule as walk_cluster_values, a copy to the distance
  // cluster and a literal to its own; otherwise the countdowns started from these counts would
  // sample other positions than a single walk does.
  const uint32_t dc = map[n - 1];
  std::vector<uint64_t> counts(k, 0);
  for (const std::span<const T>& stream : streams) {
    for (const T& raw : stream) {
      const Lz77Token t = read_token(raw);
      TROVEX_CHECK(t.context < n, "index out of range: token context below the context count");
      const uint32_t c = t.is_copy() ? dc : map[t.context];
      TROVEX_CHECK(c < k, "index out of range: cluster below the cluster count");
      ++counts[c];
    }
  }
  return counts;
}

template <class T>
StreamClusterCodes choose_configs(StreamList<T> streams, const uint8_t* map, size_t k, uint32_t num_contexts,
                                  std::span<const uint64_t> context_values, uint32_t min_symbol, bool extra_effort,
                                  std::span<const MergedTail> tails, const EntropyPool* pool) {
  // The distance context comes on top of num_contexts, so the map and context_values both need n
  // entries.
  const size_t n = size_t(num_contexts) + 1;
  TROVEX_CHECK(context_values.size() >= n, "a value count per context");
  const uint32_t dc = map[num_contexts];
  TROVEX_CHECK(dc < k, "index out of range: distance cluster below the cluster count");
  // The configuration sees every stride-th value of its cluster, counted
  // across all streams in order from the first.
  std::vector<uint64_t> totals(k, 0);
  for (size_t i = 0; i < n; ++i) {
    TROVEX_CHECK(map[i] < k, "index out of range: cluster below the cluster count");
    totals[map[i]] += context_values[i];
  }
  std::vector<uint64_t> strides(k);
  // Rounded up so that a cluster gives at most 65536 samples: 65536 values keep stride 1, 65537
  // get stride 2, and 200000 get stride 4, which leaves 50000 samples. An empty cluster gets 1, so
  // the remainders below do not divide by zero.
  for (size_t c = 0; c < k; ++c) strides[c] = std::max<uint64_t>(1, (totals[c] + 65535) / 65536);
  const bool sparse = std::any_of(strides.begin(), strides.end(), [](uint64_t st) { return st > 1; });

  const size_t ns = streams.size();
  const StreamChunkPlan plan = plan_stream_chunks(ns, pool_thread_count(pool));
  ClusterWalk w(k);
  if (plan.worker_count <= 1) {
    std::vector<uint64_t> countdowns(k, 0);
    walk_cluster_values(streams, map, n, k, min_symbol, strides, countdowns, w);
  } else {
    const size_t chunks = size_t(plan.chunk_count);
    auto chunk_streams = [&](size_t i) {
      const auto [b, e] = stream_chunk_range(plan, ns, i);
      return streams.subspan(b, e - b);
    };
    // Where each chunk starts every sparse cluster's countdown, so that it
    // continues the walk of the chunks before it.
    std::vector<std::vector<uint64_t>> starts(chunks, std::vector<uint64_t>(k, 0));
    if (sparse) {
      const std::vector<std::vector<uint64_t>> counts = run_stream_jobs<std::vector<uint64_t>>(
          pool, chunks, [&](size_t i) { return count_chunk_values(chunk_streams(i), map, n, k); });
      std::vector<uint64_t> seen(k, 0);
      for (size_t i = 0; i < chunks; ++i) {
        for (size_t c = 0; c < k; ++c) {
          // Values still to skip before the chunk's first sample. With stride 4 and 6 values seen,
          // the next sample is value 8, so the countdown starts at 2; with 8 seen it starts at 0
          // and the first value is taken. The chunk's own values are added only after its start is
          // set.
          starts[i][c] = (strides[c] - seen[c] % strides[c]) % strides[c];
          seen[c] += counts[i][c];
        }
      }
    }
    std::vector<ClusterWalk> parts = run_stream_jobs<ClusterWalk>(pool, chunks, [&](size_t i) {
      ClusterWalk part(k);
      std::vector<uint64_t> countdowns = starts[i];
      walk_cluster_values(chunk_streams(i), map, n, k, min_symbol, strides, countdowns, part);
      return part;
    });
    // Each chunk filled a walk of its own without sharing state; the parts are joined here in
    // chunk order.
    for (const ClusterWalk& part : parts) {
      for (size_t c = 0; c < k; ++c) {
        w.sampled[c].add_all(part.sampled[c]);
        w.literals[c].add_all(part.literals[c]);
        w.lengths[c].add(part.lengths[c]);
      }
      w.distances.add_all(part.distances);
    }
  }

  StreamClusterCodes out;
  out.configs.assign(k, DEFAULT_HYBRID_CONFIG);
  out.histograms.assign(k, TokenHistogram());
  // A cluster's values: its literals, and the distances in the distance
  // context's cluster; a cluster of stride 1 samples all of them.
  auto all_values = [&](size_t c) {
    ClusterValueCounts all = w.literals[c];
    if (c == dc) all.add_all(w.distances);
    return all;
  };
  // Handles one cluster and writes only to slot c of the output, while the walk results are just
  // read. That is what allows the clusters to run as separate pool tasks.
  auto choose = [&](size_t c) {
    const ClusterValueCounts all = all_values(c);
    const ClusterValueCounts& sampled = strides[c] > 1 ? w.sampled[c] : all;
    HybridConfigScratch scratch;
    HybridUintConfig config =
        extra_effort ? select_hybrid_uint_config_by_ans_of_counts(sampled, strides[c], min_symbol, scratch)
                     : select_hybrid_uint_config_of_counts(sampled, strides[c], scratch, 0.995);
    // A literal whose token would reach the copy-length symbols rules the
    // choice out.
    if (!config.is_default()) {
      // Literals and copy lengths share the cluster's alphabet, with min_symbol as the border
      // between them. The literals under 256 are tested through their count slots and the larger
      // ones from the list, up to the first that does not fit. Distances in the cluster are not
      // part of this test, and the default split is taken without it.
      const ClusterValueCounts& lit = w.literals[c];
      bool fits = true;
      for (uint32_t v = 0; v < 256 && fits; ++v) {
        if (lit.small[v] != 0 && split_under(config, v).token >= min_symbol) fits = false;
      }
      for (const uint32_t v : lit.large) {
        if (!fits) break;
        if (split_under(config, v).token >= min_symbol) fits = false;
      }
      if (!fits) config = DEFAULT_HYBRID_CONFIG;
    }
    out.configs[c] = config;
    // The split may be chosen from a sample, but the histogram counts all the values: a symbol
    // that the sample missed would otherwise have a count of 0, and ANS cannot code such a symbol.
    TokenHistogram h = token_histogram_of_values(all, config);
    h.add(w.lengths[c]);
    out.histograms[c] = h;
  };
  if (pool_thread_count(pool) >= 2 && k >= 4) {
    std::unique_ptr<WorkerScratch> caller = worker_scratch_new(false);
    run_pool_tasks(pool, *caller, k, k, choose);
  } else {
    for (size_t c = 0; c < k; ++c) choose(c);
  }
  // Tail tokens are not in the streams, so neither the strides nor the choice of split has seen
  // them. They are added last, as symbol 0 of their context's cluster.
  for (const MergedTail& tail : tails) {
    TROVEX_CHECK(tail.context < n, "index out of range: tail context below the context count");
    const uint32_t q = map[tail.context];
    TROVEX_CHECK(q < k, "index out of range: cluster below the cluster count");
    out.histograms[q].counts[0] += tail.count;
    out.histograms[q].total += tail.count;
  }
  return out;
}

// Fewer streams than threads, as in a frame of one group: the streams cut
// into consecutive pieces, about one per thread, so that the passes of the
// build, which share their work out by stream, keep the pool busy. Empty when
// the streams are left as they are.
constexpr size_t MIN_STREAM_PIECE = 16384;

template <class T>
std::vector<std::span<const T>> stream_pieces(StreamList<T> streams, size_t threads) {
  std::vector<std::span<const T>> pieces;
  if (threads < 2 || streams.size() >= threads) return pieces;
  size_t total = 0;
  for (const std::span<const T>& st : streams) total += st.size();
  // One stream of 100000 tokens on four threads gives four pieces of 25000. With 40000 tokens the
  // minimum applies, and the pieces are 16384, 16384 and 7232. A total that fits in one piece is
  // not cut.
  const size_t piece = std::max((total + threads - 1) / threads, MIN_STREAM_PIECE);
  if (total <= piece) return pieces;
  for (const std::span<const T>& st : streams) {
    // An empty stream is kept as one empty piece, since the loop below would give it none. No
    // piece spans two streams.
    if (st.empty()) pieces.push_back(st);
    for (size_t at = 0; at < st.size(); at += piece) pieces.push_back(st.subspan(at, std::min(piece, st.size() - at)));
  }
  return pieces;
}

// The whole build, in an order that matters because s.histograms changes its meaning on the way:
// it holds one histogram per context up to the clustering, and one per cluster after it. What is
// needed per context, the value counts and the tail histograms, is therefore taken out before the
// clustering runs.
template <class T>
void build_code(EntropyCodeView& out, bool extra_effort, StreamList<T> streams, std::span<const ConstantTail> tails,
                uint32_t num_contexts, uint32_t min_symbol, bool use_ans, bool full_clustering, const EntropyPool* pool,
                StreamCoderScratch& s, std::vector<HuffmanNode>& nodes) {
  // The strict bound leaves room for the distance context, which has index num_contexts.
  TROVEX_CHECK(num_contexts < LZ77_MAX_CONTEXTS, "assertion failed: num_contexts <= LZ77_MAX_CONTEXTS");
  const size_t n = size_t(num_contexts) + 1;
  const size_t threads = pool_thread_count(pool);
  // Every pass below gives the same result for any cut of the streams into
  // consecutive pieces: the histograms and the flags are sums over the
  // tokens, and the configuration samples are taken at positions counted
  // across all streams in order.
  const std::vector<std::span<const T>> pieces = stream_pieces(streams, threads);
  // The new list points into the local vector pieces, which lives to the end of the build; the
  // tokens themselves are not copied.
  if (!pieces.empty()) streams = StreamList<T>(pieces.data(), pieces.size());
  if (s.histograms.size() < n) s.histograms.resize(n);
  for (size_t i = 0; i < n; ++i) s.histograms[i].clear();

  // Raw histograms with the fixed splits, and the copies of every context.
  std::vector<uint64_t> copies(n, 0);
  const StreamChunkPlan plan = plan_stream_chunks(streams.size(), threads);
  if (plan.worker_count <= 1) {
    for (const auto& stream : streams) {
      add_raw_stream(stream, s.histograms.data(), n, num_contexts, min_symbol, copies.data());
    }
  } else {
    using Hists = std::pair<std::vector<TokenHistogram>, std::vector<uint64_t>>;
    // Each job counts into histograms of its own, so no two threads write to the same counter. The
    // sums afterwards equal those of the single walk.
    std::vector<Hists> chunks = run_stream_jobs<Hists>(pool, size_t(plan.chunk_count), [&](size_t i) {
      Hists h{std::vector<TokenHistogram>(n), std::vector<uint64_t>(n, 0)};
      const auto [b, e] = stream_chunk_range(plan, streams.size(), i);
      for (size_t j = b; j < e; ++j) {
        add_raw_stream(streams[j], h.first.data(), n, num_contexts, min_symbol, h.second.data());
      }
      return h;
    });
    TROVEX_CHECK(!chunks.empty(), "at least one chunk");
    for (const Hists& h : chunks) {
      for (size_t i = 0; i < n; ++i) {
        s.histograms[i].add(h.first[i]);
        copies[i] += h.second[i];
      }
    }
  }
  // The values of every context: its literals, and in the distance context
  // one distance per copy (a copy's length is a symbol of its own context).
  std::vector<uint64_t> context_values(n);
  // Must come before the tail contexts are cleared below. A context with 10 symbols of which 3 are
  // copy lengths has 7 values.
  for (size_t i = 0; i < n; ++i) context_values[i] = s.histograms[i].total - copies[i];

  // Constant tails set aside in clusters of their own.
  const std::vector<MergedTail> merged = gather_constant_tails(tails);
  const size_t t = merged.size();
  std::vector<std::pair<uint32_t, TokenHistogram>> tail_clusters;
  for (const MergedTail& m : merged) {
    TROVEX_CHECK(m.context < n, "index out of range: tail context below the context count");
    // The context's histogram is saved with the tail added as symbol 0, then cleared, so that the
    // clustering sees an empty context and the long run of zeros does not distort the other
    // clusters.
    TokenHistogram h = s.histograms[m.context];
    h.counts[0] += m.count;
    h.total += m.count;
    tail_clusters.emplace_back(m.context, h);
    s.histograms[m.context].clear();
  }

  // The tail clusters are appended later and count towards the same limit, so the clustering gets
  // that many fewer; if they alone reach the limit, the check below stops the build.
  const size_t max_clusters = t >= CLUSTERS_LIMIT ? 0 : CLUSTERS_LIMIT - t;
  TROVEX_CHECK(max_clusters >= 1, "assertion failed: (1..=CLUSTERS_LIMIT).contains(&max_clusters)");
  size_t k;
  if (full_clustering) {
    k = cluster_histograms(std::span<TokenHistogram>(s.histograms.data(), n), n,
                           std::span<uint8_t>(s.context_map.data(), n), pool, false, max_clusters,
                           extra_effort ? 6 : 2);
  } else if (n < 2) {
    // With n below 2 only the distance context exists; it is its own cluster, and its histogram is
    // already in place.
    std::fill(s.context_map.begin(), s.context_map.begin() + n, uint8_t(0));
    k = n;
  } else {
    k = fast_cluster_histograms(n, max_clusters, use_ans, nodes, s);
  }
  // Gives each tail context its saved histogram as a new last cluster and replaces the map entry
  // that the clustering gave it while it was empty.
  for (auto& [context, h] : tail_clusters) {
    TROVEX_CHECK(k < n, "a cluster slot for the constant tail");
    s.histograms[k] = h;
    s.context_map[context] = uint8_t(k);
    ++k;
  }
  // Appended clusters can break the first-use order, and a cluster may have lost its only
  // contexts. If context 0 has the tail, the map {0, 0, 0} became {1, 0, 0} and is now turned into
  // {0, 1, 1}.
  if (t > 0) k = renumber_clusters_by_first_use(s.context_map.data(), n, s.histograms.data(), k);
  TROVEX_CHECK(k <= n && k <= CLUSTERS_LIMIT, "cluster count within the contexts and the cluster limit");

  // Prefix codes keep the default split with which the histograms were counted, so these stay
  // valid. For ANS the splits may change, and with them the symbols, so the histograms are
  // replaced together with the configurations; the new ones already include the tails.
  if (!use_ans) {
    std::fill(s.configs.begin(), s.configs.begin() + k, DEFAULT_HYBRID_CONFIG);
  } else {
    StreamClusterCodes chosen;
    if constexpr (std::is_same_v<T, Lz77Token>) {
      chosen = choose_stream_cluster_configs(streams, std::span<const uint8_t>(s.context_map.data(), n), k,
                                             num_contexts, context_values, min_symbol, extra_effort, merged, pool);
    } else {
      chosen = choose_configs(streams, s.context_map.data(), k, num_contexts, context_values, min_symbol,
                              extra_effort, merged, pool);
    }
    std::copy(chosen.configs.begin(), chosen.configs.end(), s.configs.begin());
    std::copy(chosen.histograms.begin(), chosen.histograms.end(), s.histograms.begin());
  }
  build_stream_codes(out, n, k, s, nodes, use_ans, pool);
}

}  // namespace

void entropy_code_token_streams(EntropyCodeView& out, bool extra_effort, StreamList<Lz77Token> streams,
                                std::span<const ConstantTail> tails, uint32_t num_contexts, uint32_t min_symbol,
                                bool use_ans, bool full_clustering, const EntropyPool* pool,
                                StreamCoderScratch& scratch, std::vector<HuffmanNode>& nodes) {
  build_code(out, extra_effort, streams, tails, num_contexts, min_symbol, use_ans, full_clustering, pool, scratch,
             nodes);
}

// Packed tokens, and the wide ones below, are always built with ANS and full clustering; only the
// Lz77Token entry point leaves both to the caller.
void encode_streams_lz77(EntropyCodeView& out, bool extra_effort, StreamList<PackedModularToken> streams,
                         std::span<const ConstantTail> tails, uint32_t num_contexts, uint32_t min_symbol,
                         const EntropyPool* pool, StreamCoderScratch& scratch, std::vector<HuffmanNode>& nodes) {
  build_code(out, extra_effort, streams, tails, num_contexts, min_symbol, true, true, pool, scratch, nodes);
}

void encode_streams_lz77_wide(EntropyCodeView& out, bool extra_effort, StreamList<Token> streams,
                              std::span<const ConstantTail> tails, uint32_t num_contexts, uint32_t min_symbol,
                              const EntropyPool* pool, StreamCoderScratch& scratch, std::vector<HuffmanNode>& nodes) {
  build_code(out, extra_effort, streams, tails, num_contexts, min_symbol, true, true, pool, scratch, nodes);
}

void entropy_code_single_stream(EntropyCodeView& out, bool extra_effort, const Lz77Token* tokens, size_t count,
                                uint32_t num_contexts, uint32_t min_symbol, bool use_ans,
                                StreamCoderScratch& scratch, std::vector<HuffmanNode>& nodes) {
  // A list of one span on the stack is enough, since the resulting view refers to the scratch and
  // not to the tokens. Without a pool, tails or full clustering, the build runs on the calling
  // thread and takes the fast clustering.
  const std::span<const Lz77Token> one(tokens, count);
  entropy_code_token_streams(out, extra_effort, StreamList<Lz77Token>(&one, 1), {}, num_contexts, min_symbol,
                             use_ans, false, nullptr, scratch, nodes);
}

StreamClusterCodes choose_stream_cluster_configs(StreamList<Lz77Token> streams, std::span<const uint8_t> context_map,
                                                 size_t k, uint32_t num_contexts,
                                                 std::span<const uint64_t> context_values, uint32_t min_symbol,
                                                 bool extra_effort, std::span<const MergedTail> tails,
                                                 const EntropyPool* pool) {
  // The map must reach index num_contexts, the entry of the distance context.
  TROVEX_CHECK(context_map.size() > num_contexts, "a map entry per context");
  return choose_configs(streams, context_map.data(), k, num_contexts, context_values, min_symbol, extra_effort,
                        tails, pool);
}

// Copies all that the view refers to, so the result stays valid when the scratch is used for
// another build.
EntropyCode entropy_code_from_view(const EntropyCodeView& v) {
  EntropyCode code;
  code.context_map.assign(v.context_map.begin(), v.context_map.end());
  code.prefix_codes.assign(v.prefix_codes.begin(), v.prefix_codes.end());
  code.configs.assign(v.configs.begin(), v.configs.end());
  code.ans.histograms.assign(v.histograms.begin(), v.histograms.end());
  code.ans.enc_symbols.assign(v.enc_symbols.begin(), v.enc_symbols.end());
  code.ans.alias_map.assign(v.alias_map.begin(), v.alias_map.end());
  code.num_contexts = v.num_contexts;
  code.use_prefix_code = v.use_prefix_code ? 1 : 0;
  return code;
}

// ---------------------------------------------------------------------------
// Size estimates under a built code

namespace {

// Bit costs looked up per token. The code is not owned and must outlive this struct.
struct CostInputs {
  std::vector<std::vector<float>> costs;  // per cluster, per symbol
  const EntropyCodeView* code = nullptr;
  uint32_t min_symbol = 0;
  uint32_t distance_cluster = 0;
};

CostInputs build_cost_inputs(const EntropyCodeView& code, uint32_t distance_context, uint32_t min_symbol) {
  CostInputs in;
  in.code = &code;
  in.min_symbol = min_symbol;
  const size_t k = code.num_clusters();
  in.costs.resize(k);
  for (size_t c = 0; c < k; ++c) {
    if (code.use_prefix_code) {
      TROVEX_CHECK(c < code.prefix_codes.size(), "one prefix code per cluster");
      in.costs[c].resize(ALPHABET_SIZE);
      for (size_t s = 0; s < ALPHABET_SIZE; ++s) in.costs[c][s] = float(code.prefix_codes[c].depth[s]);
    } else {
      TROVEX_CHECK(c < code.histograms.size(), "one ANS histogram per cluster");
      const std::vector<uint16_t>& counts = code.histograms[c].counts;
      in.costs[c].resize(counts.size());
      for (size_t s = 0; s < counts.size(); ++s) {
        // A normalized ANS count out of 4096 costs 12 minus its base-2 logarithm: 1024 gives about
        // 2 bits. A count of 0 is charged 12 bits, the same as a count of 1, so that the estimate
        // stays finite for streams whose symbols the code was not built from.
        in.costs[c][s] = counts[s] > 0 ? 12.0f - fast_log2(float(counts[s])) : 12.0f;
      }
    }
  }
  TROVEX_CHECK(distance_context < code.context_map.size(), "distance context within the context map");
  in.distance_cluster = code.context_map[distance_context];
  return in;
}

// ANS tables can be shorter than the alphabet, so a symbol past the end of its cluster's table
// stops here instead of being read out of bounds.
inline double symbol_cost(const CostInputs& in, uint32_t cluster, uint32_t symbol) {
  TROVEX_CHECK(cluster < in.costs.size(), "cluster within the cost table");
  TROVEX_CHECK(symbol < in.costs[cluster].size(), "symbol within its cluster's cost table");
  return double(in.costs[cluster][symbol]);
}

template <class T>
void stream_cost(const CostInputs& in, double& acc, std::span<const T> stream) {
  // Adds raw extra bits and symbol cost for each token. A copy pays twice: for its length, always
  // split by copy_length_split, in its own cluster, and for its distance, split by the
  // configuration of the distance cluster.
  double sum = 0.0;
  const EntropyCodeView& code = *in.code;
  for (const T& raw : stream) {
    const Lz77Token t = read_token(raw);
    TROVEX_CHECK(t.context < code.context_map.size(), "token context within the context map");
    const uint32_t k = code.context_map[t.context];
    TROVEX_CHECK(k < code.configs.size(), "cluster within the configurations");
    if (t.is_copy()) {
      const HybridUintToken len = copy_length_split(t.value);
      sum += double(len.nbits) + symbol_cost(in, k, in.min_symbol + len.token);
      const HybridUintToken d = split_under(code.configs[in.distance_cluster], t.distance_symbol);
      sum += double(d.nbits) + symbol_cost(in, in.distance_cluster, d.token);
    } else {
      const HybridUintToken v = split_under(code.configs[k], t.value);
      sum += double(v.nbits) + symbol_cost(in, k, v.token);
    }
  }
  acc = sum + acc;
}

template <class T>
double estimate_streams(StreamList<T> streams, uint32_t distance_context, const EntropyCodeView& code,
                        uint32_t min_symbol, const EntropyPool* pool) {
  const CostInputs in = build_cost_inputs(code, distance_context, min_symbol);
  // Each chunk keeps its streams' own sums, and they are added up in stream
  // order below: the total is the same for every chunking, so the estimate
  // (and every choice made on it) does not depend on the thread count.
  const std::vector<std::vector<double>> chunks =
      run_stream_chunks<std::vector<double>>(streams.size(), pool, [&](size_t b, size_t e) {
        std::vector<double> sums(e - b, 0.0);
        for (size_t i = b; i < e; ++i) stream_cost(in, sums[i - b], streams[i]);
        return sums;
      });
  TROVEX_CHECK(!chunks.empty(), "at least one chunk");
  double total = 0.0;
  for (const std::vector<double>& sums : chunks) {
    for (double s : sums) total = s + total;
  }
  return total;
}

}  // namespace

// This estimate and the two after it price streams under a finished code, each for one token form.
// The zero-order estimates further down need no code.
double estimate_lz77_stream_bits(StreamList<Lz77Token> streams, uint32_t distance_context,
                                 const EntropyCodeView& code, uint32_t min_symbol, const EntropyPool* pool) {
  return estimate_streams(streams, distance_context, code, min_symbol, pool);
}
double estimate_wide_stream_bits(StreamList<Token> streams, uint32_t distance_context, const EntropyCodeView& code,
                                 uint32_t min_symbol, const EntropyPool* pool) {
  return estimate_streams(streams, distance_context, code, min_symbol, pool);
}
double estimate_packed_stream_bits(StreamList<PackedModularToken> streams, uint32_t distance_context,
                                   const EntropyCodeView& code, uint32_t min_symbol, const EntropyPool* pool) {
  return estimate_streams(streams, distance_context, code, min_symbol, pool);
}

// ---------------------------------------------------------------------------
// Zero-order estimates

double histogram_set_bits(const uint32_t* histograms, size_t count, uint64_t extra_bits) {
  // Each histogram takes 129 entries: 128 symbol counts, then their total. Counts of 3 and 1 give
  // 3 * log2(4/3) + 1 * log2(4), about 3.25 bits, on top of the extra bits passed in. The cost of
  // describing the code itself is not included.
  double bits = double(extra_bits);
  for (size_t h = 0; h < count; ++h) {
    const uint32_t* hist = histograms + h * 129;
    const uint32_t total = hist[128];
    if (total == 0) continue;
    for (size_t s = 0; s < 128; ++s) {
      if (hist[s] > 0) bits += double(hist[s]) * std::log2(double(total) / double(hist[s]));
    }
  }
  return bits;
}

void add_lz77_stream_to_histograms(uint32_t min_symbol, uint32_t distance_context, std::vector<uint32_t>& set,
                                   uint64_t& extra, std::span<const Lz77Token> tokens) {
  const size_t n = set.size() / 129;
  // Raises the count and the total in slot 128 together, as histogram_set_bits divides by that
  // total. The raw bits of the splits go to extra instead, since they are not entropy coded.
  auto add = [&](uint32_t context, uint32_t symbol) {
    TROVEX_CHECK(context < n, "index out of range: token context within the histogram set");
    TROVEX_CHECK(symbol < 128, "index out of range: token symbol below 128");
    ++set[size_t(context) * 129 + symbol];
    ++set[size_t(context) * 129 + 128];
  };
  for (const Lz77Token& t : tokens) {
    if (t.is_copy()) {
      const HybridUintToken len = copy_length_split(t.value);
      add(t.context, min_symbol + len.token);
      const HybridUintToken d = hybrid_uint_encode_default(t.distance_symbol);
      add(distance_context, d.token);
      extra += len.nbits + d.nbits;
    } else {
      const HybridUintToken v = hybrid_uint_encode_default(t.value);
      add(t.context, v.token);
      extra += v.nbits;
    }
  }
}

namespace {

// Lanes of `Sets` results: each lane takes streams from a shared counter;
// the lane results are merged in lane order.
template <class Lane, class Add, class Merge>
Lane run_lanes(size_t n_streams, ThreadPool* pool, size_t threads, WorkerScratch& scratch, Lane empty, Add&& add,
               Merge&& merge) {
  // Which lane gets which stream depends on timing, so the result is repeatable only if add and
  // merge give the same outcome in any order. The integer sums used below do; floating-point sums
  // would not, which is why estimate_streams works differently. Without a pool, or with a single
  // lane, all streams go through one lane on the calling thread.
  const size_t lanes = std::min(n_streams, threads);
  if (lanes <= 1 || pool == nullptr) {
    Lane lane = empty;
    for (size_t i = 0; i < n_streams; ++i) add(lane, i);
    return lane;
  }
  std::vector<std::optional<Lane>> slots(lanes);
  std::atomic<size_t> next{0};
  parallel_for(*pool, threads, scratch, lanes, threads, [&](size_t lane_index, WorkerScratch&) {
    Lane lane = empty;
    for (;;) {
      // The atomic counter hands each index to exactly one lane. A lane that finds no stream left
      // still stores its empty result, so that every slot is filled for the merge.
      const size_t i = next.fetch_add(1);
      if (i >= n_streams) break;
      add(lane, i);
    }
    slots[lane_index].emplace(std::move(lane));
  });
  TROVEX_CHECK(!slots.empty() && slots[0].has_value(), "at least one stream lane");
  Lane acc = std::move(*slots[0]);
  for (size_t i = 1; i < slots.size(); ++i) {
    TROVEX_CHECK(slots[i].has_value(), "every stream lane fills its slot");
    merge(acc, *slots[i]);
    // Frees the lane's histograms as soon as they have been merged.
    slots[i].reset();
  }
  return acc;
}

// Also sums the totals in slot 128, so each total still matches its counts after the merge.
void merge_sets(std::vector<uint32_t>& into, const std::vector<uint32_t>& from) {
  const size_t m = std::min(into.size(), from.size());
  for (size_t i = 0; i < m; ++i) into[i] += from[i];
}

// Two histogram sets filled in the same pass, each with its own extra bits, so that two ways of
// coding the streams can be compared.
struct PlainAndRun {
  std::vector<uint32_t> plain, run;
  uint64_t plain_extra = 0, run_extra = 0;
};

PlainAndRun new_plain_and_run_histograms(uint32_t num_contexts) {
  PlainAndRun p;
  p.plain.assign(size_t(num_contexts) * 129, 0);
  p.run.assign(size_t(num_contexts) * 129, 0);
  return p;
}

template <class T, class Accumulate>
std::pair<double, double> plain_and_run(StreamList<T> streams, uint32_t num_contexts, uint32_t min_symbol,
                                        ThreadPool* pool, size_t threads, WorkerScratch& scratch,
                                        Accumulate&& accumulate) {
  // Here num_contexts includes the distance context, which is the last one at num_contexts - 1; in
  // build_code it does not. The result holds the plain estimate first and the run estimate second.
  TROVEX_CHECK(num_contexts >= 1, "a histogram set holds the distance context");
  PlainAndRun r = run_lanes(
      streams.size(), pool, threads, scratch, new_plain_and_run_histograms(num_contexts),
      [&](PlainAndRun& lane, size_t i) {
        accumulate(streams[i].data(), streams[i].size(), num_contexts - 1, min_symbol, lane.plain.data(),
                   num_contexts, lane.run.data(), num_contexts, lane.plain_extra, lane.run_extra);
      },
      [](PlainAndRun& into, const PlainAndRun& from) {
        merge_sets(into.plain, from.plain);
        merge_sets(into.run, from.run);
        into.plain_extra += from.plain_extra;
        into.run_extra += from.run_extra;
      });
  return {histogram_set_bits(r.plain.data(), num_contexts, r.plain_extra),
          histogram_set_bits(r.run.data(), num_contexts, r.run_extra)};
}

}  // namespace

double estimate_lz77_streams_bits(StreamList<Lz77Token> streams, uint32_t num_contexts, uint32_t min_symbol,
                                  ThreadPool* pool, size_t threads, WorkerScratch& scratch) {
  // As in plain_and_run, the distance context is part of num_contexts, so at least one context is
  // needed for num_contexts - 1 to be a valid index.
  TROVEX_CHECK(num_contexts >= 1, "a histogram set holds the distance context");
  using Lane = std::pair<std::vector<uint32_t>, uint64_t>;
  Lane r = run_lanes(
      streams.size(), pool, threads, scratch, Lane(std::vector<uint32_t>(size_t(num_contexts) * 129, 0), 0),
      [&](Lane& lane, size_t i) {
        add_lz77_stream_to_histograms(min_symbol, num_contexts - 1, lane.first, lane.second, streams[i]);
      },
      [](Lane& into, const Lane& from) {
        merge_sets(into.first, from.first);
        into.second += from.second;
      });
  return histogram_set_bits(r.first.data(), num_contexts, r.second);
}

std::pair<double, double> estimate_plain_and_run_bits_wide(StreamList<Token> streams, uint32_t num_contexts,
                                                           uint32_t min_symbol, ThreadPool* pool, size_t threads,
                                                           WorkerScratch& scratch) {
  // The wide and packed forms differ only in the accumulate function that fills both histogram
  // sets.
  return plain_and_run(streams, num_contexts, min_symbol, pool, threads, scratch,
                       accumulate_plain_and_run_histograms);
}

std::pair<double, double> estimate_plain_and_run_bits_packed(StreamList<PackedModularToken> streams,
                                                             uint32_t num_contexts, uint32_t min_symbol,
                                                             ThreadPool* pool, size_t threads,
                                                             WorkerScratch& scratch) {
  return plain_and_run(streams, num_contexts, min_symbol, pool, threads, scratch,
                       accumulate_plain_and_run_histograms_packed);
}

}  // namespace trovex
