// Per-group MA trees: every group of a frame learns its own tree from its own
// pixels and is coded as a self-contained group section with that tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "bit_writer.h"
#include "encoder_options.h"
#include "lossless/lz77/lz77.h"
#include "lossless/ma_learning.h"
#include "lossless/predictor/weighted_predictor.h"
#include "ma_tree_learning.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {

// Samples per group before a group is subsampled.
inline constexpr uint64_t LOCAL_TREE_SAMPLE_BUDGET = 1u << 20;

// Shared read-only input of the learning jobs.
struct LocalTreeJob {
  uint64_t groups_per_row = 0;
  uint64_t group_size = 0;
  uint32_t num_lf_groups = 0;
  std::span<const ChannelPlacement> items;
  // The frame's channels with their constant flags and the per-group
  // overrides; a group with override channels learns on those instead.
  const ChannelViewSet* views = nullptr;
  uint64_t group_dimension = 0;
  uint64_t sample_budget = LOCAL_TREE_SAMPLE_BUDGET;
  WeightedPredictorParams wp_params = WP_DEFAULT_PARAMS;
  bool wp_allowed = false;
  bool normal_mode = true;  // false: offset mode (palette channels)
  uint32_t histogram_buckets = 64;
  uint64_t split_candidates = 32;
  ThreadPool* pool = nullptr;
};

// The tree of group g. In normal mode the leaf offsets are the lower medians
// of each leaf's small residuals (unless residual 0 dominates); they are in
// both the tree tokens and `leaf_offsets`.
LearnedTree learn_local_tree(const LocalTreeJob& job, size_t g, WorkerScratch& scratch);

// Shared read-only input of the group coding jobs.
struct LocalGroupJob {
  uint64_t groups_per_row = 0;
  uint64_t group_size = 0;
  uint32_t num_lf_groups = 0;
  std::span<const ChannelPlacement> items;
  const ChannelViewSet* views = nullptr;
  std::span<const LearnedTree> trees;  // one per group, in group order
  WeightedPredictorParams wp_params = WP_DEFAULT_PARAMS;
  bool wp_allowed = false;
  SpeedTier tier = SpeedTier::Fast;
  uint32_t histogram_buckets = 64;
  double run_cost_ratio = 1.6;
  BufferPool<Lz77MatchTable>* tables = nullptr;  // LZ77 hash tables
};

// The smallest written section of group g: 0 (own tree), weighted-predictor
// header, the group's transforms (its palette when it has an override, else
// none), its tree and code, its tokens, padding to a byte.
BitWriter encode_group_local_tree(const LocalGroupJob& job, size_t g, WorkerScratch& scratch);

}  // namespace trovex
