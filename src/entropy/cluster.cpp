#include "entropy/cluster.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>

#include "check.h"
#include "entropy/estimate.h"
#include "kernels.h"

namespace trovex {

namespace {

constexpr float FLT_LARGEST = std::numeric_limits<float>::max();

inline void add_histogram(TokenHistogram& dst, const TokenHistogram& src) {
  for (size_t i = 0; i < ALPHABET_SIZE; ++i) dst.counts[i] += src.counts[i];
  dst.total += src.total;
}

inline void subtract_histogram(TokenHistogram& dst, const TokenHistogram& src) {
  for (size_t i = 0; i < ALPHABET_SIZE; ++i) dst.counts[i] -= src.counts[i];
  dst.total -= src.total;
}

inline size_t nonzero_symbols(const TokenHistogram& h) {
  size_t nz = 0;
  for (size_t i = 0; i < ALPHABET_SIZE; ++i) nz += h.counts[i] != 0;
  return nz;
}

// ---------------------------------------------------------------------------
// Shannon-cost clustering

// The count of nonzero counts of h, and the count of leading 8-count blocks
// that hold every one of them, in one pass.
struct UsedSymbols {
  size_t nonzero;
  uint8_t blocks;
};
inline UsedSymbols used_symbols(const TokenHistogram& h) {
  UsedSymbols u{0, 0};
  for (size_t k = 0; k < ALPHABET_SIZE / 8; ++k) {
    uint32_t any = 0;
    size_t nz = 0;
    for (size_t i = 8 * k; i < 8 * k + 8; ++i) {
      any |= h.counts[i];
      nz += h.counts[i] != 0;
    }
    u.nonzero += nz;
    if (any != 0) u.blocks = static_cast<uint8_t>(k + 1);
  }
  return u;
}

// The Shannon clustering's cost of h, of `nz` nonzero counts: 0 for at most
// one used symbol, for exactly two as `two` says, else the fast Shannon
// estimate.
inline float shannon_cost_with_nonzero(const TokenHistogram& h, size_t nz, TwoSymbolCost two) {
  if (nz <= 1) return 0.0f;
  if (nz == 2 && two == TwoSymbolCost::Total) return float(h.total);
  return token_histogram_cost(h.counts.data(), h.total);
}

// shannon_cost_with_nonzero(a + b, two) of two histograms of `total` tokens in
// all from the sum-cost kernel's cost and nonzero count of their sum.
inline float shannon_cost_of_sum(float kernel_cost, uint32_t nonzero, uint32_t total, TwoSymbolCost two) {
  if (nonzero <= 1) return 0.0f;
  if (nonzero == 2 && two == TwoSymbolCost::Total) return float(total);
  return kernel_cost;
}

}  // namespace

namespace {

// prefix_histogram_cost of the counts (nz of them non-zero, summing to total).
float prefix_counts_cost(const uint32_t* counts, size_t nz, uint32_t total, std::vector<HuffmanNode>& nodes) {
  if (nz <= 1) return 0.0f;
  if (nz == 2) return float(total);
  uint8_t depths[ALPHABET_SIZE];
  build_huffman_depths(counts, ALPHABET_SIZE, 15, depths, nodes);
  float cost = 0.0f;
  for (size_t i = 0; i < ALPHABET_SIZE; ++i) cost += float(depths[i]) * float(counts[i]);
  return cost;
}

// prefix_histogram_cost of the sum of a and b, with the sum on the stack.
float prefix_cost_of_sum(const TokenHistogram& a, const TokenHistogram& b, std::vector<HuffmanNode>& nodes) {
  alignas(32) uint32_t sum[ALPHABET_SIZE];
  size_t nz = 0;
  for (size_t i = 0; i < ALPHABET_SIZE; ++i) {
    sum[i] = a.counts[i] + b.counts[i];
    nz += sum[i] != 0;
  }
  return prefix_counts_cost(sum, nz, a.total + b.total, nodes);
}

}  // namespace

float prefix_histogram_cost(const TokenHistogram& h, std::vector<HuffmanNode>& nodes) {
  return prefix_counts_cost(h.counts.data(), nonzero_symbols(h), h.total, nodes);
}

void merge_histogram_clusters(TokenHistogram* clusters, size_t count, std::span<uint8_t> context_map,
                              std::vector<HuffmanNode>& nodes, const EntropyPool* pool, WorkerScratch* caller) {
  if (count <= 1) return;
  TROVEX_CHECK(count <= CLUSTERS_LIMIT, "cluster merge takes at most 128 clusters");
  constexpr float INF = std::numeric_limits<float>::infinity();
  const size_t threads = pool_thread_count(pool);
  // Pricing the pairs on the pool pays from a dozen clusters on, both all of
  // them at the start and the pairs of one merged cluster (a row) after each
  // merge: the workers are still polling from the last pass when the next
  // row comes, and every merge otherwise waits on one thread.
  const bool parallel = threads >= 2 && caller != nullptr && count >= 12;
  const bool parallel_rows = parallel;
  std::vector<float> cost(count);
  std::vector<uint8_t> active(count);
  for (size_t i = 0; i < count; ++i) {
    cost[i] = prefix_histogram_cost(clusters[i], nodes);
    active[i] = clusters[i].total != 0;
  }
  std::vector<float> pair(CLUSTERS_LIMIT * CLUSTERS_LIMIT, INF);
  auto pair_value = [&](size_t i, size_t j, std::vector<HuffmanNode>& work) {
    return ((prefix_cost_of_sum(clusters[i], clusters[j], work) - cost[i]) - cost[j]) - 64.0f;
  };
  // Runs row(i, work) for i in 0..n, on the pool with a node buffer per
  // worker, or in order on the calling thread.
  auto for_rows = [&](size_t n, bool on_pool, auto&& row) {
    if (!on_pool) {
      for (size_t i = 0; i < n; ++i) row(i, nodes);
      return;
    }
    run_pool_tasks(pool, *caller, n, threads, [&](size_t i) {
      thread_local std::vector<HuffmanNode> work;
      row(i, work);
    });
  };
  for_rows(count, parallel, [&](size_t i, std::vector<HuffmanNode>& work) {
    if (!active[i]) return;
    for (size_t j = i + 1; j < count; ++j) {
      if (active[j]) pair[i * CLUSTERS_LIMIT + j] = pair_value(i, j, work);
    }
  });
  for (;;) {
    float best = -0.01f;
    size_t bi = 0, bj = 0;
    bool found = false;
    for (size_t i = 0; i < count; ++i) {
      if (!active[i]) continue;
      for (size_t j = i + 1; j < count; ++j) {
        if (!active[j]) continue;
        const float v = pair[i * CLUSTERS_LIMIT + j];
        if (v < best) {
          best = v;
          bi = i;
          bj = j;
          found = true;
        }
      }
    }
    if (!found) return;
    add_histogram(clusters[bi], clusters[bj]);
    clusters[bj] = TokenHistogram();
    active[bj] = 0;
    cost[bi] = prefix_histogram_cost(clusters[bi], nodes);
    for (uint8_t& e : context_map) {
      if (e == bj) e = uint8_t(bi);
    }
    for (size_t k = 0; k < CLUSTERS_LIMIT; ++k) {
      pair[bj * CLUSTERS_LIMIT + k] = INF;
      pair[k * CLUSTERS_LIMIT + bj] = INF;
    }
    for_rows(count, parallel_rows, [&](size_t k, std::vector<HuffmanNode>& work) {
      if (k == bi || !active[k]) return;
      const size_t lo = std::min(bi, k), hi = std::max(bi, k);
      pair[lo * CLUSTERS_LIMIT + hi] = pair_value(lo, hi, work);
    });
  }
}

void cluster_used_histograms_shannon(std::vector<TokenHistogram>& histograms, std::span<const uint32_t> used,
                                     size_t n, std::vector<uint8_t>& context_map, size_t max_clusters,
                                     std::vector<HuffmanNode>& nodes, const EntropyPool* pool, TwoSymbolCost two) {
  TROVEX_CHECK(max_clusters >= 1, "max_clusters must be at least 1");
  const size_t u = histograms.size();
  TROVEX_CHECK(used.size() == u && u <= n, "one position per used histogram");
  for (size_t i = 0; i < u; ++i) {
    TROVEX_CHECK(used[i] < n && (i == 0 || used[i] > used[i - 1]), "used positions ascend below n");
    TROVEX_CHECK(histograms[i].total != 0, "a used histogram holds tokens");
  }
  context_map.clear();
  if (n < 2) {
    // The one histogram (empty or not) is its own cluster.
    if (u == 0) histograms.assign(n, TokenHistogram());
    context_map.assign(n, 0);
    return;
  }
  if (u == 0) {
    histograms.assign(1, TokenHistogram());
    context_map.assign(n, 0);
    return;
  }
  std::vector<TokenHistogram> input = std::move(histograms);
  histograms.clear();
  const size_t m = std::min({max_clusters, n, size_t(CLUSTERS_LIMIT)});
  // map[u] stands for every empty histogram: it starts in cluster 0 and
  // follows it through the merges.
  std::vector<uint8_t> map(u + 1, uint8_t(m));  // m: not yet assigned (m <= 128 fits a byte)
  map[u] = 0;
  std::vector<float> dist(u, FLT_LARGEST);
  std::vector<float> cost(u, 0.0f);
  std::vector<uint8_t> blocks(u, 0);
  size_t s = 0;
  uint64_t largest = 0;
  for (size_t i = 0; i < u; ++i) {
    const UsedSymbols symbols = used_symbols(input[i]);
    cost[i] = shannon_cost_with_nonzero(input[i], symbols.nonzero, two);
    blocks[i] = symbols.blocks;
    if (input[i].total > largest) {
      largest = input[i].total;
      s = i;
    }
  }

  const size_t threads = pool_thread_count(pool);
  const bool parallel = threads >= 2;
  std::unique_ptr<WorkerScratch> caller = parallel ? worker_scratch_new(false) : nullptr;
  std::vector<TokenHistogram> clusters;
  std::vector<float> cluster_cost;
  std::vector<uint8_t> cluster_blocks;
  clusters.reserve(m);
  cluster_cost.reserve(m);
  cluster_blocks.reserve(m);
  const TokenHistogramSumCostsKernel sum_costs = kernels().token_histogram_sum_costs;
  std::vector<SumCostOperand> operands(u);
  for (size_t j = 0; j < u; ++j) operands[j] = {input[j].counts.data(), input[j].total, blocks[j]};
  // The kernel's costs and nonzero counts of one batch of sums.
  std::vector<float> sum_kernel_cost(std::max(u, m));
  std::vector<uint32_t> sum_nonzero(std::max(u, m));

  // Seeding: farthest-first, stopping when a new cluster saves fewer than 64 bits.
  // Each seed prices every histogram not yet at distance 0 once against the
  // new cluster, in one batch; that work goes to the pool only when it is
  // large enough to pay for waking it (a frame's few thousand AC contexts
  // price faster on the calling thread). Either way every distance is the
  // same, so the clusters are too.
  const bool parallel_seeding = parallel && n >= 1024 && u >= 4096;
  // The ascending positions whose distance is not 0, with their operands.
  // Each round drops the new seed from them; only a round that brought some
  // other distance to 0 makes the next one filter the whole list.
  std::vector<uint32_t> live(u);
  for (size_t j = 0; j < u; ++j) live[j] = static_cast<uint32_t>(j);
  std::vector<SumCostOperand> live_operands = operands;
  size_t seed_at = s;  // the position of s in `live`
  bool zeroed = false;
  while (clusters.size() < m) {
    const size_t c = clusters.size();
    clusters.push_back(input[s]);
    cluster_cost.push_back(cost[s]);
    cluster_blocks.push_back(blocks[s]);
    float gain = dist[s] == FLT_LARGEST ? std::numeric_limits<float>::infinity() : dist[s];
    dist[s] = 0.0f;
    if (zeroed) {
      size_t kept = 0;
      for (const uint32_t j : live) {
        if (dist[j] == 0.0f) continue;
        live[kept] = j;
        live_operands[kept++] = operands[j];
      }
      live.resize(kept);
      live_operands.resize(kept);
      zeroed = false;
    } else {
      TROVEX_CHECK(seed_at < live.size() && live[seed_at] == s, "the seed is where the last round found it");
      live.erase(live.begin() + static_cast<std::ptrdiff_t>(seed_at));
      live_operands.erase(live_operands.begin() + static_cast<std::ptrdiff_t>(seed_at));
    }
    const size_t count = live.size();
    const SumCostOperand seed = operands[s];
    if (parallel_seeding) {
      const size_t tasks = (count + 63) / 64;
      run_pool_tasks(pool, *caller, tasks, threads, [&](size_t t) {
        const size_t at = t * 64;
        sum_costs(seed, &live_operands[at], std::min<size_t>(64, count - at), &sum_kernel_cost[at], &sum_nonzero[at]);
      });
    } else {
      sum_costs(seed, live_operands.data(), count, sum_kernel_cost.data(), sum_nonzero.data());
    }
    size_t farthest = s;
    size_t farthest_at = 0;
    float farthest_value = 0.0f;
    for (size_t t = 0; t < count; ++t) {
      const size_t j = live[t];
      const float sum =
          shannon_cost_of_sum(sum_kernel_cost[t], sum_nonzero[t], live_operands[t].total + seed.total, two);
      const float v = (sum - cost[j]) - cost[s];
      if (dist[j] > v) {
        if (dist[j] != FLT_LARGEST) gain += dist[j] - v;
        dist[j] = v;
        zeroed = zeroed || v == 0.0f;
      }
      if (dist[j] > farthest_value) {
        farthest_value = dist[j];
        farthest = j;
        farthest_at = t;
      }
    }
    if (clusters.size() >= 2 && gain < 64.0f) {
      clusters.pop_back();
      cluster_cost.pop_back();
      cluster_blocks.pop_back();
      break;
    }
    map[s] = uint8_t(c);
    if (farthest_value == 0.0f) break;  // (farthest_value is never negative)
    s = farthest;
    seed_at = farthest_at;
  }

  // Assignment of the remaining histograms, one at a time, to their cheapest cluster.
  // The cost of the sum with the chosen cluster is the cost of that cluster
  // once j joins it, so it is kept rather than priced again.
  const size_t k = clusters.size();
  std::vector<SumCostOperand> cluster_operands(k);
  for (size_t c = 0; c < k; ++c) {
    cluster_operands[c] = {clusters[c].counts.data(), clusters[c].total, cluster_blocks[c]};
  }
  // The cost of j's sum with cluster c from the kernel's cost and nonzero count.
  const auto sum_with_cluster = [&](size_t j, size_t c, float kernel_cost, uint32_t nonzero) {
    return shannon_cost_of_sum(kernel_cost, nonzero, operands[j].total + cluster_operands[c].total, two);
  };
  // With `row`, the sums of j with the clusters not `changed` are taken
  // from it; else all k are priced in one batch.
  auto assign_one = [&](size_t j, const float* row, const std::vector<uint8_t>* changed) {
    if (row == nullptr) sum_costs(operands[j], cluster_operands.data(), k, sum_kernel_cost.data(), sum_nonzero.data());
    size_t best = 0;
    float best_d = 0.0f;
    float best_sum = 0.0f;
    for (size_t c = 0; c < k; ++c) {
      float sum;
      if (row == nullptr) {
        sum = sum_with_cluster(j, c, sum_kernel_cost[c], sum_nonzero[c]);
      } else if (!(*changed)[c]) {
        sum = row[c];
      } else {
        float one_cost;
        uint32_t one_nonzero;
        sum_costs(operands[j], &cluster_operands[c], 1, &one_cost, &one_nonzero);
        sum = sum_with_cluster(j, c, one_cost, one_nonzero);
      }
      const float d = (sum - cost[j]) - cluster_cost[c];
      if (c == 0 || d < best_d) {
        best_d = d;
        best = c;
        best_sum = sum;
      }
    }
    add_histogram(clusters[best], input[j]);
    cluster_cost[best] = best_sum;
    cluster_blocks[best] = std::max(cluster_blocks[best], blocks[j]);
    cluster_operands[best].total = clusters[best].total;
    cluster_operands[best].blocks = cluster_blocks[best];
    map[j] = uint8_t(best);
    return best;
  };
  std::vector<size_t> unassigned;
  for (size_t j = 0; j < u; ++j) {
    if (map[j] == m) unassigned.push_back(j);
  }
  if (parallel && k >= 64 && unassigned.size() >= 1024) {
    std::vector<float> rows(128 * CLUSTERS_LIMIT);
    std::vector<uint8_t> changed(k);
    for (size_t b = 0; b < unassigned.size(); b += 128) {
      const size_t batch = std::min<size_t>(128, unassigned.size() - b);
      run_pool_tasks(pool, *caller, batch, std::min<size_t>(threads, 4), [&](size_t t) {
        const size_t j = unassigned[b + t];
        float* row = &rows[t * CLUSTERS_LIMIT];
        uint32_t nonzero[CLUSTERS_LIMIT];
        sum_costs(operands[j], cluster_operands.data(), k, row, nonzero);
        for (size_t c = 0; c < k; ++c) row[c] = sum_with_cluster(j, c, row[c], nonzero[c]);
      });
      std::fill(changed.begin(), changed.end(), 0);
      for (size_t t = 0; t < batch; ++t) {
        const size_t c = assign_one(unassigned[b + t], &rows[t * CLUSTERS_LIMIT], &changed);
        changed[c] = 1;
      }
    }
  } else {
    for (size_t j : unassigned) assign_one(j, nullptr, nullptr);
  }

  merge_histogram_clusters(clusters.data(), k, std::span<uint8_t>(map), nodes, pool, caller.get());

  // Renumber by first use over all n positions; the empty ones (if any)
  // first appear at the first position not used.
  size_t first_empty = u;  // the number of used positions before the first empty one
  for (size_t i = 0; i < u; ++i) {
    if (used[i] != i) {
      first_empty = i;
      break;
    }
  }
  const bool any_empty = u < n;
  std::vector<int> new_index(k, -1);
  std::vector<uint8_t> taken(k, 0);
  histograms.reserve(k);
  auto renumber = [&](size_t c) {
    TROVEX_CHECK(c < k, "histogram must be assigned to a cluster");
    if (new_index[c] < 0) {
      TROVEX_CHECK(!taken[c], "cluster must be reindexed once");
      taken[c] = 1;
      new_index[c] = int(histograms.size());
      histograms.push_back(clusters[c]);
    }
    return uint8_t(new_index[c]);
  };
  std::vector<uint8_t> used_value(u);
  uint8_t empty_value = 0;
  for (size_t i = 0; i < u; ++i) {
    if (any_empty && i == first_empty) empty_value = renumber(map[u]);
    used_value[i] = renumber(map[i]);
  }
  if (any_empty && first_empty == u) empty_value = renumber(map[u]);
  context_map.assign(n, empty_value);
  for (size_t i = 0; i < u; ++i) context_map[used[i]] = used_value[i];
}

void cluster_histograms_shannon(std::vector<TokenHistogram>& histograms, std::vector<uint8_t>& context_map,
                                size_t max_clusters, std::vector<HuffmanNode>& nodes, const EntropyPool* pool,
                                TwoSymbolCost two) {
  TROVEX_CHECK(max_clusters >= 1, "max_clusters must be at least 1");
  const size_t n = histograms.size();
  if (n < 2) {
    context_map.assign(n, 0);
    return;
  }
  std::vector<uint32_t> used;
  std::vector<TokenHistogram> kept;
  for (size_t i = 0; i < n; ++i) {
    if (histograms[i].total == 0) continue;
    used.push_back(static_cast<uint32_t>(i));
    kept.push_back(histograms[i]);
  }
  histograms = std::move(kept);
  cluster_used_histograms_shannon(histograms, used, n, context_map, max_clusters, nodes, pool, two);
}

// ---------------------------------------------------------------------------
// ANS-cost clustering

namespace {

struct AnsClusterer {
  std::span<TokenHistogram> hist;
  size_t n;
  size_t max_clusters;
  const EntropyPool* pool;
  bool parallel;
  size_t threads;
  std::unique_ptr<WorkerScratch> caller;  // the calling thread's scratch in parallel mode

