/*
 * Stores modular tokens in one 32-bit word each while they fit, and as full tokens from the first
 * batch that does not. Pushes test a whole batch, then either pack it or promote the buffer and
 * append wide; joining and unifying buffers follow the same one-way rule, so a wide buffer is
 * never packed again. Token order survives each of these paths.
 */
#include "lossless/token_buffer.h"

#include <utility>

#include "check.h"

namespace trovex {

namespace {

// OR of all contexts and of all values of a batch: both bounds are 2^k - 1,
// so the batch fits exactly when neither OR exceeds its bound. The loop is
// written as two independent reductions so that it vectorises.
bool batch_fits_packed(std::span<const Token> tokens) {
  uint32_t contexts = 0;
  uint32_t values = 0;
  for (const Token& t : tokens) {
    contexts |= t.context;
    values |= t.value;
  }
  // Contexts 600 and 1000 OR to 1016 and pass, whereas a single context of 1024 sets bit 10 and
  // fails the whole batch.
  return contexts <= PACKED_CONTEXT_MAX && values <= PACKED_VALUE_MAX;
}

std::vector<Token> widen_packed(std::vector<PackedModularToken>&& packed) {
  std::vector<Token> wide;
  // Reserves the capacity, not the size, so room set aside for later pushes survives the switch.
  wide.reserve(packed.capacity());
  for (PackedModularToken word : packed) wide.push_back(unpack_modular_token(word));
  // Swapping with an empty vector releases the packed memory at once; clear() would keep it
  // allocated.
  std::vector<PackedModularToken>().swap(packed);
  return wide;
}

}  // namespace

size_t TokenBuffer::size() const {
  return is_wide() ? wide().size() : packed().size();
}

Token TokenBuffer::at(size_t i) const {
  return is_wide() ? wide().at(i) : unpack_modular_token(packed().at(i));
}

TokenBuffer token_buffer_with_capacity(size_t capacity) {
  TokenBuffer buffer;
  // A default-constructed variant holds its first alternative, so the packed vector is already
  // there.
  auto& packed = std::get<0>(buffer.storage);
  packed.reserve(capacity);
  return buffer;
}

// The tokens must not lie inside the vector itself, since growing it would leave the span
// dangling.
void append_wide_tokens(std::vector<Token>& vector, std::span<const Token> tokens) {
  if (vector.capacity() - vector.size() < tokens.size()) vector.reserve(vector.size() + tokens.size());
  vector.insert(vector.end(), tokens.begin(), tokens.end());
}

void promote_token_buffer(TokenBuffer& buffer) {
  if (buffer.is_wide()) return;
  // The wide copy is finished first, because emplace destroys the packed vector held in the same
  // variant.
  std::vector<Token> wide = widen_packed(std::move(std::get<0>(buffer.storage)));
  buffer.storage.emplace<1>(std::move(wide));
  TROVEX_CHECK(buffer.is_wide(), "internal error: entered unreachable code: promoted token storage");
}

void token_buffer_push(TokenBuffer& buffer, std::span<const Token> tokens) {
  if (tokens.empty()) return;
  if (!buffer.is_wide()) {
    if (batch_fits_packed(tokens)) {
      auto& packed = std::get<0>(buffer.storage);
      const size_t at = packed.size();
      packed.resize(at + tokens.size());
      // Taken after the resize, which may move the storage.
      PackedModularToken* out = packed.data() + at;
      // Context 3 with value 5 becomes (3 << 22) | 5 = 12582917. Without the batch test a larger
      // value would spill into the context bits.
      for (size_t i = 0; i < tokens.size(); ++i) out[i] = pack_modular_token(tokens[i].context, tokens[i].value);
      return;
    }
    promote_token_buffer(buffer);
  }
  append_wide_tokens(std::get<1>(buffer.storage), tokens);
}

void token_buffer_append(TokenBuffer& buffer, TokenBuffer&& more) {
  if (more.is_wide()) {
    promote_token_buffer(buffer);
    append_wide_tokens(std::get<1>(buffer.storage), more.wide());
  } else if (buffer.is_wide()) {
    const std::vector<PackedModularToken>& words = more.packed();
    std::vector<Token>& wide = std::get<1>(buffer.storage);
    if (wide.capacity() - wide.size() < words.size()) wide.reserve(wide.size() + words.size());
    for (PackedModularToken word : words) wide.push_back(unpack_modular_token(word));
  } else {
    std::vector<PackedModularToken>& packed = std::get<0>(buffer.storage);
    const std::vector<PackedModularToken>& words = more.packed();
    packed.insert(packed.end(), words.begin(), words.end());
  }
  // Leaves the consumed buffer empty and packed, ready for reuse.
  more = token_buffer_with_capacity(0);
}

std::vector<Token> widen_token_buffer(TokenBuffer&& buffer) {
  if (buffer.is_wide()) return std::move(std::get<1>(buffer.storage));
  return widen_packed(std::move(std::get<0>(buffer.storage)));
}

UnifiedTokenStreams unify_token_buffers(std::vector<TokenBuffer>&& buffers) {
  UnifiedTokenStreams result;
  bool any_wide = false;
  // One wide buffer decides for all, so this pass must finish before any buffer is moved out.
  for (const TokenBuffer& b : buffers) any_wide = any_wide || b.is_wide();
  result.wide = any_wide;
  if (!any_wide) {
    result.packed.reserve(buffers.size());
    for (TokenBuffer& b : buffers) {
      TROVEX_CHECK(!b.is_wide(), "internal error: entered unreachable code: all streams are compact");
      result.packed.push_back(std::move(std::get<0>(b.storage)));
    }
  } else {
    result.wide_streams.reserve(buffers.size());
    for (TokenBuffer& b : buffers) result.wide_streams.push_back(widen_token_buffer(std::move(b)));
  }
  buffers.clear();
  return result;
}

}  // namespace trovex
