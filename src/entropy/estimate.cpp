/*
 * Prices entropy codes in bits so that callers can choose between clusterings, integer
 * configurations and whole codes. Token values are first sampled or counted per cluster, in one
 * walk or in chunks on a pool that continue the same walk. The configuration selectors turn those
 * values into token counts per candidate in a shared scratch, rank them by a Shannon estimate and
 * price the promising ones as ANS histograms. Whole ANS codes are sized by running the coder's
 * state over the tokens without storing its output, and a candidate replaces the current code only
 * when it is strictly smaller. Cheaper estimates and cost tables serve callers that need a price
 * per token or per stream.
 */
#include "entropy/estimate.h"

#include <algorithm>
#include <compare>
#include <cmath>
#include <limits>
#include <optional>
#include <tuple>
#include <span>
#include <utility>

#include "entropy/context_map.h"
#include "entropy/huffman_tree.h"
#include "entropy/prefix_code.h"
#include "entropy/write.h"

namespace trovex {

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// Multiplies in 128 bits and stops at the largest 32-bit number, so a heavily weighted count stays
// large instead of wrapping to a small one.
inline uint32_t saturating_mul(uint32_t c, uint64_t w) {
  const unsigned __int128 p = (unsigned __int128)c * w;
  return p > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(p);
}

// Most histograms end far below 128: the zeros at the end are skipped
// eight at a time, then the last block is searched count by count. Out of
// line: inlined, it costs the token walks of this file their inlined
// token split.
[[gnu::noinline]] uint32_t last_nonzero_plus_one(const uint32_t* counts, size_t n) {
  // Everything from `end` on is known to be zero. With the last used entry at 9 of 128, blocks are
  // dropped until end is 16, then the search from 15 down returns 10. All-zero counts return 0.
  size_t end = n;
  while (end >= 8) {
    const uint32_t* p = counts + end - 8;
    if ((p[0] | p[1] | p[2] | p[3] | p[4] | p[5] | p[6] | p[7]) != 0) break;
    end -= 8;
  }
  for (size_t i = end; i-- > 0;) {
    if (counts[i] != 0) return uint32_t(i + 1);
  }
  return 0;
}

}  // namespace

// ===========================================================================
// ANS cost estimate for clustering

FlatHistogramCost flat_histogram_cost(size_t n) {
  TROVEX_CHECK(n >= 1 && n <= ALPHABET_SIZE, "flat histogram size must be in 1..128");
  const AnsHistogram flat = flat_histogram(n, n);
  const Log2Table& lg = log2_table();
  FlatHistogramCost c;
  c.symbol_cost.resize(n);
  // Normalised counts add up to 4096 = 2^12, so a symbol of count f costs 12 - log2(f) bits. Four
  // symbols get 1024 each and cost 2 bits apiece.
  for (size_t i = 0; i < n; ++i) c.symbol_cost[i] = 12.0 - lg[flat.counts[i]];
  c.header_bits = histogram_header_cost(flat);
  return c;
}

// The table is built on the first call, and the language makes concurrent first callers wait for
// it. Index n holds the costs of n symbols; entry 0 stays empty, so callers handle an empty
// histogram before looking it up.
const std::vector<FlatHistogramCost>& build_flat_histogram_costs() {
  static const std::vector<FlatHistogramCost> table = [] {
    std::vector<FlatHistogramCost> t(ALPHABET_SIZE + 1);
    for (size_t n = 1; n <= ALPHABET_SIZE; ++n) t[n] = flat_histogram_cost(n);
    return t;
  }();
  return table;
}

namespace {

// ans_histogram_cost of counts whose last used entry is m - 1 (none when m
// is 0) and whose sum is `total`.
double ans_counts_cost(const uint32_t* counts, uint32_t m, uint64_t total, AnsHistogram& scratch) {
  scratch.counts.resize(m);  // every entry is written
  const size_t omit = normalize_counts(counts, m, total, scratch.counts.data());
  scratch.method = 12;
  scratch.omit_pos = uint8_t(omit);
  scratch.cost = 0.0;
  // An empty histogram has no data and no flat entry, so its cost is the header alone.
  if (m == 0) return histogram_header_cost(scratch);
  // The table is fixed once built: the reference is taken once, which
  // leaves each call a test of the guard rather than a call.
  static const std::vector<FlatHistogramCost>& flat_costs = build_flat_histogram_costs();
  const FlatHistogramCost& flat = flat_costs[m];
  // One pass prices the counts under both distributions, the normalised one and the flat one over
  // the same m symbols. The cheaper sum of data and header is returned.
  const FullPrecisionCost fp = full_precision_cost(counts, scratch.counts, omit, flat.symbol_cost.data());
  const double c = fp.data_bits + double(fp.header_bits);
  double d = fp.flat_data_bits;
  d += flat.header_bits;
  // A NaN on one side must not win: std::min would return it or not depending on the argument
  // order.
  if (std::isnan(c)) return d;
  if (std::isnan(d)) return c;
  return std::min(c, d);
}

}  // namespace

// Cost in bits of coding these counts, header included. `scratch` is overwritten and only lends
// its memory, so one object can serve many calls but not two threads at once.
double ans_histogram_cost(const uint32_t* counts, AnsHistogram& scratch) {
  const uint32_t m = last_nonzero_plus_one(counts, ALPHABET_SIZE);
  uint64_t total = 0;
  for (size_t i = 0; i < m; ++i) total += counts[i];
  return ans_counts_cost(counts, m, total, scratch);
}

// The sum (difference) is formed on the stack with its total, which the
// normalisation would otherwise count again. Positions from `end` on are
// zero in both operands, hence in the result, and stay unwritten: nothing
// reads past the last used position.
double ans_sum_cost(const uint32_t* a, const uint32_t* b, size_t end, AnsHistogram& scratch) {
  // `end` also bounds the stack array, so a larger one would write past it. Each pair of counts
  // has to add up within 32 bits.
  TROVEX_CHECK(end <= ALPHABET_SIZE, "the used positions lie within the alphabet");
  alignas(32) uint32_t sum[ALPHABET_SIZE];
  uint64_t total = 0;
  for (size_t i = 0; i < end; ++i) {
    sum[i] = a[i] + b[i];
    total += sum[i];
  }
  return ans_counts_cost(sum, last_nonzero_plus_one(sum, end), total, scratch);
}

double ans_difference_cost(const uint32_t* a, const uint32_t* b, size_t end, AnsHistogram& scratch) {
  TROVEX_CHECK(end <= ALPHABET_SIZE, "the used positions lie within the alphabet");
  alignas(32) uint32_t difference[ALPHABET_SIZE];
  uint64_t total = 0;
  for (size_t i = 0; i < end; ++i) {
    // `b` must be contained in `a` at every position; a larger count in `b` would wrap to a huge
    // unsigned number. Positions may cancel to zero, which is why the last used one is searched
    // again below `end`.
    difference[i] = a[i] - b[i];
    total += difference[i];
  }
  return ans_counts_cost(difference, last_nonzero_plus_one(difference, end), total, scratch);
}

// ===========================================================================
// Cluster value sampling

