/*
 * Prices LZ77 copies in bits to decide whether token streams get cheaper when repeats become
 * copies. Literal costs come from the streams' own token statistics; a greedy parse per stream
 * uses them with a starting copy cost table, its result refines that table, and a second parse,
 * greedy or optimal by tier, runs with the refined costs. Both parsers are templates over a small
 * view, so wide and packed tokens share the same code. Parses run in parallel on pooled scratch
 * buffers, and estimated histogram bits choose between the baseline, the first pass and the
 * second.
 */
#include "lossless/lz77/priced.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "check.h"
#include "entropy/histogram.h"
#include "entropy/hybrid_uint.h"
#include "kernels.h"

namespace trovex {

namespace {

// Marks an empty bucket head, the end of a chain and, in the optimal parse, a position without a
// back pointer. Stream positions are stored as 32-bit values and must stay below it.
constexpr uint32_t EMPTY = 0xFFFFFFFFu;
constexpr size_t HEADS = 65536;

// A view of unpacked tokens with the interface the parsers expect. In match, `limit` bounds both
// sides, so a caller must keep b + limit within the stream; a lies before b, and the two ranges
// may overlap.
struct WideForm {
  const Token* t;
  uint32_t value(size_t i) const { return t[i].value; }
  uint32_t context(size_t i) const { return t[i].context; }
  size_t match(size_t a, size_t b, size_t limit) const {
    return kernels().match_length(t + a, limit, t + b, limit);
  }
};

struct PackedForm {
  const PackedModularToken* t;
  uint32_t value(size_t i) const { return packed_token_value(t[i]); }
  uint32_t context(size_t i) const { return packed_token_context(t[i]); }
  size_t match(size_t a, size_t b, size_t limit) const {
    return kernels().match_length_packed(t + a, limit, t + b, limit);
  }
};

// Hashes the six values from p to p + 5, so callers must first check p + 6 <= n. The final shift
// leaves 16 bits, which keeps the result below HEADS. Contexts play no part, because a copy
// reproduces values only.
template <class Form>
uint32_t bucket_of(const Form& f, size_t p) {
  uint32_t h = (f.value(p) ^ 0x9E3779B9u) * 0x85EBCA6Bu;
  for (size_t k = 1; k < 6; ++k) h = (f.value(p + k) ^ h ^ (h >> 15)) * 0x85EBCA6Bu;
  h = (h ^ (h >> 15)) * 0xC2B2AE35u;
  return h >> 16;
}

// Bits of position i as a literal: the price of its token in its own context plus the raw extra
// bits.
template <class Form>
float literal_cost(const Form& f, const LiteralCostTable& lit, size_t i) {
  const uint32_t c = f.context(i);
  TROVEX_CHECK(c < lit.num_contexts, "index out of range: token context below the context count");
  const HybridUintToken t = hybrid_uint_encode_default(f.value(i));
  return lit.at(c, t.token) + float(t.nbits);
}

// P[i] is the price of the first i positions as literals, so a span from a to b costs P[b] - P[a]
// without a loop. The sum runs in double and is rounded only when stored, so rounding errors do
// not pile up over long streams.
template <class Form>
std::vector<float> literal_prefix_costs(const Form& f, size_t n, const LiteralCostTable& lit) {
  std::vector<float> P(n + 1);
  double sum = 0.0;
  P[0] = 0.0f;
  for (size_t i = 0; i < n; ++i) {
    sum += double(literal_cost(f, lit, i));
    P[i + 1] = float(sum);
  }
  return P;
}

inline uint32_t length_extra(uint32_t length) { return copy_length_split(length - 3).nbits; }

struct DistanceCost {
  float token_cost;
  float extra;
};
// Splits the price of a distance into its token cost, which depends on the table in use, and its
// raw extra bits. Slot 128 of the same table holds the length token's cost, which callers add
// themselves.
inline DistanceCost distance_cost(const CopyCostTable& copies, uint32_t distance) {
  const HybridUintToken t = hybrid_uint_encode_default(lz77_distance_symbol(distance));
  return {copies.costs[t.token], float(t.nbits)};
}

// Keeps the four most recently chosen distances, newest first and without repeats. From {5, 9, 2,
// 7}, distance 2 gives {2, 5, 9, 7}, while the new distance 4 gives {4, 5, 9, 2}. Zeros are
// unfilled entries, which the parsers skip.
inline void update_cache(uint32_t cache[4], uint32_t d) {
  size_t k = 0;
  while (k < 4 && cache[k] != d) ++k;
  if (k == 4) k = 3;  // not cached: shift everything down, dropping the last
  for (size_t j = k; j > 0; --j) cache[j] = cache[j - 1];
  cache[0] = d;
}

template <class Form>
ParsedStream greedy_parse(const Form& f, size_t n, const LiteralCostTable& lit, const CopyCostTable& copies,
                          uint32_t candidates, std::vector<uint32_t>& scratch) {
  // At most one token per position: the room is reserved once (its pages are
  // only touched as tokens are written), so the parse never grows by copying.
  std::vector<Lz77Token> out;
  out.reserve(n);
  // The first HEADS cells hold the newest position of each bucket and the next n cells link each
  // position to the previous one in its bucket. Refilling is needed because the buffer is reused
  // between streams and would otherwise hold foreign positions.
  scratch.assign(HEADS + n, EMPTY);
  uint32_t* head = scratch.data();
  uint32_t* chain = scratch.data() + HEADS;
  const std::vector<float> P = literal_prefix_costs(f, n, lit);
  double saved = 0.0, literal_bits = 0.0;
  size_t checkpoint = std::min<size_t>(n / 2, 131072);
  size_t skip_until = 0;
  // Price of a copy with distance token 1 and no extra bits, used as a quick test before any
  // search.
  const float cheapest = copies.costs[1] + copies.costs[128];
  uint32_t cache[4] = {0, 0, 0, 0};
  // Positions with fewer than six values left cannot be hashed and are never indexed. A position
  // must be inserted after its own search, or it would find itself at distance 0.
  auto insert = [&](size_t q) {
    if (q + 6 > n) return;
    const uint32_t b = bucket_of(f, q);
    chain[q] = head[b];
    head[b] = uint32_t(q);
  };

  size_t p = 0;
  while (p < n) {
    if (p >= checkpoint) {
      checkpoint *= 2;
      // Gives up when copies have saved less than a tenth of the saved and literal bits together:
      // with 100 literal bits, 10 saved bits stop the parse (11 > 10) and 12 let it go on (11.2 <
      // 12). The checkpoint doubles, so the test stays rare.
      if (0.1 * (saved + literal_bits) > saved) return std::nullopt;
    }
    const size_t maxlen = std::min<size_t>(n - p, PRICED_MAX_COPY);
    float best_saving = 0.0f;
    size_t best_len = 0;
    uint32_t best_dist = 0;
    size_t l_max = 0;
    auto consider = [&](size_t length, uint32_t d) {
      l_max = std::max(l_max, length);
      if (length < 3) return;
      const DistanceCost dc = distance_cost(copies, d);
      // Saving is the literal price of the span minus the price of distance token, length token
      // and both kinds of extra bits. The strict comparison below keeps the earlier candidate on a
      // tie, so recent distances win over chain matches.
      const float saving = (P[p + length] - P[p]) -
                           (dc.extra + (dc.token_cost + copies.costs[128]) + float(length_extra(uint32_t(length))));
      if (saving > best_saving) {
        best_saving = saving;
        best_len = length;
        best_dist = d;
      }
    };
    // No search where even the longest possible span costs as literals at most 2 bits more than
    // `cheapest`, or inside a stretch that an earlier unprofitable match told the parser to skip.
    if (p >= skip_until && P[p + maxlen] - P[p] - cheapest > 2.0f) {
      for (size_t k = 0; k < 4; ++k) {
        const uint32_t d = cache[k];
        // The first value is compared here, so the kernel starts one position later with a limit
        // of maxlen - 1 and never reads past the end. The test d <= p keeps the source inside the
        // stream.
        if (d >= 1 && d <= p && f.value(p - d) == f.value(p)) consider(1 + f.match(p - d + 1, p + 1, maxlen - 1), d);
      }
      if (p + 6 <= n && candidates != 0) {
        uint32_t c = head[bucket_of(f, p)];
        // Links lead to ever older positions, so the first one beyond the window ends the walk.
        // Candidates that fail the value test still count towards the limit, which bounds the work
        // per position even in crowded buckets.
        for (uint32_t walked = 0; c != EMPTY && walked < candidates; ++walked, c = chain[c]) {
          if (p - c > LZ77_WINDOW) break;
          if (f.value(c) != f.value(p)) continue;
          const size_t length = 1 + f.match(c + 1, p + 1, maxlen - 1);
          consider(length, uint32_t(p - c));
          if (length == maxlen) break;
        }
      }
    }
    if (best_saving > 2.0f) {
      out.push_back({f.context(p), uint32_t(best_len - 3), lz77_distance_symbol(best_dist)});
      update_cache(cache, best_dist);
      // Positions covered by the copy are indexed too, so that later matches can start inside it.
      for (size_t q = p; q < p + best_len; ++q) insert(q);
      saved += best_saving;
      p += best_len;
    } else {
      // A long match that did not pay would probably be found again at the next positions, so half
      // its length passes without a search. With l_max 40 at position 100, searching resumes at
      // 120.
      if (l_max >= 16) skip_until = p + l_max / 2;
      out.push_back({f.context(p), f.value(p), 0});
      insert(p);
      literal_bits += double(literal_cost(f, lit, p));
      ++p;
    }
  }
  return out;
}

// The longest copy for each number of extra length bits. Length 18 has the value 15 and needs
// none; length 34 has the value 31 and needs 4; length 35 would already need 5.
constexpr uint32_t CLASS_LENGTHS[8] = {18, 34, 66, 130, 258, 514, 1026, 2050};
constexpr uint32_t CLASS_EXTRA[8] = {0, 4, 5, 6, 7, 8, 9, 10};

// Packs a copy into one cell: length - 3 above 20 bits of distance - 1, plus 1 so that 0 can mean
// a literal. Length 5 at distance 7 gives (2 << 20 | 6) + 1 = 2097159. Distances must not exceed
// LZ77_WINDOW, and length - 3 must stay below 4095 to keep clear of 0 and EMPTY.
inline uint32_t back_pointer(uint32_t length, uint32_t distance) { return (((length - 3) << 20) | (distance - 1)) + 1; }

// Shortest-path parse: C[v] is the lowest price found for coding the first v tokens, and back[v]
// is the step that reached it. Steps lead only forward, so C[u] is final when the loop arrives at
// u. Returns nullopt if copies do not beat plain literals, which includes an empty stream, where
// the greedy parse returns an empty list.
template <class Form>
ParsedStream optimal_parse(const Form& f, size_t n, const LiteralCostTable& lit, const CopyCostTable& copies,
                           uint32_t candidates, std::vector<uint32_t>& scratch) {
  // Three areas in one buffer: bucket heads, n chain links and n + 1 back pointers, one for each
  // boundary between tokens including the end.
  scratch.assign(HEADS + 2 * n + 1, EMPTY);
  uint32_t* head = scratch.data();
  uint32_t* chain = scratch.data() + HEADS;
  uint32_t* back = scratch.data() + HEADS + n;
  std::vector<float> P = literal_prefix_costs(f, n, lit);
  const double INF = std::numeric_limits<double>::infinity();
  std::vector<double> C(n + 1, INF);
  C[0] = 0.0;
  size_t checkpoint = std::min<size_t>(n / 2, 131072);
  uint32_t cache[4] = {0, 0, 0, 0};
  size_t skip_until = 0;
  const float cheapest = copies.costs[1] + copies.costs[128];
  auto insert = [&](size_t q) {
    if (q + 6 > n) return;
    const uint32_t b = bucket_of(f, q);
    chain[q] = head[b];
    head[b] = uint32_t(q);
  };

  size_t u = 0;
  while (u < n) {
    if (C[u] == INF) {
      insert(u);
      ++u;
      continue;
    }
    // Looks for the largest gap between literal price and path price within 4096 positions of u,
    // since copies may already have priced positions ahead. Unreached positions have infinite cost
    // and cannot win. At a literal price of 1000 bits, a best gap of 90 ends the parse.
    if (u >= checkpoint) {
      double w = 0.0;
      const size_t lo = u >= 4096 ? u - 4096 : 0, hi = std::min(n, u + 4096);
      for (size_t v = lo; v <= hi; ++v) {
        const double d = double(P[v]) - C[v];
        if (d > w) w = d;
      }
      if (0.1 * double(P[u]) > w) return std::nullopt;
      checkpoint *= 2;
    }
    const double lc = C[u] + double(literal_cost(f, lit, u));
    if (lc < C[u + 1]) {
      C[u + 1] = lc;
      back[u + 1] = 0;
    }
    size_t best_len = 0;
    float best_saving = 0.0f;
    uint32_t best_dist = 0;
    size_t l_max = 0;
    const size_t maxlen = std::min<size_t>(n - u, PRICED_MAX_COPY);
    // Offers a match to the path at several lengths, and remembers the one with the best saving
    // for the distance cache and the long-copy shortcut. A length below 3 cannot be coded; a
    // cached distance that does not match arrives as 0.
    auto relax = [&](size_t length, uint32_t d) {
      l_max = std::max(l_max, length);
      if (length < 3) return;
      const DistanceCost dc = distance_cost(copies, d);
      const float copy_price = dc.token_cost + copies.costs[128] + dc.extra;
      const float saving = (P[u + length] - P[u]) - (float(length_extra(uint32_t(length))) + copy_price) - 2.0f;
      if (saving > best_saving) {
        best_len = length;
        best_saving = saving;
        best_dist = d;
      }
      // Every copy is charged 2 bits above its price, so near-ties go to literals or fewer copies.
      // Only the class tops below the match length and the full length are tried: a match of 40 is
      // priced at 18, 34 and 40, with 0, 4 and 5 extra bits.
      const double j = C[u] + double(copy_price + 2.0f);
      for (size_t c = 0; c < 8; ++c) {
        const uint32_t l = CLASS_LENGTHS[c];
        if (l >= length) break;
        const double cand = j + double(CLASS_EXTRA[c]);
        if (cand < C[u + l]) {
          C[u + l] = cand;
          back[u + l] = back_pointer(l, d);
        }
      }
      const double cand = j + double(length_extra(uint32_t(length)));
      if (cand < C[u + length]) {
        C[u + length] = cand;
        back[u + length] = back_pointer(uint32_t(length), d);
      }
    };
    if (u >= skip_until && P[u + maxlen] - P[u] - cheapest > 2.0f) {
      for (size_t k = 0; k < 4; ++k) {
        const uint32_t d = cache[k];
        if (d < 1 || d > u) continue;
        const size_t length = f.value(u - d) == f.value(u) ? 1 + f.match(u - d + 1, u + 1, maxlen - 1) : 0;
        relax(length, d);
      }
      if (u + 6 <= n && candidates != 0) {
        size_t s = 0;
        uint32_t c = head[bucket_of(f, u)];
        for (uint32_t walked = 0; c != EMPTY && walked < candidates; ++walked, c = chain[c]) {
          if (u - c > LZ77_WINDOW) break;
          // A candidate can beat the current longest match s only if it also agrees at offset s,
          // so this single comparison rejects most others before the kernel runs. The index u + s
          // stays inside the stream because the walk ends once s reaches maxlen.
          if (s > 0 && f.value(c + s) != f.value(u + s)) continue;
          if (f.value(c) != f.value(u)) continue;
          const size_t length = 1 + f.match(c + 1, u + 1, maxlen - 1);
          if (length > s) {
            relax(length, uint32_t(u - c));
            s = length;
            if (length == maxlen) break;
          }
        }
      }
    }
    if (best_saving > 0.0f) {
      update_cache(cache, best_dist);
      // A match this long is taken without searching inside it. Positions already reached inside
      // it may still switch to the same distance and copy the remaining r tokens to the same end.
      // Their costs become infinite afterwards, but their back pointers must stay, as the final
      // path can run through them.
      if (best_len >= 1024) {
        const size_t end = u + best_len;
        const DistanceCost dc = distance_cost(copies, best_dist);
        const float copy_price = dc.token_cost + copies.costs[128] + dc.extra;
        for (size_t v = u + 1; v < end; ++v) {
          const double remembered = C[v];
          C[v] = INF;
          const size_t r = end - v;
          if (remembered != INF && r >= 3) {
            const double cand = (remembered + double(copy_price + 2.0f)) + double(length_extra(uint32_t(r)));
            if (cand < C[end]) {
              C[end] = cand;
              back[end] = back_pointer(uint32_t(r), best_dist);
            }
          }
        }
        for (size_t q = u; q < end; ++q) insert(q);
        u = end;
        continue;
      }
      insert(u);
    } else {
      if (l_max >= 16) skip_until = u + l_max / 2;
      insert(u);
    }
    ++u;
  }
  // The path price includes the 2-bit charge for each copy, so the parse has to beat the literals
  // by more than that.
  if (!(C[n] < double(P[n]))) return std::nullopt;
  // The costs are done with; the back pointers are walked twice, to count the
  // tokens and then to write them from the last, into one buffer of the size
  // they need.
  std::vector<double>().swap(C);
  std::vector<float>().swap(P);
  size_t count = 0;
  for (size_t pos = n; pos > 0; ++count) {
    // A gap in the chain or a copy longer than the prefix before it would make `pos` wrap, so both
    // are checked on this first walk. The second walk follows the same pointers and ends with
    // count at 0.
    const uint32_t b = back[pos];
    TROVEX_CHECK(b != EMPTY, "every reached position has a back pointer");
    const size_t length = b == 0 ? 1 : ((b - 1) >> 20) + 3;
    TROVEX_CHECK(length <= pos, "a copy starts inside the stream");
    pos -= length;
  }
  std::vector<Lz77Token> out(count);
  size_t pos = n;
  while (pos > 0) {
    const uint32_t b = back[pos];
    if (b == 0) {
      out[--count] = {f.context(pos - 1), f.value(pos - 1), 0};
      pos -= 1;
    } else {
      const uint32_t length = ((b - 1) >> 20) + 3;
      const uint32_t d = ((b - 1) & 0xFFFFF) + 1;
      // Step back first: a copy carries the context of its first position, not of its last.
      pos -= length;
      out[--count] = {f.context(pos), length - 3, lz77_distance_symbol(d)};
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// Orchestration

template <class T>
struct FormOf;
template <>
struct FormOf<Token> {
  using type = WideForm;
};
template <>
struct FormOf<PackedModularToken> {
  using type = PackedForm;
};

template <class T>
using ParseFn = ParsedStream (*)(const T*, size_t, const LiteralCostTable&, const CopyCostTable&, uint32_t,
                                 std::vector<uint32_t>&);

// Prices a token at log2(total / count) within its context: 8 occurrences among 32 tokens cost 2
// bits. Tokens that do not occur keep cost 0, so the table is meaningful only for the streams it
// was built from.
template <class T>
LiteralCostTable build_literal_costs(StreamList<T> streams, uint32_t num_contexts) {
  using Form = typename FormOf<T>::type;
  std::vector<uint32_t> counts(size_t(num_contexts) * 128, 0), totals(num_contexts, 0);
  for (const auto& s : streams) {
    const Form f{s.data()};
    for (size_t i = 0; i < s.size(); ++i) {
      const uint32_t c = f.context(i);
      TROVEX_CHECK(c < num_contexts, "index out of range: token context below the context count");
      const uint32_t t = hybrid_uint_encode_default(f.value(i)).token;
      TROVEX_CHECK(t < 128, "index out of range: token below 128");
      ++counts[size_t(c) * 128 + t];
      ++totals[c];
    }
  }
  LiteralCostTable lit;
  lit.num_contexts = num_contexts;
  lit.costs.assign(counts.size(), 0.0f);
  for (size_t c = 0; c < num_contexts; ++c) {
    for (size_t t = 0; t < 128; ++t) {
      const uint32_t k = counts[c * 128 + t];
      if (k > 0) lit.costs[c * 128 + t] = std::log2(float(totals[c]) / float(k));
    }
  }
  return lit;
}

template <class T>
std::vector<ParsedStream> run_parse_jobs(ParseFn<T> parse, StreamList<T> streams, const LiteralCostTable& lit,
                                         const CopyCostTable& copies, uint32_t candidates,
                                         BufferPool<std::vector<uint32_t>>& buffers, size_t lanes, ThreadPool& pool,
                                         size_t threads, WorkerScratch& scratch) {
  // The outer optional shows that the job ran, the inner one whether the parse paid off. Each job
  // writes only its own slot, so results keep the stream order without a lock.
  std::vector<std::optional<ParsedStream>> slots(streams.size());
  auto parse_stream_job = [&](size_t i, WorkerScratch&) {
    PooledBuffer<std::vector<uint32_t>> buffer = buffer_pool_take(buffers);
    slots[i].emplace(parse(streams[i].data(), streams[i].size(), lit, copies, candidates, *buffer));
    buffer_pool_give_back(buffer);
  };
  parallel_for(pool, threads, scratch, streams.size(), lanes, parse_stream_job);
  std::vector<ParsedStream> out;
  out.reserve(slots.size());
  for (auto& s : slots) {
    TROVEX_CHECK(s.has_value(), "index out of range: every parse slot is filled");
    out.push_back(std::move(*s));
  }
  return out;
}

// The parsed streams, taken out of `parsed`, with every stream that found no
// parse as literals.
template <class T>
ParsedStreams assemble(StreamList<T> streams, std::vector<ParsedStream>& parsed) {
  using Form = typename FormOf<T>::type;
  // Keeps one list per stream in input order, whether or not the stream was parsed.
  ParsedStreams out;
  out.reserve(streams.size());
  for (size_t i = 0; i < streams.size(); ++i) {
    if (parsed[i].has_value()) {
      out.push_back(std::move(*parsed[i]));
      parsed[i].reset();
    } else {
      const Form f{streams[i].data()};
      std::vector<Lz77Token> literals;
      literals.reserve(streams[i].size());
      for (size_t j = 0; j < streams[i].size(); ++j) literals.push_back({f.context(j), f.value(j), 0});
      out.push_back(std::move(literals));
    }
  }
  return out;
}

// The estimated bits of the parses, a stream that found none counted as its
// literals: the histograms of estimate_lz77_streams_bits over the assembled
// list, without making the list (the literal copies of every unparsed stream).
template <class T>
double estimate_parsed_bits(StreamList<T> streams, const std::vector<ParsedStream>& parsed, uint32_t num_contexts,
                            uint32_t min_symbol, ThreadPool& pool, size_t threads, WorkerScratch& scratch) {
  using Form = typename FormOf<T>::type;
  // The last context belongs to distances, and num_contexts - 1 would wrap at zero.
  TROVEX_CHECK(num_contexts >= 1, "a histogram set holds the distance context");
  const size_t lanes = std::max<size_t>(1, std::min(std::max<size_t>(threads, 1), streams.size()));
  std::vector<std::vector<uint32_t>> sets(lanes, std::vector<uint32_t>(size_t(num_contexts) * 129, 0));
  std::vector<uint64_t> extra(lanes, 0);
  parallel_for(pool, threads, scratch, lanes, lanes, [&](size_t lane, WorkerScratch&) {
    constexpr size_t kBlock = 4096;
    std::vector<Lz77Token> literals;
    // Streams are dealt out by index modulo lane count, and each lane fills its own histogram set.
    // The sets are integers and are summed afterwards, so the estimate does not depend on the
    // number of threads.
    for (size_t i = lane; i < streams.size(); i += lanes) {
      if (parsed[i].has_value()) {
        add_lz77_stream_to_histograms(min_symbol, num_contexts - 1, sets[lane], extra[lane], *parsed[i]);
        continue;
      }
      const Form f{streams[i].data()};
      // Literals are built in blocks of 4096 so that a lane never holds a whole unparsed stream a
      // second time.
      for (size_t j0 = 0; j0 < streams[i].size(); j0 += kBlock) {
        const size_t j1 = std::min(streams[i].size(), j0 + kBlock);
        literals.clear();
        for (size_t j = j0; j < j1; ++j) literals.push_back({f.context(j), f.value(j), 0});
        add_lz77_stream_to_histograms(min_symbol, num_contexts - 1, sets[lane], extra[lane], literals);
      }
    }
  });
  for (size_t lane = 1; lane < lanes; ++lane) {
    for (size_t k = 0; k < sets[0].size(); ++k) sets[0][k] += sets[lane][k];
    extra[0] += extra[lane];
  }
  return histogram_set_bits(sets[0].data(), num_contexts, extra[0]);
}

// Runs the two passes and returns the cheaper one, or nullopt when there are no streams, no first
// parse succeeds, or the first pass does not undercut the baseline by enough. Literal costs stay
// the same in both passes; only the copy costs are refined.
template <class T>
std::optional<ParsedStreams> price_streams(SpeedTier tier, StreamList<T> streams, uint32_t num_contexts,
                                           uint32_t min_symbol, double baseline_bits, ThreadPool& pool,
                                           size_t threads, WorkerScratch& scratch, ParseFn<T> greedy,
                                           ParseFn<T> optimal) {
  if (streams.empty()) return std::nullopt;
  const LiteralCostTable lit = build_literal_costs(streams, num_contexts);
  const size_t t = std::max<size_t>(threads, 1);
  const size_t lanes = speed_profile_flag(tier, SpeedFlag::LzMatchSearch) ? std::min<size_t>(t, 8) : t;
  // One scratch buffer per lane, so each running job can hold its own.
  std::vector<std::vector<uint32_t>> empty(std::max<size_t>(lanes, 1));
  BufferPool<std::vector<uint32_t>> buffers(std::move(empty));
  const bool top = speed_profile_flag(tier, SpeedFlag::WideLz77Pricing);
  const uint32_t candidates = top ? 64 : 32;
  CopyCostTable copies;

  std::vector<ParsedStream> first = run_parse_jobs(greedy, streams, lit, copies, candidates, buffers, lanes, pool,
                                                   threads, scratch);
  // The parses are lent to the cost refinement and handed back: one copy of
  // a frame's tokens is held, not three.
  std::vector<std::vector<Lz77Token>> parsed_ok;
  for (ParsedStream& p : first) {
    if (p) parsed_ok.push_back(std::move(*p));
  }
  if (parsed_ok.empty()) return std::nullopt;
  refine_copy_costs(copies, parsed_ok, num_contexts);
  size_t lent = 0;
  // A moved-from list leaves its optional engaged, so this loop visits the same entries in the
  // same order as the one that lent them, and each stream gets its own parse back.
  for (ParsedStream& p : first) {
    if (p) *p = std::move(parsed_ok[lent++]);
  }
  std::vector<std::vector<Lz77Token>>().swap(parsed_ok);
  // The parses are held as found; a list with the unparsed streams' literals
  // is assembled only for the one returned.
  const double bits1 = estimate_parsed_bits(streams, first, num_contexts, min_symbol, pool, threads, scratch);
  // For a baseline of 1000 bits, the first pass must come in below 990 with wide pricing and below
  // 950 otherwise. A second pass is not tried after a failure here.
  if (bits1 >= baseline_bits * (top ? 0.99 : 0.95)) return std::nullopt;

  const ParseFn<T> second_fn = speed_profile_flag(tier, SpeedFlag::OptimalLz77Parse) ? optimal : greedy;
  std::vector<ParsedStream> second = run_parse_jobs(second_fn, streams, lit, copies, candidates, buffers, lanes,
                                                    pool, threads, scratch);
  if (std::none_of(second.begin(), second.end(), [](const ParsedStream& p) { return p.has_value(); })) {
    return assemble(streams, first);
  }
  const double bits2 = estimate_parsed_bits(streams, second, num_contexts, min_symbol, pool, threads, scratch);
  // The second pass has to be strictly cheaper. Since the first already cleared the baseline
  // margin, the winner does too. The losing parses are freed before the result is assembled, to
  // hold less memory at once.
  if (bits1 > bits2) {
    std::vector<ParsedStream>().swap(first);
    return assemble(streams, second);
  }
  std::vector<ParsedStream>().swap(second);
  return assemble(streams, first);
}

}  // namespace

// Approximates log2 for positive normal floats: the exponent bits give the whole part and a
// polynomial in the mantissa minus 1 gives the fraction. For 6.0 the exponent is 2 and f is 0.5,
// giving about 2.585. Powers of two come out exact, because f is 0.
float fast_log2_poly(float y) {
  uint32_t c;
  std::memcpy(&c, &y, 4);
  const float e = float(int32_t(c >> 23) - 127);
  const uint32_t mb = (c & 0x7FFFFFu) | 0x3F800000u;
  float m;
  std::memcpy(&m, &mb, 4);
  const float f = m - 1.0f;
  return e + f * (1.4426935f +
                  f * (-0.72117919f +
                       f * (0.47790009f +
                            f * (-0.34008008f + f * (0.21719778f + f * (-0.097498938f + f * 0.020968417f))))));
}

// Derives copy costs from the tokens of earlier parses. Distance tokens get a price each, while
// length tokens share one average in slot 128. Without copies there is nothing to measure, so
// every slot becomes 6 bits, which also avoids a division by zero.
void refine_copy_costs(CopyCostTable& out, std::span<const std::vector<Lz77Token>> parsed, uint32_t num_contexts) {
  std::vector<uint64_t> per_context(num_contexts, 0);
  std::vector<uint64_t> lengths(size_t(num_contexts) * 128, 0);
  std::array<uint64_t, 128> distances{};
  uint64_t copies = 0;
  for (const auto& s : parsed) {
    for (const Lz77Token& t : s) {
      TROVEX_CHECK(t.context < num_contexts, "index out of range: token context below the context count");
      ++per_context[t.context];
      if (!t.is_copy()) continue;
      const uint32_t ls = copy_length_split(t.value).token;
      TROVEX_CHECK(ls < 128, "index out of range: length symbol below 128");
      ++lengths[size_t(t.context) * 128 + ls];
      const uint32_t ds = hybrid_uint_encode_default(t.distance_symbol).token;
      TROVEX_CHECK(ds < 128, "index out of range: distance token below 128");
      ++distances[ds];
      ++copies;
    }
  }
  if (copies == 0) {
    out.costs.fill(6.0f);
    return;
  }
  double sum = 0.0;
  for (size_t c = 0; c < num_contexts; ++c) {
    for (size_t k = 0; k < 128; ++k) {
      const uint64_t e = lengths[c * 128 + k];
      // Length symbols are coded in the same contexts as literals, so their share is taken of all
      // tokens in the context. If 10 of 40 tokens are copies with one length symbol, each costs
      // log2(40 / 10) = 2 bits.
      if (e > 0) sum += double(e) * std::log2(double(per_context[c]) / double(e));
    }
  }
  out.costs[128] = float(sum / double(copies));
  for (size_t d = 0; d < 128; ++d) {
    // An unseen distance token must not look free, so it is priced slightly above one seen once:
    // with 7 copies, log2(8) = 3 bits against about 2.81.
    out.costs[d] = distances[d] > 0 ? fast_log2(float(copies) / float(distances[d]))
                                    : fast_log2_poly(float(copies) + 1.0f);
  }
}

// `scratch` is resized and refilled by the parse, so its earlier content does not matter, but two
// parses running at once must not share it.
ParsedStream greedy_priced_parse(const Token* tokens, size_t n, const LiteralCostTable& literals,
                                 const CopyCostTable& copies, uint32_t candidates, std::vector<uint32_t>& scratch) {
  return greedy_parse(WideForm{tokens}, n, literals, copies, candidates, scratch);
}
ParsedStream optimal_priced_parse(const Token* tokens, size_t n, const LiteralCostTable& literals,
                                  const CopyCostTable& copies, uint32_t candidates, std::vector<uint32_t>& scratch) {
  return optimal_parse(WideForm{tokens}, n, literals, copies, candidates, scratch);
}
ParsedStream greedy_priced_parse_packed(const PackedModularToken* tokens, size_t n, const LiteralCostTable& literals,
                                        const CopyCostTable& copies, uint32_t candidates,
                                        std::vector<uint32_t>& scratch) {
  return greedy_parse(PackedForm{tokens}, n, literals, copies, candidates, scratch);
}
ParsedStream optimal_priced_parse_packed(const PackedModularToken* tokens, size_t n,
                                         const LiteralCostTable& literals, const CopyCostTable& copies,
                                         uint32_t candidates, std::vector<uint32_t>& scratch) {
  return optimal_parse(PackedForm{tokens}, n, literals, copies, candidates, scratch);
}

// On nullopt the input streams are untouched, and the caller can go on with the coding that
// `baseline_bits` stands for. `num_contexts` must count the distance context as its last one.
std::optional<ParsedStreams> price_lz77_streams(SpeedTier tier, StreamList<Token> streams, uint32_t num_contexts,
                                                uint32_t min_symbol, double baseline_bits, ThreadPool& pool,
                                                size_t threads, WorkerScratch& scratch) {
  return price_streams<Token>(tier, streams, num_contexts, min_symbol, baseline_bits, pool, threads, scratch,
                              greedy_priced_parse, optimal_priced_parse);
}

std::optional<ParsedStreams> price_lz77_streams_packed(SpeedTier tier, StreamList<PackedModularToken> streams,
                                                       uint32_t num_contexts, uint32_t min_symbol,
                                                       double baseline_bits, ThreadPool& pool, size_t threads,
                                                       WorkerScratch& scratch) {
  return price_streams<PackedModularToken>(tier, streams, num_contexts, min_symbol, baseline_bits, pool, threads,
                                           scratch, greedy_priced_parse_packed, optimal_priced_parse_packed);
}

}  // namespace trovex
