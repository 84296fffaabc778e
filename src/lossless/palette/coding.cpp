/*
 * Turns a palette's two channels into tokens and an entropy code, and writes the size table that
 * precedes finished sections. Each channel is wrapped in a row record, and a RowSource pairs that
 * record with the function that reads its rows; scoring and tokenizing both draw rows this way.
 * Tokenizing puts the meta-channel ahead of the index channel in one list, either run-coded as it
 * goes or collected plain and then put through the match search.
 */
#include "lossless/palette/coding.h"

#include <algorithm>

#include "check.h"
#include "entropy/write.h"
#include "lossless/lz77/entropy.h"
#include "lossless/predictor/tokens.h"
#include "thread_pool.h"

namespace trovex {

namespace {

// The meta-channel is treated as an image with one column per colour and one row per component: 5
// colours with alpha give 4 rows of 5 samples. A RowSource holds a pointer to the record, so
// callers keep it in a local until scoring or tokenizing ends.
PlaneRowRecord<int32_t> meta_record(const PalettedChannels& ch) {
  TROVEX_CHECK(ch.values.size() == ch.colours * ch.rows, "meta-channel holds rows x colours samples");
  return PlaneRowRecord<int32_t>{0, ch.colours, 0, ch.values, ch.colours};
}

PlaneRowRecord<uint16_t> index_record(const PalettedChannels& ch) {
  TROVEX_CHECK(ch.indices.size() == ch.width * ch.height, "index channel holds width x height samples");
  return PlaneRowRecord<uint16_t>{0, ch.width, 0, ch.indices, ch.width};
}

// The worker's own match table, for searches without a shared pool.
struct OwnMatchTable {
  std::vector<uint32_t> table;
};

}  // namespace

PredictorCostAccumulator score_palette_meta_channel(const PalettedChannels& ch, bool use_wp) {
  PredictorCostAccumulator acc = new_predictor_cost_accumulator();
  const PlaneRowRecord<int32_t> record = meta_record(ch);
  score_predictors_channel(acc, RowSource<int32_t>{&record, &local_palette_row_i32}, ch.colours, ch.rows, use_wp);
  return acc;
}

PredictorCostAccumulator score_palette_index_channel(const PalettedChannels& ch, bool use_wp) {
  PredictorCostAccumulator acc = new_predictor_cost_accumulator();
  const PlaneRowRecord<uint16_t> record = index_record(ch);
  score_predictors_channel_rows(acc, RowSource<uint16_t>{&record, &local_palette_row_u16}, ch.width, ch.height,
                                use_wp);
  return acc;
}

std::vector<Lz77Token> search_token_list(const std::vector<Token>& tokens, uint32_t num_contexts, SpeedTier tier,
                                         WorkerScratch& scratch, MatchTablePool* tables) {
  Lz77SearchScratch& s = scratch.part<Lz77SearchScratch>();
  StreamCoderScratch& cost = scratch.part<StreamCoderScratch>();
  // Both branches run the same search and differ in where the match table lives. A borrowed table
  // goes back to the pool before the return, so that another job can take it.
  if (tables != nullptr) {
    PooledBuffer<Lz77MatchTable> table = buffer_pool_take(*tables);
    std::vector<Lz77Token> out = lz77_compress_wide_tokens(tokens.data(), tokens.size(), num_contexts, tier,
                                                           s.sample_table, *table, s.trial, cost, s.prefix_nodes,
                                                           false, 0);
    buffer_pool_give_back(table);
    return out;
  }
  return lz77_compress_wide_tokens(tokens.data(), tokens.size(), num_contexts, tier, s.sample_table,
                                   scratch.part<OwnMatchTable>().table, s.trial, cost, s.prefix_nodes, false, 0);
}

std::vector<Lz77Token> tokenize_paletted_channels(const PalettedChannels& ch, uint32_t meta_context,
                                                  uint32_t index_context, uint32_t meta_predictor,
                                                  uint32_t index_predictor, uint32_t distance_context,
                                                  GradientRowKernel kernel, bool searched, SpeedTier tier,
                                                  WorkerScratch& scratch, MatchTablePool* tables) {
  const PlaneRowRecord<int32_t> meta = meta_record(ch);
  const PlaneRowRecord<uint16_t> index = index_record(ch);
  const RowSource<int32_t> meta_rows{&meta, &local_palette_row_i32};
  const RowSource<uint16_t> index_rows{&index, &local_palette_row_u16};
  FixedPredictorScratch& fs = fixed_predictor_scratch(scratch);
  const size_t total = ch.colours * ch.rows + ch.width * ch.height;
  if (!searched) {
    // This is a starting capacity, not a limit on tokens: 10 colours in 3 rows with a 300 x 200
    // index channel make 60030 samples, yet the builder starts at 16384, as runs can leave far
    // fewer tokens.
    TokenRunBuilder runs = token_run_builder_with_capacity(std::min<size_t>(total, 16384));
    tokenize_channel_runs(meta_context, meta_rows, ch.colours, ch.rows, meta_predictor, kernel, fs, runs,
                          WP_DEFAULT_PARAMS);
    tokenize_channel_runs_u16(index_context, index_rows, ch.width, ch.height, index_predictor, kernel, fs, runs,
                              WP_DEFAULT_PARAMS);
    // A run still open after the last sample is pending in the builder, and its tokens would be
    // missing from the output without this flush.
    flush_run_tokens(runs);
    // Returning a member of a local does not move it implicitly, so without std::move the token
    // vector would be copied.
    return std::move(runs.output);
  }
  std::vector<Token> plain;
  plain.reserve(total);
  tokenize_channel_single_context(meta_context, meta_rows, ch.colours, ch.rows, meta_predictor, kernel, fs, plain,
                                  WP_DEFAULT_PARAMS);
  tokenize_channel_single_context_u16(index_context, index_rows, ch.width, ch.height, index_predictor, kernel, fs,
                                      plain, WP_DEFAULT_PARAMS);
  // The distance context is passed as the number of data contexts, so it must be numbered directly
  // after them: contexts 0 and 1 give 2.
  return search_token_list(plain, distance_context, tier, scratch, tables);
}

EntropyCode palette_streams_code(std::span<const std::span<const Lz77Token>> streams, uint32_t num_contexts,
                                 uint32_t min_symbol, SpeedTier tier, WorkerScratch& scratch, ThreadPool* pool,
                                 size_t threads) {
  // A thread count of 0 is raised to 1. With a null pool this object is not passed on, and the
  // thread count has no effect.
  const EntropyPool entropy_pool{pool, std::max<size_t>(threads, 1)};
  EntropyCodeView view;
  StreamCoderScratch& coder = scratch.part<StreamCoderScratch>();
  std::vector<HuffmanNode>& nodes = scratch.part<StreamPrefixWorkArea>().nodes;
  entropy_code_token_streams(view, tier == SpeedTier::ExtraSlow, streams, {}, num_contexts, min_symbol,
                             speed_profile_flag(tier, SpeedFlag::AnsCoding), false,
                             pool != nullptr ? &entropy_pool : nullptr, coder, nodes);
  return entropy_code_from_view(view);
}

void write_table_of_contents_and_sections(std::vector<BitWriter>& sections, BitWriter& out) {
  out.write_bits(1, 0);  // no section permutation
  out.zero_pad_to_byte();
  for (const BitWriter& s : sections) {
    // Sizes are listed in whole bytes, so a section of 96 bits is written as 12, and a partial
    // byte could not be expressed.
    TROVEX_CHECK(s.total % 8 == 0, "every section ends on a byte boundary");
    write_count_u32(s.total / 8, out);
  }
  // The size fields can end inside a byte, so this padding makes the first section start on a byte
  // boundary.
  out.zero_pad_to_byte();
  concat_sections(out, sections);
  out.zero_pad_to_byte();
}

}  // namespace trovex
