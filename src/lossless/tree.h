// Fixed MA trees: trees of a fixed shape for streams that code every channel
// with one predictor of its own.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <unordered_map>
#include <vector>

#include "encoder_options.h"
#include "lossless/lz77/lz77.h"
#include "lossless/predictor/cost_passes.h"
#include "ma_tree.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {

// The tree tokens, breadth first, of a tree with one leaf per channel, split
// on property 0 (the channel index). Each split S(v) sends channels above v to
// its first child. By channel count n:
//   n = 1: L0;  n = 2: S(0){L1, L0};  n = 3: S(1){L2, S(0){L1, L0}};
//   n = 4: S(1){S(2){L3, L2}, S(0){L1, L0}};
//   n >= 5: the chain S(n-2){L(n-1), S(n-3){L(n-2), ... S(0){L1, L0}}}.
// Leaf c carries predictors[c], offset 0 and multiplier 1; in every shape the
// leaves come in the order L(n-1) ... L0, so channel c gets context n - 1 - c.
// An empty predictor list is an invariant failure.
std::vector<TreeToken> fixed_tree_for_kind(std::span<const uint32_t> predictors);

// ---------------------------------------------------------------------------
// Threshold trees: contexts by the weighted predictor's error (property 15)

// Error bucket b of a sample (0..17) is the number of entries T with
// (e >> s) > T, e the max-error property and s the threshold shift.
inline constexpr std::array<int32_t, 17> WP_ERROR_THRESHOLDS = {-500, -255, -127, -63, -31, -15, -7, -3, 0,
                                                                3,    7,    15,   31,  63,  127, 255, 500};

// A node of a threshold tree; the vector keeps them in creation order
// (children before their parent).
struct FixedTreeNode {
  static constexpr uint32_t SPLIT = 0;
  static constexpr uint32_t LEAF = 1;
  uint32_t kind = LEAF;
  // Split: property 0 or 15 and its value; `greater` is the child for
  // property > split_value.
  uint32_t property = 0;
  int32_t split_value = 0;
  uint64_t greater = 0;
  uint64_t less_equal = 0;
  // Leaf: the channel and the error buckets it stands for (inclusive).
  uint64_t channel = 0;
  uint64_t bucket_first = 0;
  uint64_t bucket_last = 0;
};

// The split value that sends exactly the samples with (e >> shift) > T to the
// greater side: ((T + 1) << shift) - 1, clamped to the 32-bit range (the
// property itself is 32-bit). A shift outside 0..31 is an invariant failure.
int32_t wp_threshold_split_value(int32_t threshold, int32_t shift);

// The tree over channels first..last: a flagged channel (flags[c] != 0) gets
// the 18-leaf threshold tree of its error buckets, any other one leaf for
// buckets 0..17; channel ranges are halved by splits on property 0 (the upper
// half is the greater child). Appends the nodes and returns the root index.
uint64_t build_channel_threshold_tree(std::vector<FixedTreeNode>& nodes, int32_t shift,
                                      std::span<const uint8_t> flags, uint64_t first, uint64_t last);

// The balanced threshold tree of one channel over buckets first..last (the
// callers pass 0 and 17): one leaf per bucket. Returns the root index.
uint64_t build_threshold_tree(std::vector<FixedTreeNode>& nodes, int32_t shift, uint64_t channel, uint64_t first,
                              uint64_t last);

// ---------------------------------------------------------------------------
// Fixed context tree: three contexts per channel, split on property 15 at a
// per-channel threshold t: e < -t, -t <= e <= t, e > t.

// Thresholds the search tries, in order.
inline constexpr std::array<int32_t, 7> CONTEXT_THRESHOLD_CANDIDATES = {8, 16, 24, 32, 48, 64, 96};

struct ContextThresholdChoice {
  int32_t threshold = 0;
  float split_cost = 0.0f;  // bits in three contexts at `threshold`
  float base_cost = 0.0f;   // bits in one context
};

// Channel c's leaves get the identifiers 3c (low), 3c + 1 (middle) and
// 3c + 2 (high). With `constant` set, the last channel is a constant channel
// coded by one Zero-predictor leaf whose offset is `constant_value` (its
// three identifiers share one context). n outside 1..4 is an invariant
// failure.
std::unique_ptr<BoxedTreeNode> build_fixed_context_tree(uint32_t n, std::span<const uint32_t> predictors,
                                                        const std::array<int32_t, 4>& thresholds, bool constant,
                                                        int32_t constant_value);
std::unique_ptr<BoxedTreeNode> build_channel_context_subtree(uint32_t channel, uint32_t predictor, int32_t threshold);

// Threshold search over one channel's residual lists (token values and
// max-error properties at the same positions).
ContextThresholdChoice choose_context_threshold(const ResidualPlanes& lists, WorkerScratch& scratch);
// The same over the channel's lists of all groups (`per_group[g][channel]`).
ContextThresholdChoice choose_context_threshold_grouped(std::span<const std::vector<ResidualPlanes>> per_group,
                                                        size_t channel, WorkerScratch& scratch);

// The tokens of one channel under the fixed context tree: context =
// contexts[3 * channel + b], b = 2 above t, 1 within [-t, t], 0 below -t.
std::vector<Token> channel_context_tokens(const ResidualPlanes& lists, uint32_t channel, int32_t threshold,
                                          const std::unordered_map<uint32_t, uint32_t>& contexts);

// All channels of one group, channel after channel, compressed with LZ77
// (distance context `num_contexts`) using a table borrowed from `tables`.
struct GroupContextTokensJob {
  std::span<const std::vector<ResidualPlanes>> residuals;  // per group, per channel
  uint32_t channels = 0;
  std::array<int32_t, 4> thresholds{};
  const std::unordered_map<uint32_t, uint32_t>* contexts = nullptr;
  uint32_t num_contexts = 0;
  SpeedTier tier = SpeedTier::Fast;
  BufferPool<Lz77MatchTable>* tables = nullptr;
};
std::vector<Lz77Token> group_context_tokens_lz77(const GroupContextTokensJob& job, size_t group,
                                                 WorkerScratch& scratch);

}  // namespace trovex
