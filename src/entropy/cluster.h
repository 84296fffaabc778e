// Histogram clustering: which contexts of a stream share one distribution.
//
// `cluster_histograms` judges by the estimated bits of ANS-coding a histogram
// and serves the ANS refinement and the LZ77 stream coders;
// `cluster_histograms_shannon` judges by Shannon bits, finishes with a merge
// pass priced by prefix-code bits and serves the prefix-code builders and the
// context-map writer. Both give the same result with or without a pool.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "entropy/histogram.h"
#include "entropy/huffman_tree.h"
#include "entropy/estimate.h"

namespace trovex {

// How the Shannon clustering prices a histogram of exactly two used symbols:
// at one bit per token (the total), or at its Shannon bits like any other.
// One bit per token over-prices a skewed pair: a large one-symbol histogram
// plus a handful of tokens of another symbol then looks far from everything,
// takes a seed of its own, and the seeds after it stop early because every
// histogram lies close to that tiny cluster. Frames with many sparse
// contexts (the AC tokens of a lossy frame) price pairs by Shannon bits.
enum class TwoSymbolCost : uint8_t { Total, Shannon };

// `prefix_cost` of the merge pass: 0 for at most one used symbol, the total
// for exactly two, else the bits of a length-limited (15) Huffman code.
float prefix_histogram_cost(const TokenHistogram& h, std::vector<HuffmanNode>& nodes);

// Clusters n per-context histograms into at most min(max_clusters, n, 128)
// clusters. On return `histograms` holds the clusters in order of first use
// and `context_map` one cluster per input histogram. max_clusters >= 1.
void cluster_histograms_shannon(std::vector<TokenHistogram>& histograms, std::vector<uint8_t>& context_map,
                                size_t max_clusters, std::vector<HuffmanNode>& nodes, const EntropyPool* pool,
                                TwoSymbolCost two = TwoSymbolCost::Total);

// cluster_histograms_shannon of n histograms of which only the non-empty
// ones are given: `histograms` (each holding tokens) at the ascending
// positions `used`, every other position empty. Gives the same clusters and
// map (n entries) without a histogram per empty position.
void cluster_used_histograms_shannon(std::vector<TokenHistogram>& histograms, std::span<const uint32_t> used,
                                     size_t n, std::vector<uint8_t>& context_map, size_t max_clusters,
                                     std::vector<HuffmanNode>& nodes, const EntropyPool* pool,
                                     TwoSymbolCost two = TwoSymbolCost::Total);

// Greedy pairwise merge of at most 128 clusters judged by prefix-code bits.
// Absorbed clusters become all zero; map entries naming them are rewritten.
// With a pool (and the calling thread's scratch) the pair costs are priced
// on it; the merges and their order are the same either way.
void merge_histogram_clusters(TokenHistogram* clusters, size_t count, std::span<uint8_t> context_map,
                              std::vector<HuffmanNode>& nodes, const EntropyPool* pool = nullptr,
                              WorkerScratch* caller = nullptr);

// Clusters the first n histograms by ANS cost into at most max_clusters
// (1..CLUSTERS_LIMIT) clusters and returns their number k. The first k
// histograms receive the clusters, numbered by first use in `context_map`,
// whose first n entries receive the cluster of every histogram.
size_t cluster_histograms(std::span<TokenHistogram> histograms, size_t n, std::span<uint8_t> context_map,
                          const EntropyPool* pool, bool include_map_cost, size_t max_clusters,
                          size_t max_refine_passes);

}  // namespace trovex
