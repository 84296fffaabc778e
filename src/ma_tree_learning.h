// MA tree learning: the sample set that the collectors fill, the leaf cost
// and split search over a node's samples, and best-first growth of a tree.
//
// A sample carries its 24 context properties, its residual token under each
// of the 14 predictors and (optionally) its own value. The learner prices a
// node as a leaf with its cheapest predictor, searches every property for the
// split value whose two sides are cheapest, and grows the tree by always
// splitting the leaf that saves the most bits. The tree it returns depends
// neither on the thread count nor on scheduling.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "ma_tree.h"
#include "ma_tree_model.h"
#include "ma_tree_sample_rows.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {

// Releases the learning buffers that the scratch keeps between learnings
// (kept sample sets, the growth's private row copies, the split search's
// buffers): for a caller that learns no more trees for a while, so that the
// memory of the last learning is not held through the steps that follow.
void release_tree_learning_buffers(WorkerScratch& scratch);

// Releases only the split search's buffers (sized by the largest node that
// the scratch's thread searched): for the end of a learning, so that they are
// not held while the next one collects its samples.
void release_split_search_buffers(WorkerScratch& scratch);

// Per-node leaf statistics: what the node costs as a leaf, with which
// predictor and offset. Kept for split nodes too so pruning can undo a split.
struct TreeLeafStats {
  float cost = 0.0f;
  int32_t predictor = 0;
  int32_t offset = 0;
};

struct TreeLearnParams {
  uint64_t histogram_buckets = 64;
  uint64_t max_leaves = 4095;
  uint64_t min_rows_to_split = 128;
  uint64_t predictors_tried = 4;   // 0 acts as 1
  uint64_t split_candidates = 32;  // above 32 acts as 32
  float split_threshold = 100.0f;
  float prune_penalty = 0.0f;  // > 0: prune splits that do not pay this many bits
  uint16_t predictor_mask = 0xffff;
  uint8_t wp_allowed = 1;
  uint8_t offset_mode = 0;
};

struct TreeLearnState {
  std::vector<MaTreeNode> nodes;
  std::vector<TreeLeafStats> leaf_stats;
  TreeLearnParams params;
  TreeSampleSet* samples = nullptr;
  double total_cost = 0.0;
  uint32_t leaf_count = 0;
};

struct SplitCandidate {
  uint64_t row_begin = 0;
  uint64_t row_end = 0;
  uint32_t has_split = 0;
  uint8_t property = 0;
  int32_t split_value = 0;
  uint32_t node = 0;
  uint32_t predictor = 0;
  int32_t offset = 0;
  float leaf_cost = 0.0f;
  float gain = 0.0f;
  uint16_t depth = 0;
};

struct GrownTree {
  std::vector<MaTreeNode> nodes;
  double total_cost = 0.0;
  double base_cost = 0.0;
};

// Takes the tree, borrows the samples and copies the parameters. Leaves get
// statistics (0, predictor, offset), splits (+inf, 0, 0); leaf_count counts
// the leaves; total_cost is 0.
TreeLearnState init_tree_learn_state(std::vector<MaTreeNode> nodes, TreeSampleSet& samples,
                                     const TreeLearnParams& params);

// ---------------------------------------------------------------------------
// Leaf cost and split search

// Shannon bits of a token histogram plus the raw bits of its tokens >= 16.
float token_histogram_cost(std::span<const uint32_t> counts);

// Float ordering key under the IEEE total order.
inline int32_t float_order_key(float f) {
  int32_t x;
  __builtin_memcpy(&x, &f, 4);
  return x ^ static_cast<int32_t>(static_cast<uint32_t>(x >> 31) >> 1);
}

// Baseline cost of all samples: rows grouped by property 0 clamped to 0..3,
// each group priced with its cheapest allowed predictor. A large set's rows
// are counted over up to `threads` threads of the pool; the cost does not
// depend on how many.
double leaf_base_cost(const TreeLearnState& state, ThreadPool& pool, size_t threads, WorkerScratch& scratch);

// The most frequent value of the range (0 when the range is wider than 4095
// or empty; ties to the smaller value); rewrites each row's Zero-predictor
// token relative to it.
int32_t retokenize_with_mode_offset(std::span<TokenRow> tokens, std::span<const int32_t> values);
int32_t retokenize_with_mode_offset(std::span<PackedTokenRow> tokens, std::span<const int32_t> values);

// Prices the rows as a leaf and finds their best split. `properties` and
// `tokens` are the node's rows, of any stored form (the same result for every
// form of the same rows); node, row range and depth are recorded.
template <class P>
SplitCandidate find_best_split(const TreeLearnState& state, uint32_t node, uint64_t row_begin, uint64_t row_end,
                               std::span<const P> properties, std::span<const token_row_t<P>> tokens,
                               uint16_t depth, int32_t offset, ThreadPool& pool, size_t threads,
                               WorkerScratch& scratch);
