// Fixed-predictor tokenisation: every channel of a region is predicted with
// one predictor of its own, and its tokens get one context per channel or,
// for the weighted predictor with a context table, a context per sample from
// the predictor's max-error property. Output is a Token list per channel or
// one run-coded Lz77Token stream (runs of equal values become copies).
//
// Every loop here produces exactly the tokens of the plain rule: for each
// sample in raster order, its neighbourhood under the codestream's edge rules,
// the prediction, the 32-bit residual and its zigzag code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "image.h"
#include "lossless/lz77/lz77.h"
#include "lossless/predictor/predictors.h"
#include "lossless/predictor/weighted_predictor.h"
#include "token.h"

namespace trovex {

struct WorkerScratch;

// Per-sample contexts of a weighted channel: contexts[bucket of max_error
// shifted right by `shift` mod 64].
struct WpContextTable {
  std::array<uint32_t, WP_NUM_ERROR_BUCKETS> contexts{};
  uint32_t shift = 0;
};

// The reusable buffers of the channel loops (a typed part of each worker's
// WorkerScratch): two widened rows, the residual row and a weighted-predictor
// state that is reset for every weighted channel.
struct FixedPredictorScratch {
  std::vector<int32_t> row_a;
  std::vector<int32_t> row_b;
  std::vector<uint32_t> residual;
  std::unique_ptr<WeightedPredictorState> wp;
};

FixedPredictorScratch& fixed_predictor_scratch(WorkerScratch& scratch);

// ---------------------------------------------------------------------------
// Weighted row loops: one row y >= 1 of a weighted channel. `prev2` is row
// y - 2 (row 0 again for y = 1); all three rows have the width of the state.
// The state carries the channel's errors from row to row; `offsets` are the
// row's (wp_row_offsets(width, y)).

template <class Sample>
struct WpRows {
  std::span<const Sample> cur;
  std::span<const Sample> prev;
  std::span<const Sample> prev2;
};

void wp_tokenize_row(WpRows<int32_t> rows, WeightedPredictorState& state, const WpRowOffsets& offsets,
                     uint32_t context, std::vector<Token>& out);
void wp_tokenize_row_u8(WpRows<uint8_t> rows, WeightedPredictorState& state, const WpRowOffsets& offsets,
                        uint32_t context, std::vector<Token>& out);
void wp_tokenize_row_u16(WpRows<uint16_t> rows, WeightedPredictorState& state, const WpRowOffsets& offsets,
                         uint32_t context, std::vector<Token>& out);
void wp_tokenize_row_bucketed(WpRows<int32_t> rows, WeightedPredictorState& state, const WpRowOffsets& offsets,
                              const WpContextTable& table, std::vector<Token>& out);
void wp_tokenize_row_bucketed_u8(WpRows<uint8_t> rows, WeightedPredictorState& state, const WpRowOffsets& offsets,
                                 const WpContextTable& table, std::vector<Token>& out);
void wp_tokenize_row_bucketed_u16(WpRows<uint16_t> rows, WeightedPredictorState& state,
                                  const WpRowOffsets& offsets, const WpContextTable& table, std::vector<Token>& out);
void wp_tokenize_row_runs(WpRows<int32_t> rows, WeightedPredictorState& state, const WpRowOffsets& offsets,
                          uint32_t context, TokenRunBuilder& out);
void wp_tokenize_row_runs_u8(WpRows<uint8_t> rows, WeightedPredictorState& state, const WpRowOffsets& offsets,
                             uint32_t context, TokenRunBuilder& out);
void wp_tokenize_row_runs_u16(WpRows<uint16_t> rows, WeightedPredictorState& state, const WpRowOffsets& offsets,
                              uint32_t context, TokenRunBuilder& out);
void wp_tokenize_row_runs_bucketed(WpRows<int32_t> rows, WeightedPredictorState& state,
                                   const WpRowOffsets& offsets, const WpContextTable& table, TokenRunBuilder& out);
void wp_tokenize_row_runs_bucketed_u8(WpRows<uint8_t> rows, WeightedPredictorState& state,
                                      const WpRowOffsets& offsets, const WpContextTable& table,
                                      TokenRunBuilder& out);
void wp_tokenize_row_runs_bucketed_u16(WpRows<uint16_t> rows, WeightedPredictorState& state,
                                       const WpRowOffsets& offsets, const WpContextTable& table,
                                       TokenRunBuilder& out);

// Row 0 of a weighted channel in run form (offsets (state width + 2, 0)).
void wp_tokenize_first_row_runs(uint32_t context, std::span<const int32_t> row, WeightedPredictorState& state,
                                TokenRunBuilder& out);
void wp_tokenize_first_row_runs_bucketed(const WpContextTable& table, std::span<const int32_t> row,
                                         WeightedPredictorState& state, TokenRunBuilder& out);

// One sample with a non-weighted predictor (id 6 and ids above 13 are
// invariant failures).
void push_fixed_prediction_token(uint32_t predictor, std::vector<Token>& out, uint32_t context, int32_t sample,
                                 const PredictorNeighbours& nb);
void push_fixed_prediction_run_token(uint32_t predictor, TokenRunBuilder& out, uint32_t context, int32_t sample,
                                     const PredictorNeighbours& nb);

// ---------------------------------------------------------------------------
// Row sources over a rectangle of a channel.

template <class Sample>
struct ChannelRowRecord {
  uint64_t first_row = 0;
  uint64_t stride = 0;
  uint64_t first_column = 0;
  std::span<const Sample> samples;
  uint64_t width = 0;
};

std::span<const uint8_t> channel_row_u8(const void* record, uint64_t y);
std::span<const uint16_t> channel_row_u16(const void* record, uint64_t y);
std::span<const int32_t> channel_row_i32(const void* record, uint64_t y);

struct Image3PlaneRowRecord {
  const Image3* image = nullptr;
  uint64_t plane = 0;  // at most 2
  uint64_t first_row = 0;
  uint64_t first_column = 0;
  uint64_t width = 0;
};

std::span<const int32_t> image3_plane_row(const void* record, uint64_t y);

// ---------------------------------------------------------------------------
// Whole-channel loops with one context. `wp_params` are the parameters that
// the stream's header signals: a weighted channel is predicted with them, as
// a decoder of that stream would. Nothing happens for width or height 0.

void tokenize_channel_single_context(uint32_t context, const RowSource<int32_t>& source, uint64_t width,
                                     uint64_t height, uint32_t predictor, GradientRowKernel kernel,
                                     FixedPredictorScratch& scratch, std::vector<Token>& out,
                                     const WeightedPredictorParams& wp_params);
void tokenize_channel_single_context_u16(uint32_t context, const RowSource<uint16_t>& source, uint64_t width,
                                         uint64_t height, uint32_t predictor, GradientRowKernel kernel,
                                         FixedPredictorScratch& scratch, std::vector<Token>& out,
                                         const WeightedPredictorParams& wp_params);
void tokenize_channel_runs(uint32_t context, const RowSource<int32_t>& source, uint64_t width, uint64_t height,
                           uint32_t predictor, GradientRowKernel kernel, FixedPredictorScratch& scratch,
                           TokenRunBuilder& out, const WeightedPredictorParams& wp_params);
void tokenize_channel_runs_u16(uint32_t context, const RowSource<uint16_t>& source, uint64_t width,
                               uint64_t height, uint32_t predictor, GradientRowKernel kernel,
                               FixedPredictorScratch& scratch, TokenRunBuilder& out,
                               const WeightedPredictorParams& wp_params);

// ---------------------------------------------------------------------------
// Group tokenisation with fixed predictors.

// A rectangle of up to three i32 colour planes and an optional alpha plane
// (row stride `alpha_stride`). Channel c < num_colour is plane c; channel
// num_colour is the alpha plane.
struct FixedRegion {
  const Image3* planes = nullptr;
  const AlphaPlane* alpha = nullptr;
  uint64_t alpha_stride = 0;
  uint64_t x0 = 0, y0 = 0, width = 0, height = 0;
  uint32_t num_colour = 0;
  std::span<const uint32_t> predictors;  // one per channel
  GradientRowKernel kernel = nullptr;
  WeightedPredictorParams wp_params;  // the parameters the stream signals

