/*
 * Turns a code's context map into bits, as the shortest of a fixed-width simple form and up to
 * four entropy-coded trials. The map is first resolved through the pre-map, then also taken in
 * move-to-front form, and both sequences are split into literals and run copies. Cheap estimates
 * order the candidates, and the chosen ones are really written into writers of their own, so the
 * final comparison uses true bit counts. Only the winner reaches the caller's writer. The
 * estimators, the token split and the trials must agree on the minimum copy length of 3 and on
 * where the copy symbols start.
 */
#include "entropy/context_map.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "check.h"
#include "entropy/cluster.h"
#include "entropy/write.h"
#include "worker_scratch.h"

namespace trovex {

namespace {

// Lives in the worker's scratch, so the tree nodes keep their memory from one map to the next.
struct ContextMapScratch {
  std::vector<HuffmanNode> nodes;
};

constexpr HybridUintConfig LENGTH_CONFIG{4, 0, 0};
// Literals and copy lengths share one alphabet: a symbol from 64 up is a copy length, so literal
// tokens have to stay below 64.
constexpr uint32_t MAP_MIN_SYMBOL = 64;

// Maps a double to an integer whose order is total. For negative numbers all bits but the sign are
// flipped, so a larger magnitude gives a smaller key; -0.0 becomes -1 and sorts just before +0.0.
// A NaN gets a fixed place too, which keeps the sort's comparison consistent.
inline int64_t total_order_key(double d) {
  const int64_t bits = std::bit_cast<int64_t>(d);
  return bits < 0 ? bits ^ std::numeric_limits<int64_t>::max() : bits;
}

// Token of a copy length under (4, 0, 0).
inline uint32_t length_token(uint32_t c) { return c < 16 ? c : floor_log2_nonzero(c) + 12; }

// Candidate 0 or 1: one prefix-coded context, no LZ77.
BitWriter trial_plain(std::span<const uint8_t> sequence, bool mtf, std::vector<HuffmanNode>& nodes) {
  BitWriter w;
  // A leading 0 announces the entropy-coded form; write_context_map starts the simple form with a
  // 1. The next two bits say move-to-front and LZ77.
  w.write_bits(1, 0);
  w.write_bits(1, mtf ? 1 : 0);
  w.write_bits(1, 0);
  TokenHistogram h;
  for (uint8_t v : sequence) {
    const uint32_t t = hybrid_uint_encode_default(v).token;
    h.counts[t] += 1;
    h.total += 1;
  }
  EntropyCode code;
  code.context_map = {0};
  code.configs = {DEFAULT_HYBRID_CONFIG};
  code.prefix_codes = build_prefix_codes(std::span<const TokenHistogram>(&h, 1), nodes);
  code.num_contexts = 1;
  code.use_prefix_code = 1;
  write_histogram_codes(code.prefix_codes, code.configs, nodes, w);
  const EntropyCodeView view = code.view();
  for (uint8_t v : sequence) write_prefix_coded_token(0, v, view, w);
  return w;
}

// Candidate 2 or 3: runs as LZ77 copies at distance 1.
BitWriter trial_runs(std::span<const ContextMapToken> tokens, bool mtf, WorkerScratch& scratch,
                     std::vector<HuffmanNode>& nodes) {
  BitWriter w;
  w.write_bits(1, 0);
  w.write_bits(1, mtf ? 1 : 0);
  w.write_bits(1, 1);
  w.write_bits(2, 3);  // min_symbol: 8 + 56
  w.write_bits(15, MAP_MIN_SYMBOL - 8);
  w.write_bits(2, 0);  // min_length: 3
  write_hybrid_uint_config(LENGTH_CONFIG, 4 /* log alphabet size 8: split field of 4 bits */, w);

  // Histogram 0 counts literals and copy lengths together, histogram 1 the copy distances, which
  // are all symbol 0.
  std::vector<TokenHistogram> histograms(2);
  for (const ContextMapToken& t : tokens) {
    uint32_t symbol;
    if (t.copy) {
      // A copy of 23 entries has value 20, hence length token 4 + 12 = 16 and symbol 80.
      symbol = MAP_MIN_SYMBOL + length_token(t.value);
      histograms[1].counts[0] += 1;
      histograms[1].total += 1;
    } else {
      symbol = hybrid_uint_encode_default(t.value).token;
    }
    TROVEX_CHECK(symbol < ALPHABET_SIZE, "context-map token below alphabet size");
    histograms[0].counts[symbol] += 1;
    histograms[0].total += 1;
  }
  std::vector<uint8_t> map;
  // The two contexts may end up in one cluster, which shrinks `histograms` to one entry while
  // `map` keeps two. The configurations and codes below are therefore sized after this call.
  cluster_histograms_shannon(histograms, map, CLUSTERS_LIMIT, nodes, nullptr);
  TROVEX_CHECK(map.size() == 2, "nested context map has two entries");
  EntropyCode code;
  code.context_map = map;
  code.configs.assign(histograms.size(), DEFAULT_HYBRID_CONFIG);
  code.prefix_codes = build_prefix_codes(histograms, nodes);
  code.num_contexts = 2;
  code.use_prefix_code = 1;
  const EntropyCodeView view = code.view();
  write_entropy_code_header(view, scratch, w);
  const PrefixCode& literal_code = code.prefix_codes[code.context_map[0]];
  for (const ContextMapToken& t : tokens) {
    if (!t.copy) {
      write_prefix_coded_token(0, t.value, view, w);
      continue;
    }
    // Lengths use their own configuration and not the cluster's, so their symbol and extra bits
    // are put together here instead of in write_prefix_coded_token.
    const HybridUintToken len = hybrid_uint_encode_general(LENGTH_CONFIG, t.value);
    const uint32_t symbol = MAP_MIN_SYMBOL + len.token;
    // A code of a single symbol takes no bits, which leaves only the extra bits to write.
    if (literal_code.single_symbol) {
      if (len.nbits) w.write_bits(len.nbits, len.bits);
    } else {
      const uint32_t d = literal_code.depth[symbol];
      TROVEX_CHECK(d != 0, "copy symbol has a code");
      // The prefix code goes into the low bits and the extra bits above it. With a 3-bit code and
      // value 20 (4 extra bits holding 4), 7 bits are written: 4 << 3 joined with the code.
      w.write_bits(d + len.nbits, (uint64_t(len.bits) << d) | literal_code.bits[symbol]);
    }
    write_prefix_coded_token(1, 0, view, w);
  }
  return w;
}

}  // namespace

std::vector<uint8_t> written_context_map(const EntropyCodeView& code) {
  if (!code.context_premap) return std::vector<uint8_t>(code.context_map.begin(), code.context_map.end());
  const std::span<const uint8_t> premap = *code.context_premap;
  TROVEX_CHECK(premap.size() >= code.num_contexts, "pre-map covers every stream context");
  // The length follows num_contexts, so surplus pre-map entries are ignored. Pre-map {0, 0, 1}
  // over the map {2, 5} gives {2, 2, 5}.
  std::vector<uint8_t> m(size_t(code.num_contexts));
  for (size_t i = 0; i < m.size(); ++i) {
    TROVEX_CHECK(premap[i] < code.context_map.size(), "pre-map entry below context-map length");
    m[i] = code.context_map[premap[i]];
  }
  return m;
}

std::vector<uint8_t> move_to_front_form(std::span<const uint8_t> sequence) {
  uint32_t k = 0;
  for (uint8_t v : sequence) k = std::max<uint32_t>(k, v);
  std::vector<uint8_t> list(k + 1);
  for (uint32_t i = 0; i <= k; ++i) list[i] = uint8_t(i);
  std::vector<uint8_t> out(sequence.size());
  for (size_t i = 0; i < sequence.size(); ++i) {
    const uint8_t x = sequence[i];
    // The list stays a permutation of 0..k, so the search succeeds. For {2, 2, 0} the positions
    // are 2, 0, 1: the first 2 moves to the front and pushes 0 to position 1.
    const size_t pos = size_t(std::find(list.begin(), list.end(), x) - list.begin());
    out[i] = uint8_t(pos);
    std::rotate(list.begin(), list.begin() + ptrdiff_t(pos), list.begin() + ptrdiff_t(pos) + 1);
  }
  return out;
}

std::vector<ContextMapToken> context_map_tokens(std::span<const uint8_t> sequence) {
  std::vector<ContextMapToken> tokens;
  for (size_t i = 0; i < sequence.size();) {
    size_t j = i + 1;
    while (j < sequence.size() && sequence[j] == sequence[i]) ++j;
    const uint32_t v = sequence[i];
    tokens.push_back({false, v});
    // Repeats after the first entry, which is sent as a literal. Five equal entries give r = 4,
    // hence one literal and a copy of value 1; one or two repeats are too short for a copy and
    // stay literals.
    const size_t r = j - i - 1;
    if (r < 3) {
      for (size_t k = 0; k < r; ++k) tokens.push_back({false, v});
    } else {
      tokens.push_back({true, uint32_t(r - 3)});
    }
    i = j;
  }
  return tokens;
}

double estimate_context_map_bits(std::span<const uint8_t> sequence) {
  const size_t n = sequence.size();
  if (n == 0) return 0.0;
  uint64_t hist[256] = {};
  for (uint8_t v : sequence) ++hist[v];
  double d = 0.0, s = 0.0;
  for (uint64_t c : hist) {
    if (c == 0) continue;
    d += 1.0;
    s += double(c) * std::log2(double(n) / double(c));
  }
  // A prefix code spends about a bit or more on a token, so the Shannon bits are raised to at
  // least one per entry. Four equal entries cost 8 + 4 = 12 here, two pairs 16 + 4 = 20.
  const double body = std::isnan(s) ? double(n) : std::max(s, double(n));
  return 8.0 * d + body;
}

double estimate_context_map_run_bits(std::span<const ContextMapToken> tokens) {
  const size_t e = tokens.size();
  if (e == 0) return 0.0;
  std::vector<uint64_t> hist(512, 0);
  double x = 0.0, r = 0.0;
  for (const ContextMapToken& t : tokens) {
    if (t.copy) {
      ++hist[MAP_MIN_SYMBOL + length_token(t.value)];
      x += t.value < 16 ? 0.0 : double(floor_log2_nonzero(t.value));
      r += 1.0;
    } else {
      ++hist[std::min<uint32_t>(t.value, 511)];
    }
  }
  double d = 0.0, s = 0.0;
  for (uint64_t c : hist) {
    if (c == 0) continue;
    d += 1.0;
    s += double(c) * std::log2(double(e) / double(c));
  }
  // Eight bits per distinct symbol, the lengths' extra bits, at least one bit per token, one bit
  // per copy for its distance, and a fixed 24. A run of five equal entries makes two tokens: 16 +
  // 2 + 1 + 24 = 43.
  return ((8.0 * d + (x + std::max(s, double(e)))) + r) + 24.0;
}

void write_context_map(const EntropyCodeView& code, WorkerScratch& scratch, BitWriter& writer) {
  const size_t n = code.context_premap ? size_t(code.num_contexts) : code.context_map.size();
  // A code of a single context has no map in the stream.
  if (n <= 1) return;
  uint32_t k0 = 0;
  for (uint8_t v : code.context_map) k0 = std::max<uint32_t>(k0, v);
  // With a single cluster the simple form needs no entry bits: the flag and a width of 0 are the
  // whole map.
  if (k0 == 0) {
    writer.write_bits(1, 1);
    writer.write_bits(2, 0);
    return;
  }
  std::vector<HuffmanNode>& nodes = scratch.part<ContextMapScratch>().nodes;
  const std::vector<uint8_t> m = written_context_map(code);
  const std::vector<uint8_t> mtf = move_to_front_form(m);
  const std::vector<ContextMapToken> tp = context_map_tokens(m);
  const std::vector<ContextMapToken> tm = context_map_tokens(mtf);
  const double estimates[4] = {estimate_context_map_bits(m), estimate_context_map_bits(mtf),
                               estimate_context_map_run_bits(tp), estimate_context_map_run_bits(tm)};
  std::vector<size_t> order = {0, 1};
  // Run candidates join once either sequence holds a copy. {1, 1, 1, 1} gives two tokens, while
  // its move-to-front form {1, 0, 0, 0} stays at four; both run forms are still tried. A two-entry
  // map cannot hold a copy and stays with the plain trials.
  if (tp.size() < n || tm.size() < n) order = {0, 1, 2, 3};
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return total_order_key(estimates[a]) < total_order_key(estimates[b]);
  });
  size_t to_write = order.size();
  // Trials of a long map are costly, so only the best estimate is written, plus the second when it
  // lies within 20 percent: 1000 and 1190 are both tried, 1000 and 1210 only the first.
  if (n >= 257) {
    to_write = 1;
    if (order.size() >= 2 && !(estimates[order[1]] > 1.2 * estimates[order[0]])) to_write = 2;
  }
  std::optional<BitWriter> kept;
  for (size_t i = 0; i < to_write; ++i) {
    const size_t c = order[i];
    BitWriter trial;
    switch (c) {
      case 0: trial = trial_plain(m, false, nodes); break;
      case 1: trial = trial_plain(mtf, true, nodes); break;
      case 2: trial = trial_runs(tp, false, scratch, nodes); break;
      default: trial = trial_runs(tm, true, scratch, nodes); break;
    }
    if (!kept || trial.total < kept->total) kept = std::move(trial);
  }
  TROVEX_CHECK(kept.has_value(), "at least one context-map candidate");
  // The width field has two bits, so entries of up to 3 bits fit. A largest cluster of 5 needs b =
  // 3, and ten entries then cost 30 + 3 bits. On a tie the entropy-coded trial is kept.
  if (k0 < 8) {
    const uint32_t b = floor_log2_nonzero(k0) + 1;
    if (uint64_t(b) * n + 3 < kept->total) {
      writer.write_bits(1, 1);
      writer.write_bits(2, b);
      for (uint8_t v : m) writer.write_bits(b, v);
      return;
    }
  }
  bit_writer_append(writer, *kept);
}

}  // namespace trovex