  AnsHistogram scratch;  // the calling thread's cost scratch
  std::vector<double> cost;
  std::vector<double> dist;
  std::vector<TokenHistogram> clusters;
  std::vector<double> cluster_cost;
  // The merge costs of histogram i and cluster c at c n + i: a column per
  // cluster, written for every histogram when the cluster is seeded (NaN
  // where the seeding left it unpriced) and never read before. Room for
  // max_clusters columns is taken but left unset, so memory is touched only
  // for the clusters there come to be.
  std::unique_ptr<double[]> merge_cache;
  std::vector<uint8_t> assignment;
  std::vector<size_t> seeds;  // the histogram each cluster was seeded from
  std::vector<uint8_t> as_seeded;  // 1: the cluster still holds just its seed's counts
  // Every count from these positions on is zero: exact for the histograms,
  // a bound for the clusters (a histogram leaving a cluster keeps it), so
  // the cost sums walk only the positions that can be used.
  std::vector<uint8_t> hist_end;
  std::vector<uint8_t> cluster_end;
  // Histograms of equal counts price the same against every cluster: twin[i]
  // is the first histogram of i's counts (i itself when it is the first).
  std::vector<size_t> twin;
  bool any_twin = false;

  double& cache(size_t i, size_t c) { return merge_cache[c * n + i]; }