ClusterSamples plan_cluster_samples(std::span<const uint64_t> totals) {
  ClusterSamples s;
  s.samples.resize(totals.size());
  s.strides.resize(totals.size());
  s.countdowns.assign(totals.size(), 0);
  for (size_t k = 0; k < totals.size(); ++k) {
    const uint64_t t = totals[k];
    // The stride is the total divided by 65536, rounded up, so a cluster yields at most 65536
    // samples. A total of 200000 gives stride 4 and room for 50000 samples. An empty cluster gets
    // stride 1, which keeps later divisions by the stride valid.
    const uint64_t stride = std::max<uint64_t>(1, (t + 65535) / 65536);
    s.strides[k] = stride;
    s.samples[k].reserve((t + stride - 1) / stride);
  }
  return s;
}

namespace {

// The sampler walk over a list of views, continuing from the record's countdowns.
void sample_walk(std::span<const TokenStreamView> views, std::span<const uint8_t> context_map,
                 std::vector<std::vector<uint32_t>>& lists, std::span<const uint64_t> strides,
                 std::vector<uint64_t>& countdowns, std::vector<uint32_t>* largest) {
  const size_t clusters = std::min(lists.size(), strides.size());
  for (const TokenStreamView& v : views) {
    v.for_each([&](uint32_t ctx, uint32_t value) {
      TROVEX_CHECK(ctx < context_map.size(), "token context must lie within the context map");
      const size_t k = context_map[ctx];
      TROVEX_CHECK(k < clusters, "cluster must lie within the cluster counts");
      // A countdown of 0 means this token is taken. It is set to the stride and lowered at once,
      // so with stride 4 the tokens 0, 4, 8 are taken, and with stride 1 every token is.
      if (countdowns[k] == 0) {
        lists[k].push_back(value);
        countdowns[k] = strides[k];
      }
      countdowns[k] -= 1;
      // The largest value looks at all tokens, not just the sampled ones, so a configuration can
      // be checked against values the samples missed.
      if (largest != nullptr && value > (*largest)[k]) (*largest)[k] = value;
    });
  }
}

// Starting countdowns of every chunk so that it continues the sequential walk.
std::vector<std::vector<uint64_t>> chunk_start_countdowns(std::span<const std::vector<uint64_t>> chunk_counts,
                                                          std::span<const uint64_t> strides) {
  // `seen[k]` holds the tokens of cluster k in all earlier chunks, which fixes where the
  // sequential walk would stand.
  std::vector<uint64_t> seen(strides.size(), 0);
  std::vector<std::vector<uint64_t>> starts(chunk_counts.size());
  for (size_t i = 0; i < chunk_counts.size(); ++i) {
    starts[i].assign(strides.size(), 0);
    const size_t n = std::min(chunk_counts[i].size(), strides.size());
    for (size_t k = 0; k < n; ++k) {
      const uint64_t st = strides[k];
      // Distance to the next multiple of the stride. With stride 4 and 10 tokens seen, the chunk
      // skips two and takes token 12. The outer remainder turns a distance of 4 into 0 when the
      // chunk starts right on a sample.
      starts[i][k] = (st - seen[k] % st) % st;
      seen[k] += chunk_counts[i][k];
    }
  }
  return starts;
}

}  // namespace

// Collects every stride-th value of each cluster and the largest value of each. `cluster_counts`
// has to be the token totals under this same map, since the strides come from it. The result does
// not depend on whether a pool is used.
SampledClusters sample_cluster_values(std::span<const TokenStreamView> streams, std::span<const uint8_t> context_map,
                                      std::span<const uint64_t> cluster_counts, const EntropyPool* pool,
                                      WorkerScratch& scratch) {
  SampledClusters out;
  out.samples = plan_cluster_samples(cluster_counts);
  const size_t clusters = cluster_counts.size();
  out.largest.assign(clusters, 0);
  const auto plan = plan_token_chunks(streams, pool_threads_or_zero(pool));
  // Without a chunk plan the streams are walked in order on this thread.
  if (!plan) {
    sample_walk(streams, context_map, out.samples.samples, out.samples.strides, out.samples.countdowns, &out.largest);
    return out;
  }
  const std::vector<TokenChunk>& chunks = *plan;
  // The pool path walks the tokens twice: the counts per chunk must be complete before any chunk
  // can know where its sampling starts.
  std::vector<std::vector<uint64_t>> counts = map_pool_slots(pool, scratch, chunks.size(), [&](size_t i) {
    return count_cluster_tokens_in_chunk(chunks[i], context_map, clusters);
  });
  const std::vector<std::vector<uint64_t>> starts = chunk_start_countdowns(counts, out.samples.strides);
  struct ChunkSamples {
    std::vector<std::vector<uint32_t>> lists;
    std::vector<uint32_t> largest;
  };
  std::vector<ChunkSamples> parts = map_pool_slots(pool, scratch, chunks.size(), [&](size_t i) {
    ChunkSamples c;
    c.lists.resize(clusters);
    c.largest.assign(clusters, 0);
    // The walk changes its countdowns, so each task works on a copy, and it writes only to its own
    // lists.
    std::vector<uint64_t> countdowns = starts[i];
    sample_walk(chunks[i], context_map, c.lists, out.samples.strides, countdowns, &c.largest);
    return c;
  });
  // Appending in chunk order gives the lists of the sequential walk, value for value.
  for (ChunkSamples& c : parts) {
    for (size_t k = 0; k < clusters; ++k) {
      auto& dst = out.samples.samples[k];
      dst.insert(dst.end(), c.lists[k].begin(), c.lists[k].end());
      out.largest[k] = std::max(out.largest[k], c.largest[k]);
    }
  }
  return out;
}

namespace {

// The walk of sample_walk as counts: every value into `all`, and the values
// the sampler takes into `sampled` for the clusters of a stride above 1 (a
// cluster of stride 1 samples all of its values).
void count_walk(std::span<const TokenStreamView> views, std::span<const uint8_t> context_map,
                std::vector<ClusterValueCounts>& sampled, std::vector<ClusterValueCounts>& all,
                std::span<const uint64_t> strides, std::vector<uint64_t>& countdowns) {
  const size_t clusters = all.size();
  for (const TokenStreamView& v : views) {
    v.for_each([&](uint32_t ctx, uint32_t value) {
      TROVEX_CHECK(ctx < context_map.size(), "token context must lie within the context map");
      const size_t k = context_map[ctx];
      TROVEX_CHECK(k < clusters, "cluster must lie within the cluster counts");
      all[k].add(value);
      // Clusters of stride 1 are left out of `sampled` here; count_cluster_values copies their
      // full counts afterwards instead of counting each value twice.
      if (strides[k] > 1) {
        if (countdowns[k] == 0) {
          sampled[k].add(value);
          countdowns[k] = strides[k];
        }
        countdowns[k] -= 1;
      }
    });
  }
}

// Values from 256 up are kept in `large`, so if that list has an entry, its maximum beats every
// small value. A cluster without values gives 0.
uint32_t largest_value(const ClusterValueCounts& c) {
  if (!c.large.empty()) return *std::max_element(c.large.begin(), c.large.end());
  for (size_t v = 256; v-- > 0;) {
    if (c.small[v] != 0) return static_cast<uint32_t>(v);
  }
  return 0;
}

}  // namespace

