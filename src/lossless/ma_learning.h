// Learning one MA tree for a whole modular frame from pooled samples: the
// common sampling stride, the direct or two-phase learning by sample count,
// and the full-budget second phase that continues a small first tree.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "encoder_options.h"
#include "group_grid.h"
#include "image.h"
#include "lossless/predictor/weighted_predictor.h"
#include "ma_tree_learning.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {

struct NarrowYcocg;

// Samples at most this many rows directly; larger sets learn first on this
// many evenly spaced rows with a 32-leaf budget.
inline constexpr uint64_t FIRST_PHASE_ROWS = 65536;

// The odd sampling stride that keeps `pixels` near `sample_budget`:
// ceil(pixels / budget); when that is at most 1, 3 above
// `stride3_threshold` and 1 otherwise; an even stride is raised by one.
uint64_t learning_sample_stride(uint64_t pixels, uint64_t sample_budget, uint64_t stride3_threshold);

// Of the rows routed through a tree, those that reach a leaf with the
// weighted predictor (see wp_refinement_order).
struct WeightedRouting {
  uint64_t routed = 0;
  uint64_t weighted = 0;
};

// wp_refinement_order routes every this many rows of a learning's set.
inline constexpr uint64_t WP_ROUTING_STEP = 16;

struct TreeLearningResult {
  TreeSampleSet samples;
  LearnedTree tree;
  uint64_t stride = 1;
  uint64_t split_candidates = 32;
  uint8_t normal_mode = 1;
  uint8_t needs_second_phase = 0;
  // A learning held while others run may give its samples back (they are
  // collected again when read): then their row count, and the parameter
  // order of its weighted-predictor refinement, worked out before.
  uint64_t released_rows = 0;
  uint64_t released_digest = 0;
  std::vector<WeightedPredictorParams> wp_order;
  // A learning of more than FIRST_PHASE_ROWS rows that needs no second phase
  // never collects its whole set (no tree grows on it): then the set's row
  // count, and, when wp_refinement_order routes rows through the tree, the
  // routing of every WP_ROUTING_STEP-th row, collected on their own.
  uint64_t uncollected_rows = 0;
  std::optional<WeightedRouting> weighted_routing;

  bool samples_released() const { return released_rows != 0; }
  uint64_t sample_rows() const {
    return samples_released() ? released_rows : (uncollected_rows != 0 ? uncollected_rows : samples.size());
  }
};

// Learns on a filled sample set collected at stride k (palette: offset mode).
// Nothing for 511 samples or fewer, or when no tree beats its baseline.
std::optional<TreeLearningResult> learn_tree_on_samples(TreeSampleSet samples, uint64_t k, bool palette,
                                                        uint64_t histogram_buckets, bool wp_allowed,
                                                        uint64_t max_leaves, ThreadPool& pool, WorkerScratch& scratch);

// Scores leaf `node` of the state's tree (rows [starts[node], starts[node + 1])).
SplitCandidate score_tree_leaf(const TreeLearnState& state, uint32_t node, const std::vector<uint64_t>& starts,
                               const std::vector<uint16_t>& depths, int32_t offset, ThreadPool& pool, size_t threads,
                               WorkerScratch& scratch);

// Routes every row of the set through `tree` and groups the rows by leaf:
// stable (each leaf's rows in their order), leaves in node order. Returns the
// bounds: node i's rows are those from starts[i] to starts[i + 1] (none for a
// split node). Large sets are routed and moved in parallel row parts, in the
// same order for any thread count; about one set of rows is held at any time.
std::vector<uint64_t> group_sample_rows_by_leaf(TreeSampleSet& s, const std::vector<MaTreeNode>& tree,
                                                ThreadPool& pool, WorkerScratch& scratch);

// The final tree: unchanged without a second phase; otherwise the first tree
// is grown further on all rows, falling back to it when the result does not
// pay. The samples are released.
LearnedTree finish_learned_tree(SpeedTier tier, TreeLearningResult learning, uint64_t histogram_buckets,
                                bool wp_allowed, uint64_t max_leaves, ThreadPool& pool, WorkerScratch& scratch);

// A group whose channels differ from the frame's (its own palette).
struct GroupOverride {
  std::optional<std::vector<ChannelView>> channels;  // each as large as the group
  uint32_t palette_colours = 0;
  uint32_t palette_channels = 0;
};