// The same over full rows.
inline SplitCandidate find_best_split(const TreeLearnState& state, uint32_t node, uint64_t row_begin,
                                      uint64_t row_end, std::span<const PropertyRow> properties,
                                      std::span<const TokenRow> tokens, uint16_t depth, int32_t offset,
                                      ThreadPool& pool, size_t threads, WorkerScratch& scratch) {
  return find_best_split<PropertyRow>(state, node, row_begin, row_end, properties, tokens, depth, offset, pool,
                                      threads, scratch);
}

// ---------------------------------------------------------------------------
// Best-first growth

// Reorders the rows so that those whose property is greater than the split
// value come first; returns their count. `values` may be empty.
template <class P>
size_t partition_rows_by_split(std::span<P> properties, std::span<token_row_t<P>> tokens, std::span<int32_t> values,
                               uint32_t property, int32_t split_value);
// The same over full rows.
inline size_t partition_rows_by_split(std::span<PropertyRow> properties, std::span<TokenRow> tokens,
                                      std::span<int32_t> values, uint32_t property, int32_t split_value) {
  return partition_rows_by_split<PropertyRow>(properties, tokens, values, property, split_value);
}

// Max-heap of split candidates ordered by gain (total order of floats).
class SplitQueue {
 public:
  void push(const SplitCandidate& c);
  SplitCandidate pop();
  bool empty() const { return heap_.empty(); }
  size_t size() const { return heap_.size(); }
  const std::vector<SplitCandidate>& entries() const { return heap_; }

 private:
  void sift_up(size_t i);
  std::vector<SplitCandidate> heap_;
};

// Grows the state's tree from the queue until max_leaves or no profitable split.
GrownTree grow_tree_best_first(TreeLearnState& state, SplitQueue& queue, ThreadPool& pool, size_t threads,
                               WorkerScratch& scratch, double base_cost);

// Learns a tree on all rows of `samples`, permuting them in place.
GrownTree learn_tree_from_rows(TreeSampleSet& samples, const TreeLearnParams& params, ThreadPool& pool, size_t threads,
                               WorkerScratch& scratch);

// Learns a tree on the listed rows of `samples` (copied; the source is unchanged).
GrownTree learn_tree(const TreeSampleSet& samples, std::vector<uint32_t> rows, const TreeLearnParams& params,
                     ThreadPool& pool, size_t threads, WorkerScratch& scratch);

// ---------------------------------------------------------------------------
// Learned trees in coded form

inline constexpr uint32_t NO_LEAF_CONTEXT = 0xFFFFFFFFu;

struct TreeTokensBfs {
  std::vector<TreeToken> tokens;
  std::vector<uint32_t> leaf_contexts;  // per node; NO_LEAF_CONTEXT for splits
  size_t node_count = 0;
  size_t leaf_count = 0;
};

// The tree's tokens in breadth-first order (greater child first); leaves are
// numbered as contexts in the order they are written. A child index outside
// the tree or not above its parent is an invariant failure.
TreeTokensBfs tree_to_tokens_bfs(std::span<const MaTreeNode> nodes);

struct LearnedTree {
  std::vector<MaTreeNode> nodes;
  double total_cost = 0.0;
  double base_cost = 0.0;
  std::vector<TreeToken> tokens;
  std::vector<uint32_t> leaf_contexts;
  std::vector<int32_t> leaf_offsets;  // per context
  uint32_t constant_leaf = 0;
  uint32_t constant_leaf_context = 0;
  double estimated_bits = 0.0;
  double baseline_bits = 0.0;
  double relative_saving = 0.0;
  uint32_t context_count = 0;
};

// Tokens, contexts and the bit estimates of a grown tree: signalling
// 200 x min(leaves, 128) plus bits_per_leaf x leaves (per-leaf mode) or
// 10 x tokens + 8 x leaves, plus scale x total cost.
LearnedTree encode_learned_tree_tokens(GrownTree tree, bool per_leaf_mode, double scale, double bits_per_leaf);

// The coded tree when it beats its baseline, else nothing. With samples the
// leaf offsets are refined to the lower median of each leaf's small residuals
// (every fourth row), unless residual 0 dominates; the rows of a large set
// are routed over up to `threads` threads of the pool (the offsets do not
// depend on how many).
std::optional<LearnedTree> learned_tree_output(GrownTree tree, const TreeSampleSet* samples, bool per_leaf_mode,
                                               double scale, double bits_per_leaf, ThreadPool& pool, size_t threads,
                                               WorkerScratch& scratch);

}  // namespace trovex