// Counterpart of sample_cluster_values that keeps counts of values instead of lists. It takes the
// same samples, because strides and starting countdowns are worked out the same way.
CountedClusters count_cluster_values(std::span<const TokenStreamView> streams, std::span<const uint8_t> context_map,
                                     std::span<const uint64_t> cluster_counts, const EntropyPool* pool,
                                     WorkerScratch& scratch) {
  const size_t clusters = cluster_counts.size();
  CountedClusters out;
  out.strides = plan_cluster_samples(cluster_counts).strides;
  out.sampled.resize(clusters);
  out.all.resize(clusters);
  // With every stride at 1 nothing is skipped, so the extra counting pass over the chunks can be
  // left out.
  const bool sparse = std::any_of(out.strides.begin(), out.strides.end(), [](uint64_t s) { return s > 1; });
  const auto plan = plan_token_chunks(streams, pool_threads_or_zero(pool));
  if (!plan) {
    std::vector<uint64_t> countdowns(clusters, 0);
    count_walk(streams, context_map, out.sampled, out.all, out.strides, countdowns);
  } else {
    const std::vector<TokenChunk>& chunks = *plan;
    // Where a chunk starts each sparse cluster's countdown; with every
    // stride 1 each countdown stays 0.
    std::vector<std::vector<uint64_t>> starts(chunks.size(), std::vector<uint64_t>(clusters, 0));
    if (sparse) {
      const std::vector<std::vector<uint64_t>> counts = map_pool_slots(pool, scratch, chunks.size(), [&](size_t i) {
        return count_cluster_tokens_in_chunk(chunks[i], context_map, clusters);
      });
      starts = chunk_start_countdowns(counts, out.strides);
    }
    struct ChunkCounts {
      std::vector<ClusterValueCounts> sampled;
      std::vector<ClusterValueCounts> all;
    };
    std::vector<ChunkCounts> parts = map_pool_slots(pool, scratch, chunks.size(), [&](size_t i) {
      ChunkCounts c;
      c.sampled.resize(clusters);
      c.all.resize(clusters);
      std::vector<uint64_t> countdowns = starts[i];
      count_walk(chunks[i], context_map, c.sampled, c.all, out.strides, countdowns);
      return c;
    });
    // Counts of different chunks simply add up, since each task filled its own record.
    for (const ChunkCounts& c : parts) {
      for (size_t k = 0; k < clusters; ++k) {
        out.sampled[k].add_all(c.sampled[k]);
        out.all[k].add_all(c.all[k]);
      }
    }
  }
  out.largest.resize(clusters);
  for (size_t k = 0; k < clusters; ++k) {
    // Has to follow the merge of the chunks, as only then does `all` hold the complete counts.
    if (out.strides[k] == 1) out.sampled[k] = out.all[k];
    out.largest[k] = largest_value(out.all[k]);
  }
  return out;
}

// Builds the token histogram of a cluster under any configuration from its value counts, without
// another walk over the tokens. Each small value is encoded once and adds its whole count.
TokenHistogram token_histogram_of_values(const ClusterValueCounts& values, HybridUintConfig config) {
  TokenHistogram h;
  for (uint32_t v = 0; v < 256; ++v) {
    const uint32_t n = values.small[v];
    if (n == 0) continue;
    const uint32_t token = hybrid_uint_encode(config, v).token;
    TROVEX_CHECK(token < ALPHABET_SIZE, "token below alphabet size");
    h.counts[token] += n;
  }
  for (const uint32_t v : values.large) {
    const uint32_t token = hybrid_uint_encode(config, v).token;
    TROVEX_CHECK(token < ALPHABET_SIZE, "token below alphabet size");
    h.counts[token] += 1;
  }
  // Every counted value lands in exactly one token, so the stored count is the total; it has to
  // fit 32 bits.
  h.total = static_cast<uint32_t>(values.count);
  return h;
}

// ===========================================================================
// Hybrid-uint configuration choice

void HybridConfigScratch::reset() {
  // The scratch is reused between clusters, so all counters are cleared. Every candidate starts as
  // valid, and its cost stays infinite until it is estimated.
  for (auto& row : counts) row.fill(0);
  extra.fill(0);
  value_count.fill(0);
  cost.fill(INF);
  valid.fill(1);
}

