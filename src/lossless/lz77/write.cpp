/*
 * Turns a token sequence into bits for one entropy-coded stream, in one of two ways chosen by the
 * code's use_prefix_code flag. Prefix mode is a single forward pass that writes each symbol with
 * its extra bits at once. ANS mode first pushes the symbols from last to first into an
 * AnsReplayState, then writes the final state and walks forwards, releasing the stored words
 * between the extra bits. The three stream emitters differ only in how they read a token and share
 * one template. The small-stream encoder builds its own code and ends in the same path.
 */
#include "lossless/lz77/write.h"

#include <algorithm>

#include "check.h"
#include "entropy/builder.h"
#include "entropy/hybrid_uint.h"
#include "lossless/lz77/entropy.h"
#include "ma_tree.h"

namespace trovex {

namespace {

// Maps a context to its cluster with both lookups bounds-checked. The cluster is checked against
// configs only, so callers that index prefix_codes or enc_symbols check those sizes separately.
inline uint32_t cluster_of(const EntropyCodeView& code, uint32_t context) {
  TROVEX_CHECK(context < code.context_map.size(), "token context within the context map");
  const uint32_t cluster = code.context_map[context];
  TROVEX_CHECK(cluster < code.configs.size(), "token cluster within the code");
  return cluster;
}

// One write of a symbol's code bits (low) and its extra bits (above them).
inline void write_prefix_symbol(const EntropyCodeView& code, uint32_t cluster, uint32_t symbol, uint32_t nbits,
                                uint32_t bits, BitWriter& writer) {
  TROVEX_CHECK(symbol < ALPHABET_SIZE, "prefix-coded symbol below 128");
  TROVEX_CHECK(cluster < code.prefix_codes.size(), "one prefix code per cluster");
  const PrefixCode& pc = code.prefix_codes[cluster];
  const uint32_t depth = pc.depth[symbol];
  const uint32_t total = depth + nbits;
  // A zero-depth symbol without extra bits takes no space in the stream, so there is nothing to
  // write.
  if (total == 0) return;
  // With depth 3, code bits 101 and two extra bits 10, this writes 5 bits of value 5 | (2 << 3) =
  // 21. Widening to 64 bits before the shift keeps the high extra bits from being lost.
  writer.write_bits(total, uint64_t(pc.bits[symbol]) | (uint64_t(bits) << depth));
}

// Shared body of the emitters. In ANS mode read(i) is called three times per index (counting,
// reverse pass, replay), so it must return the same token each time.
template <class Read>
void emit_stream(size_t count, Read&& read, uint64_t tail_count, uint32_t tail_context, uint32_t distance_context,
                 const EntropyCodeView& code, uint32_t min_symbol, BitWriter& writer) {
  if (code.use_prefix_code) {
    // write_prefix_token, with the code's tables read once.
    const size_t contexts = code.context_map.size();
    const uint8_t* map = code.context_map.data();
    const size_t clusters = code.configs.size();
    const HybridUintConfig* configs = code.configs.data();
    // Checked once here so that c < clusters in the loop is enough to index both configs and
    // codes.
    TROVEX_CHECK(code.prefix_codes.size() >= clusters, "one prefix code per cluster");
    const PrefixCode* codes = code.prefix_codes.data();
    for (size_t i = 0; i < count; ++i) {
      const Lz77Token t = read(i);
      if (t.is_copy()) {
        write_prefix_token(t, distance_context, code, min_symbol, writer);
        continue;
      }
      TROVEX_CHECK(t.context < contexts, "token context within the context map");
      const uint32_t c = map[t.context];
      TROVEX_CHECK(c < clusters, "token cluster within the code");
      const HybridUintToken v = hybrid_uint_encode(configs[c], t.value);
      TROVEX_CHECK(v.token < min_symbol, "every literal symbol is below min_symbol");
      TROVEX_CHECK(v.token < ALPHABET_SIZE, "prefix-coded symbol below 128");
      const PrefixCode& pc = codes[c];
      const uint32_t depth = pc.depth[v.token];
      const uint32_t total = depth + v.nbits;
      if (total != 0) writer.write_bits(total, uint64_t(pc.bits[v.token]) | (uint64_t(v.bits) << depth));
    }
    if (tail_count != 0) {
      const uint32_t c = cluster_of(code, tail_context);
      TROVEX_CHECK(c < code.prefix_codes.size(), "one prefix code per cluster");
      // When symbol 0 has depth 0 the whole tail costs no bits, so a loop that could be long is
      // skipped.
      if (code.prefix_codes[c].depth[0] != 0) {
        for (uint64_t i = 0; i < tail_count; ++i) write_prefix_symbol(code, c, 0, 0, 0, writer);
      }
    }
    return;
  }

  const uint32_t tail_cluster = cluster_of(code, tail_context);
  TROVEX_CHECK(tail_cluster < code.enc_symbols.size(), "one ANS symbol table per cluster");
  // The count must be cleared before the symbol total is taken, because the reverse pass and the
  // replay both run their tail loops from it and have to agree.
  if (tail_count != 0 && !code.enc_symbols[tail_cluster].empty() &&
      code.enc_symbols[tail_cluster][0].freq == ANS_TAB_SIZE) {
    tail_count = 0;  // a single-symbol cluster: no state change, no bits
  }
  // A copy puts two symbols, a length and a distance, so it counts twice. Ten tokens with three
  // copies and a tail of 5 give 18 symbols, which fit in one 64-bit presence word.
  uint64_t copies = 0;
  for (size_t i = 0; i < count; ++i) copies += read(i).is_copy() ? 1 : 0;
  const uint64_t symbols = count + copies + tail_count;

  AnsReplayState st;
  st.presence.assign(size_t((symbols + 63) / 64), 0);
  st.words.reserve(size_t(std::min<uint64_t>(symbols, 16384)));
  const uint32_t distance_cluster = cluster_of(code, distance_context);

  // The tail ends the stream, so the reverse pass starts with it.
  for (uint64_t i = 0; i < tail_count; ++i) ans_put_symbol(code, st, tail_cluster, 0);
  for (size_t i = count; i-- > 0;) {
    const Lz77Token t = read(i);
    const uint32_t c = cluster_of(code, t.context);
    if (t.is_copy()) {
      const HybridUintToken d = hybrid_uint_encode(code.configs[distance_cluster], t.distance_symbol);
      // Distance goes in before length because this pass runs backwards; the replay then meets the
      // length first.
      ans_put_symbol(code, st, distance_cluster, d.token);
      ans_put_symbol(code, st, c, min_symbol + copy_length_split(t.value).token);
    } else {
      const uint32_t symbol = hybrid_uint_encode(code.configs[c], t.value).token;
      TROVEX_CHECK(symbol < min_symbol, "every literal symbol is below min_symbol");
      ans_put_symbol(code, st, c, symbol);
    }
  }
  // The state left after the last push is the one a decoder starts from, so it precedes all words
  // and extra bits.
  writer.write_bits(32, st.state);
  // The replay must make exactly one replay_token_bits call per symbol put, in the opposite order,
  // which brings position back to 0.
  for (size_t i = 0; i < count; ++i) {
    const Lz77Token t = read(i);
    const uint32_t c = cluster_of(code, t.context);
    if (t.is_copy()) {
      const HybridUintToken len = copy_length_split(t.value);
      replay_token_bits(st, len.nbits, len.bits, writer);
      const HybridUintToken d = hybrid_uint_encode(code.configs[distance_cluster], t.distance_symbol);
      replay_token_bits(st, d.nbits, d.bits, writer);
    } else {
      const HybridUintToken v = hybrid_uint_encode(code.configs[c], t.value);
      replay_token_bits(st, v.nbits, v.bits, writer);
    }
  }
  // Tail zeros have no extra bits, but their pushes may have emitted words that still have to be
  // written.
  for (uint64_t i = 0; i < tail_count; ++i) replay_token_bits(st, 0, 0, writer);
}

}  // namespace

// The length symbol uses the cluster of the token's own context, while the distance symbol uses
// that of distance_context. Length symbols are offset by min_symbol, and the sum must stay below
// ALPHABET_SIZE, which write_prefix_symbol checks.
void write_prefix_token(const Lz77Token& t, uint32_t distance_context, const EntropyCodeView& code,
                        uint32_t min_symbol, BitWriter& writer) {
  const uint32_t c = cluster_of(code, t.context);
  if (!t.is_copy()) {
    const HybridUintToken v = hybrid_uint_encode(code.configs[c], t.value);
    // A decoder reads a symbol at or above min_symbol as a copy length.
    TROVEX_CHECK(v.token < min_symbol, "every literal symbol is below min_symbol");
    write_prefix_symbol(code, c, v.token, v.nbits, v.bits, writer);
    return;
  }
  const HybridUintToken len = copy_length_split(t.value);
  write_prefix_symbol(code, c, min_symbol + len.token, len.nbits, len.bits, writer);
  const uint32_t dc = cluster_of(code, distance_context);
  const HybridUintToken d = hybrid_uint_encode(code.configs[dc], t.distance_symbol);
  write_prefix_symbol(code, dc, d.token, d.nbits, d.bits, writer);
}

// The caller must size presence for all symbols beforehand, since the bit is set without a bounds
// check. Position 70, for example, sets bit 6 of presence[1].
void ans_put_symbol(const EntropyCodeView& code, AnsReplayState& st, uint32_t cluster, uint32_t symbol) {
  TROVEX_CHECK(cluster < code.enc_symbols.size(), "one ANS symbol table per cluster");
  const std::vector<AnsEncSymbol>& table = code.enc_symbols[cluster];
  TROVEX_CHECK(symbol < table.size(), "ANS symbol within its cluster's table");
  const AnsPushResult r = ans_push_symbol(st.state, table[symbol], code.alias_map, cluster);
  st.state = r.state;
  if (r.emits_word) {
    st.presence[st.position >> 6] |= uint64_t(1) << (st.position & 63);
    st.words.push_back(r.word);
  }
  ++st.position;
}

void replay_token_bits(AnsReplayState& st, uint32_t extra_count, uint32_t extra_bits, BitWriter& writer) {
  // After a put, position is one past the last symbol, so it is decremented before the presence
  // bit is read.
  --st.position;
  if ((st.presence[st.position >> 6] >> (st.position & 63)) & 1) {
    TROVEX_CHECK(!st.words.empty(), "one word per presence bit");
    // The word pushed last belongs to the earliest remaining symbol, so taking from the back gives
    // forward order.
    writer.write_bits(16, st.words.back());
    st.words.pop_back();
  }
  if (extra_count != 0) writer.write_bits(extra_count, extra_bits);
}

void emit_token_stream(const Lz77Token* tokens, size_t count, uint64_t tail_count, uint32_t tail_context,
                       uint32_t distance_context, const EntropyCodeView& code, uint32_t min_symbol,
                       BitWriter& writer) {
  emit_stream(
      count, [&](size_t i) { return tokens[i]; }, tail_count, tail_context, distance_context, code, min_symbol,
      writer);
}

// Tokens are converted one at a time as they are read, so no Lz77Token array is built. Even
// without copies, distance_context must be valid in ANS mode, where its cluster is looked up
// unconditionally.
void emit_wide_token_stream(const Token* tokens, size_t count, uint64_t tail_count, uint32_t tail_context,
                            uint32_t distance_context, const EntropyCodeView& code, uint32_t min_symbol,
                            BitWriter& writer) {
  emit_stream(
      count, [&](size_t i) { return Lz77Token{tokens[i].context, tokens[i].value, 0}; }, tail_count, tail_context,
      distance_context, code, min_symbol, writer);
}

void emit_packed_token_stream(const PackedModularToken* tokens, size_t count, uint64_t tail_count,
                              uint32_t tail_context, uint32_t distance_context, const EntropyCodeView& code,
                              uint32_t min_symbol, BitWriter& writer) {
  emit_stream(
      count,
      [&](size_t i) { return Lz77Token{packed_token_context(tokens[i]), packed_token_value(tokens[i]), 0}; },
      tail_count, tail_context, distance_context, code, min_symbol, writer);
}

bool encode_small_modular_stream(const Token* tokens, size_t count, WorkerScratch& scratch, BitWriter& writer) {
  uint32_t largest = 0;
  for (size_t i = 0; i < count; ++i) largest = std::max(largest, hybrid_uint_encode_default(tokens[i].value).token);
  // Tested before anything is written, so a false return leaves the writer untouched for another
  // encoding.
  if (largest >= 96) return false;
  // Copy lengths start just above the largest literal symbol, but never below 64: a largest symbol
  // of 20 gives 64, 80 gives 81 and 95 gives 96.
  const uint32_t min_symbol = std::max<uint32_t>(largest, 63) + 1;
  TokenRunBuilder runs = token_run_builder_with_capacity(count);
  for (size_t i = 0; i < count; ++i) push_run_token(runs, 0, tokens[i].value);
  flush_run_tokens(runs);

  EntropyCodeView code;
  entropy_code_single_stream(code, false, runs.output.data(), runs.output.size(), 1, min_symbol, true,
                             scratch.part<StreamCoderScratch>(), scratch.part<StreamPrefixWorkArea>().nodes);
  writer.write_bits(1, 0);  // no global tree
  writer.write_bits(1, 1);  // default weighted-predictor parameters
  writer.write_bits(2, 0);  // no transforms
  std::vector<TreeToken> tree;
  push_leaf_tokens(tree, 5, 1);
  build_and_write_entropy_code(tree.data(), tree.size(), code, min_symbol, scratch, writer);
  // Literals all sit in context 0, so copy distances take context 1, and there is no zero tail.
  emit_token_stream(runs.output.data(), runs.output.size(), 0, 0, 1, code, min_symbol, writer);
  return true;
}

}  // namespace trovex
