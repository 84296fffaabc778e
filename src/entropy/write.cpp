/*
 * Writes an entropy code's header and the tokens coded with it, in either prefix or ANS form. The
 * header puts the context map first, then one bit choosing the form, then the cluster
 * configurations and their codes or distributions. Token writing follows the same route in both
 * forms: the context picks a cluster, the cluster's configuration splits the value, and its code
 * or symbol list codes the token. Prefix-coded tokens can be appended one at a time, whereas an
 * ANS stream has to be encoded whole, because its last computed state is written first.
 */
#include "entropy/write.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "check.h"
#include "entropy/context_map.h"
#include "worker_scratch.h"

namespace trovex {

namespace {

// Reusable node vector of the prefix-code writers, kept in the scratch.
struct PrefixWriteScratch {
  std::vector<HuffmanNode> nodes;
};

// The code-length symbols in the order their own lengths are written. Entries at the front can be
// skipped and unused ones at the end dropped, so the order decides how short that list gets.
constexpr uint8_t CODE_LENGTH_ORDER[18] = {1, 2, 3, 4, 0, 5, 17, 6, 16, 7, 8, 9, 10, 11, 12, 13, 14, 15};
// The fixed code of the code-length code lengths 0..5.
constexpr uint8_t CODE_LENGTH_LENGTH_BITS[6] = {2, 4, 3, 2, 2, 4};
// Indexed by length together with the widths above; the limit of 5 given to build_huffman_depths
// keeps the index in range.
constexpr uint8_t CODE_LENGTH_LENGTH_PATTERNS[6] = {0, 7, 3, 2, 1, 15};

inline uint32_t bit_length(uint32_t v) { return v == 0 ? 0 : floor_log2_nonzero(v) + 1; }

// One more than the last used symbol, and at least 1. An empty code and a code using only symbol 0
// therefore both give 1.
size_t alphabet_size_of(const PrefixCode& code) {
  size_t a = ALPHABET_SIZE;
  while (a > 0 && code.depth[a - 1] == 0) --a;
  return std::max<size_t>(a, 1);
}

// True when no symbol of the code has a length: alphabet_size_of gives 1 and
// depth[0] is 0. Read eight lengths at a time, as it runs once per token of
// a cluster without lengths.
bool has_no_lengths(const PrefixCode& code) {
  static_assert(ALPHABET_SIZE % 8 == 0, "the lengths are read eight at a time");
  uint64_t any = 0;
  for (size_t i = 0; i < ALPHABET_SIZE; i += 8) {
    uint64_t word;
    std::memcpy(&word, code.depth.data() + i, 8);
    any |= word;
  }
  return any == 0;
}

// Appends the run of r zero lengths as symbols 0 and 17 (with extra bits).
void zero_run_symbols(uint32_t r, std::vector<uint8_t>& symbols, std::vector<uint8_t>& extra) {
  // Eleven zeros would need two 17s with six extra bits; a plain 0 and one 17 covering the other
  // ten need only three.
  if (r == 11) {
    symbols.push_back(0);
    extra.push_back(0);
    --r;
  }
  if (r < 3) {
    for (uint32_t i = 0; i < r; ++i) {
      symbols.push_back(0);
      extra.push_back(0);
    }
    return;
  }
  const size_t start = symbols.size();
  r -= 3;
  // Successive 17s act as digits in base 8, lowest first here. A run of 30 leaves r = 27: extra 3,
  // then r = 3 drops to 2 and gives extra 2. After the reversal the reader sees 2, then 3: it
  // takes 5 zeros, then 8 * (5 - 2) + 3 + 3 = 30.
  for (;;) {
    symbols.push_back(17);
    extra.push_back(uint8_t(r & 7));
    r >>= 3;
    if (r == 0) break;
    // A further 17 already adds a base amount to the run, so the higher digits are stored one
    // lower.
    --r;
  }
  std::reverse(symbols.begin() + ptrdiff_t(start), symbols.end());
  std::reverse(extra.begin() + ptrdiff_t(start), extra.end());
}

void write_complex_prefix_code(const PrefixCode& code, size_t alphabet, std::vector<HuffmanNode>& nodes,
                               BitWriter& writer) {
  size_t n = alphabet;
  while (n > 0 && code.depth[n - 1] == 0) --n;
  // Zero runs are coded only for large alphabets with enough long runs.
  bool use_runs = false;
  if (alphabet > 50) {
    size_t runs = 0, run_total = 0;
    for (size_t i = 0; i < n;) {
      if (code.depth[i] != 0) {
        ++i;
        continue;
      }
      size_t j = i;
      while (j < n && code.depth[j] == 0) ++j;
      // Symbol 17 cannot express fewer than three zeros, so shorter runs don't count towards the
      // decision.
      if (j - i >= 3) {
        ++runs;
        run_total += j - i;
      }
      i = j;
    }
    // A single run of 5 qualifies, as 5 > 4; a single run of 4 does not.
    use_runs = run_total > 2 * (1 + runs);
  }
  std::vector<uint8_t> symbols, extra;
  for (size_t i = 0; i < n;) {
    if (code.depth[i] != 0) {
      symbols.push_back(code.depth[i]);
      extra.push_back(0);
      ++i;
      continue;
    }
    if (!use_runs) {
      symbols.push_back(0);
      extra.push_back(0);
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && code.depth[j] == 0) ++j;
    zero_run_symbols(uint32_t(j - i), symbols, extra);
    i = j;
  }

  uint32_t histogram[18] = {};
  for (uint8_t s : symbols) ++histogram[s];
  size_t num_codes = 0;
  for (uint32_t h : histogram) num_codes += h != 0;
  // From here on only the difference between one used symbol and several matters.
  num_codes = std::min<size_t>(num_codes, 2);
  uint8_t lengths[18] = {};
  build_huffman_depths(histogram, 18, 5, lengths, nodes);
  uint16_t codes[18] = {};
  canonical_prefix_codes(std::span<const uint8_t>(lengths, 18), std::span<uint16_t>(codes, 18));

  size_t to_store = 18;
  // With two or more symbols the lengths fill the code space, which tells the reader where the
  // list ends, so trailing zeros can go. A single symbol leaves the space unfilled, and the list
  // must run to its 18th place.
  if (num_codes >= 2) {
    while (to_store > 0 && lengths[CODE_LENGTH_ORDER[to_store - 1]] == 0) --to_store;
  }
  uint32_t skip = 0;
  if (lengths[CODE_LENGTH_ORDER[0]] == 0 && lengths[CODE_LENGTH_ORDER[1]] == 0) {
    skip = lengths[CODE_LENGTH_ORDER[2]] == 0 ? 3 : 2;
  }
  // The skip is 0, 2 or 3 and never 1, since 1 in these two bits marks the simple form that
  // write_prefix_code writes.
  writer.write_bits(2, skip);
  for (size_t i = skip; i < to_store; ++i) {
    const uint8_t l = lengths[CODE_LENGTH_ORDER[i]];
    writer.write_bits(CODE_LENGTH_LENGTH_BITS[l], CODE_LENGTH_LENGTH_PATTERNS[l]);
  }
  if (num_codes == 1) {
    for (uint8_t& l : lengths) l = 0;  // the only symbol takes no bits
  }
  for (size_t i = 0; i < symbols.size(); ++i) {
    const uint8_t s = symbols[i];
    writer.write_bits(lengths[s], codes[s]);
    // The three extra bits are needed even when symbol 17 is the only one and itself takes no
    // bits.
    if (s == 17) writer.write_bits(3, extra[i]);
  }
}

// Picks the form by the number of used symbols: up to four are listed by name in the simple form,
// more go through the complex form. Requires an alphabet of at least 2, which
// write_histogram_codes ensures.
void write_prefix_code(const PrefixCode& code, size_t alphabet, std::vector<HuffmanNode>& nodes,
                       BitWriter& writer) {
  size_t used[4];
  size_t k = 0;
  for (size_t s = 0; s < alphabet; ++s) {
    if (code.depth[s] == 0) continue;
    // k keeps counting past the four slots, so the test after the loop can tell a larger code.
    if (k < 4) used[k] = s;
    ++k;
  }
  if (k > 4) {
    write_complex_prefix_code(code, alphabet, nodes, writer);
    return;
  }
  TROVEX_CHECK(k >= 1, "prefix code of alphabet size 2 or more has a used symbol");
  writer.write_bits(2, 1);
  writer.write_bits(2, k - 1);
  // The simple form gives lengths by position, not explicitly, so shorter codes have to come
  // first: depths 3, 1, 2, 3 are listed as 1, 2, 3, 3.
  for (size_t i = 0; i < k; ++i) {
    for (size_t j = i + 1; j < k; ++j) {
      if (code.depth[used[j]] < code.depth[used[i]]) std::swap(used[i], used[j]);
    }
  }
  const uint32_t w = bit_length(uint32_t(alphabet - 1));
  for (size_t i = 0; i < k; ++i) writer.write_bits(w, used[i]);
  // Four symbols allow two shapes, 1-2-3-3 or 2-2-2-2; after sorting, the first depth tells them
  // apart.
  if (k == 4) writer.write_bits(1, code.depth[used[0]] == 1 ? 1 : 0);
}

}  // namespace

// Sizes for the whole list come before the first code body. A cluster of alphabet size 1 has no
// body, so both loops must derive the size in the same way.
void write_histogram_codes(std::span<const PrefixCode> codes, std::span<const HybridUintConfig> configs,
                           std::vector<HuffmanNode>& nodes, BitWriter& writer) {
  writer.write_bits(1, 1);
  for (const HybridUintConfig& c : configs) write_hybrid_uint_config(c, 4, writer);
  for (const PrefixCode& code : codes) {
    const size_t a = alphabet_size_of(code);
    if (a == 1) {
      writer.write_bits(1, 0);
      continue;
    }
    const uint32_t f = floor_log2_nonzero(uint32_t(a - 1));
    writer.write_bits(1, 1);
    writer.write_bits(4, f);
    // For a = 20, a - 1 = 19 gives f = 4, and the remainder 3 follows in 4 bits.
    writer.write_bits(f, uint32_t(a - 1) - (1u << f));
  }
  for (const PrefixCode& code : codes) {
    const size_t a = alphabet_size_of(code);
    if (a >= 2) write_prefix_code(code, a, nodes, writer);
  }
}

void write_varlen_u8(uint32_t value, BitWriter& writer) {
  if (value == 0) {
    writer.write_bits(1, 0);
    return;
  }
  // The value 5 has n = 2: a 1 bit, then 2 in three bits, then the remainder 1 in two bits.
  const uint32_t n = floor_log2_nonzero(value);
  writer.write_bits(1, 1);
  writer.write_bits(3, n);
  writer.write_bits(n, value - (1u << n));
}

void write_count_u32(uint64_t value, BitWriter& writer) {
  static constexpr uint32_t BITS[4] = {10, 14, 22, 30};
  static constexpr uint64_t OFFSET[4] = {0, 1024, 17408, 4211712};
  // Each range starts where the one before ends, so a value has one encoding: 2000 takes selector
  // 1 and stores 976 in 14 bits.
  const uint32_t selector = value < 1024 ? 0 : value < 17408 ? 1 : value < 4211712 ? 2 : 3;
  writer.write_bits(2, selector);
  writer.write_bits(BITS[selector], value - OFFSET[selector]);
}

void write_entropy_code_header(const EntropyCodeView& code, WorkerScratch& scratch, BitWriter& writer) {
  // The decoder takes the cluster count as 1 + the largest written entry and
  // rejects maps that skip a cluster.
  const std::vector<uint8_t> map = written_context_map(code);
  const size_t clusters = code.configs.size();
  if (!map.empty()) {
    std::vector<uint8_t> named(clusters, 0);
    for (uint8_t c : map) {
      TROVEX_CHECK(c < clusters, "context-map entry below the cluster count");
      named[c] = 1;
    }
    TROVEX_CHECK(std::all_of(named.begin(), named.end(), [](uint8_t x) { return x != 0; }),
                 "every cluster is named by the written context map");
  }
  write_context_map(code, scratch, writer);
  if (code.use_prefix_code) {
    TROVEX_CHECK(code.prefix_codes.size() == clusters, "one prefix code per cluster");
    write_histogram_codes(code.prefix_codes, code.configs, scratch.part<PrefixWriteScratch>().nodes, writer);
    return;
  }
  TROVEX_CHECK(code.histograms.size() == clusters, "one ANS histogram per cluster");
  writer.write_bits(1, 0);
  // write_hybrid_uint_config takes the log alphabet size as 7 for a 3-bit split field, so this
  // constant and that rule must change together.
  writer.write_bits(2, ANS_LOG_ALPHA_SIZE - 5);
  const size_t n = std::min(code.configs.size(), code.histograms.size());
  for (size_t i = 0; i < n; ++i) write_hybrid_uint_config(code.configs[i], 3, writer);
  for (const AnsHistogram& h : code.histograms) write_ans_histogram(h, writer);
}

// ---------------------------------------------------------------------------
// Tokens

void write_prefix_coded_token(uint32_t context, uint32_t value, const EntropyCodeView& code, BitWriter& writer) {
  TROVEX_CHECK(context < code.context_map.size(), "token context below context-map length");
  const size_t cluster = code.context_map[context];
  TROVEX_CHECK(cluster < code.configs.size() && cluster < code.prefix_codes.size(),
               "token cluster below the configuration and prefix-code counts");
  const HybridUintToken t = hybrid_uint_encode(code.configs[cluster], value);
  const PrefixCode& pc = code.prefix_codes[cluster];
  if (pc.single_symbol) {
    if (t.nbits) writer.write_bits(t.nbits, t.bits);
    return;
  }
  TROVEX_CHECK(t.token < ALPHABET_SIZE, "token below alphabet size");
  const uint32_t d = pc.depth[t.token];
  if (d == 0) {
    // A code without any length is written as alphabet size 1: a decoder
    // reads symbol 0 from it without consuming bits.
    TROVEX_CHECK(t.token == 0 && has_no_lengths(pc), "token has a code in its cluster");
    if (t.nbits) writer.write_bits(t.nbits, t.bits);
    return;
  }
  const uint32_t total = d + t.nbits;
  if (total == 0) return;
  // The code sits in the low bits, so it goes out before the extra bits: code 5 of length 3 with
  // extra bits 2 of width 2 gives the 5-bit field 21.
  const uint64_t field = (uint64_t(t.bits) << d) | pc.bits[t.token];
  if (total <= 56) {
    writer.write_bits(total, field);
  } else {
    writer.write_bits(d, pc.bits[t.token]);
    writer.write_bits(t.nbits, t.bits);
  }
}

// The coders borrow pointers into the code's symbol lists and alias map, so the code must outlive
// them and stay unchanged.
void ans_cluster_coders(const EntropyCodeView& code, std::vector<AnsClusterCoder>& coders) {
  const size_t alias_clusters = code.alias_map.size() / ANS_TAB_SIZE;
  coders.assign(std::min(code.configs.size(), code.enc_symbols.size()), AnsClusterCoder{});
  for (size_t k = 0; k < coders.size(); ++k) {
    AnsClusterCoder& e = coders[k];
    e.config = code.configs[k];
    if (k >= alias_clusters) continue;  // any token of the cluster fails its check
    e.symbols = code.enc_symbols[k].data();
    e.symbol_count = static_cast<uint32_t>(code.enc_symbols[k].size());
    e.alias = code.alias_map.data() + k * ANS_TAB_SIZE;
  }
}

// ANS decoding undoes the encoder's steps in the opposite order, so pushing the last token first
// lets the reader recover tokens from first to last.
void ans_encode_tokens(const Token* tokens, size_t count, const EntropyCodeView& code, BitWriter& writer) {
  // The reverse pass over the whole stream (tokens last to first), each token's
  // replay kept as one field in its own place: the word it sheds (when it
  // sheds one) in the low 16 bits with its extra bits above, and the
  // field's width. The replay then writes the fields in token order, the
  // same bits as the word and the extra bits written one after the other.
  const std::span<const uint8_t> context_map = code.context_map;
  std::vector<AnsClusterCoder> coders;
  ans_cluster_coders(code, coders);
  std::unique_ptr<uint64_t[]> fields(new uint64_t[count]);
  std::unique_ptr<uint8_t[]> widths(new uint8_t[count]);
  uint32_t state = ANS_INITIAL_STATE;
  uint64_t total = 32;
  for (size_t i = count; i-- > 0;) {
    const uint32_t context = tokens[i].context;
    TROVEX_CHECK(context < context_map.size(), "token context below context-map length");
    const size_t cluster = context_map[context];
    TROVEX_CHECK(cluster < coders.size(), "token cluster below the configuration and symbol-list counts");
    const AnsClusterCoder& c = coders[cluster];
    const HybridUintToken t = hybrid_uint_encode(c.config, tokens[i].value);
    TROVEX_CHECK(t.token < c.symbol_count, "token below its cluster's symbol count");
    const AnsPushResult r = ans_push_symbol_at(state, c.symbols[t.token], c.alias);
    state = r.state;
    // At most 31 extra bits plus a 16-bit word, 47 in all, so the width fits a byte and the field
    // a single 64-bit value.
    const uint32_t width = t.nbits + (r.emits_word ? 16 : 0);
    fields[i] = r.emits_word ? (uint64_t{t.bits} << 16) | r.word : uint64_t{t.bits};
    widths[i] = static_cast<uint8_t>(width);
    total += width;
  }
  writer.bytes.reserve(writer.bytes.size() + total / 8 + 16);
  // The reader starts from this state. With no tokens the stream is just ANS_INITIAL_STATE.
  writer.write_bits(32, state);
  for (size_t i = 0; i < count; ++i) {
    if (widths[i] != 0) writer.write_bits(widths[i], fields[i]);
  }
}

}  // namespace trovex
