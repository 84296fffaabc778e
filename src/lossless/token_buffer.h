// Token storage of the modular coder.
//
// A TokenBuffer keeps tokens packed into 32 bits (context above value) for as
// long as every context and value fits the packing, and switches itself to
// full-width tokens the first time a pushed batch does not fit. A set of
// buffers is unified into one token form before one entropy code is built
// for all of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "token.h"

namespace trovex {

// A modular token packed into one word: context << 22 | value.
using PackedModularToken = uint32_t;

inline constexpr uint32_t PACKED_CONTEXT_MAX = 1023;      // 10 bits
inline constexpr uint32_t PACKED_VALUE_MAX = 0x3FFFFF;    // 22 bits
inline constexpr uint32_t PACKED_CONTEXT_SHIFT = 22;

inline PackedModularToken pack_modular_token(uint32_t context, uint32_t value) {
  return (context << PACKED_CONTEXT_SHIFT) | value;
}
inline uint32_t packed_token_context(PackedModularToken word) { return word >> PACKED_CONTEXT_SHIFT; }
inline uint32_t packed_token_value(PackedModularToken word) { return word & PACKED_VALUE_MAX; }
inline Token unpack_modular_token(PackedModularToken word) {
  return Token(packed_token_context(word), packed_token_value(word));
}

// Packed or wide token vector. The tokens keep the order in which they were
// pushed, in both forms and across the switch; a wide buffer stays wide.
struct TokenBuffer {
  std::variant<std::vector<PackedModularToken>, std::vector<Token>> storage;

  bool is_wide() const { return storage.index() == 1; }
  size_t size() const;
  const std::vector<PackedModularToken>& packed() const { return std::get<0>(storage); }
  const std::vector<Token>& wide() const { return std::get<1>(storage); }
  // The token at position i, in either form.
  Token at(size_t i) const;
};

// An empty packed buffer with room for `capacity` tokens.
TokenBuffer token_buffer_with_capacity(size_t capacity);

// Appends a batch of tokens. A packed buffer keeps the batch packed when every
// context and value fits; otherwise it is promoted first and takes the whole
// batch wide (a batch is never split between the forms).
void token_buffer_push(TokenBuffer& buffer, std::span<const Token> tokens);

// Appends the tokens of `more` after those of `buffer`, consuming `more`. The
// result is wide when either was, so joining the buffers of consecutive
// batches gives what pushing every batch into one buffer gives.
void token_buffer_append(TokenBuffer& buffer, TokenBuffer&& more);

// Appends tokens to a wide token vector, growing it once by the missing room.
void append_wide_tokens(std::vector<Token>& vector, std::span<const Token> tokens);

// Switches a buffer to wide storage in place; the wide vector gets the packed
// vector's capacity, so later pushes fit as before.
void promote_token_buffer(TokenBuffer& buffer);

// Consumes a buffer and returns its tokens in wide form.
std::vector<Token> widen_token_buffer(TokenBuffer&& buffer);

// A list of buffers in one token form: with `wide` clear every stream is
// packed (in `packed`), with `wide` set every stream is wide (in `wide`).
struct UnifiedTokenStreams {
  bool wide = false;
  std::vector<std::vector<PackedModularToken>> packed;
  std::vector<std::vector<Token>> wide_streams;

  size_t stream_count() const { return wide ? wide_streams.size() : packed.size(); }
};

// Consumes the buffers; streams keep their number and order. Packed vectors
// are moved unless some buffer is wide, in which case all become wide.
UnifiedTokenStreams unify_token_buffers(std::vector<TokenBuffer>&& buffers);

}  // namespace trovex