namespace {

// Header bits H(e, m) as a double.
inline double config_bits(HybridUintConfig c) { return double(hybrid_config_header_bits(c.split_exponent, c.msb_in_token)); }

// One value above the small-token tables, under every candidate: a
// candidate whose token would leave the alphabet is ruled out.
void add_large_value(uint32_t v, HybridConfigScratch& s) {
  for (size_t k = 0; k < HYBRID_CONFIG_CANDIDATE_COUNT; ++k) {
    const HybridUintToken t = hybrid_uint_encode(HYBRID_CONFIG_CANDIDATES[k], v);
    if (t.token >= ALPHABET_SIZE) {
      // The counts gathered so far stay in place, so an invalid candidate's row is incomplete and
      // `valid` must be tested before it is used.
      s.valid[k] = 0;
      continue;
    }
    s.counts[k][t.token] += 1;
    s.extra[k] += t.nbits;
  }
}

void fill_hybrid_scratch(const uint32_t* values, size_t count, HybridConfigScratch& s) {
  s.reset();
  // The table has a row of 256 entries per candidate. Each entry packs the token in its low byte
  // and the number of extra bits in its high byte, which saves encoding small values anew for each
  // candidate.
  const SmallTokenTable& table = build_small_token_tables();
  for (size_t i = 0; i < count; ++i) {
    const uint32_t v = values[i];
    if (v <= 255) {
      for (size_t k = 0; k < HYBRID_CONFIG_CANDIDATE_COUNT; ++k) {
        const uint16_t e = table[k * 256 + v];
        s.counts[k][e & 0xFF] += 1;
        s.extra[k] += e >> 8;
      }
    } else {
      add_large_value(v, s);
    }
  }
  // Every candidate sees the same values, so they share one count.
  s.value_count.fill(count);
}

// Index of a configuration among the candidates, or -1.
int candidate_index(HybridUintConfig c) {
  for (size_t k = 0; k < HYBRID_CONFIG_CANDIDATE_COUNT; ++k) {
    if (HYBRID_CONFIG_CANDIDATES[k] == c) return int(k);
  }
  return -1;
}

// fill_hybrid_scratch of the counted values: each value below 256 adds its
// count at once.
void fill_hybrid_scratch_of_counts(const ClusterValueCounts& values, HybridConfigScratch& s) {
  s.reset();
  const SmallTokenTable& table = build_small_token_tables();
  for (size_t v = 0; v < 256; ++v) {
    const uint32_t n = values.small[v];
    if (n == 0) continue;
    for (size_t k = 0; k < HYBRID_CONFIG_CANDIDATE_COUNT; ++k) {
      const uint16_t e = table[k * 256 + v];
      s.counts[k][e & 0xFF] += n;
      // Widened before the multiplication, as the extra bits of a frequent value can exceed 32
      // bits.
      s.extra[k] += static_cast<uint64_t>(e >> 8) * n;
    }
  }
  for (const uint32_t v : values.large) {
    add_large_value(v, s);
  }
  s.value_count.fill(values.count);
}

// The choice of select_hybrid_uint_config from its filled scratch.
HybridUintConfig choose_filled_config(HybridConfigScratch& s, uint64_t weight, double factor) {
  // Works in two stages: a Shannon estimate for every valid candidate, then an exact price for
  // just the default and the best other one. The weight says how many real values one counted
  // value stands for; it scales data bits but not headers.
  const double w = double(weight);
  const Log2Table& lg = log2_table();
  // Estimates.
  for (size_t k = 0; k < HYBRID_CONFIG_CANDIDATE_COUNT; ++k) {
    if (!s.valid[k]) continue;
    const double N = double(s.value_count[k]);
    size_t d = 0;
    double S = double(s.extra[k]);
    for (size_t t = 0; t < ALPHABET_SIZE; ++t) {
      const uint32_t c = s.counts[k][t];
      if (c == 0) continue;
      ++d;
      const double ratio = N / double(c);
      if (ratio != 1.0) S += double(c) * std::log2(ratio);
    }
    // Eight bits per distinct token, a fixed 15, the weighted data bits and the configuration's
    // own header. Four values split evenly over two tokens, without extra bits and at weight 1,
    // cost 16 + 15 + 4 = 35 plus that header.
    s.cost[k] = config_bits(HYBRID_CONFIG_CANDIDATES[k]) + ((8.0 * double(d) + 15.0) + w * S);
  }
  int best = -1;
  for (size_t k = 0; k < HYBRID_CONFIG_CANDIDATE_COUNT; ++k) {
    // The default is left out of this contest because it is priced exactly in any case and serves
    // as the yardstick below.
    if (k == DEFAULT_HYBRID_CONFIG_INDEX || !s.valid[k]) continue;
    if (best < 0 || std::strong_order(s.cost[k], s.cost[size_t(best)]) < 0) best = int(k);
  }
  if (best < 0) return DEFAULT_HYBRID_CONFIG;
  // Exact evaluation: the default first, then the best estimate.
  auto exact = [&](size_t k) {
    const auto& h = s.counts[k];
    const uint32_t A = last_nonzero_plus_one(h.data(), ALPHABET_SIZE);
    AnsHistogram q;
    q.counts.assign(ALPHABET_SIZE, 0);
    normalize_histogram(h, q.counts);
    size_t omit = 0;
    // Finds the largest normalised count, the first one on a tie, and records its position as the
    // omitted one for the header price.
    for (size_t t = 1; t < A; ++t) {
      if (q.counts[t] > q.counts[omit]) omit = t;
    }
    q.method = 12;
    q.omit_pos = uint8_t(omit);
    double sq = 0.0;
    for (size_t t = 0; t < ALPHABET_SIZE; ++t) {
      // A token that occurs but was normalised to 0 is priced as if it had count 1, that is 12
      // bits.
      if (h[t] > 0) sq += double(h[t]) * (12.0 - lg[std::max<uint16_t>(q.counts[t], 1)]);
    }
    const double cq = w * sq + histogram_header_cost(q);
    // NaN marks that there is no flat alternative, which happens when no token is used at all.
    double cf = std::numeric_limits<double>::quiet_NaN();
    if (A >= 1) {
      // The flat distribution covers the first A symbols but is stored at full alphabet length, so
      // the loop can index every position.
      const AnsHistogram f = flat_histogram(A, ALPHABET_SIZE);
      double sf = 0.0;
      for (size_t t = 0; t < ALPHABET_SIZE; ++t) {
        if (h[t] > 0) sf += double(h[t]) * (12.0 - lg[f.counts[t]]);
      }
      cf = w * sf + histogram_header_cost(f);
    }
    const double v = std::isnan(cf) ? cq : std::min(cq, cf);
    return config_bits(HYBRID_CONFIG_CANDIDATES[k]) + (w * double(s.extra[k]) + v);
  };
  double best_exact = INF;
  size_t kept = DEFAULT_HYBRID_CONFIG_INDEX;
  // The default's cost stays infinite when some value does not fit it; any finite rival then
  // passes the final test.
  double D = INF;
  if (s.valid[DEFAULT_HYBRID_CONFIG_INDEX]) {
    D = exact(DEFAULT_HYBRID_CONFIG_INDEX);
    best_exact = D;
    kept = DEFAULT_HYBRID_CONFIG_INDEX;
  }
  const double eb = exact(size_t(best));
  if (eb < best_exact) {
    best_exact = eb;
    kept = size_t(best);
  }
  // A rival must beat the default by the given factor: at 0.995 and a default of 10000 bits it
  // needs fewer than 9950. When the default itself stayed the best, it is returned from here or
  // from the next line.
  if (std::isnan(best_exact) || std::isnan(D) || !(best_exact < factor * D)) return DEFAULT_HYBRID_CONFIG;
  return HYBRID_CONFIG_CANDIDATES[kept];
}

}  // namespace

// On no values the default is returned and the scratch is left as it was, so the scratch describes
// this input only when count is above 0.
HybridUintConfig select_hybrid_uint_config(const uint32_t* values, size_t count, uint64_t weight,
                                           HybridConfigScratch& s, double factor) {
  if (count == 0) return DEFAULT_HYBRID_CONFIG;
  fill_hybrid_scratch(values, count, s);
  return choose_filled_config(s, weight, factor);
}

HybridUintConfig select_hybrid_uint_config_of_counts(const ClusterValueCounts& values, uint64_t weight,
                                                     HybridConfigScratch& s, double factor) {
  if (values.count == 0) return DEFAULT_HYBRID_CONFIG;
  fill_hybrid_scratch_of_counts(values, s);
  return choose_filled_config(s, weight, factor);
}

// Exact ANS price of candidate i from a filled scratch: data, histogram header, extra bits and
// configuration header. The candidate must be valid, since an invalid one has an incomplete row.
double hybrid_config_ans_bits(const HybridConfigScratch& s, size_t i, uint64_t weight) {
  TROVEX_CHECK(i < HYBRID_CONFIG_CANDIDATE_COUNT, "hybrid config candidate index must be below 12");
  std::array<uint32_t, ALPHABET_SIZE> scaled;
  // The counts are scaled before the histogram is chosen, so the trade between header size and
  // precision is made for the full cluster and not for its samples.
  for (size_t j = 0; j < ALPHABET_SIZE; ++j) scaled[j] = saturating_mul(s.counts[i][j], weight);
  AnsHistogram h = choose_ans_histogram(scaled);
  if (auto r = refine_ans_histogram_shift(scaled, h)) h = std::move(*r);
  const double bits = ans_data_bits(scaled, h.counts) + histogram_header_cost(h);
  return (bits + double(s.extra[i]) * double(weight)) + config_bits(HYBRID_CONFIG_CANDIDATES[i]);
}

namespace {

// The choice of select_hybrid_uint_config_by_ans from the scratch the plain
// selector filled when it picked c0 (from a list or from counts).
HybridUintConfig choose_filled_config_by_ans(const HybridConfigScratch& s, HybridUintConfig c0, uint64_t weight,
                                             uint32_t symbol_limit) {
  const int i0 = candidate_index(c0);
  TROVEX_CHECK(i0 >= 0, "selected hybrid config must be one of the candidates");
  const uint32_t g = std::min<uint32_t>(symbol_limit, ALPHABET_SIZE);
  // A candidate may be used only if each of its tokens lies below the symbol limit. The scan
  // starts at the limit and looks for any used token above it.
  auto eligible = [&](size_t i) {
    if (!s.valid[i]) return false;
    for (size_t t = g; t < ALPHABET_SIZE; ++t) {
      if (s.counts[i][t] != 0) return false;
    }
    return true;
  };
  // When c0 breaks the limit its price is infinite, so the first eligible candidate takes over. If
  // none is eligible, c0 is still returned.
  double best = eligible(size_t(i0)) ? hybrid_config_ans_bits(s, size_t(i0), weight) : INF;
  HybridUintConfig result = c0;
  for (size_t i = 0; i < HYBRID_CONFIG_CANDIDATE_COUNT; ++i) {
    if (int(i) == i0 || !eligible(i)) continue;
    const double t = hybrid_config_ans_bits(s, i, weight);
    // Strictly smaller, so c0 and then the earlier candidates win ties.
    if (best > t) {
      best = t;
      result = HYBRID_CONFIG_CANDIDATES[i];
    }
  }
  return result;
}

}  // namespace

