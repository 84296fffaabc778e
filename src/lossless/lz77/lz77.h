// LZ77 token streams of the modular coder: the token record with copies, the
// constant tail, run coding (runs of equal values as one literal and copies
// of distance 1) and the hash-chain match search that rewrites a token list
// into literals and copies when an estimate says that pays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "encoder_options.h"
#include "entropy/huffman_tree.h"
#include "entropy/hybrid_uint.h"
#include "lossless/token_buffer.h"
#include "token.h"

namespace trovex {

struct StreamCoderScratch;
struct WorkerScratch;

// The largest copy distance, and the longest copy any coder produces.
inline constexpr uint32_t LZ77_WINDOW = 1u << 20;
// Data contexts plus the distance context of one stream.
inline constexpr uint32_t LZ77_MAX_CONTEXTS = 4096;
// Shortest copy.
inline constexpr uint32_t LZ77_MIN_LENGTH = 3;

// A literal (distance_symbol 0: context, value) or a copy (context of its
// first position, length - 3, distance symbol: 1 for distance 1, else
// distance + 119).
struct Lz77Token {
  uint32_t context = 0;
  uint32_t value = 0;
  uint32_t distance_symbol = 0;

  bool is_copy() const { return distance_symbol != 0; }
  bool operator==(const Lz77Token&) const = default;
};

// The fixed (4, 0, 0) split of a copy's length value (length - 3).
inline HybridUintToken copy_length_split(uint32_t w) {
  if (w < 16) return {w, 0, 0};
  const uint32_t n = floor_log2_nonzero(w);
  return {12 + n, n, w - (1u << n)};
}

inline uint32_t lz77_distance_symbol(uint32_t distance) { return distance == 1 ? 1 : distance + 119; }

// `count` zero tokens in one context that follow a stream's stored tokens.
struct ConstantTail {
  uint64_t count = 0;
  uint32_t context = 0;
};

// ---------------------------------------------------------------------------
// Run coding

// Run accumulator fed one token at a time. Long runs are cut into copies of
// at most LZ77_WINDOW positions, so every length symbol stays in the alphabet;
// the builder remembers the context of every position where a further copy or
// a trailing literal of a long run starts.
struct TokenRunBuilder {
  std::vector<Lz77Token> output;
  uint64_t run_length = 0;
  bool pending = false;
  uint32_t first_context = 0;
  uint32_t run_value = 0;
  uint32_t repeat_contexts[3] = {0, 0, 0};
  // Contexts of positions 1 + k * LZ77_WINDOW (k >= 1) of the run, and of its
  // last two positions.
  std::vector<uint32_t> chunk_contexts;
  uint32_t last_contexts[2] = {0, 0};
};

// A builder whose output has room for `capacity` tokens.
TokenRunBuilder token_run_builder_with_capacity(size_t capacity);

// Emits the pending run and closes it; nothing without a pending run.
void flush_run_tokens(TokenRunBuilder& builder);

// The per-token step.
__attribute__((always_inline)) inline void push_run_token(TokenRunBuilder& b, uint32_t context, uint32_t value) {
  if (b.pending && value == b.run_value) {
    if (b.run_length <= 3) b.repeat_contexts[b.run_length - 1] = context;
    if (b.run_length % LZ77_WINDOW == 1 && b.run_length > 1) b.chunk_contexts.push_back(context);
    b.last_contexts[0] = b.last_contexts[1];
    b.last_contexts[1] = context;
    ++b.run_length;
    return;
  }
  if (b.pending && b.run_length == 1) {
    // The common case, a value that does not repeat: one literal.
    b.output.push_back({b.first_context, b.run_value, 0});
  } else {
    flush_run_tokens(b);
  }
  b.pending = true;
  b.first_context = context;
  b.run_value = value;
  b.run_length = 1;
  b.last_contexts[1] = context;
}

// Appends the run form of a Token list to `out`.
void tokens_to_lz77_runs(const Token* tokens, size_t count, std::vector<Lz77Token>& out);

// The run form of a packed token list (runs compare the 22 value bits).
std::vector<Lz77Token> packed_tokens_to_lz77_runs(const PackedModularToken* tokens, size_t count, size_t capacity);

// Consumes the lists and returns their run forms, in order; no run spans two lists.
std::vector<Lz77Token> concat_streams_as_lz77_runs(std::vector<std::vector<Token>>&& lists);

// Run-token count of a stream: a run of c equal values counts c when c < 4,
// else 2 (one literal and one copy).
uint64_t run_token_count(const Token* tokens, size_t count);
uint64_t run_token_count_packed(const PackedModularToken* tokens, size_t count);

// ---------------------------------------------------------------------------
// Match search

inline constexpr size_t LZ77_BUCKET_COUNT = 1u << 17;
// The candidates a search looks at in a bucket: its newest positions.
inline constexpr size_t LZ77_BUCKET_SLOTS = 8;
// The bucket heads, one link per position of the window, one generation per
// chunk of 64 heads and the table's generation.
inline constexpr size_t LZ77_MATCH_TABLE_SIZE = LZ77_BUCKET_COUNT + LZ77_WINDOW + LZ77_BUCKET_COUNT / 64 + 1;
inline constexpr size_t LZ77_SAMPLE_TABLE_SIZE = 16384;
inline constexpr size_t LZ77_MAX_SAMPLES = 8192;

// The per-worker buffers of the match search (a typed part of WorkerScratch).
struct Lz77SearchScratch {
  std::vector<uint32_t> sample_table;
  std::vector<Lz77Token> trial;
  std::vector<HuffmanNode> prefix_nodes;  // prefix-code work area
};

// The match-length kernels (wide and packed tokens) are slots of the kernel
// table: kernels().match_length and kernels().match_length_packed.

// Estimated bits of a token list under per-context prefix codes (no
// clustering; length symbols at 64). num_contexts must be below 4096.
uint64_t estimate_lz77_token_cost(const Lz77Token* tokens, size_t count, uint32_t num_contexts,
                                  StreamCoderScratch& cost, std::vector<HuffmanNode>& nodes);

// Rewrites a Token list with the match search when the tier enables it and
// the result is at least 2 % cheaper than the run form; else the run form.
// The run form gets `capacity` entries when `use_capacity` is set, else
// min(count, 16384). A match_table smaller than LZ77_MATCH_TABLE_SIZE is
// left alone and a table the calling thread keeps between calls is used.
std::vector<Lz77Token> lz77_compress_wide_tokens(const Token* tokens, size_t count, uint32_t num_contexts,
                                                 SpeedTier tier, std::vector<uint32_t>& sample_table,
                                                 std::vector<uint32_t>& match_table, std::vector<Lz77Token>& trial,
                                                 StreamCoderScratch& cost, std::vector<HuffmanNode>& nodes,
                                                 bool use_capacity, size_t capacity);

// A match table that a caller keeps through the searches of one step and
// releases after it. It holds no memory until a search runs on it, and its
// pages are touched only where searches write.
class Lz77MatchTable {
 public:
  // The LZ77_MATCH_TABLE_SIZE cells, made on the first call.
  uint32_t* cells();
  bool made() const { return cells_ != nullptr; }

