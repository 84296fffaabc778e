// Permutation coding: coefficient orders and the table-of-contents
// permutation are sent as Lehmer codes, entropy-coded in eight contexts. This
// module turns one permutation into those tokens; the caller builds an
// entropy code for them and writes them.
//
// Built ahead of the lossy path: the VarDCT frame encoder uses it for the
// coefficient orders of its AC passes and for a permuted group order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "token.h"

namespace trovex {

// Number of contexts of permutation tokens.
inline constexpr uint32_t PERMUTATION_CONTEXTS = 8;

// The context of a value v: 0 for v = 0, else min(floor(log2 v) + 1, 7).
uint32_t permutation_context(uint32_t v);

// Lehmer code of a permutation of 0 .. n - 1: entry i is permutation[i] minus
// the number of earlier entries smaller than it. An entry of n or more is a
// fatal error (the input is not a permutation).
std::vector<uint32_t> lehmer_code(std::span<const uint32_t> permutation);

// Appends the tokens of `permutation` (n = its length) to `tokens`. `skip` is
// the number of leading entries the decoder already knows (0 for the
// table-of-contents permutation). With end = max(skip, index after the last
// non-zero Lehmer entry): one token (context of n, end - skip), then for
// i = skip .. end - 1 the token (context of the previous entry, lehmer[i]),
// the previous entry of the first being taken as 0. skip > n is a fatal error.
void encode_permutation_lehmer(std::span<const uint32_t> permutation, size_t skip,
                               std::vector<Token>& tokens);

}  // namespace trovex

namespace trovex {

// The natural coefficient order of a transform covering cx x cy blocks
// (cx >= cy, both powers of two), over the wide layout of 8 cy rows of 8 cx
// columns: scan index to position. The cx x cy lowest frequencies come first.
std::vector<uint32_t> build_natural_order(uint32_t cx, uint32_t cy);

// The natural order with which a transform of encoder code `code` (0-23) is
// scanned; built once per shape and shared.
std::span<const uint32_t> natural_order_for_strategy(uint8_t code);

// The order group (0-10) of a codestream strategy value (0-26, 11 and 12 for
// the two shapes this encoder does not make).
uint32_t strategy_order_group(uint8_t codestream_value);

}  // namespace trovex