  // Cluster c plus (minus) histogram i, and cluster c plus cluster d.
  double histogram_with_cluster(size_t i, size_t c, AnsHistogram& s) const {
    return cost_of_sum(hist[i], clusters[c], std::max(hist_end[i], cluster_end[c]), s);
  }
  double cluster_without_histogram(size_t c, size_t i, AnsHistogram& s) const {
    return cost_of_difference(clusters[c], hist[i], cluster_end[c], s);
  }
  double clusters_together(size_t c, size_t d, AnsHistogram& s) const {
    return cost_of_sum(clusters[c], clusters[d], std::max(cluster_end[c], cluster_end[d]), s);
  }
  void add_to_cluster(size_t c, size_t i) {
    add_histogram(clusters[c], hist[i]);
    cluster_end[c] = std::max(cluster_end[c], hist_end[i]);
  }

  static double cost_of(const TokenHistogram& h, AnsHistogram& s) {
    if (h.total == 0) return 0.0;
    return ans_histogram_cost(h.counts.data(), s);
  }
  static double cost_of_sum(const TokenHistogram& a, const TokenHistogram& b, size_t end, AnsHistogram& s) {
    if (a.total + b.total == 0) return 0.0;
    return ans_sum_cost(a.counts.data(), b.counts.data(), end, s);
  }
  static double cost_of_difference(const TokenHistogram& a, const TokenHistogram& b, size_t end, AnsHistogram& s) {
    if (a.total - b.total == 0) return 0.0;
    return ans_difference_cost(a.counts.data(), b.counts.data(), end, s);
  }

