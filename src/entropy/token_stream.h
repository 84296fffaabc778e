// Stored AC token streams and the borrowed token-stream views through which
// the entropy coder reads token lists.
//
// A token list comes in one of two forms: packed 32-bit words (context in bits
// 18..31, value in bits 0..17) or wide (context, value) pairs. Readers accept
// both forms in any mix; tokens are read in stream order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "token.h"

namespace trovex {

// One packed AC token word: context above value.
struct AcToken {
  static constexpr uint32_t VALUE_BITS = 18;
  static constexpr uint32_t VALUE_MASK = (1u << VALUE_BITS) - 1;  // 0x3FFFF
  static constexpr uint32_t MAX_CONTEXT = (1u << (32 - VALUE_BITS)) - 1;  // 16383
  static constexpr uint32_t MAX_VALUE = VALUE_MASK;

  uint32_t word = 0;

  AcToken() = default;
  explicit AcToken(uint32_t w) : word(w) {}
  // The caller guarantees context <= MAX_CONTEXT and value <= MAX_VALUE.
  static AcToken make(uint32_t context, uint32_t value) {
    return AcToken((context << VALUE_BITS) | (value & VALUE_MASK));
  }
  uint32_t context() const { return word >> VALUE_BITS; }
  uint32_t value() const { return word & VALUE_MASK; }
  bool operator==(const AcToken&) const = default;
};
static_assert(sizeof(AcToken) == 4, "AcToken is one 32-bit word");

enum class TokenForm : uint8_t { Packed = 0, Wide = 1 };

// A borrowed stretch of tokens in one form. A chunk of a token plan is a list
// of such views; a whole stream is one view.
struct TokenStreamView {
  TokenForm form = TokenForm::Wide;
  const void* start = nullptr;
  size_t count = 0;

  TokenStreamView() = default;
  TokenStreamView(const AcToken* tokens, size_t n) : form(TokenForm::Packed), start(tokens), count(n) {}
  TokenStreamView(const Token* tokens, size_t n) : form(TokenForm::Wide), start(tokens), count(n) {}
  static TokenStreamView packed(const AcToken* tokens, size_t n) { return TokenStreamView(tokens, n); }
  static TokenStreamView wide(const Token* tokens, size_t n) { return TokenStreamView(tokens, n); }
  static TokenStreamView wide(const std::vector<Token>& tokens) { return TokenStreamView(tokens.data(), tokens.size()); }

  bool is_packed() const { return form == TokenForm::Packed; }
  bool empty() const { return count == 0; }
  size_t size() const { return count; }
  const AcToken* packed_data() const { return static_cast<const AcToken*>(start); }
  const Token* wide_data() const { return static_cast<const Token*>(start); }

  Token at(size_t i) const {
    if (is_packed()) {
      const AcToken t = packed_data()[i];
      return Token(t.context(), t.value());
    }
    return wide_data()[i];
  }

  // The tokens [offset, offset + n) as a view of the same form.
  TokenStreamView sub(size_t offset, size_t n) const {
    TokenStreamView v = *this;
    v.start = is_packed() ? static_cast<const void*>(packed_data() + offset)
                          : static_cast<const void*>(wide_data() + offset);
    v.count = n;
    return v;
  }

  // Calls f(context, value) for every token in order.
  template <class F>
  void for_each(F&& f) const {
    if (is_packed()) {
      const AcToken* p = packed_data();
      for (size_t i = 0; i < count; ++i) f(p[i].context(), p[i].value());
    } else {
      const Token* p = wide_data();
      for (size_t i = 0; i < count; ++i) f(p[i].context, p[i].value);
    }
  }

  // Calls f(context, value) for every token from the last to the first.
  template <class F>
  void for_each_reverse(F&& f) const {
    if (is_packed()) {
      const AcToken* p = packed_data();
      for (size_t i = count; i-- > 0;) f(p[i].context(), p[i].value());
    } else {
      const Token* p = wide_data();
      for (size_t i = count; i-- > 0;) f(p[i].context, p[i].value);
    }
  }
};

// Calls f(context, value) for every token of every view, views in list order.
template <class F>
void for_each_token(std::span<const TokenStreamView> views, F&& f) {
  for (const TokenStreamView& v : views) v.for_each(f);
}

inline uint64_t total_token_count(std::span<const TokenStreamView> views) {
  uint64_t n = 0;
  for (const TokenStreamView& v : views) n += v.count;
  return n;
}

// A stored token stream of the AC coder: packed words when every context fits
// 14 bits and every value 18 bits (the filling coder decides), else wide pairs.
// The stream owns its list.
struct AcTokenStream {
  bool packed = true;
  std::vector<AcToken> packed_tokens;
  std::vector<Token> wide_tokens;

  size_t size() const { return packed ? packed_tokens.size() : wide_tokens.size(); }
  bool empty() const { return size() == 0; }
  TokenStreamView view() const {
    return packed ? TokenStreamView(packed_tokens.data(), packed_tokens.size())
                  : TokenStreamView(wide_tokens.data(), wide_tokens.size());
  }
};

// AC context layout: raw contexts below this are count contexts (37 per block
// context), raw contexts from it up to AC_RAW_CONTEXT_LIMIT - 1 are
// coefficient contexts (458 per block context).
inline constexpr uint32_t AC_BLOCK_CONTEXTS = 30;
inline constexpr uint32_t AC_COUNT_CONTEXTS = 37;
inline constexpr uint32_t AC_COEFF_CONTEXTS = 458;
inline constexpr uint32_t AC_RAW_COUNT_LIMIT = AC_COUNT_CONTEXTS * AC_BLOCK_CONTEXTS;            // 1110
inline constexpr uint32_t AC_RAW_CONTEXT_LIMIT = AC_RAW_COUNT_LIMIT + AC_COEFF_CONTEXTS * AC_BLOCK_CONTEXTS;  // 14850

// The final context of raw AC context `raw` under a block-context map of 30
// entries (each below num_block_clusters) with num_block_clusters clusters.
uint32_t final_ac_context(uint32_t raw, std::span<const uint8_t> block_context_map, uint32_t num_block_clusters);

// Rewrites, in place, the context of every token of one group's stored
// streams from its raw context to its final context; values stay.
void remap_stored_ac_token_contexts(std::span<const uint8_t> block_context_map, uint32_t num_block_clusters,
                                    std::span<AcTokenStream> streams);

}  // namespace trovex