 private:
  std::unique_ptr<uint32_t[]> cells_;
};

// The same search with a caller's table of that kind.
std::vector<Lz77Token> lz77_compress_wide_tokens(const Token* tokens, size_t count, uint32_t num_contexts,
                                                 SpeedTier tier, std::vector<uint32_t>& sample_table,
                                                 Lz77MatchTable& match_table, std::vector<Lz77Token>& trial,
                                                 StreamCoderScratch& cost, std::vector<HuffmanNode>& nodes,
                                                 bool use_capacity, size_t capacity);

// Frees the table this thread keeps for the searches of callers that bring
// none (the next such search makes a new one): for the end of a step whose
// searches are over, so that the step after it does not hold the table.
void release_thread_lz77_table();

// The same for packed input, with the buffers of the worker scratch.
std::vector<Lz77Token> find_lz77_matches(const PackedModularToken* tokens, size_t count, uint32_t num_contexts,
                                         SpeedTier tier, Lz77MatchTable& match_table, size_t capacity,
                                         WorkerScratch& scratch);

// Adds one stream to a plain and a run-coded set of per-context histograms
// (129 u32 each: 128 counts and the total) and their extra-bit counters.
void accumulate_plain_and_run_histograms(const Token* tokens, size_t count, uint32_t distance_context,
                                         uint32_t min_symbol, uint32_t* plain, size_t n_plain, uint32_t* run,
                                         size_t n_run, uint64_t& plain_extra, uint64_t& run_extra);
void accumulate_plain_and_run_histograms_packed(const PackedModularToken* tokens, size_t count,
                                                uint32_t distance_context, uint32_t min_symbol, uint32_t* plain,
                                                size_t n_plain, uint32_t* run, size_t n_run, uint64_t& plain_extra,
                                                uint64_t& run_extra);

}  // namespace trovex
