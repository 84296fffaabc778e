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

// `entropy_cost` of the Shannon clustering: 0 for at most one used symbol,
// the total for exactly two, else the fast Shannon estimate.
float shannon_entropy_cost(const TokenHistogram& h);

// `prefix_cost` of the merge pass: 0 for at most one used symbol, the total
// for exactly two, else the bits of a length-limited (15) Huffman code.
float prefix_histogram_cost(const TokenHistogram& h, std::vector<HuffmanNode>& nodes);

// Clusters n per-context histograms into at most min(max_clusters, n, 128)
// clusters. On return `histograms` holds the clusters in order of first use
// and `context_map` one cluster per input histogram. max_clusters >= 1.
void cluster_histograms_shannon(std::vector<TokenHistogram>& histograms, std::vector<uint8_t>& context_map,
                                size_t max_clusters, std::vector<HuffmanNode>& nodes, const EntropyPool* pool);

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
