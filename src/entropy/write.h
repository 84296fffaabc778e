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

// One cluster's ANS coding, looked up once per code instead of once per
// token: its configuration, symbol list and 4096 alias entries.
struct AnsClusterCoder {
  const AnsEncSymbol* symbols = nullptr;
  const uint16_t* alias = nullptr;
  uint32_t symbol_count = 0;  // 0 where the cluster lacks its alias entries
  HybridUintConfig config;
};

// One coder per cluster that has a configuration and a symbol list, in
// `coders`; a token whose context names a cluster beyond them fails its check.
void ans_cluster_coders(const EntropyCodeView& code, std::vector<AnsClusterCoder>& coders);

inline constexpr uint32_t ANS_INITIAL_STATE = 0x130000;

// Appends the complete ANS-coded stream of the tokens: the final state, then
// the words and extra bits in token order.
void ans_encode_tokens(const Token* tokens, size_t count, const EntropyCodeView& code, BitWriter& writer);
inline void ans_encode_group_tokens(const Token* tokens, size_t count, const EntropyCodeView& code,
                                    BitWriter& writer) {
  ans_encode_tokens(tokens, count, code, writer);
}

}  // namespace trovex
