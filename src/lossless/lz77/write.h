// Writing the token data of one modular entropy-coded stream: prefix codes,
// or rANS encoded in reverse order and replayed forwards so that the
// renormalisation words land where a forward decoder reads them; LZ77 copies
// as a length symbol followed by a distance symbol in the distance context.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "bit_writer.h"
#include "check.h"
#include "entropy/ans.h"
#include "entropy/entropy_code.h"
#include "lossless/lz77/lz77.h"
#include "lossless/token_buffer.h"
#include "thread_pool.h"
#include "token.h"
#include "worker_scratch.h"

namespace trovex {

// Working state of one ANS-coded stream: the state, the symbol position, one
// presence bit per symbol put (set when that symbol emitted a word) and the
// word stack.
struct AnsReplayState {
  uint32_t state = 0x130000;
  uint64_t position = 0;
  std::vector<uint64_t> presence;
  std::vector<uint16_t> words;
};

// Writes the token data of an Lz77Token stream followed by `tail_count` zero
// tokens in `tail_context` (which must be a valid context even when the count
// is 0). `distance_context` is the stream's distance context.
void emit_token_stream(const Lz77Token* tokens, size_t count, uint64_t tail_count, uint32_t tail_context,
                       uint32_t distance_context, const EntropyCodeView& code, uint32_t min_symbol,
                       BitWriter& writer);
// The same for literal-only Token and packed streams.
void emit_wide_token_stream(const Token* tokens, size_t count, uint64_t tail_count, uint32_t tail_context,
                            uint32_t distance_context, const EntropyCodeView& code, uint32_t min_symbol,
                            BitWriter& writer);
void emit_packed_token_stream(const PackedModularToken* tokens, size_t count, uint64_t tail_count,
                              uint32_t tail_context, uint32_t distance_context, const EntropyCodeView& code,
                              uint32_t min_symbol, BitWriter& writer);

// Prefix mode, one token.
void write_prefix_token(const Lz77Token& token, uint32_t distance_context, const EntropyCodeView& code,
                        uint32_t min_symbol, BitWriter& writer);

// One reverse-pass rANS step of `symbol` in `cluster`.
void ans_put_symbol(const EntropyCodeView& code, AnsReplayState& state, uint32_t cluster, uint32_t symbol);

// One forward replay step: the symbol's word (when it emitted one), then its extra bits.
void replay_token_bits(AnsReplayState& state, uint32_t extra_count, uint32_t extra_bits, BitWriter& writer);

// A complete single-context modular stream with a one-leaf gradient tree for
// a short token list (contexts ignored): header bits, tree and code, then the
// run-coded tokens. Returns false, writing nothing, when a value's symbol
// would reach 96.
bool encode_small_modular_stream(const Token* tokens, size_t count, WorkerScratch& scratch, BitWriter& writer);

// ---------------------------------------------------------------------------
// Parallel section writing

// Runs section_writer(i, scratch) -> BitWriter for every index on the pool
// and returns the writers in index order.
template <class SectionWriter>
std::vector<BitWriter> write_sections_parallel(ThreadPool& pool, size_t threads, WorkerScratch& scratch, size_t count,
                                               size_t participant_limit, SectionWriter&& section_writer) {
  std::vector<std::optional<BitWriter>> slots(count);
  auto store_section_result = [&](size_t index, WorkerScratch& s) { slots[index].emplace(section_writer(index, s)); };
  parallel_for(pool, threads, scratch, count, participant_limit, store_section_result);
  std::vector<BitWriter> out;
  out.reserve(count);
  for (std::optional<BitWriter>& slot : slots) {
    TROVEX_CHECK(slot.has_value(), "every section slot holds a writer");
    out.push_back(std::move(*slot));
  }
  return out;
}

}  // namespace trovex