  uint32_t total_channels() const { return num_colour + (alpha != nullptr ? 1 : 0); }
};

// Context of channel c: contexts[0] of its table, or total - 1 - c without tables.
uint32_t fixed_channel_context(const FixedRegion& region, uint32_t channel, const WpContextTable* table);

// Appends (or pushes, leaving the last run pending) the tokens of one channel.
void tokenize_channel_fixed(const FixedRegion& region, uint32_t channel, FixedPredictorScratch& scratch,
                            std::vector<Token>& out, const WpContextTable* table);
void tokenize_channel_fixed_runs(const FixedRegion& region, uint32_t channel, FixedPredictorScratch& scratch,
                                 TokenRunBuilder& out, const WpContextTable* table);

// Pool task: the Token list of one channel (empty for a skipped alpha).
struct FixedChannelJob {
  FixedRegion region;
  bool skip_alpha = false;
  std::span<const WpContextTable> tables;  // empty: no tables

  std::vector<Token> operator()(size_t channel, WorkerScratch& scratch) const;
};
std::vector<Token> tokenize_channel_fixed_job(const FixedChannelJob& job, size_t channel, WorkerScratch& scratch);

// The run-coded stream of all channels of the region, channel after channel
// (colour channels, then alpha unless skipped); no run spans two channels.
std::vector<Lz77Token> tokenize_group_fixed_predictors(const FixedRegion& region, WorkerScratch& scratch,
                                                       bool skip_alpha, std::span<const WpContextTable> tables);

}  // namespace trovex