HybridUintConfig select_hybrid_uint_config_by_ans(const uint32_t* values, size_t count, uint64_t weight,
                                                  uint32_t symbol_limit, HybridConfigScratch& s) {
  if (count == 0) return DEFAULT_HYBRID_CONFIG;
  // This call also fills the scratch that the next line reads; the two cannot be swapped, nor the
  // scratch reset in between.
  const HybridUintConfig c0 = select_hybrid_uint_config(values, count, weight, s, 0.995);
  return choose_filled_config_by_ans(s, c0, weight, symbol_limit);
}

HybridUintConfig select_hybrid_uint_config_by_ans_of_counts(const ClusterValueCounts& values, uint64_t weight,
                                                            uint32_t symbol_limit, HybridConfigScratch& s) {
  if (values.count == 0) return DEFAULT_HYBRID_CONFIG;
  const HybridUintConfig c0 = select_hybrid_uint_config_of_counts(values, weight, s, 0.995);
  return choose_filled_config_by_ans(s, c0, weight, symbol_limit);
}

// Chooses one configuration per cluster, in cluster order. The stride serves as the weight,
// because each sample stands for that many values.
std::vector<HybridUintConfig> select_hybrid_config_for_samples(const ClusterSamples& samples, uint32_t limit) {
  HybridConfigScratch scratch;
  const size_t n = std::min(samples.samples.size(), samples.strides.size());
  std::vector<HybridUintConfig> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    out.push_back(select_hybrid_uint_config_by_ans(samples.samples[i].data(), samples.samples[i].size(),
                                                   samples.strides[i], limit, scratch));
  }
  return out;
}

// Handles one slice of the clusters, so that a pool can share the work of
// select_hybrid_config_for_samples. With 8 clusters per job and 20 in all, job 2 covers 16 to 19;
// a job past the end returns an empty list. Joining the results in job order gives the full list.
std::vector<HybridUintConfig> limited_config_chunk_job(size_t job, size_t clusters_per_job,
                                                       const ClusterSamples& samples, uint32_t limit) {
  const size_t n = std::min(samples.samples.size(), samples.strides.size());
  HybridConfigScratch scratch;
  std::vector<HybridUintConfig> out;
  const size_t begin = job * clusters_per_job;
  const size_t end = std::min(n, begin + clusters_per_job);
  for (size_t k = begin; k < end; ++k) {
    out.push_back(select_hybrid_uint_config_by_ans(samples.samples[k].data(), samples.samples[k].size(),
                                                   samples.strides[k], limit, scratch));
  }
  return out;
}

// Tells whether every value up to `largest` gets a token inside the alphabet under this
// configuration.
bool config_fits_largest(HybridUintConfig c, uint32_t largest) {
  const uint32_t t = hybrid_uint_encode(c, largest).token;
  const uint32_t lmask = (1u << c.lsb_in_token) - 1;
  // The lowest bits of a token repeat the lowest bits of the value, so a smaller value can have a
  // slightly larger token. Setting those bits covers the worst case: with two of them, token 125
  // is tested as 127.
  return (t | lmask) < ALPHABET_SIZE;
}

namespace {

// Refined cost of a candidate: its exact ANS histogram bits, header, extra
// bits and configuration bits, with counts scaled by w.
double refined_config_cost(const std::array<uint32_t, ALPHABET_SIZE>& counts, uint64_t extra, uint64_t w,
                           HybridUintConfig c) {
  // Prices counts as hybrid_config_ans_bits does, but for a configuration outside the fixed
  // candidate list.
  std::array<uint32_t, ALPHABET_SIZE> scaled;
  for (size_t j = 0; j < ALPHABET_SIZE; ++j) scaled[j] = saturating_mul(counts[j], w);
  AnsHistogram h = choose_ans_histogram(scaled);
  if (auto r = refine_ans_histogram_shift(scaled, h)) h = std::move(*r);
  const double data = ans_data_bits(scaled, h.counts);
  return ((data + histogram_header_cost(h)) + double(w) * double(extra)) + config_bits(c);
}

}  // namespace

// Tries every split of up to 7 bits for one cluster and returns `current` unless something is
// strictly cheaper. Without samples there is nothing to judge by, and `current` comes back
// unchanged.
HybridUintConfig search_cluster_config(std::span<const uint32_t> samples, uint64_t stride, uint32_t largest,
                                       HybridUintConfig current) {
  const size_t f = samples.size();
  if (f == 0) return current;
  // Thins the samples to at most 1024. With 3000 samples t is 3, so 1000 are used and each stands
  // for 3 * stride values, which is the weight w.
  const size_t t = (f + 1023) / 1024;
  const uint64_t w = stride * t;
  std::vector<uint32_t> used;
  used.reserve((f + t - 1) / t);
  for (size_t i = 0; i < f; i += t) used.push_back(samples[i]);
  const double n = double(used.size());

  struct Candidate {
    HybridUintConfig config;
    std::array<uint32_t, ALPHABET_SIZE> counts;
    uint64_t extra;
    double rough;
  };
  std::vector<Candidate> cands;
  for (uint32_t e = 0; e <= 7; ++e) {
    for (uint32_t m = 0; m <= e; ++m) {
      // The bits kept in the token from both ends of a value may not exceed the split exponent,
      // which leaves 120 combinations over the three loops.
      for (uint32_t l = 0; l <= e - m; ++l) {
        const HybridUintConfig c{uint8_t(e), uint8_t(m), uint8_t(l)};
        if (!config_fits_largest(c, largest)) continue;
        Candidate cd{c, {}, 0, 0.0};
        bool fits = true;
        for (uint32_t v : used) {
          const HybridUintToken tk = hybrid_uint_encode(c, v);
          if (tk.token >= ALPHABET_SIZE) {
            fits = false;  // a sample above the stated largest value
            break;
          }
          cd.counts[tk.token] += 1;
          cd.extra += tk.nbits;
        }
        if (!fits) continue;
        size_t N = 0;
        double S = double(cd.extra);
        for (uint32_t cnt : cd.counts) {
          if (cnt == 0) continue;
          ++N;
          const double ratio = n / double(cnt);
          if (ratio != 1.0) S += double(cnt) * std::log2(ratio);
        }
        // The same rough formula as in choose_filled_config, so that a full ANS price is needed
        // for just a few of the combinations.
        cd.rough = ((8.0 * double(N) + 15.0) + double(w) * S) + config_bits(c);
        cands.push_back(cd);
      }
    }
  }
  // Equal estimates keep the order of the loops, which makes the choice reproducible.
  std::stable_sort(cands.begin(), cands.end(),
                   [](const Candidate& a, const Candidate& b) { return a.rough < b.rough; });
  double best = INF;
  // The current configuration sets the price to beat, wherever it ranks. If it does not fit the
  // values it is missing from the list, and the price stays infinite.
  for (const Candidate& c : cands) {
    if (c.config == current) {
      best = refined_config_cost(c.counts, c.extra, w, c.config);
      break;
    }
  }
  HybridUintConfig result = current;
  // Only the four best estimates are priced exactly; the current one among them has been priced
  // already and uses up its place.
  for (size_t i = 0; i < cands.size() && i < 4; ++i) {
    if (cands[i].config == current) continue;
    const double r = refined_config_cost(cands[i].counts, cands[i].extra, w, cands[i].config);
    if (r < best) {
      best = r;
      result = cands[i].config;
    }
  }
  return result;
}