// The channels of one modular frame as learning sees them. A view whose
// `colour_table` is set is a palette's colour table, always coded in the global
// section; `constant` marks views whose samples are all equal (empty: none).
struct ChannelViewSet {
  std::vector<ChannelView> views;
  std::vector<uint8_t> constant;
  std::vector<GroupOverride> group_overrides;  // by group; may be shorter than the group count
  uint32_t palette = 0;
  uint32_t transform_code = 0;
  uint32_t palette_colours = 0;
  // Set: the colour views (the first three) hold no samples; their rows are
  // colour transform `colour_code` of these YCoCg planes, made as a
  // collection reads them, and `colour_bounds` holds each one's least and
  // greatest sample.
  const Image3* colour_source = nullptr;
  uint32_t colour_code = 6;
  std::array<std::array<int64_t, 2>, 3> colour_bounds{};
  // Set (with colour_source): the same planes held as 16-bit samples, read
  // in their place (colour_source's planes may then be gone).
  const NarrowYcocg* colour_narrow = nullptr;
};

// Has the set's colour views read as transform `code` of `ycocg` (the planes
// they were made from) from now on: their bounds are taken, then their
// samples are let go (the planes may go).
void read_colour_views_through_transform(ChannelViewSet& set, const Image3& ycocg, uint32_t code);

struct ChannelPlacement {
  uint64_t channel = 0;
  uint32_t class_index = 0;
  uint8_t global = 0;
};


std::vector<ChannelPlacement> channel_placements(const ChannelViewSet& set, const ModularGroupGrid& grid);

// The stride at which learn_trees_for_subsets samples the set under these
// budgets (its non-constant views' samples against the budget).
uint64_t learning_stride_of_set(const ChannelViewSet& set, uint64_t sample_budget, uint64_t stride3_threshold);

// Learns one tree for the frame: sources per global channel and per group,
// all sampled at one stride within the sample budget, then
// learn_tree_on_samples. Nothing when there are too few samples or no tree pays.
// The scratch remembers its last learnings: a learning of the same channels
// and settings (under a leaf limit that grows the same tree) collects the
// samples again but takes the remembered tree, and one that gave no tree
// collects nothing. A set of more than FIRST_PHASE_ROWS rows whose tree needs
// no second phase comes without its samples (see uncollected_rows).
// A caller that reads no more than the estimate of a tree above
// `samples_cost_limit` gives that limit: such a tree whose rows are not yet
// collected (its first phase learned on rows of its own, or remembered)
// comes without them, as from learned_tree_for_subsets.
std::optional<TreeLearningResult> learn_trees_for_subsets(
    const ChannelViewSet& set, uint64_t width, uint64_t height, uint32_t group_size_shift, uint32_t histogram_buckets,
    const WeightedPredictorParams& wp_params, bool wp_allowed, uint64_t max_leaves, uint64_t sample_budget,
    uint64_t stride3_threshold, ThreadPool& pool, WorkerScratch& scratch,
    double samples_cost_limit = std::numeric_limits<double>::infinity());

// The tree (first phase) of learn_trees_for_subsets without its samples: for
// a caller that reads only its bit estimates. A learning of the same
// channels and settings remembered by the scratch answers without
// collecting the samples again.
std::optional<LearnedTree> learned_tree_for_subsets(const ChannelViewSet& set, uint64_t width, uint64_t height,
                                                    uint32_t group_size_shift, uint32_t histogram_buckets,
                                                    const WeightedPredictorParams& wp_params, bool wp_allowed,
                                                    uint64_t max_leaves, uint64_t sample_budget,
                                                    uint64_t stride3_threshold, ThreadPool& pool,
                                                    WorkerScratch& scratch);

// The samples learn_trees_for_subsets learns on, and their stride.
struct CollectedSamples {
  TreeSampleSet samples;
  uint64_t stride = 1;
};
CollectedSamples collect_learning_samples(const ChannelViewSet& set, uint64_t width, uint64_t height,
                                          uint32_t group_size_shift, const WeightedPredictorParams& wp_params,
                                          bool wp_allowed, uint64_t sample_budget, uint64_t stride3_threshold,
                                          ThreadPool& pool, WorkerScratch& scratch);

// What a held learning's samples were collected from: the arguments of the
// learn_trees_for_subsets call that made it.
struct SampleOrigin {
  const ChannelViewSet* set = nullptr;
  uint64_t width = 0;
  uint64_t height = 0;
  uint32_t group_size_shift = 1;
  WeightedPredictorParams wp_params;
  bool wp_allowed = false;
  uint64_t sample_budget = 0;
  uint64_t stride3_threshold = 0;
};

