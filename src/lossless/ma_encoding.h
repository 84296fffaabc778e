// Writing a modular frame whose channels are coded with one learned MA tree:
// the constant-channel leaf, the token passes over the frame's channels, the
// LZ77 candidates of the token streams, and the one-section and
// several-section layouts with their table of contents.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "bit_writer.h"
#include "encoder_options.h"
#include "frame/modular.h"
#include "lossless/ma_learning.h"
#include "lossless/predictor/weighted_predictor.h"
#include "lossless/tokens.h"
#include "ma_tree_learning.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {

// A tree in which every sample whose property 0 is at least `class_index`
// takes a Zero-predictor leaf with offset `constant` (context 0); the old
// tree follows under property 0 <= class_index - 1 with its contexts raised
// by one. Invariant failures: class_index 0, a tree that already has a
// constant leaf.
LearnedTree add_constant_channel_leaf(const LearnedTree& tree, uint32_t class_index, int32_t constant);

// Sets `leaf_offsets` (and the leaf nodes' offsets) to the offsets that the
// tree's tokens carry: the k-th offset token is context k's.
void sync_leaf_offsets_with_tokens(LearnedTree& tree);

// The tree as the token loops read it: nodes, per-node contexts and the
// per-context leaf offsets (the ones its tokens carry).
StreamTree learned_stream_tree(const LearnedTree& tree);

// Shared trees with more contexts than this may be replaced by per-group trees.
inline constexpr uint32_t LOCAL_TREE_CONTEXT_LIMIT = 2046;

// A test's setting of the per-group tree alternative: a lower context limit,
// and whether its sections are kept even when longer.
struct LocalTreeTestHook {
  uint32_t context_limit = LOCAL_TREE_CONTEXT_LIMIT;
  bool keep_local = false;
};

// Appends one complete frame coded with `tree` (taken over) to `out`: frame
// header, table of contents and sections. One group gives one section; more
// give LF global, LF groups, HF global and the group sections. Returns the
// tree's relative saving. With `try_local_trees`, a several-group frame whose
// shared tree has more than 2046 contexts (or the hook's limit) is also
// written with per-group trees when those are available, and the shorter
// frame is kept (the per-group one whenever the hook keeps it).
double encode_sources_with_learned_trees(SpeedTier tier, const ChannelViewSet& views, bool has_alpha,
                                         const ModularFrameKind& kind, uint64_t width, uint64_t height,
                                         uint32_t group_size_shift, uint32_t upsampling, uint32_t histogram_buckets,
                                         ThreadPool& pool, WorkerScratch& scratch,
                                         const WeightedPredictorParams& wp_params, bool wp_allowed, LearnedTree tree,
                                         bool try_local_trees, BitWriter& out,
                                         const std::optional<LocalTreeTestHook>& local_tree_hook = std::nullopt);

// Keeps the shorter of `kept` and `candidate` (a tie keeps `kept`).
void keep_shorter_writer(std::optional<BitWriter>& kept, BitWriter&& candidate);

}  // namespace trovex