// ===========================================================================
// Code sizing

namespace {

// Bits of one stream under two codes. Both start at 32 because an ANS stream carries its 32-bit
// final state besides the words it emits.
struct StreamBits {
  uint64_t a = 32;
  uint64_t b = 32;
};

// One step of the ANS size count for one code (inlined into the walk over
// the tokens, as are the walks' other per-token steps): the token's cluster
// coder, null where its cluster has none.
__attribute__((always_inline)) inline void ans_count_step(const AnsClusterCoder* c, uint32_t value,
                                                          uint32_t& state, uint64_t& counter) {
  TROVEX_CHECK(c != nullptr, "cluster must have a configuration and tables");
  const HybridUintToken t = hybrid_uint_encode(c->config, value);
  TROVEX_CHECK(t.token < c->symbol_count, "token must be within its cluster's symbol list");
  // Advances the coder's state just as writing would, but the emitted word is only counted, as 16
  // bits. Extra bits are stored raw and add their own number.
  const AnsPushResult r = ans_push_symbol_at(state, c->symbols[t.token], c->alias);
  state = r.state;
  if (r.emits_word) counter += 16;
  counter += t.nbits;
}

// The two codes of a size count, each with its cluster coders.
struct CountedCode {
  std::span<const uint8_t> context_map;
  std::vector<AnsClusterCoder> coders;
};

// The cluster coders of both codes for every context both maps hold (null
// where the context's cluster has none), looked up once per count instead
// of twice per token.
struct ContextCoders {
  const AnsClusterCoder* a = nullptr;
  const AnsClusterCoder* b = nullptr;
};

// The result points into both coder lists, so neither may be resized or destroyed while it is in
// use. Contexts beyond the shorter map get no entry, and a token that names one fails the check in
// the walk.
std::vector<ContextCoders> context_coders(const CountedCode& a, const CountedCode& b) {
  std::vector<ContextCoders> out(std::min(a.context_map.size(), b.context_map.size()));
  for (size_t ctx = 0; ctx < out.size(); ++ctx) {
    const size_t ka = a.context_map[ctx], kb = b.context_map[ctx];
    if (ka < a.coders.size()) out[ctx].a = &a.coders[ka];
    if (kb < b.coders.size()) out[ctx].b = &b.coders[kb];
  }
  return out;
}

// The walk over the tokens from the last to the first, token i read by
// `at`. The states and counters are locals of the walk (a counter stored
// through a reference could be a span's size, read again at every token).
template <class At>
__attribute__((always_inline)) inline StreamBits count_tokens_reverse(size_t count, At at,
                                                                      std::span<const ContextCoders> coders) {
  StreamBits start;
  uint64_t bits_a = start.a, bits_b = start.b;
  uint32_t sa = ANS_INITIAL_STATE, sb = ANS_INITIAL_STATE;
  // ANS encodes backwards, and the moments at which words are emitted depend on the order of the
  // symbols. Walking forwards could give a different count.
  for (size_t i = count; i-- > 0;) {
    const auto [ctx, value] = at(i);
    TROVEX_CHECK(ctx < coders.size(), "token context must be within the context map");
    const ContextCoders& c = coders[ctx];
    ans_count_step(c.a, value, sa, bits_a);
    ans_count_step(c.b, value, sb, bits_b);
  }
  return StreamBits{bits_a, bits_b};
}

// The walk of count_tokens_reverse under one code: the bits it would count
// for that code.
template <class At>
__attribute__((always_inline)) inline uint64_t count_tokens_reverse_one(size_t count, At at,
                                                                       std::span<const AnsClusterCoder* const> coders) {
  uint64_t bits = StreamBits{}.a;
  uint32_t state = ANS_INITIAL_STATE;
  for (size_t i = count; i-- > 0;) {
    const auto [ctx, value] = at(i);
    TROVEX_CHECK(ctx < coders.size(), "token context must be within the context map");
    ans_count_step(coders[ctx], value, state, bits);
  }
  return bits;
}

// Chooses between the packed and the wide token layout once per stream, so the loop over the
// tokens carries no such test.
__attribute__((flatten)) uint64_t count_stream_bits_one(const TokenStreamView& stream,
                                                       std::span<const AnsClusterCoder* const> coders) {
  if (stream.is_packed()) {
    const AcToken* p = stream.packed_data();
    return count_tokens_reverse_one(
        stream.count, [p](size_t i) { return std::pair<uint32_t, uint32_t>(p[i].context(), p[i].value()); },
        coders);
  }
  const Token* p = stream.wide_data();
  return count_tokens_reverse_one(
      stream.count, [p](size_t i) { return std::pair<uint32_t, uint32_t>(p[i].context, p[i].value); }, coders);
}

__attribute__((flatten)) StreamBits count_stream_bits(const TokenStreamView& stream,
                                                   std::span<const ContextCoders> coders) {
  if (stream.is_packed()) {
    const AcToken* p = stream.packed_data();
    return count_tokens_reverse(
        stream.count, [p](size_t i) { return std::pair<uint32_t, uint32_t>(p[i].context(), p[i].value()); },
        coders);
  }
  const Token* p = stream.wide_data();
  return count_tokens_reverse(
      stream.count, [p](size_t i) { return std::pair<uint32_t, uint32_t>(p[i].context, p[i].value); }, coders);
}

// Measures the header by writing it into a throwaway writer. The flag is cleared on a copy of the
// view, so a code currently set to prefix codes is also priced as ANS.
uint64_t ans_header_bits(const EntropyCodeView& code, WorkerScratch& scratch) {
  EntropyCodeView v = code;
  v.use_prefix_code = false;
  BitWriter w;
  write_entropy_code_header(v, scratch, w);
  return w.total;
}

std::vector<HuffmanNode>& huffman_nodes(WorkerScratch& scratch) { return scratch.part<std::vector<HuffmanNode>>(); }

}  // namespace

// Exact size of the streams under two ANS codes, headers included. Both codes advance in one walk,
// so each token is read just once for the comparison.
std::pair<uint64_t, uint64_t> exact_code_bits(std::span<const TokenStreamView> streams, uint64_t context_count,
                                              const EntropyCodeView& code_a, const EntropyCodeView& code_b,
                                              const EntropyPool* pool, WorkerScratch& scratch) {
  (void)context_count;
  uint64_t a = ans_header_bits(code_a, scratch);
  uint64_t b = ans_header_bits(code_b, scratch);
  // These own the cluster coders that the per-context table points to, so they have to stay in
  // place until the counting is done.
  CountedCode coders_a{code_a.context_map, {}}, coders_b{code_b.context_map, {}};
  ans_cluster_coders(code_a, coders_a.coders);
  ans_cluster_coders(code_b, coders_b.coders);
  const std::vector<ContextCoders> coders = context_coders(coders_a, coders_b);
  const size_t threads = pool_thread_count(pool);
  // Streams are the unit of work: the pool is used from two streams, two threads and 16384 tokens
  // on. Each stream has its own state, so the sums are the same either way.
  if (std::min(streams.size(), threads) >= 2 && total_token_count(streams) >= 16384) {
    const std::vector<StreamBits> per = map_pool_slots(pool, scratch, streams.size(), [&](size_t i) {
      return count_stream_bits(streams[i], coders);
    });
    for (const StreamBits& s : per) {
      a += s.a;
      b += s.b;
    }
  } else {
    for (const TokenStreamView& s : streams) {
      const StreamBits sb = count_stream_bits(s, coders);
      a += sb.a;
      b += sb.b;
    }
  }
  return {a, b};
}