// Gives the memory that the threads' heaps hold free back to the system, as
// before a step whose large buffers the freed memory would not serve.
void return_free_memory();

// The same before such a step on a picture of `pixels`, only when the picture
// is large: a small picture's buffers are served from what the heaps hold,
// and memory given back costs a fault per page when it is used again.
void return_free_memory(uint64_t pixels);

// Pictures from this many pixels on give memory back between their steps.
inline constexpr uint64_t RETURN_MEMORY_PIXELS = uint64_t{1} << 19;

// Frees a held learning's samples (to the system, not to a cache), keeping
// `wp_order` for a refinement that is to start from it; a learning without
// samples is left alone.
void release_learning_samples(TreeLearningResult& learning, std::vector<WeightedPredictorParams> wp_order);

// learn_trees_for_subsets followed by release_learning_samples with the
// learning's own wp_refinement_order (presets tried as `try_presets` says):
// the same result, but a set whose first phase is learned on rows of its own
// is never collected whole.
std::optional<TreeLearningResult> learn_trees_released(const ChannelViewSet& set, uint64_t width, uint64_t height,
                                                       uint32_t group_size_shift, uint32_t histogram_buckets,
                                                       const WeightedPredictorParams& wp_params, bool wp_allowed,
                                                       uint64_t max_leaves, uint64_t sample_budget,
                                                       uint64_t stride3_threshold, bool try_presets, ThreadPool& pool,
                                                       WorkerScratch& scratch);

// Collects released samples again from their origin: the same rows in the
// same order. A learning that kept its samples is left alone.
void restore_learning_samples(TreeLearningResult& learning, const SampleOrigin& origin, ThreadPool& pool,
                              WorkerScratch& scratch);

// ---------------------------------------------------------------------------
// Group geometry and weighted-predictor presets

struct GroupGeometryCandidate {
  uint32_t group_size_shift = 1;
  uint32_t upsampling = 1;
};

struct GeometryChoice {
  LearnedTree tree;
  uint32_t group_size_shift = 1;
  uint32_t upsampling = 1;
  double min_probe_cost = 0.0;
};

// Learns once per candidate group size (the first may come from the caller;
// its samples, when released, are collected again if its tree is finished)
// and keeps the cheapest finished tree; an earlier candidate wins ties. The
// rows of a candidate that is not finished are not collected where its tree
// is known without them. `views_read` (when set) is called once the views
// are read no more: when the last candidate's rows are at hand, before its
// tree grows on them. The caller may then give back what the views show
// until the choice returns.
std::optional<GeometryChoice> choose_group_geometry(
    SpeedTier tier, const ChannelViewSet& views, uint64_t width, uint64_t height,
    const std::vector<GroupGeometryCandidate>& candidates, double probe_cost_limit, double stop_limit,
    uint32_t histogram_buckets, const WeightedPredictorParams& wp_params, bool wp_allowed, bool independent,
    uint64_t sample_budget, uint64_t stride3_threshold, std::optional<TreeLearningResult> first_learning,
    ThreadPool& pool, WorkerScratch& scratch, const std::function<void()>& views_read = {});

struct WpRefinement {
  double best_total = 0.0;
  double min_candidate_total = 0.0;
  WeightedPredictorParams params;
  std::optional<TreeLearningResult> result;
};

// The parameter sets tried, in order: the current set, then (when the
// weighted predictor is allowed, presets are asked for and the current tree
// leans on the weighted predictor) presets 1, 2, 3, 0 without the current one.
// A current learning whose samples were released brings its order along; one
// whose samples were never collected brings its routing.
std::vector<WeightedPredictorParams> wp_refinement_order(const std::optional<TreeLearningResult>& current,
                                                         const WeightedPredictorParams& current_params, bool wp_allowed,
                                                         bool try_presets);

// Tries weighted-predictor parameter sets with 32-leaf probes and keeps the
// cheapest (a non-default set costs 51 bits per group header). A result kept
// so far is held through later learnings with its samples released.
WpRefinement refine_wp_params_for_tree(const ChannelViewSet& views, uint64_t width, uint64_t height,
                                       uint32_t histogram_buckets, bool wp_allowed,
                                       std::optional<TreeLearningResult> current,
                                       const WeightedPredictorParams& current_params, uint64_t header_count,
                                       bool try_presets, uint32_t group_size_shift, uint64_t sample_budget,
                                       uint64_t stride3_threshold, bool keep_result, ThreadPool& pool,
                                       WorkerScratch& scratch);

}  // namespace trovex
