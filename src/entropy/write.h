// Writing entropy-coded streams: the code header and the tokens.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "bit_writer.h"
#include "entropy/entropy_code.h"
#include "entropy/huffman_tree.h"
#include "token.h"

namespace trovex {

struct WorkerScratch;

// ---------------------------------------------------------------------------
// Header

// Appends the header of a code of two or more contexts, from the context map
// on (the caller writes the LZ77 parameters before it). Every cluster must be
// named by the written map.
void write_entropy_code_header(const EntropyCodeView& code, WorkerScratch& scratch, BitWriter& writer);

// The prefix-code part of a header: the use-prefix-code bit, every
// configuration (4-bit split field), every alphabet size, every code.
void write_histogram_codes(std::span<const PrefixCode> codes, std::span<const HybridUintConfig> configs,
                           std::vector<HuffmanNode>& nodes, BitWriter& writer);

// One cluster's ANS distribution in the flat, simple or full encoding.
void write_ans_histogram(const AnsHistogram& h, BitWriter& writer);

// The standard's U8 field, value 0..255.
void write_varlen_u8(uint32_t value, BitWriter& writer);

// A table-of-contents entry, value below 4211712 + 2^30.
void write_count_u32(uint64_t value, BitWriter& writer);

// ---------------------------------------------------------------------------
// Tokens

// Appends one token coded with its cluster's prefix code and configuration.
void write_prefix_coded_token(uint32_t context, uint32_t value, const EntropyCodeView& code, BitWriter& writer);

inline constexpr uint32_t ANS_INITIAL_STATE = 0x130000;
inline constexpr uint64_t ANS_NO_WORD = 0xFFFFFFFFull << 32;

// Appends the complete ANS-coded stream of the tokens: the final state, then
// the words and extra bits in token order.
void ans_encode_tokens(const Token* tokens, size_t count, const EntropyCodeView& code, BitWriter& writer);
inline void ans_encode_group_tokens(const Token* tokens, size_t count, const EntropyCodeView& code,
                                    BitWriter& writer) {
  ans_encode_tokens(tokens, count, code, writer);
}

// The incremental reverse pass: borrows a code's tables, points to the
// caller's state and appends to the caller's replay lists.
struct AnsTokenEncoder {
  std::span<const uint8_t> context_map;
  std::span<const HybridUintConfig> configs;
  std::span<const std::vector<AnsEncSymbol>> enc_symbols;
  std::span<const uint16_t> alias_map;
  uint32_t* state = nullptr;
  std::vector<uint64_t>* entries = nullptr;  // bits 0..31 extra bits, 32..63 word or all ones
  std::vector<uint8_t>* nbits = nullptr;     // extra-bit count per token

  static AnsTokenEncoder of(const EntropyCodeView& code, uint32_t& state, std::vector<uint64_t>& entries,
                            std::vector<uint8_t>& nbits) {
    return AnsTokenEncoder{code.context_map, code.configs, code.enc_symbols, code.alias_map, &state, &entries, &nbits};
  }
};

// One reverse-pass step; the caller feeds tokens last to first starting from
// ANS_INITIAL_STATE, writes the final state in 32 bits, then replays.
void ans_push_token(AnsTokenEncoder& encoder, uint32_t context, uint32_t value);

// Writes the replay lists from the last entry to the first: the word (16
// bits) when there is one, then the extra bits.
void write_ans_replay(std::span<const uint64_t> entries, std::span<const uint8_t> nbits, BitWriter& writer);

}  // namespace trovex