uint64_t exact_code_bits(std::span<const TokenStreamView> streams, const EntropyCodeView& code,
                         const EntropyPool* pool, WorkerScratch& scratch) {
  uint64_t bits = ans_header_bits(code, scratch);
  std::vector<AnsClusterCoder> clusters;
  ans_cluster_coders(code, clusters);
  // A context without a cluster coder keeps a null pointer, which is an error only if some token
  // uses that context.
  std::vector<const AnsClusterCoder*> coders(code.context_map.size(), nullptr);
  for (size_t ctx = 0; ctx < coders.size(); ++ctx) {
    const size_t k = code.context_map[ctx];
    if (k < clusters.size()) coders[ctx] = &clusters[k];
  }
  const size_t threads = pool_thread_count(pool);
  if (std::min(streams.size(), threads) >= 2 && total_token_count(streams) >= 16384) {
    const std::vector<uint64_t> per = map_pool_slots(pool, scratch, streams.size(), [&](size_t i) {
      return count_stream_bits_one(streams[i], coders);
    });
    for (uint64_t b : per) bits += b;
  } else {
    for (const TokenStreamView& s : streams) bits += count_stream_bits_one(s, coders);
  }
  return bits;
}

// Form without a remembered size: the current code is counted anew along with the candidate.
bool try_ans_candidate(EntropyCode& code, std::span<const TokenStreamView> streams, AnsCandidate candidate,
                       const EntropyPool* pool, WorkerScratch& scratch, bool retry_shifts) {
  std::optional<uint64_t> code_bits;
  return try_ans_candidate(code, streams, std::move(candidate), pool, scratch, retry_shifts, code_bits);
}

// Builds the candidate's ANS tables, sizes them on the streams and installs the candidate in
// `code` if it is strictly smaller. A size passed in `code_bits` must belong to the present `code`
// on these same streams, as it is trusted without a recount.
bool try_ans_candidate(EntropyCode& code, std::span<const TokenStreamView> streams, AnsCandidate candidate,
                       const EntropyPool* pool, WorkerScratch& scratch, bool retry_shifts,
                       std::optional<uint64_t>& code_bits) {
  // Each cluster's distribution, and then its tables, is its own task with
  // its own slot: on the pool from a few clusters on, else in order here.
  const size_t clusters = candidate.histograms.size();
  const EntropyPool* cluster_pool = clusters >= 4 ? pool : nullptr;
  std::vector<AnsHistogram> chosen(clusters);
  run_pool_tasks(cluster_pool, scratch, clusters, clusters, [&](size_t k) {
    const TokenHistogram& h = candidate.histograms[k];
    AnsHistogram a = choose_ans_histogram(h.counts);
    if (retry_shifts) {
      if (auto r = refine_ans_histogram_shift(h.counts, a)) a = std::move(*r);
    }
    chosen[k] = std::move(a);
  });
  AnsTables tables = build_ans_tables(candidate.histograms, std::move(chosen),
                                      [&](size_t count, const std::function<void(size_t)>& job) {
                                        run_pool_tasks(cluster_pool, scratch, count, count, job);
                                      });
  // The view borrows from `candidate` and `tables`, so both must stay unmoved until the sizes are
  // known.
  EntropyCodeView cand;
  cand.context_map = candidate.context_map;
  cand.configs = candidate.configs;
  cand.histograms = tables.histograms;
  cand.enc_symbols = tables.enc_symbols;
  cand.alias_map = tables.alias_map;
  // Pre-map and context count belong to the code and not to the candidate, so the candidate is
  // measured with them as it would be written.
  if (code.context_premap) cand.context_premap = std::span<const uint8_t>(*code.context_premap);
  cand.num_contexts = code.num_contexts;
  cand.use_prefix_code = false;
  uint64_t current_bits = 0, candidate_bits = 0;
  if (code_bits) {
    current_bits = *code_bits;
    candidate_bits = exact_code_bits(streams, cand, pool, scratch);
  } else {
    std::tie(current_bits, candidate_bits) = exact_code_bits(streams, code.num_contexts, code.view(), cand, pool, scratch);
  }
  // On a tie the old code stays untouched. Its size is handed back, so the next attempt needs to
  // count only its own candidate.
  if (!(candidate_bits < current_bits)) {
    code_bits = current_bits;
    return false;
  }
  code_bits = candidate_bits;
  code.context_map = std::move(candidate.context_map);
  code.configs = std::move(candidate.configs);
  // The prefix codes are rebuilt from the same histograms, so they match the new clusters even
  // though the size test looked at ANS alone.
  code.prefix_codes = build_prefix_codes(candidate.histograms, huffman_nodes(scratch));
  code.ans = std::move(tables);
  return true;
}

// Size of the code's map if `context_map` took its place. A pre-map in the view still applies, so
// this is the length of what write_context_map would emit.
uint64_t context_map_bits(const EntropyCodeView& code, std::span<const uint8_t> context_map, WorkerScratch& scratch) {
  EntropyCodeView v = code;
  v.context_map = context_map;
  BitWriter w;
  write_context_map(v, scratch, w);
  return w.total;
}

namespace {

// One cluster's share of the estimate, looked up once per code instead of
// once per token: its configuration and costs (ANS: a cost per token; prefix
// codes: the code lengths, none for a single-symbol code).
struct EstimateCluster {
  const double* costs = nullptr;
  const uint8_t* depth = nullptr;
  uint32_t cost_count = 0;
  HybridUintConfig config;
};

}  // namespace

