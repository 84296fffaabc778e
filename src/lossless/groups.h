// Per-group work of modular frames on the worker pool: the token job of one
// group of the fixed-predictor frame, the group's LZ77 step, the writers of
// the group sections (parallel within a memory bound) and the small parallel
// maps that return their results in index order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <vector>

#include "bit_writer.h"
#include "check.h"
#include "encoder_options.h"
#include "entropy/entropy_code.h"
#include "entropy/histogram.h"
#include "image.h"
#include "lossless/lz77/entropy.h"
#include "lossless/predictor/tokens.h"
#include "lossless/predictor/weighted_predictor.h"
#include "thread_pool.h"
#include "token.h"
#include "worker_scratch.h"

namespace trovex {

// Runs f(i, scratch) -> uint32_t for every i in 0..n on the pool with at most
// `max_par` participants and returns the values in index order. Which
// participant ran which index never shows in the result.
template <class F>
std::vector<uint32_t> parallel_map_u32_slots(ThreadPool& pool, size_t threads, WorkerScratch& scratch, size_t n,
                                             size_t max_par, F&& f) {
  struct Slot {
    uint32_t filled = 0;
    uint32_t value = 0;
  };
  std::vector<Slot> slots(n);
  parallel_for(pool, threads, scratch, n, max_par, [&](size_t i, WorkerScratch& s) {
    slots[i].value = static_cast<uint32_t>(f(i, s));
    slots[i].filled = 1;
  });
  std::vector<uint32_t> out(n);
  for (size_t i = 0; i < n; ++i) {
    TROVEX_CHECK(slots[i].filled == 1, "every pool job fills its result slot");
    out[i] = slots[i].value;
  }
  return out;
}

// The vector map of entropy/histogram.h with a separate participant cap:
// parallel_for takes the smaller of the thread count and the cap, so the
// capped thread count gives the same batch.
template <class F>
auto parallel_map_vec_slots_capped(ThreadPool& pool, size_t threads, WorkerScratch& scratch, size_t n,
                                   size_t max_par, F&& f) {
  return parallel_map_vec_slots(&pool, std::min(threads, std::max<size_t>(max_par, 1)), scratch, n,
                                std::forward<F>(f));
}

// What every group job of the fixed-predictor frame reads; owned by the frame
// encoder and shared read-only by all jobs.
struct GroupJobContext {
  uint64_t groups_per_row = 0;  // must not be 0
  uint64_t group_dim = 256;
  uint64_t width = 0, height = 0;
  SpeedTier tier = SpeedTier::Fast;
  const Image3* planes = nullptr;
  const AlphaPlane* alpha = nullptr;  // row stride `width`
  uint32_t num_colour = 0;
  std::span<const uint32_t> predictors;  // one per coded channel
  GradientRowKernel kernel = nullptr;
  WeightedPredictorParams wp_params = WP_DEFAULT_PARAMS;
  bool skip_alpha = false;                 // a constant alpha is a tail, not tokens
  std::span<const WpContextTable> tables;  // empty: one context per channel
  ThreadPool* pool = nullptr;
  size_t threads = 1;
  uint32_t num_contexts = 0;  // the LZ77 distance context
  // LZ77 search buffers; needed whenever the tier searches (flag 44).
  BufferPool<std::vector<uint32_t>>* search_buffers = nullptr;
};

// The rectangle of group `index` (raster order), clipped to the image.
FixedRegion modular_group_region(const GroupJobContext& ctx, size_t index);

// The LZ77-ready token list of group `index`: on the run-coding tiers the
// run form of all channels; on the searching tiers the channels are tokenised
// in parallel and searched with a buffer borrowed from ctx.search_buffers.
std::vector<Lz77Token> encode_modular_group(const GroupJobContext& ctx, size_t index, WorkerScratch& scratch);

// Consumes one group's per-channel token lists and returns one Lz77Token list:
// the run form without the tier's match search (no run spans two channels),
// else the match search over the lists joined in channel order.
std::vector<Lz77Token> encode_group_tokens_lz77(std::vector<std::vector<Token>>&& channel_tokens,
                                                uint32_t num_contexts, SpeedTier tier,
                                                std::vector<uint32_t>& search_buffer, WorkerScratch& scratch);

// What a group section writer reads.
struct GroupSectionContext {
  WeightedPredictorParams wp_params = WP_DEFAULT_PARAMS;
  std::span<const ConstantTail> tails;  // may be shorter than `streams`
  std::span<const std::vector<Lz77Token>> streams;
  uint32_t distance_context = 0;
  EntropyCodeView code;
  uint32_t min_symbol = 64;
};

// Section `index`: use_global_tree 1, the WP header, nb_transforms 0, the
// group's tokens with its constant tail (if the tail list has one), padded
// to a byte boundary.
void write_modular_group_section(const GroupSectionContext& ctx, size_t index, BitWriter& writer);

// How many group sections are written at once: 1 (serially) or 2 to 8. ANS
// sections hold 8 bytes per token of the largest stream while they are
// written, and the sections in flight share 2^25 bytes; prefix-coded sections
// are not bounded by size.
size_t group_section_parallelism(bool prefix_code, uint64_t largest_stream, size_t threads, size_t sections);

// Writes section i of `streams` into writers[i] for every stream, on the pool
// (null: serially) as group_section_parallelism allows. `writers` must hold
// one empty writer per stream.
void write_modular_group_sections(std::span<const std::vector<Lz77Token>> streams,
                                  std::span<const ConstantTail> tails, const EntropyCodeView& code,
                                  uint32_t distance_context, uint32_t min_symbol, const WeightedPredictorParams& wp,
                                  ThreadPool* pool, size_t threads, std::span<BitWriter> writers);

// One code over the token buffers (no constant tails, fast clustering): the
// streams are the buffers in order. `num_contexts` is the distance context.
EntropyCode entropy_code_token_buffers(bool extra_effort, std::span<const std::vector<Lz77Token>> buffers,
                                       uint32_t num_contexts, uint32_t min_symbol, bool use_ans,
                                       const EntropyPool* pool, WorkerScratch& scratch);

}  // namespace trovex
