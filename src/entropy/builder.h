// Entropy code builders, the refinement of built ANS codes against the exact
// coded size of their streams, and the composite writers around MA trees.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "bit_writer.h"
#include "entropy/cluster.h"
#include "entropy/entropy_code.h"
#include "entropy/estimate.h"
#include "entropy/token_stream.h"
#include "token.h"
#include "worker_scratch.h"

namespace trovex {

struct ClusteringOptions {
  uint8_t enabled = 1;         // 1: Shannon clustering; 0: the fixed 64-bucket merge
  uint64_t max_clusters = 128;  // 1..128
  TwoSymbolCost two_symbol_cost = TwoSymbolCost::Total;  // pricing of two-symbol histograms in clustering
};

// A quick prefix code with (4, 2, 0) for every cluster.
EntropyCode build_entropy_code(const Token* tokens, size_t count, size_t num_contexts, WorkerScratch& scratch);

// The general builder: histograms, clusters, configurations, prefix codes and
// ANS distributions, and the choice between the two by estimated size.
EntropyCode build_clustered_entropy_code(std::span<const TokenStreamView> streams, size_t num_contexts,
                                         WorkerScratch& scratch, bool select_configs, double factor,
                                         ClusteringOptions options, const EntropyPool* pool);

// The prefix-coded twin of `code` for the same streams; with `token_bits`,
// also the bits its tokens take (what estimate_token_stream_bits gives).
EntropyCode derive_prefix_code(const EntropyCode& code, std::span<const TokenStreamView> streams,
                               WorkerScratch& scratch, uint64_t* token_bits = nullptr);
// The same from the code's per-cluster histograms and the extra bits of its
// tokens (as count_code_tokens gives them).
EntropyCode prefix_code_from_counts(const EntropyCode& code, std::span<const TokenHistogram> per_cluster,
                                    uint64_t extra_bits, WorkerScratch& scratch, uint64_t* token_bits = nullptr);

// The shorter of the quick and the clustered coding of a 10-context token list.
BitWriter encode_tokens_best_code(const Token* tokens, size_t count, WorkerScratch& scratch);

// Writes the MA tree's code and tokens, then the data code's LZ77 parameters
// and header. min_symbol in 8 .. 8 + 2^15 - 1.
void build_and_write_entropy_code(const Token* tree_tokens, size_t count, const EntropyCodeView& data_code,
                                  uint32_t min_symbol, WorkerScratch& scratch, BitWriter& writer);

// Writes the global-tree flag, the tree's code and its tokens.
void write_global_tree_section(const Token* tree_tokens, size_t count, WorkerScratch& scratch, BitWriter& writer);

// Per-cluster histograms of the tokens under a context map and one
// configuration per cluster; chunked on the pool for large inputs.
std::vector<TokenHistogram> histograms_under_map(std::span<const TokenStreamView> streams,
                                                 std::span<const uint8_t> context_map,
                                                 std::span<const HybridUintConfig> configs, size_t cluster_count,
                                                 const EntropyPool* pool, WorkerScratch& scratch);

// ---------------------------------------------------------------------------
// Refinement

enum class RefineMode : uint8_t { Local = 0, Rebuild = 1, Thorough = 2, ThoroughConfigs = 3 };

// Every token counted under a code's map and configurations: per context
// holding tokens (`used`, in the order of their first tokens, with one
// histogram each in `per_used`), per cluster, and the extra bits of all of
// them. A code's contexts are mostly empty, and a histogram for each would
// cost more to clear than the counting itself.
struct CodeTokenCounts {
  size_t num_contexts = 0;
  std::vector<uint32_t> used;
  std::vector<TokenHistogram> per_used;
  std::vector<TokenHistogram> per_cluster;
  uint64_t extra_bits = 0;
};
CodeTokenCounts count_code_tokens(const EntropyCode& code, std::span<const TokenStreamView> streams);

// Refines an ANS code in place against the streams it was built for; true
// when any step replaced a part of the code. `counted`, when given, holds
// count_code_tokens of the code as it is passed in (the local refinement
// starts from it instead of counting again).
bool refine_entropy_code(EntropyCode& code, std::span<const TokenStreamView> streams, RefineMode mode,
                         const EntropyPool& pool, WorkerScratch& scratch, const CodeTokenCounts* counted = nullptr);

// x log2 x (0 for 0 and 1); below 65536 from a table filled once, as far as
// the values asked for reach.
double xlog2x(uint64_t x);

// The symbols a histogram uses, ascending: a context's histogram uses a few
// of the 128, and the move prices visit only those.
struct UsedSymbols {
  std::array<uint8_t, ALPHABET_SIZE> symbols;
  size_t count = 0;
};
UsedSymbols used_symbols(const TokenHistogram& h);

// Change of the cluster cost estimate when `part` leaves `source` and joins
// `target`; `used` holds the used symbols of `part`.
double cluster_move_delta(const TokenHistogram& source, const TokenHistogram& target, const TokenHistogram& part,
                          const UsedSymbols& used);

// Drops clusters whose total is 0 and renumbers the rest in order.
void compact_clusters(std::vector<TokenHistogram>& histograms, std::vector<uint8_t>& context_map,
                      std::vector<HybridUintConfig>& configs);

// ---------------------------------------------------------------------------
// Closing refinements of ANS codes

bool refine_hybrid_configs_sampled(EntropyCode& code, std::span<const TokenStreamView> streams,
                                   const EntropyPool* pool, WorkerScratch& scratch);
bool refine_hybrid_configs_parallel(EntropyCode& code, std::span<const TokenStreamView> streams,
                                    const EntropyPool* pool, WorkerScratch& scratch);
// The proposed map: every unused entry takes the cluster of the last used
// entry before it (cluster 0 when there is none).
std::vector<uint8_t> filled_context_map(std::span<const uint8_t> context_map, std::span<const uint8_t> used);

// Gives unused contexts the cluster of their predecessor when that makes the
// context map strictly cheaper and the map still names every cluster.
bool fill_unused_context_map_entries(EntropyCode& code, std::span<const TokenStreamView> streams,
                                     WorkerScratch& scratch);
// The same with the flags of the contexts that hold tokens (one per entry of
// the map, as used_context_flags gives them).
bool fill_unused_context_map_entries(EntropyCode& code, std::span<const uint8_t> used, WorkerScratch& scratch);
// One flag per entry of the map, set where a token of `streams` has that
// context (all clear for a premapped or single-entry code, which is never
// filled).
std::vector<uint8_t> used_context_flags(const EntropyCode& code, std::span<const TokenStreamView> streams);

}  // namespace trovex
