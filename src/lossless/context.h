// Fixed context trees of the flat lossless frame: the per-channel threshold
// tree on the weighted predictor's error, and the three-context tree of the
// context-tree candidate.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "bit_writer.h"
#include "encoder_options.h"
#include "frame/modular.h"
#include "image.h"
#include "lossless/predictor/tokens.h"
#include "lossless/predictor/weighted_predictor.h"
#include "ma_tree.h"
#include "ma_tree_model.h"
#include "thread_pool.h"
#include "worker_scratch.h"

namespace trovex {

// The flat frame's tree when some channel is flagged: a flagged channel (it
// uses the weighted predictor) gets one leaf per error bucket, every other
// channel one leaf. `tables[c]` maps channel c's error buckets to contexts.
struct ChannelThresholdTree {
  std::vector<TreeToken> tokens;       // breadth first, leaf offsets filled in
  std::vector<WpContextTable> tables;  // one per coded channel
  uint32_t context_count = 0;
};

// bit_depth below 8 counts as 8 (the error property's shift is depth - 8).
ChannelThresholdTree build_flat_threshold_tree(uint32_t bit_depth, std::span<const uint8_t> flags,
                                               std::span<const uint32_t> predictors, std::span<const int32_t> offsets);

// Everything the context-tree candidate reads of the frame.
struct ContextTreeFrame {
  const Image3* planes = nullptr;
  const AlphaPlane* alpha = nullptr;
  uint32_t channels = 1;  // colour channels
  uint32_t bit_depth = 8;
  uint32_t min_symbol = 64;
  std::span<const uint32_t> predictors;  // one per coded channel, alpha last
  bool alpha_constant = false;
  int32_t alpha_value = 0;
  WeightedPredictorParams wp_params = WP_DEFAULT_PARAMS;
  uint32_t rct_code = 6;
  uint32_t group_size_shift = 1;
  uint32_t upsampling = 1;
  SpeedTier tier = SpeedTier::Slow;
  const ModularFrameKind* kind = nullptr;
};

// The frame coded with three contexts per channel split on the weighted
// predictor's error at a per-channel threshold; nothing when the thresholds
// are not expected to pay for the tree.
std::optional<BitWriter> encode_context_tree_candidate(const ContextTreeFrame& frame, ThreadPool& pool,
                                                       WorkerScratch& scratch);

}  // namespace trovex