  // Runs fn(i, scratch) -> R for every histogram i and returns the results in
  // histogram order: on the pool in chunks of ceil(n / (4 min(n, T))), or inline.
  template <class R, class F>
  std::vector<R> per_histogram(F&& fn) {
    std::vector<R> out(n);
    if (!parallel) {
      for (size_t i = 0; i < n; ++i) out[i] = fn(i, scratch);
      return out;
    }
    const size_t chunk = (n + 4 * std::min(n, threads) - 1) / (4 * std::min(n, threads));
    const size_t tasks = (n + chunk - 1) / chunk;
    std::vector<std::vector<R>> slots = map_pool_slots(pool, *caller, tasks, [&](size_t t) {
      AnsHistogram local;
      const size_t end = std::min(n, (t + 1) * chunk);
      std::vector<R> r;
      r.reserve(end - t * chunk);
      for (size_t i = t * chunk; i < end; ++i) r.push_back(fn(i, local));
      return r;
    });
    size_t at = 0;
    for (auto& slot : slots) {
      for (R& r : slot) out[at++] = std::move(r);
    }
    TROVEX_CHECK(at == n, "every histogram task result must be filled");
    return out;
  }
};

// Fills st.twin and st.any_twin.
void find_twins(AnsClusterer& st) {
  const std::span<TokenHistogram> H = st.hist;
  const size_t n = st.n;
  st.twin.resize(n);
  std::vector<size_t> by_counts;
  for (size_t i = 0; i < n; ++i) {
    st.twin[i] = i;
    if (H[i].total != 0) by_counts.push_back(i);
  }
  std::sort(by_counts.begin(), by_counts.end(), [&](size_t x, size_t y) {
    return H[x].counts != H[y].counts ? H[x].counts < H[y].counts : x < y;
  });
  for (size_t j = 1; j < by_counts.size(); ++j) {
    const size_t i = by_counts[j], before = by_counts[j - 1];
    if (H[i].counts == H[before].counts) {
      st.twin[i] = st.twin[before];
      st.any_twin = true;
    }
  }
}

// Seeding: starting from histogram `s` (the largest), each new cluster is the
// histogram farthest from the clusters so far, until none is farther than 0
// or the cluster limit is reached. Fills the merge cache of every seed.
void seed_clusters(AnsClusterer& st, size_t s) {
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
  const std::span<TokenHistogram> H = st.hist;
  const size_t n = st.n;
  struct SeedResult {
    double dist;
    double merged;
  };
  constexpr size_t NONE = std::numeric_limits<size_t>::max();
  std::vector<size_t> priced_by(st.any_twin ? n : 0);  // per first twin: the histogram priced this round
  for (;;) {
    const size_t c = st.clusters.size();
    st.clusters.push_back(H[s]);
    st.cluster_end.push_back(st.hist_end[s]);
    st.cluster_cost.push_back(st.cost[s]);
    st.seeds.push_back(s);
    st.dist[s] = 0.0;
    const double cc = st.cluster_cost[c];
    // P2: of the histograms of equal counts still to price, the first is
    // priced and the others take its price.
    if (st.any_twin) {
      std::fill(priced_by.begin(), priced_by.end(), NONE);
      for (size_t i = 0; i < n; ++i) {
        if (H[i].total != 0 && st.dist[i] != 0.0 && priced_by[st.twin[i]] == NONE) priced_by[st.twin[i]] = i;
      }
    }
    std::vector<SeedResult> r = st.per_histogram<SeedResult>([&](size_t i, AnsHistogram& sc) -> SeedResult {
      if (H[i].total == 0 || st.dist[i] == 0.0) return {0.0, NaN};
      if (st.any_twin && priced_by[st.twin[i]] != i) return {0.0, NaN};
      const double m = st.histogram_with_cluster(i, c, sc);
      const double d = m - st.cost[i] - cc;
      return {d < st.dist[i] ? d : st.dist[i], m};
    });
    for (size_t i = 0; i < n; ++i) {
      if (st.any_twin && H[i].total != 0 && st.dist[i] != 0.0 && priced_by[st.twin[i]] != i) {
        const double m = r[priced_by[st.twin[i]]].merged;
        const double d = m - st.cost[i] - cc;
        r[i] = {d < st.dist[i] ? d : st.dist[i], m};
      }
      st.dist[i] = r[i].dist;
      st.cache(i, c) = r[i].merged;
    }
    double best = 0.0;
    for (size_t i = 0; i < n; ++i) {
      if (st.dist[i] > best) {
        best = st.dist[i];
        s = i;
      }
    }
    if (!(best > 0.0) || st.clusters.size() >= st.max_clusters) break;
  }
}

// Assigns every histogram to the cluster it adds the least cost to, then
// rebuilds the clusters from their histograms.
void assign_to_clusters(AnsClusterer& st) {
  constexpr double INF = std::numeric_limits<double>::infinity();
  const std::span<TokenHistogram> H = st.hist;
  const size_t k = st.clusters.size();
  // P3: assignment.
  st.assignment = st.per_histogram<uint8_t>([&](size_t i, AnsHistogram& sc) -> uint8_t {
    if (H[i].total == 0) return 0;
    size_t best = 0;
    double best_v = INF;
    for (size_t c = 0; c < k; ++c) {
      double& m = st.cache(i, c);  // histogram i's entries belong to this task alone
      if (std::isnan(m)) m = st.histogram_with_cluster(i, c, sc);
      const double v = m - st.cluster_cost[c];
      if (v < best_v) {
        best_v = v;
        best = c;
      }
    }
    return uint8_t(best);
  });

  // Rebuild. A cluster that drew no histogram but its seed keeps the seed's
  // counts, so its cost and the merge costs cached while seeding still hold.
  for (TokenHistogram& cl : st.clusters) cl = TokenHistogram();
  std::fill(st.cluster_end.begin(), st.cluster_end.end(), uint8_t(0));
  for (size_t i = 0; i < st.n; ++i) st.add_to_cluster(st.assignment[i], i);
  st.as_seeded.assign(k, 0);
  for (size_t c = 0; c < k; ++c) {
    const TokenHistogram& seed = H[st.seeds[c]];
    if (st.clusters[c].total == seed.total && st.clusters[c].counts == seed.counts) {
      st.as_seeded[c] = 1;
      st.cluster_cost[c] = st.cost[st.seeds[c]];
    } else {
      st.cluster_cost[c] = AnsClusterer::cost_of(st.clusters[c], st.scratch);
    }
  }
}

// Move passes: each histogram moves to the cluster where it saves the most,
// until a pass moves nothing or `max_refine_passes` passes ran. Costs of
// clusters that did not change are taken from the caches.
void move_between_clusters(AnsClusterer& st, size_t max_refine_passes) {
  constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
  const std::span<TokenHistogram> H = st.hist;
  const size_t n = st.n;
  const size_t k = st.clusters.size();
  // The first pass prices every cluster changed by the rebuild; a cluster
  // still as seeded has its merge costs in the cache, save those the seeding
  // skipped (NaN), which are priced where they are needed.
  std::vector<uint8_t> changed(k, 1);
  for (size_t c = 0; c < k; ++c) changed[c] = !st.as_seeded[c];
  std::vector<double> removal(n, NaN);
  struct MoveEval {
    double removal = NaN;  // recomputed removal cost, NaN when taken from the cache
    int proposal = -1;
    double proposal_removal = NaN;  // the costs the proposal was judged on
    double proposal_merge = NaN;
  };
  // A histogram with a twin takes the costs of its twin where both stand in
  // the same place, and prices afresh only the rest.
  const std::vector<size_t>& twin = st.twin;
  const bool any_twin = st.any_twin;
  // The fresh merge costs of a pass, a row of one per changed cluster for
  // each histogram (written by that histogram's task alone); the rows of
  // histograms without tokens stay unused.
  std::vector<double> fresh;
  for (size_t pass = 1;; ++pass) {
    std::vector<size_t> changed_list;
    std::vector<int> changed_pos(k, -1);
    for (size_t c = 0; c < k; ++c) {
      if (changed[c]) {
        changed_pos[c] = int(changed_list.size());
        changed_list.push_back(c);
      }
    }
    const size_t nc = changed_list.size();
    fresh.resize(n * nc);
    // P4: `like` holds the evaluation of the histogram's twin, if it has one
    // (whose fresh costs are in the twin's row).
    const auto evaluate = [&](size_t i, AnsHistogram& sc, const MoveEval* like) -> MoveEval {
      MoveEval e;
      if (H[i].total == 0) return e;
      double* const row = fresh.data() + i * nc;
      const double* const like_row = like != nullptr ? fresh.data() + twin[i] * nc : nullptr;
      const size_t c = st.assignment[i];
      const size_t like_c = like != nullptr ? st.assignment[twin[i]] : k;
      double r;
      if (!changed[c] && !std::isnan(removal[i])) {
        r = removal[i];
      } else if (like_c == c && !std::isnan(like->removal)) {
        r = like->removal;
        e.removal = r;
      } else {
        r = st.cluster_without_histogram(c, i, sc);
        e.removal = r;
      }
      for (size_t p = 0; p < nc; ++p) {
        const size_t q = changed_list[p];
        if (q == c) {
          row[p] = NaN;
        } else if (like != nullptr && q != like_c) {
          row[p] = like_row[p];
        } else {
          row[p] = st.histogram_with_cluster(i, q, sc);
        }
      }
      size_t best = c;
      double best_gain = 0.0;
      double best_merge = NaN;
      for (size_t q = 0; q < k; ++q) {
        if (q == c) continue;
        double m;
        if (changed[q]) {
          m = row[size_t(changed_pos[q])];
        } else {
          double& cached = st.cache(i, q);  // histogram i's entries belong to this task alone
          if (std::isnan(cached)) cached = st.histogram_with_cluster(i, q, sc);
          m = cached;
        }
        const double g = (m - st.cluster_cost[q]) + (r - st.cluster_cost[c]);
        if (g < best_gain - 0.01) {
          best = q;
          best_gain = g;
          best_merge = m;
        }
      }
      if (best != c) {
        e.proposal = int(best);
        e.proposal_removal = r;
        e.proposal_merge = best_merge;
      }
      return e;
    };
    std::vector<MoveEval> ev = st.per_histogram<MoveEval>([&](size_t i, AnsHistogram& sc) -> MoveEval {
      return twin[i] == i ? evaluate(i, sc, nullptr) : MoveEval();
    });
    if (any_twin) {
      std::vector<MoveEval> twins = st.per_histogram<MoveEval>([&](size_t i, AnsHistogram& sc) -> MoveEval {
        return twin[i] == i ? MoveEval() : evaluate(i, sc, &ev[twin[i]]);
      });
      for (size_t i = 0; i < n; ++i) {
        if (twin[i] != i) ev[i] = twins[i];
      }
    }
    for (size_t i = 0; i < n; ++i) {
      if (H[i].total == 0) continue;
      if (!std::isnan(ev[i].removal)) removal[i] = ev[i].removal;
      for (size_t p = 0; p < nc; ++p) st.cache(i, changed_list[p]) = fresh[i * nc + p];
    }
    std::fill(changed.begin(), changed.end(), 0);
    bool moved = false;
    for (size_t i = 0; i < n; ++i) {
      if (ev[i].proposal < 0) continue;
      const size_t a = st.assignment[i];
      const size_t b = size_t(ev[i].proposal);
      // While neither cluster has taken part in a move of this pass, both
      // costs are the ones the proposal was judged on (and that judgement
      // saved more than 0.01); only a changed cluster is priced again.
      const bool as_judged = !changed[a] && !changed[b];
      const double r2 =
          as_judged ? ev[i].proposal_removal : st.cluster_without_histogram(a, i, st.scratch);
      const double m2 = as_judged ? ev[i].proposal_merge : st.histogram_with_cluster(i, b, st.scratch);
      if ((m2 - st.cluster_cost[b]) + (r2 - st.cluster_cost[a]) < -0.01) {
        subtract_histogram(st.clusters[a], H[i]);
        st.add_to_cluster(b, i);
        st.cluster_cost[a] = r2;
        st.cluster_cost[b] = m2;
        st.assignment[i] = uint8_t(b);
        changed[a] = 1;
        changed[b] = 1;
        moved = true;
      }
    }
    if (!moved || pass >= max_refine_passes) break;
  }
}

// Final merge: the pair of clusters whose merge saves the most is merged,
// until no merge saves anything; with `include_map_cost` the saving counts
// the context map's bits as well.
void merge_clusters(AnsClusterer& st, bool include_map_cost) {
  constexpr double INF = std::numeric_limits<double>::infinity();
  const size_t k = st.clusters.size();
  if (k < 2) return;
  std::vector<uint64_t> contexts(k, 0);
  std::vector<uint8_t> active(k, 0);
  for (size_t i = 0; i < st.n; ++i) {
    if (st.hist[i].total != 0) contexts[st.assignment[i]] += 1;
  }
  for (size_t c = 0; c < k; ++c) active[c] = st.clusters[c].total != 0;
  std::vector<double> pair(k * (k - 1) / 2 + k, INF);
  auto pair_index = [](size_t i, size_t j) { return i + j * (j - 1) / 2; };
  for (;;) {
    double best = -0.000001;
    size_t bi = 0, bj = 0;
    bool found = false;
    for (size_t i = 0; i < k; ++i) {
      if (!active[i]) continue;
      for (size_t j = i + 1; j < k; ++j) {
        if (!active[j]) continue;
        double& v = pair[pair_index(i, j)];
        if (v == INF) {
          double S = 0.0;
          if (include_map_cost && contexts[i] != 0 && contexts[j] != 0) {
            const double a = double(contexts[i]), b = double(contexts[j]);
            const double ra = (a + b) / a, rb = (a + b) / b;
            S = (ra == 1.0 ? 0.0 : a * std::log2(ra)) + (rb == 1.0 ? 0.0 : b * std::log2(rb));
          }
          v = st.clusters_together(i, j, st.scratch) - st.cluster_cost[i] -
              st.cluster_cost[j] - S;
        }
        if (v < best) {
          best = v;
          bi = i;
          bj = j;
          found = true;
        }
      }
    }
    if (!found) break;
    add_histogram(st.clusters[bi], st.clusters[bj]);
    st.cluster_end[bi] = std::max(st.cluster_end[bi], st.cluster_end[bj]);
    st.cluster_cost[bi] = AnsClusterer::cost_of(st.clusters[bi], st.scratch);
    contexts[bi] += contexts[bj];
    active[bj] = 0;
    for (uint8_t& a : st.assignment) {
      if (a == bj) a = uint8_t(bi);
    }
    for (size_t o = 0; o < k; ++o) {
      if (o == bi) continue;
      pair[pair_index(std::min(o, bi), std::max(o, bi))] = INF;
    }
  }
}

// Renumbers the clusters by first use, writes the context map and the
// clustered histograms into the first entries; returns the cluster count.
size_t renumber_clusters(AnsClusterer& st, std::span<uint8_t> context_map) {
  std::vector<int> new_index(st.clusters.size(), -1);
  std::vector<size_t> order;
  for (size_t i = 0; i < st.n; ++i) {
    const size_t c = st.assignment[i];
    if (new_index[c] < 0) {
      new_index[c] = int(order.size());
      order.push_back(c);
    }
    context_map[i] = uint8_t(new_index[c]);
  }
  for (size_t c = 0; c < order.size(); ++c) st.hist[c] = st.clusters[order[c]];
  return order.size();
}

}  // namespace

size_t cluster_histograms(std::span<TokenHistogram> histograms, size_t n, std::span<uint8_t> context_map,
                          const EntropyPool* pool, bool include_map_cost, size_t max_clusters,
                          size_t max_refine_passes) {
  TROVEX_CHECK(max_clusters >= 1 && max_clusters <= CLUSTERS_LIMIT, "max_clusters must be in 1..CLUSTERS_LIMIT");
  TROVEX_CHECK(context_map.size() >= n, "context map must hold at least n entries");
  TROVEX_CHECK(histograms.size() >= n, "histogram list must hold at least n entries");
  if (n < 2) {
    for (size_t i = 0; i < n; ++i) context_map[i] = 0;
    return n;
  }
  constexpr double DBL_LARGEST = std::numeric_limits<double>::max();

  AnsClusterer st;
  st.hist = histograms;
  st.n = n;
  st.max_clusters = max_clusters;
  st.pool = pool;
  st.threads = pool_thread_count(pool);
  st.parallel = pool != nullptr && n >= 64 && st.threads >= 2;
  if (st.parallel) st.caller = worker_scratch_new(false);
  const std::span<TokenHistogram> H = histograms;

  // P1: costs.
  st.cost = st.per_histogram<double>([&](size_t i, AnsHistogram& s) { return AnsClusterer::cost_of(H[i], s); });
  st.hist_end.resize(n);
  for (size_t i = 0; i < n; ++i) {
    size_t end = ALPHABET_SIZE;
    while (end > 0 && H[i].counts[end - 1] == 0) --end;
    st.hist_end[i] = uint8_t(end);
  }

  st.dist.assign(n, DBL_LARGEST);
  size_t s = 0;
  uint64_t largest = 0;
  for (size_t i = 0; i < n; ++i) {
    if (H[i].total > largest) {
      largest = H[i].total;
      s = i;
    }
  }
  if (largest == 0) {
    H[0] = TokenHistogram();
    for (size_t i = 0; i < n; ++i) context_map[i] = 0;
    return 1;
  }
  st.merge_cache.reset(new double[n * max_clusters]);  // left unset: see AnsClusterer
  find_twins(st);

  seed_clusters(st, s);
  assign_to_clusters(st);
  move_between_clusters(st, max_refine_passes);
  merge_clusters(st, include_map_cost);
  return renumber_clusters(st, context_map);
}

}  // namespace trovex
