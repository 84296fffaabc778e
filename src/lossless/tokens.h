// Tree-driven tokenisation of modular channels: every sample's MA properties
// are computed, the compiled tree picks its predictor and context, and the
// token {context, zigzag(sample - prediction - offset)} is stored. A decoder
// repeats every step, so the properties, edge rules and integer widths follow
// the codestream exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "group_grid.h"
#include "image.h"
#include "lossless/ma_lookup.h"
#include "lossless/predictor/weighted_predictor.h"
#include "lossless/token_buffer.h"
#include "ma_tree_model.h"

namespace trovex {

class ThreadPool;
struct WorkerScratch;

// The context tree of one stream as the token loops read it.
struct StreamTree {
  std::vector<MaTreeNode> nodes;
  std::vector<uint32_t> contexts;  // one per node (read for leaves)
  std::vector<int32_t> offsets;    // one per context
  // One leaf multiplier per context; empty means 1 everywhere. The loops code
  // plain residuals, so any multiplier other than 1 is an invariant failure.
  std::vector<uint32_t> multipliers;
};

// Appends one token per sample of the rectangle (x0, y0, width, height) of
// channel list entry `channel_index`, in raster order. The rectangle must lie
// inside the channel. `region_limit` is the group dimension for a group
// stream and 0 for whole channels; with it the reference channels are those a
// decoder of the stream would use. A tree that uses the weighted predictor
// while `wp_enabled` is clear is an invariant failure.
void tokenize_channel(std::span<const ChannelView> views, std::span<const SourceChannel> channels,
                      size_t channel_index, uint32_t stream_id, uint64_t x0, uint64_t y0, uint64_t width,
                      uint64_t height, uint64_t region_limit, const StreamTree& tree,
                      const WeightedPredictorParams& params, bool wp_enabled, TokenBuffer& output);

// The same for view `index` of a group's own channel list (each the whole
// group): property 0 is the local index, and the earlier local views of the
// same size serve as reference channels, as for a decoder of the group.
void tokenize_local_channel(std::span<const ChannelView> local_views, size_t index, uint32_t stream_id,
                            const StreamTree& tree, const WeightedPredictorParams& params, bool wp_enabled,
                            TokenBuffer& output);

// Pool job: all channels of one group into one buffer.
struct TokenizeGroupJob {
  uint64_t groups_per_row = 0;
  uint64_t group_dim = 0;
  uint64_t num_dc_groups = 0;
  std::span<const ChannelView> views;  // the source's views
  // Per group, an optional list of the group's own channels.
  std::span<const std::optional<std::vector<ChannelView>>> local_channels;
  std::span<const SourceChannel> channels;  // the source's channel list
  std::span<const size_t> group_channels;   // entries of `channels` coded per group, in order
  const StreamTree* tree = nullptr;
  WeightedPredictorParams params;
  bool wp_enabled = false;

  TokenBuffer operator()(size_t group) const;
};

// Pool job: one whole channel (global section, stream 0) into its own buffer;
// a constant channel gives an empty buffer.
struct TokenizeChannelJob {
  std::span<const ChannelView> views;
  std::span<const SourceChannel> channels;
  const StreamTree* tree = nullptr;
  WeightedPredictorParams params;
  bool wp_enabled = false;

  TokenBuffer operator()(size_t channel_index) const;
};

// Samples below which a channel is not cut into bands of rows.
inline constexpr uint64_t MIN_TOKEN_BAND_SAMPLES = 1 << 15;

// Tokenises the listed channels whole (global section, stream 0) on the pool,
// one buffer per listed channel: each channel is one tokenize_channel_job (a
// constant channel gives an empty buffer), except that a channel of at least
// 2 x MIN_TOKEN_BAND_SAMPLES samples whose tree does not use the weighted
// predictor is cut into up to `threads` bands of rows, which run apart and
// are joined in row order into that job's tokens and token form; the result
// is the same for any cut and any thread count.
std::vector<TokenBuffer> tokenize_channels_in_bands(const TokenizeChannelJob& job,
                                                   std::span<const size_t> channel_indices, ThreadPool& pool,
                                                   size_t threads, WorkerScratch& scratch);

TokenBuffer tokenize_group_job(const TokenizeGroupJob& job, size_t group);

// A group job in parts that run apart: one per group channel (one, the whole
// job, for a group with channels of its own or without group channels).
// Joined in part order with token_buffer_append, the parts' buffers give
// tokenize_group_job's tokens and token form.
size_t tokenize_group_job_parts(const TokenizeGroupJob& job, size_t group);
TokenBuffer tokenize_group_job_part(const TokenizeGroupJob& job, size_t group, size_t part);
TokenBuffer tokenize_channel_job(const TokenizeChannelJob& job, size_t channel_index);

}  // namespace trovex