__attribute__((flatten)) uint64_t estimate_token_stream_bits(std::span<const TokenStreamView> streams,
                                                             const EntropyCodeView& code) {
  const std::span<const uint8_t> map = code.context_map;
  std::vector<EstimateCluster> clusters;
  if (!code.use_prefix_code) {
    // The cluster records point into these lists, which therefore live to the end of the ANS
    // branch.
    std::vector<std::vector<double>> costs(code.histograms.size());
    for (size_t i = 0; i < code.histograms.size(); ++i) {
      const std::vector<uint16_t>& f = code.histograms[i].counts;
      costs[i].resize(f.size());
      // A symbol of normalised count 1024 costs about 12 - 10 = 2 bits. A count of 0 is priced at
      // 12 bits, like a count of 1, which avoids the logarithm of zero.
      for (size_t j = 0; j < f.size(); ++j) costs[i][j] = f[j] == 0 ? 12.0 : double(12.0f - fast_log2(float(f[j])));
    }
    clusters.resize(std::min(code.configs.size(), costs.size()));
    for (size_t k = 0; k < clusters.size(); ++k) {
      clusters[k] = EstimateCluster{costs[k].data(), nullptr, uint32_t(costs[k].size()), code.configs[k]};
    }
    double sum = 0.0;
    for (const TokenStreamView& s : streams) {
      sum += 32.0;
      s.for_each([&](uint32_t ctx, uint32_t value) __attribute__((always_inline)) {
        TROVEX_CHECK(ctx < map.size(), "token context must be within the context map");
        const size_t k = map[ctx];
        TROVEX_CHECK(k < clusters.size(), "cluster must have a configuration and costs");
        const EstimateCluster& e = clusters[k];
        const HybridUintToken t = hybrid_uint_encode(e.config, value);
        TROVEX_CHECK(t.token < e.cost_count, "token must be within its cluster's cost list");
        sum += double(t.nbits) + e.costs[t.token];
      });
    }
    // Converting a double outside the target range is undefined, so NaN and anything not positive
    // become 0 and huge sums become the largest integer.
    if (!(sum > 0.0)) return 0;
    if (sum >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
    return uint64_t(sum);
  }
  clusters.resize(std::min(code.configs.size(), code.prefix_codes.size()));
  for (size_t k = 0; k < clusters.size(); ++k) {
    const PrefixCode& p = code.prefix_codes[k];
    // A null depth marks a single-symbol code: its tokens cost nothing beyond their extra bits.
    // Prefix-coded streams also have no final state, so no 32 bits are added per stream here.
    clusters[k] = EstimateCluster{nullptr, p.single_symbol ? nullptr : p.depth.data(), 0, code.configs[k]};
  }
  uint64_t bits = 0;
  for (const TokenStreamView& s : streams) {
    s.for_each([&](uint32_t ctx, uint32_t value) __attribute__((always_inline)) {
      TROVEX_CHECK(ctx < map.size(), "token context must be within the context map");
      const size_t k = map[ctx];
      TROVEX_CHECK(k < clusters.size(), "cluster must have a configuration and a prefix code");
      const EstimateCluster& e = clusters[k];
      const HybridUintToken t = hybrid_uint_encode(e.config, value);
      bits += t.nbits;
      if (e.depth != nullptr) {
        TROVEX_CHECK(t.token < ALPHABET_SIZE, "token must be below 128");
        bits += e.depth[t.token];
      }
    });
  }
  return bits;
}

// The header is really written and measured, while the tokens are estimated, so the sum is exact
// only as far as the token part is. Unlike exact_code_bits, it follows the code's own choice of
// prefix codes or ANS.
uint64_t estimate_code_and_token_bits(const EntropyCodeView& code, std::span<const TokenStreamView> streams,
                                      WorkerScratch& scratch) {
  BitWriter w;
  write_entropy_code_header(code, scratch, w);
  return w.total + estimate_token_stream_bits(streams, code);
}

// ===========================================================================
// Token cost tables

TokenCostTable build_token_cost_table(const EntropyCode& code) {
  TokenCostTable t;
  const size_t c = code.configs.size();
  t.token_costs.assign(c, {});
  // A symbol the code has no entry for keeps a cost of 15 bits: dear, but finite, so callers can
  // still compare sums containing it.
  for (auto& row : t.token_costs) row.fill(15.0f);
  if (code.use_prefix_code) {
    for (size_t i = 0; i < std::min(code.prefix_codes.size(), c); ++i) {
      const PrefixCode& p = code.prefix_codes[i];
      for (size_t j = 0; j < ALPHABET_SIZE; ++j) {
        if (p.depth[j] != 0) t.token_costs[i][j] = p.single_symbol ? 0.0f : float(p.depth[j]);
      }
    }
  } else {
    for (size_t i = 0; i < std::min(code.ans.histograms.size(), c); ++i) {
      std::span<const uint16_t> row;
      // The row is read from the joint table if the cluster's 128 entries lie completely inside
      // it. Otherwise the cluster's own histogram is used, which may be shorter; positions past
      // its end keep the 15 bits.
      if (i * ALPHABET_SIZE + (ALPHABET_SIZE - 1) < code.ans.normalized_counts.size()) {
        row = std::span<const uint16_t>(code.ans.normalized_counts).subspan(i * ALPHABET_SIZE, ALPHABET_SIZE);
      } else {
        const auto& h = code.ans.histograms[i].counts;
        row = std::span<const uint16_t>(h).first(std::min<size_t>(h.size(), ALPHABET_SIZE));
      }
      for (size_t j = 0; j < row.size(); ++j) {
        if (row[j] != 0) t.token_costs[i][j] = 12.0f - fast_log2(float(row[j]));
      }
    }
  }
  t.small_costs.assign(c, {});
  for (size_t i = 0; i < c; ++i) {
    for (uint32_t v = 0; v < 256; ++v) {
      const HybridUintToken tk = hybrid_uint_encode(code.configs[i], v);
      // Extra bits and token cost are added in advance, so that the lookup of a value below 256 is
      // a single read. This has to come after the token costs are filled.
      t.small_costs[i][v] = float(tk.nbits) + t.token_costs[i][tk.token];
    }
  }
  // Map and configurations are copied, so the table remains valid when the code is changed or
  // destroyed.
  t.context_map = code.context_map;
  t.configs = code.configs;
  return t;
}

// Bits of one value in a context, extra bits included. Values up to 255 come from the prepared
// table; larger ones are encoded on the spot.
float token_cost_lookup(const TokenCostTable& table, uint32_t context, uint32_t value) {
  TROVEX_CHECK(context < table.context_map.size(), "cost context must be within the context map");
  const size_t k = table.context_map[context];
  TROVEX_CHECK(k < table.configs.size(), "cost cluster must be within the configurations");
  if (value <= 255) return table.small_costs[k][value];
  const HybridUintToken t = hybrid_uint_encode(table.configs[k], value);
  TROVEX_CHECK(t.token < ALPHABET_SIZE, "cost token must be below 128");
  return float(t.nbits) + table.token_costs[k][t.token];
}

std::pair<float, float> token_cost_pair(const TokenCostTable& table, uint32_t context, uint32_t value) {
  // Widened to 64 bits, as adding 1 to the largest 32-bit context would wrap to 0 and pass the
  // check.
  TROVEX_CHECK(uint64_t(context) + 1 < table.context_map.size(), "cost context pair must be within the context map");
  return {token_cost_lookup(table, context, value), token_cost_lookup(table, context + 1, value)};
}

// Estimates the bits of token groups by their own Shannon entropy per cluster. The table supplies
// just the context map and the configurations; its stored costs are not used. Groups without a
// record are skipped, and of each group the first stream is counted.
float token_sets_bit_cost(const TokenCostTable& table, std::span<const std::optional<AcGroupTokens>> groups) {
  const size_t c = table.configs.size();
  std::vector<std::array<uint32_t, ALPHABET_SIZE>> counts(c);
  for (auto& r : counts) r.fill(0);
  uint64_t X = 0;
  for (const auto& g : groups) {
    if (!g) continue;
    TROVEX_CHECK(!g->empty(), "a group record must hold a stream");
    (*g)[0].view().for_each([&](uint32_t ctx, uint32_t value) {
      TROVEX_CHECK(ctx < table.context_map.size(), "cost context must be within the context map");
      const size_t k = table.context_map[ctx];
      TROVEX_CHECK(k < c, "cost cluster must be within the configurations");
      const HybridUintToken t = hybrid_uint_encode(table.configs[k], value);
      counts[k][std::min<uint32_t>(t.token, ALPHABET_SIZE - 1)] += 1;
      X += t.nbits;
    });
  }
  double S = double(X);
  for (size_t k = 0; k < c; ++k) {
    uint64_t n = 0;
    for (uint32_t v : counts[k]) n += v;
    if (n == 0) continue;
    const double ln = std::log2(double(n));
    for (uint32_t v : counts[k]) {
      // A count v among n tokens adds v * (log2 n - log2 v). Counts 6 and 2 give n = 8 and about
      // 2.49 + 4 = 6.49 bits.
      if (v != 0) S += (ln - std::log2(double(v))) * double(v);
    }
  }
  return float(S);
}

}  // namespace trovex
