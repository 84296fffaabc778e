// Coding steps shared by the palette frames: the two channels of a paletted
// rectangle (meta-channel and index channel) as predictor statistics and as
// tokens, the code of one token stream, and the table of contents.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "bit_writer.h"
#include "encoder_options.h"
#include "entropy/entropy_code.h"
#include "lossless/lz77/lz77.h"
#include "lossless/predictor/cost_passes.h"
#include "lossless/predictor/predictors.h"
#include "worker_scratch.h"

namespace trovex {

// A palette's meta-channel (rows x colours, channel-planar) and its index
// channel (width x height, row-major).
struct PalettedChannels {
  std::span<const int32_t> values;
  std::span<const uint16_t> indices;
  uint64_t colours = 0;
  uint64_t rows = 0;
  uint64_t width = 0;
  uint64_t height = 0;
};

// Predictor statistics of the meta-channel and of the index channel.
PredictorCostAccumulator score_palette_meta_channel(const PalettedChannels& ch, bool use_wp);
PredictorCostAccumulator score_palette_index_channel(const PalettedChannels& ch, bool use_wp);

// The match tables lent to the match search of paletted groups.
using MatchTablePool = BufferPool<Lz77MatchTable>;

// The tokens of both channels, meta-channel first. `searched`: the channels'
// plain tokens go through the match search (with a table from `tables`, or
// the worker's own when there is none); otherwise they are run-coded.
// `distance_context` is the number of data contexts of the stream's code.
std::vector<Lz77Token> tokenize_paletted_channels(const PalettedChannels& ch, uint32_t meta_context,
                                                  uint32_t index_context, uint32_t meta_predictor,
                                                  uint32_t index_predictor, uint32_t distance_context,
                                                  GradientRowKernel kernel, bool searched, SpeedTier tier,
                                                  WorkerScratch& scratch, MatchTablePool* tables);

// The match search of a plain token list of `num_contexts` data contexts,
// with a table from `tables` or the worker's own.
std::vector<Lz77Token> search_token_list(const std::vector<Token>& tokens, uint32_t num_contexts, SpeedTier tier,
                                         WorkerScratch& scratch, MatchTablePool* tables);

// The code of token streams over `num_contexts` data contexts (plus the
// distance context) as the palette frames build it: ANS with refinement from
// tier 3 on, the extra effort at tier 6.
EntropyCode palette_streams_code(std::span<const std::span<const Lz77Token>> streams, uint32_t num_contexts,
                                 uint32_t min_symbol, SpeedTier tier, WorkerScratch& scratch,
                                 ThreadPool* pool, size_t threads);

// Table of contents (no permutation, one entry per section), then the
// sections, each already padded to whole bytes; ends byte-aligned.
void write_table_of_contents_and_sections(std::vector<BitWriter>& sections, BitWriter& out);

}  // namespace trovex
