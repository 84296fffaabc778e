// Coding the token streams of learned-tree sources: the candidate writers
// that build, estimate and (when promising) write one complete group section
// per candidate coding and keep the smallest, the pooled LZ77 jobs, the plain
// and run-coded Shannon estimates, the tree and code header of a group, and
// the LZ77 stream candidates (match search or priced parse) of a stream list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "bit_writer.h"
#include "encoder_options.h"
#include "entropy/entropy_code.h"
#include "lossless/lz77/entropy.h"
#include "lossless/lz77/lz77.h"
#include "lossless/lz77/priced.h"
#include "lossless/predictor/weighted_predictor.h"
#include "lossless/token_buffer.h"
#include "ma_tree.h"
#include "thread_pool.h"
#include "token.h"
#include "worker_scratch.h"

namespace trovex {

// ---------------------------------------------------------------------------
// Group-stream candidates

// What the candidate writers read of a learned tree: its tokens and the
// number of data contexts of the stream it describes.
struct CandidateTree {
  std::span<const TreeToken> tokens;
  uint32_t num_contexts = 0;
};

// The transform of a source: kind 1 is a palette (param_a palette channels,
// param_b colours); otherwise param_a is the reversible colour transform type.
struct SourceTransform {
  uint64_t channel_count = 0;
  uint32_t kind = 0;
  uint32_t param_a = 0;
  uint32_t param_b = 0;
};

// The smallest section written so far and the best estimate seen.
struct CandidateBest {
  std::optional<BitWriter> section;
  double estimate = std::numeric_limits<double>::infinity();
};

// The section of a one-group frame's global part: the prefix bits, 1, 0, 0,
// weighted-predictor header, transforms, tree and code header, tokens, padding.
void try_lz77_group_stream(SpeedTier tier, std::span<const Lz77Token> stream, uint64_t tail_count,
                           uint32_t tail_context, const CandidateTree& tree, uint32_t min_symbol,
                           const WeightedPredictorParams& wp, const BitWriter* prefix, const SourceTransform& transform,
                           ThreadPool* pool, size_t threads, WorkerScratch& scratch, CandidateBest& best);
// A group with its own tree: 0, weighted-predictor header, its transforms
// (the palette of `transform` when given with kind 1, else none), tree and
// code header, tokens, padding.
void try_lz77_local_group_stream(SpeedTier tier, std::span<const Lz77Token> stream, uint64_t tail_count,
                                 uint32_t tail_context, const CandidateTree& tree, uint32_t min_symbol,
                                 const WeightedPredictorParams& wp, WorkerScratch& scratch, CandidateBest& best,
                                 const SourceTransform* transform = nullptr);
void try_wide_local_group_stream(SpeedTier tier, std::span<const Token> stream, uint64_t tail_count,
                                 uint32_t tail_context, const CandidateTree& tree, uint32_t min_symbol,
                                 const WeightedPredictorParams& wp, WorkerScratch& scratch, CandidateBest& best,
                                 const SourceTransform* transform = nullptr);
void try_packed_local_group_stream(SpeedTier tier, std::span<const PackedModularToken> stream, uint64_t tail_count,
                                   uint32_t tail_context, const CandidateTree& tree, uint32_t min_symbol,
                                   const WeightedPredictorParams& wp, WorkerScratch& scratch, CandidateBest& best,
                                 const SourceTransform* transform = nullptr);

// The match search of one stream with a hash table borrowed from `tables`.
template <class T>
struct Lz77PooledJob {
  BufferPool<Lz77MatchTable>* tables = nullptr;
  const T* tokens = nullptr;
  size_t count = 0;
  uint32_t num_contexts = 0;
  SpeedTier tier = SpeedTier::Fast;
  uint64_t capacity = 0;
};
void run_lz77_search_pooled(std::vector<Lz77Token>& out, const Lz77PooledJob<Token>& job, WorkerScratch& scratch);
void run_lz77_matcher_pooled(std::vector<Lz77Token>& out, const Lz77PooledJob<PackedModularToken>& job,
                             WorkerScratch& scratch);

// (plain bits, run bits) of one stream over h histograms (the last the
// distance context).
std::pair<double, double> wide_token_histogram_costs(const Token* tokens, size_t count, uint32_t h,
                                                     uint32_t min_symbol);
std::pair<double, double> packed_token_histogram_costs(const PackedModularToken* tokens, size_t count, uint32_t h,
                                                       uint32_t min_symbol);

// The tree and code header of a group: the learned tree's tokens when given,
// else the fixed tree of the per-channel predictors with the leaf offsets
// taken from the end of `offsets`.
void write_tree_and_code_header(std::optional<std::span<const TreeToken>> learned, std::span<const uint32_t> predictors,
                                std::span<const int32_t> offsets, const EntropyCodeView& code, uint32_t min_symbol,
                                WorkerScratch& scratch, BitWriter& writer);

// ---------------------------------------------------------------------------
// LZ77 stream candidates

// Kind 0: the input streams unchanged (in `plain`); kind 1: LZ77 streams.
template <class T>
struct StreamSetCandidate {
  uint8_t kind = 0;
  std::vector<std::vector<T>> plain;
  std::vector<std::vector<Lz77Token>> lz77;
};

std::vector<StreamSetCandidate<Token>> lz77_candidates_wide(SpeedTier tier, std::vector<std::vector<Token>>&& streams,
                                                            uint32_t distance_context, uint32_t num_contexts,
                                                            uint32_t min_symbol, double run_factor, ThreadPool& pool,
                                                            size_t threads, WorkerScratch& scratch);
std::vector<StreamSetCandidate<PackedModularToken>> lz77_candidates_packed(
    SpeedTier tier, std::vector<std::vector<PackedModularToken>>&& streams, uint32_t distance_context,
    uint32_t num_contexts, uint32_t min_symbol, double run_factor, ThreadPool& pool, size_t threads,
    WorkerScratch& scratch);

std::vector<uint64_t> count_run_tokens_parallel(ThreadPool& pool, size_t threads, WorkerScratch& scratch,
                                                const std::vector<std::vector<Token>>& streams);
std::vector<uint64_t> count_run_tokens_parallel(ThreadPool& pool, size_t threads, WorkerScratch& scratch,
                                                const std::vector<std::vector<PackedModularToken>>& streams);

std::vector<std::vector<Lz77Token>> search_lz77_streams_wide(SpeedTier tier,
                                                             const std::vector<std::vector<Token>>& streams,
                                                             uint32_t distance_context,
                                                             std::span<const uint64_t> run_counts, ThreadPool& pool,
                                                             size_t threads, WorkerScratch& scratch);
std::vector<std::vector<Lz77Token>> search_lz77_streams_packed(
    SpeedTier tier, const std::vector<std::vector<PackedModularToken>>& streams, uint32_t distance_context,
    std::span<const uint64_t> run_counts, ThreadPool& pool, size_t threads, WorkerScratch& scratch);

}  // namespace trovex
